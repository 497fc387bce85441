// Words: maximal runs of characters that are not Unicode White_Space. Nothing
// else separates words (punctuation stays attached, U+200B is a letter).
// Pure and thread-safe.
#pragma once

#include <array>
#include <string_view>

#include "common/unicode.h"

namespace tallowmere {

namespace detail {
inline constexpr std::array<bool, 128> kAsciiWhiteSpace = [] {
  std::array<bool, 128> table{};
  for (char c : {'\t', '\n', '\v', '\f', '\r', ' '}) table[static_cast<unsigned char>(c)] = true;
  return table;
}();
}  // namespace detail

// Calls `on_word(std::string_view)` for each word of `text`, in order, in one
// pass; the views point into `text`. Any bytes are accepted: an ill-formed
// subpart is a non-space character, as in the text's lossy decoding.
template <typename OnWord>
void for_each_word(std::string_view text, OnWord&& on_word) {
  const std::size_t n = text.size();
  std::size_t pos = 0;
  std::size_t word_start = 0;
  bool in_word = false;
  while (pos < n) {
    auto b = static_cast<unsigned char>(text[pos]);
    std::size_t next;
    bool space;
    if (b < 0x80) {
      space = detail::kAsciiWhiteSpace[b];
      next = pos + 1;
    } else {
      next = pos;
      space = is_white_space(next_code_point(text, next));
    }
    if (space) {
      if (in_word) on_word(std::string_view(text.data() + word_start, pos - word_start));
      in_word = false;
    } else if (!in_word) {
      in_word = true;
      word_start = pos;
    }
    pos = next;
  }
  if (in_word) on_word(std::string_view(text.data() + word_start, n - word_start));
}

}  // namespace tallowmere
