// UTC wall-clock helpers: RFC 3339 text as the records store it, and Unix
// milliseconds for generated document ids. Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace tallowmere {

using UtcNanos = std::chrono::sys_time<std::chrono::nanoseconds>;

// "YYYY-MM-DDTHH:MM:SS[.fff|.ffffff|.fffffffff]+00:00": the fraction only when
// not zero, in the fewest of 3, 6 or 9 digits that hold it exactly.
std::string format_rfc3339(UtcNanos time);
std::string now_rfc3339();

std::uint64_t unix_millis_now();

}  // namespace tallowmere
