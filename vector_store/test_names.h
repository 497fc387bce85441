// Test helper: names built from texts and numbers, "chunk" 7 -> "chunk7".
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
