// Unicode character services on ICU, with ASCII fast paths: White_Space,
// Alphabetic, Numeric (Nd, Nl, No), full lower-casing with the final-sigma
// rule, and lossy UTF-8 decoding. All functions are pure and thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tallowmere {

// The Unicode White_Space set: U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
constexpr bool is_white_space(char32_t c) {
  if (c < 0x80) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
  return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
         c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_alphabetic(char32_t c);
// General categories Nd, Nl and No.
bool is_numeric(char32_t c);
inline bool is_alphanumeric(char32_t c) {
  if (c < 0x80) {
    return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
  }
  return is_alphabetic(c) || is_numeric(c);
}

// Full Unicode lower-case mapping of valid UTF-8 text, final sigma included.
std::string to_lower_full(std::string_view text);

// True for well-formed UTF-8 (no overlongs, surrogates or values above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// Decodes bytes as UTF-8, replacing each maximal ill-formed subpart by U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);

namespace detail {

struct Utf8Unit {
  char32_t code_point;  // U+FFFD for an ill-formed subpart
  std::size_t length;   // the whole sequence, or the maximal ill-formed subpart (at least 1)
  bool valid;
};

// The unit that starts at `text[pos]` (pos < text.size()), as the lossy
// decoder splits bytes: a well-formed sequence, or a maximal ill-formed
// subpart. Never reads past the end.
inline Utf8Unit utf8_unit(std::string_view text, std::size_t pos) {
  const auto b0 = static_cast<unsigned char>(text[pos]);
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t need;
  char32_t c;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    c = b0 & 0x1Fu;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    c = b0 & 0x0Fu;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    c = b0 & 0x07u;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {0xFFFD, 1, false};
  }
  const std::size_t available = text.size() - pos - 1;
  for (std::size_t k = 1; k <= need; ++k) {
    if (k > available) return {0xFFFD, k, false};
    const auto b = static_cast<unsigned char>(text[pos + k]);
    if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return {0xFFFD, k, false};
    c = (c << 6) | (b & 0x3Fu);
  }
  return {c, need + 1, true};
}

// next_code_point's general case, out of line so that its fast path inlines.
char32_t next_code_point_general(std::string_view text, std::size_t& pos);

}  // namespace detail

// Reads the code point at `pos` (< text.size()) and advances `pos` past it.
// Any bytes are accepted: an ill-formed subpart reads as U+FFFD, so walking a
// text sees exactly the code points of its lossy decoding.
inline char32_t next_code_point(std::string_view text, std::size_t& pos) {
  const auto b0 = static_cast<unsigned char>(text[pos]);
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  // Well-formed two- and three-byte sequences without special second-byte
  // ranges, the common case, skip the general decoder.
  const std::size_t left = text.size() - pos;
  if (left >= 2) {
    const auto b1 = static_cast<unsigned char>(text[pos + 1]);
    if (b0 >= 0xC2 && b0 <= 0xDF && (b1 & 0xC0) == 0x80) {
      pos += 2;
      return ((b0 & 0x1Fu) << 6) | (b1 & 0x3Fu);
    }
    if (left >= 3 && (b0 & 0xF0) == 0xE0 && b0 != 0xE0 && b0 != 0xED && (b1 & 0xC0) == 0x80) {
      const auto b2 = static_cast<unsigned char>(text[pos + 2]);
      if ((b2 & 0xC0) == 0x80) {
        pos += 3;
        return ((b0 & 0x0Fu) << 12) | ((b1 & 0x3Fu) << 6) | (b2 & 0x3Fu);
      }
    }
  }
  return detail::next_code_point_general(text, pos);
}

// Reads the code point that ends at `pos` (0 < pos <= text.size(), on a
// boundary that next_code_point would reach) and moves `pos` back to its
// start: the same code points as walking forward, in reverse.
inline char32_t previous_code_point(std::string_view text, std::size_t& pos) {
  const std::size_t end = pos;
  // Every byte that is not a continuation byte starts a unit, and no unit has
  // more than three continuation bytes.
  std::size_t start = end - 1;
  const std::size_t floor = end >= 4 ? end - 4 : 0;
  while (start > floor && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  const detail::Utf8Unit unit = detail::utf8_unit(text, start);
  if (start + unit.length == end) {
    pos = start;
    return unit.code_point;
  }
  // Continuation bytes that no unit before them takes are each a unit alone.
  pos = end - 1;
  return 0xFFFD;
}

void append_utf8(std::string& out, char32_t c);

}  // namespace tallowmere
