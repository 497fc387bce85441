/*
 * Builds the quoted console form of a text by decoding it one code point at a time with ICU's
 * UTF-8 macro. Printable code points are copied as their original bytes and all others are
 * escaped. quoted_path passes the path's native string to it.
 */
#include "common/quoted_path.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdio>

namespace tallowmere {

namespace {

bool is_printable(UChar32 c) {
  if (c == ' ') return true;
  // ASCII is classified without ICU: the space and 0x21..0x7E are printable, while the other
  // controls and DEL are not.
  if (c < 0x80) return c > 0x20 && c < 0x7F;
  switch (u_charType(c)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_SPACE_SEPARATOR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
      return false;
    default:
      return true;
  }
}

void append_code_point_escape(std::string& out, UChar32 c) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "\\u{%x}", static_cast<unsigned>(c));
  out += buffer;
}

void append_byte_escape(std::string& out, uint8_t byte) {
  char buffer[8];
  std::snprintf(buffer, sizeof buffer, "\\x%02X", static_cast<unsigned>(byte));
  out += buffer;
}

}  // namespace

std::string quoted_text(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  int32_t i = 0;
  while (i < length) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    // A negative c means an ill-formed sequence, and i has already moved past the bytes U8_NEXT
    // consumed. Each of those bytes is written as \xHH, so "a\xFF" becomes "a\xFF".
    if (c < 0) {
      for (int32_t k = start; k < i; ++k) append_byte_escape(out, bytes[k]);
      continue;
    }
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        if (is_printable(c)) {
          // Copies the input bytes from start to i rather than re-encoding c.
          out.append(text.data() + start, static_cast<std::size_t>(i - start));
        } else {
          append_code_point_escape(out, c);
        }
    }
  }
  out += '"';
  return out;
}

std::string quoted_path(const std::filesystem::path& path) { return quoted_text(path.native()); }

}  // namespace tallowmere
