/*
 * Percent-decodes one route parameter and refuses the result with a 400 unless it is valid UTF-8.
 */
#include "src/server/path_segment.h"

#include "common/unicode.h"
#include "src/server/envelope.h"

namespace tallowmere {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::variant<std::string, Response> decode_path_segment(std::string_view segment) {
  std::string decoded;
  decoded.reserve(segment.size());
  for (std::size_t i = 0; i < segment.size(); ++i) {
    // Two characters must follow the '%': "%C3%A9" becomes two bytes, while "%4" or "%zz" is
    // copied unchanged.
    if (segment[i] == '%' && i + 2 < segment.size()) {
      int high = hex_value(segment[i + 1]);
      int low = hex_value(segment[i + 2]);
      if (high >= 0 && low >= 0) {
        decoded.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    decoded.push_back(segment[i]);
  }
  // Checked after decoding, so raw bytes and encoded ones such as "%FF" are refused alike.
  if (!is_valid_utf8(decoded)) {
    return plain_text_response(http::status::bad_request,
                               "Invalid URL: the path segment is not valid UTF-8 once decoded");
  }
  return decoded;
}

}  // namespace tallowmere
