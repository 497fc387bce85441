// Test helper: "prefix" followed by a number. Built by appending, because
// GCC 12 at -O3 misreads `"text" + std::to_string(n)` as an overlapping copy.
#pragma once

#include <string>
#include <string_view>
#include <type_traits>

namespace tallowmere {

template <typename... Parts>
std::string numbered(Parts... parts) {
  std::string out;
  auto append = [&out](const auto& part) {
    if constexpr (std::is_arithmetic_v<std::decay_t<decltype(part)>>) {
      out += std::to_string(part);
    } else {
      out += part;
    }
  };
  (append(parts), ...);
  return out;
}

}  // namespace tallowmere
