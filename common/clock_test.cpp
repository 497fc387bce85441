/*
 * Checks format_rfc3339 on a fixed instant plus offsets that call for each fraction width, checks
 * the epoch, and checks that the clock readings have a plausible form.
 */
#include "common/clock.h"

#include <gtest/gtest.h>

namespace tallowmere {
namespace {

TEST(Clock, Rfc3339FractionForms) {
  using namespace std::chrono;
  const UtcNanos base = sys_days{2024y / March / 5} + 7h + 8min + 9s;
  struct Case {
    nanoseconds offset;
    const char* text;
  };
  // 120ms keeps its trailing zero (".120") because it is a whole number of milliseconds, and 5ns
  // needs all nine digits.
  const Case cases[] = {
      {0ns, "2024-03-05T07:08:09+00:00"},
      {120ms, "2024-03-05T07:08:09.120+00:00"},
      {1ms, "2024-03-05T07:08:09.001+00:00"},
      {123456us, "2024-03-05T07:08:09.123456+00:00"},
      {1000us + 1us, "2024-03-05T07:08:09.001001+00:00"},
      {123456789ns, "2024-03-05T07:08:09.123456789+00:00"},
      {5ns, "2024-03-05T07:08:09.000000005+00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_rfc3339(base + c.offset), c.text);
  EXPECT_EQ(format_rfc3339(UtcNanos{}), "1970-01-01T00:00:00+00:00");
}

TEST(Clock, NowIsPlausible) {
  // Only a lower bound is checked, because the exact wall-clock value cannot be known in advance.
  EXPECT_GT(unix_millis_now(), 1700000000000ull);
  // One reading: two may differ in fraction length (a whole microsecond drops three digits).
  const std::string now = now_rfc3339();
  EXPECT_TRUE(now.ends_with("+00:00")) << now;
}

}  // namespace
}  // namespace tallowmere
