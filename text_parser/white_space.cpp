/*
 * Trims Unicode White_Space from both ends of UTF-8 text by stepping over code points with
 * next_code_point and previous_code_point. The result is a view into the input.
 */
#include "text_parser/white_space.h"

#include "common/unicode.h"

namespace tallowmere {

namespace {

inline bool ascii_white_space(unsigned char b) { return b == 0x20 || (b >= 0x09 && b <= 0x0D); }

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  // Most text starts and ends with ASCII that is not White_Space.
  if (text.empty()) return text;
  auto first = static_cast<unsigned char>(text.front());
  auto last = static_cast<unsigned char>(text.back());
  // Fast path: when both ends are ASCII and not white space, nothing is decoded, so "a b" comes
  // back unchanged.
  if (first < 0x80 && last < 0x80 && !ascii_white_space(first) && !ascii_white_space(last)) {
    return text;
  }
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t next = begin;
    if (!is_white_space(next_code_point(text, next))) break;
    begin = next;
  }
  std::size_t end = text.size();
  // The back scan stops at begin, so text that is all white space gives an empty view.
  while (end > begin) {
    std::size_t start = end;
    if (!is_white_space(previous_code_point(text, start))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace tallowmere
