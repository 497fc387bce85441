// Trimming of Unicode White_Space. Pure and thread-safe.
#pragma once

#include <string_view>

namespace tallowmere {

// `text` without the White_Space characters at both ends. Ill-formed bytes
// count as U+FFFD, which is not White_Space.
std::string_view trim_white_space(std::string_view text);

}  // namespace tallowmere
