// Trimming of Unicode White_Space. Pure and thread-safe.
#pragma once

#include <string_view>

namespace tallowmere {

// `text` without the White_Space characters at both ends. `text` must be valid UTF-8.
std::string_view trim_white_space(std::string_view text);

}  // namespace tallowmere
