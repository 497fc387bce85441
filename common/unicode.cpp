/*
 * Provides ICU-backed character classes and lower-casing, a UTF-8 encoder, and validation and
 * lossy decoding. The last two walk text in utf8_unit units and skip ASCII runs eight bytes at a
 * time.
 */
#include "common/unicode.h"

#include <unicode/ucasemap.h>
#include <unicode/uchar.h>

#include <cstdint>
#include <cstring>
#include <memory>

namespace tallowmere {

bool is_alphabetic(char32_t c) {
  // OR-ing 0x20 maps 'A'..'Z' onto 'a'..'z', so one range test covers both cases. '@' (0x40)
  // becomes 0x60, which falls outside.
  if (c < 0x80) return ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC);
}

bool is_numeric(char32_t c) {
  if (c < 0x80) return c >= '0' && c <= '9';
  auto type = u_charType(static_cast<UChar32>(c));
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

namespace {

struct CaseMapCloser {
  void operator()(UCaseMap* map) const { ucasemap_close(map); }
};

// The root locale: no Turkish or Lithuanian tailoring, only the context rules
// that every locale has (final sigma).
const UCaseMap* root_case_map() {
  // Created once, on first use; as a function-local static its initialisation is thread-safe.
  static const std::unique_ptr<UCaseMap, CaseMapCloser> map = [] {
    UErrorCode status = U_ZERO_ERROR;
    return std::unique_ptr<UCaseMap, CaseMapCloser>(ucasemap_open("", 0, &status));
  }();
  return map.get();
}

}  // namespace

std::string to_lower_full(std::string_view text) {
  std::string out(text);
  bool ascii = true;
  // Lowers in place and stops at the first byte at or above 0x80. In that case ICU rewrites the
  // buffer from the original text.
  for (char& ch : out) {
    auto b = static_cast<unsigned char>(ch);
    if (b >= 0x80) {
      ascii = false;
      break;
    }
    if (b >= 'A' && b <= 'Z') ch = static_cast<char>(b | 0x20);
  }
  if (ascii) return out;

  // Lower-casing can grow the text (U+0130 takes three bytes for two).
  out.resize(text.size() + text.size() / 2 + 16);
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    int32_t length =
        ucasemap_utf8ToLower(root_case_map(), out.data(), static_cast<int32_t>(out.size()),
                             text.data(), static_cast<int32_t>(text.size()), &status);
    // On overflow ICU reports the length it needs, and the second attempt uses exactly that size.
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.resize(static_cast<std::size_t>(length));
      continue;
    }
    // Any other ICU failure yields an empty string.
    out.resize(U_SUCCESS(status) ? static_cast<std::size_t>(length) : 0);
    return out;
  }
  return out;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    // U+20AC gives E2 82 AC.
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    // U+1F600 gives F0 9F 98 80.
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

namespace detail {

char32_t next_code_point_general(std::string_view text, std::size_t& pos) {
  const Utf8Unit unit = utf8_unit(text, pos);
  pos += unit.length;
  return unit.code_point;
}

}  // namespace detail

namespace {

// Index of the first non-ASCII byte at or after `i`, eight bytes at a time.
std::size_t skip_ascii(std::string_view bytes, std::size_t i) {
  for (; i + 8 <= bytes.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, bytes.data() + i, 8);
    // A byte with its top bit set makes the masked word non-zero. The byte loop below then finds
    // that byte and also covers a final run of fewer than eight bytes.
    if (word & 0x8080808080808080ull) break;
  }
  while (i < bytes.size() && static_cast<unsigned char>(bytes[i]) < 0x80) ++i;
  return i;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = skip_ascii(bytes, 0);
  while (i < bytes.size()) {
    const detail::Utf8Unit unit = detail::utf8_unit(bytes, i);
    if (!unit.valid) return false;
    i = skip_ascii(bytes, i + unit.length);
  }
  return true;
}

std::string decode_utf8_lossy(std::string_view bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::size_t run = skip_ascii(bytes, i);
    out.append(bytes.data() + i, run - i);
    i = run;
    // Input that ends in ASCII stops here, since utf8_unit needs pos < size.
    if (i >= bytes.size()) break;
    const detail::Utf8Unit unit = detail::utf8_unit(bytes, i);
    if (unit.valid) {
      out.append(bytes.data() + i, unit.length);
    } else {
      // An ill-formed subpart becomes one U+FFFD. "\xE2\x82" at the end is a single unit of length
      // 2, so it gives one replacement.
      out += kReplacement;
    }
    i += unit.length;
  }
  return out;
}

}  // namespace tallowmere
