// Path segments handed to handlers (`:name` in a route) arrive still
// percent-encoded; this turns one into text. Pure; thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "src/server/http_types.h"

namespace tallowmere {

// "%XX" sequences become their bytes (a '%' not followed by two hex digits
// stays as it is). Bytes that are not valid UTF-8 are refused with a
// plain-text 400 beginning "Invalid URL: ".
std::variant<std::string, Response> decode_path_segment(std::string_view segment);

}  // namespace tallowmere
