/*
 * Formats UTC time points as RFC 3339 text and reads the system clock as text or as Unix
 * milliseconds. The formatter splits a nanosecond time point into a civil date and a time of day,
 * then adds a fraction only when the sub-second part is not zero.
 */
#include "common/clock.h"

#include <cstdio>

namespace tallowmere {

std::string format_rfc3339(UtcNanos time) {
  using namespace std::chrono;
  // floor, not a truncating cast, so the split into date and time of day also gives correct
  // results for times before the epoch.
  const auto day = floor<days>(time);
  const year_month_day date{day};
  const hh_mm_ss clock{floor<nanoseconds>(time - day)};
  const auto nanos = static_cast<long long>(clock.subseconds().count());

  char buffer[64];
  int length = std::snprintf(
      buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02lld", static_cast<int>(date.year()),
      static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
      static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
      static_cast<long long>(clock.seconds().count()));
  // The fraction gets the shortest of 3, 6 or 9 digits that is exact. Example: 1,001,000 ns is not
  // a whole number of milliseconds but is a whole number of microseconds, so it prints as
  // ".001001".
  if (nanos != 0) {
    if (nanos % 1000000 == 0) {
      length += std::snprintf(buffer + length, sizeof buffer - length, ".%03lld", nanos / 1000000);
    } else if (nanos % 1000 == 0) {
      length += std::snprintf(buffer + length, sizeof buffer - length, ".%06lld", nanos / 1000);
    } else {
      length += std::snprintf(buffer + length, sizeof buffer - length, ".%09lld", nanos);
    }
  }
  // The offset is always written as "+00:00", never as "Z".
  return std::string(buffer, static_cast<std::size_t>(length)) + "+00:00";
}

std::string now_rfc3339() {
  // system_clock may tick more finely or more coarsely than nanoseconds; the cast fits it to the
  // UtcNanos type that format_rfc3339 takes.
  return format_rfc3339(
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
}

std::uint64_t unix_millis_now() {
  using namespace std::chrono;
  return static_cast<std::uint64_t>(
      duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

}  // namespace tallowmere
