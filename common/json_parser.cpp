/*
 * Reads JSON one token at a time for typed readers: read_string, read_u64, read_u32 and read_f64
 * read scalars; begin_struct or begin_list, then next_key/colon or next_element, then
 * end_object/end_array walk containers; skip_value discards any value. Every failure goes through
 * fail, which keeps only the first fault, tagged with the key/index path and a line and column, so
 * once a call has failed, later calls return false without changing the message. Containers opened
 * by the typed readers use remaining_depth_ through enter, while skip_value keeps its own stack.
 * finish() reports the stored fault, or trailing characters when input remains after the value.
 */
#include "common/json_parser.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <limits>

#include "common/json_writer.h"
#include "common/unicode.h"

namespace tallowmere {
namespace {

constexpr std::string_view kControlInString =
    "control character (\\u0000-\\u001F) found while parsing a string";

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// OR-ing 0x20 folds ASCII capital letters to lower case, so 'A'-'F' and 'a'-'f' are checked in one
// range; digits were handled before the fold.
int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c |= 0x20;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// A found string as a debugging quote shows it: quotes and backslashes
// escaped, \t \r \n \0, and every other control, format, separator (but the
// space), private-use or unassigned character as \u{hex}; a combining mark
// opening the text escaped too, so it cannot attach to the quote.
std::string debug_quote(std::string_view text) {
  std::string out = "\"";
  std::size_t pos = 0;
  bool first = true;
  while (pos < text.size()) {
    std::size_t begin = pos;
    char32_t c = next_code_point(text, pos);
    bool escape = false;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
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
      case 0:
        out += "\\0";
        break;
      default:
        // DEL (0x7F) is not covered here; it goes to the Unicode lookup below, where it is
        // classified as a control character and escaped.
        if (c < 0x7F) {
          escape = c < 0x20;
        } else {
          auto type = static_cast<UCharCategory>(u_charType(static_cast<UChar32>(c)));
          escape = type == U_CONTROL_CHAR || type == U_FORMAT_CHAR || type == U_SURROGATE ||
                   type == U_PRIVATE_USE_CHAR || type == U_UNASSIGNED || type == U_LINE_SEPARATOR ||
                   type == U_PARAGRAPH_SEPARATOR || type == U_SPACE_SEPARATOR ||
                   (first && u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_GRAPHEME_EXTEND));
        }
        if (escape) {
          char buffer[16];
          std::snprintf(buffer, sizeof buffer, "\\u{%x}", static_cast<unsigned>(c));
          out += buffer;
        } else {
          out.append(text, begin, pos - begin);
        }
    }
    // Only the first code point of the text is tested as a combining mark; the same mark later in
    // the text is copied as it is.
    first = false;
  }
  out += '"';
  return out;
}

}  // namespace

bool JsonParser::fail(JsonFault::Kind kind, std::string_view what, std::size_t at) {
  // Only the first fault is kept; later calls just return false, so the earlier message is not
  // overwritten.
  if (fault_) return false;
  std::string message;
  // Builds the path from keys joined by '.' and indices in brackets; for example key "tags" then
  // index 2 gives "tags[2]: ".
  for (const Segment& segment : path_) {
    if (segment.is_key) {
      if (!message.empty()) message += '.';
      message += segment.key;
    } else {
      message += '[';
      message += std::to_string(segment.index);
      message += ']';
    }
  }
  if (!message.empty()) message += ": ";
  message += what;
  std::string_view before = input_.substr(0, at);
  std::size_t line_start = before.rfind('\n');
  line_start = line_start == std::string_view::npos ? 0 : line_start + 1;
  // Lines count from 1. The column is the byte offset from the start of the line, so the same `at`
  // value means different things depending on whether the caller passes pos_ or pos_ + 1.
  auto line = 1 + std::count(before.begin(), before.begin() + line_start, '\n');
  message += " at line " + std::to_string(line) + " column " + std::to_string(at - line_start);
  fault_ = JsonFault{kind, std::move(message)};
  return false;
}

bool JsonParser::peek_error(std::string_view what) {
  // pos_ + 1 makes the column 1-based for the byte that was peeked but not taken; at the end of
  // input it is capped at the input length.
  return fail(JsonFault::Kind::kSyntax, what, std::min(pos_ + 1, input_.size()));
}

unsigned char JsonParser::skip_space() {
  while (!at_end()) {
    char c = input_[pos_];
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') break;
    ++pos_;
  }
  return peek();
}

std::optional<JsonFault> JsonParser::finish() {
  if (!fault_) {
    skip_space();
    if (!at_end()) peek_error("trailing characters");
  }
  return fault_;
}

bool JsonParser::enter() {
  // The depth is checked before the bracket is consumed, so the recursion error points at the
  // bracket that went one level too deep.
  if (--remaining_depth_ == 0) return peek_error("recursion limit exceeded");
  return true;
}

bool JsonParser::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    if (at_end()) return error("EOF while parsing a value");
    if (input_[pos_++] != expected) return error("expected ident");
  }
  return true;
}

// Always moves past four bytes when they exist, even invalid ones, so the "invalid escape" error
// points after the hex digits. If fewer than four bytes remain, the position moves to the end.
bool JsonParser::decode_hex4(std::uint16_t& out) {
  if (input_.size() - pos_ < 4) {
    pos_ = input_.size();
    return error("EOF while parsing a string");
  }
  int value = 0;
  bool valid = true;
  for (int k = 0; k < 4; ++k) {
    int digit = hex_value(static_cast<unsigned char>(input_[pos_ + k]));
    valid = valid && digit >= 0;
    // A non-hex digit adds -1 and corrupts value, but valid is already false, so that value is
    // never stored.
    value = value * 16 + digit;
  }
  pos_ += 4;
  if (!valid) return error("invalid escape");
  out = static_cast<std::uint16_t>(value);
  return true;
}

bool JsonParser::parse_escape(std::string* out, bool validate) {
  if (at_end()) return error("EOF while parsing a string");
  char c = input_[pos_++];
  char plain;
  switch (c) {
    case '"':
      plain = '"';
      break;
    case '\\':
      plain = '\\';
      break;
    case '/':
      plain = '/';
      break;
    case 'b':
      plain = '\b';
      break;
    case 'f':
      plain = '\f';
      break;
    case 'n':
      plain = '\n';
      break;
    case 'r':
      plain = '\r';
      break;
    case 't':
      plain = '\t';
      break;
    case 'u': {
      std::uint16_t first;
      if (!decode_hex4(first)) return false;
      // When not validating (skip_value), the digits are only checked to be hex, nothing is
      // appended, and surrogates are not paired.
      if (!validate) return true;
      if (first >= 0xDC00 && first <= 0xDFFF) {
        return error("lone leading surrogate in hex escape");
      }
      // Values outside the surrogate range are complete code points and are written as UTF-8
      // directly.
      if (first < 0xD800 || first > 0xDBFF) {
        append_utf8(*out, first);
        return true;
      }
      for (char expected : {'\\', 'u'}) {
        if (at_end()) return error("EOF while parsing a string");
        if (input_[pos_++] != expected) return error("unexpected end of hex escape");
      }
      std::uint16_t second;
      if (!decode_hex4(second)) return false;
      if (second < 0xDC00 || second > 0xDFFF) {
        return error("lone leading surrogate in hex escape");
      }
      append_utf8(*out, 0x10000 + ((char32_t{first} - 0xD800) << 10) + (second - 0xDC00));
      return true;
    }
    default:
      return error("invalid escape");
  }
  if (out != nullptr) *out += plain;
  return true;
}

bool JsonParser::parse_string(std::string* out, bool validate) {
  // Plain bytes between escapes are copied in bulk from `run`, not one byte at a time.
  std::size_t run = pos_;  // first byte not yet copied to `out`
  while (true) {
    std::size_t stop = pos_;
    while (stop < input_.size()) {
      auto c = static_cast<unsigned char>(input_[stop]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++stop;
    }
    pos_ = stop;
    if (at_end()) return error("EOF while parsing a string");
    char c = input_[pos_];
    const bool control = c != '"' && c != '\\';
    // A skipped string stops at a control character; a kept one has read it.
    if (control && out == nullptr) return error(kControlInString);
    if (out != nullptr) out->append(input_, run, pos_ - run);
    ++pos_;
    if (control) return error(kControlInString);
    if (c == '"') {
      // UTF-8 validity is checked once, over the whole decoded string, when the closing quote is
      // reached.
      if (validate && out != nullptr && !is_valid_utf8(*out))
        return error("invalid unicode code point");
      return true;
    }
    // After an escape, the copying span starts again after the escape's bytes.
    if (!parse_escape(out, validate)) return false;
    run = pos_;
  }
}

// The exponent's value is used only to notice when it exceeds 32 bits; std::from_chars in
// parse_number computes the actual double. zero_result tells the caller to produce a signed zero
// without conversion.
bool JsonParser::parse_exponent(bool check_range, bool nonzero_mantissa, bool& zero_result) {
  ++pos_;  // 'e' or 'E'
  bool positive = true;
  if (peek() == '+') {
    ++pos_;
  } else if (peek() == '-') {
    ++pos_;
    positive = false;
  }
  if (at_end()) return error("EOF while parsing a value");
  if (!is_digit(static_cast<unsigned char>(input_[pos_++]))) return error("invalid number");
  std::int32_t exponent = input_[pos_ - 1] - '0';
  while (!at_end() && is_digit(peek())) {
    int digit = input_[pos_++] - '0';
    // The check comes before the multiplication, so the int32 never overflows. Example:
    // "1e99999999999" with range checking fails as out of range, while "0e99999999999" or
    // "1e-99999999999" sets zero_result.
    if (exponent > (std::numeric_limits<std::int32_t>::max() - digit) / 10) {
      // An exponent beyond 32 bits: too large unless it scales zero or shrinks.
      if (check_range && nonzero_mantissa && positive) return error("number out of range");
      while (!at_end() && is_digit(peek())) ++pos_;
      zero_result = true;
      return true;
    }
    exponent = exponent * 10 + digit;
  }
  return true;
}

bool JsonParser::parse_number(Number* out) {
  const std::size_t start = pos_;
  const bool negative = peek() == '-';
  if (negative) ++pos_;
  if (at_end()) return error("EOF while parsing a value");
  auto first = static_cast<unsigned char>(input_[pos_++]);
  std::uint64_t significand = 0;
  bool nonzero = false;
  bool is_float = false;
  if (first == '0') {
    // A leading zero may not be followed by a digit, so "01" is rejected; "0", "0.5" and "0e1" are
    // allowed.
    if (!at_end() && is_digit(peek())) return peek_error("invalid number");
  } else if (first >= '1' && first <= '9') {
    significand = first - '0';
    nonzero = true;
    while (!at_end() && is_digit(peek())) {
      unsigned digit = peek() - '0';
      // Checks before multiplying so the u64 never wraps. Example: "18446744073709551616" is one
      // more than the u64 maximum, so when the last digit comes the check fails and the whole text
      // is parsed as a double.
      if (significand > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
        is_float = true;  // beyond 64 bits: read as a double
        while (!at_end() && is_digit(peek())) ++pos_;
        break;
      }
      significand = significand * 10 + digit;
      ++pos_;
    }
  } else {
    return error("invalid number");
  }
  if (peek() == '.' && !at_end()) {
    ++pos_;
    is_float = true;
    std::size_t digits = 0;
    while (!at_end() && is_digit(peek())) {
      // A nonzero fraction digit makes the mantissa count as nonzero, so for example
      // "0.5e99999999999" is still out of range.
      nonzero = nonzero || peek() != '0';
      ++pos_;
      ++digits;
    }
    if (digits == 0) {
      return at_end() ? peek_error("EOF while parsing a value") : peek_error("invalid number");
    }
  }
  bool zero_result = false;
  if (!at_end() && (peek() == 'e' || peek() == 'E')) {
    is_float = true;
    if (!parse_exponent(out != nullptr, nonzero, zero_result)) return false;
  }
  // When skipping (out is null), the syntax has been checked and no value is produced.
  if (out == nullptr) return true;
  if (!is_float) {
    if (!negative) {
      *out = Number{Number::Kind::kUnsigned, significand};
    } else if (significand == 0 || significand > (std::uint64_t{1} << 63)) {
      // -0 and integers below the signed range are read as doubles.
      *out = Number{Number::Kind::kFloat, 0, 0, -static_cast<double>(significand)};
    } else {
      *out = Number{Number::Kind::kSigned, 0, static_cast<std::int64_t>(0 - significand)};
    }
    return true;
  }
  *out = Number{Number::Kind::kFloat};
  if (zero_result) {
    out->d = negative ? -0.0 : 0.0;
    return true;
  }
  std::string_view text = input_.substr(start, pos_ - start);
  // from_chars accepts the leading '-' itself and never uses the current locale, so the full slice
  // of text is passed in.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out->d);
  if (ec == std::errc::result_out_of_range) {
    // Tell overflow from underflow by the decimal order of magnitude.
    std::string_view mantissa = text.substr(negative ? 1 : 0);
    std::size_t e = mantissa.find_first_of("eE");
    long long order = 0;
    if (e != std::string_view::npos) {
      // from_chars for integers rejects a leading '+', so the position skips it; a '-' is left for
      // from_chars to read.
      std::from_chars(mantissa.data() + e + (mantissa[e + 1] == '+' ? 2 : 1),
                      mantissa.data() + mantissa.size(), order);
      mantissa = mantissa.substr(0, e);
    }
    std::size_t point = std::min(mantissa.find('.'), mantissa.size());
    std::size_t lead = mantissa.find_first_not_of("0.");
    // Adds the decimal order of magnitude of the mantissa to the exponent. Example: "1e400": one
    // digit before the point gives 400 + 1 = 401 > 0, an overflow. "1e-400" gives -399, an
    // underflow, so it becomes a signed zero. For "0.001e-400", lead is 4 and point is 1, so 2 is
    // taken away.
    order += lead < point ? static_cast<long long>(point - lead)
                          : -static_cast<long long>(lead - point - 1);
    if (order > 0) return error("number out of range");
    out->d = negative ? -0.0 : 0.0;
  }
  return true;
}

// Reads the scalar that was actually found, so the message can quote it, for example: invalid
// type: string "abc", expected u64. Arrays and objects are only named, not consumed, and a value
// that is itself malformed reports its own syntax error instead.
bool JsonParser::invalid_type(std::string_view expected) {
  std::string found;
  switch (peek()) {
    case 'n':
      ++pos_;
      if (!parse_ident("ull")) return false;
      found = "null";
      break;
    case 't':
      ++pos_;
      if (!parse_ident("rue")) return false;
      found = "boolean `true`";
      break;
    case 'f':
      ++pos_;
      if (!parse_ident("alse")) return false;
      found = "boolean `false`";
      break;
    case '"': {
      ++pos_;
      std::string text;
      if (!parse_string(&text, true)) return false;
      found = "string " + debug_quote(text);
      break;
    }
    case '[':
      found = "sequence";
      break;
    case '{':
      found = "map";
      break;
    default: {
      if (peek() != '-' && !is_digit(peek())) return peek_error("expected value");
      Number number;
      if (!parse_number(&number)) return false;
      if (number.kind == Number::Kind::kUnsigned) {
        found = "integer `" + std::to_string(number.u) + "`";
      } else if (number.kind == Number::Kind::kSigned) {
        found = "integer `" + std::to_string(number.i) + "`";
      } else {
        found = "floating point `";
        append_json_double(found, number.d, ExponentSign::kOnlyNegative);
        found += '`';
      }
    }
  }
  return shape_error("invalid type: " + found + ", expected " + std::string(expected));
}

bool JsonParser::read_string(std::string& out) {
  unsigned char c = skip_space();
  if (at_end()) return peek_error("EOF while parsing a value");
  if (c != '"') return invalid_type("a string");
  ++pos_;
  out.clear();
  return parse_string(&out, true);
}

bool JsonParser::read_u64(std::uint64_t& out) {
  unsigned char c = skip_space();
  if (at_end()) return peek_error("EOF while parsing a value");
  if (c != '-' && !is_digit(c)) return invalid_type("u64");
  Number number;
  if (!parse_number(&number)) return false;
  if (number.kind == Number::Kind::kUnsigned) {
    out = number.u;
    return true;
  }
  if (number.kind == Number::Kind::kSigned) {
    // A negative integer has the right type but the wrong value. "-0" is read as a double, though,
    // so it is reported as an invalid type (floating point).
    return shape_error("invalid value: integer `" + std::to_string(number.i) + "`, expected u64");
  }
  std::string found = "invalid type: floating point `";
  append_json_double(found, number.d, ExponentSign::kOnlyNegative);
  return shape_error(found + "`, expected u64");
}

bool JsonParser::read_u32(std::uint32_t& out) {
  unsigned char c = skip_space();
  if (at_end()) return peek_error("EOF while parsing a value");
  if (c != '-' && !is_digit(c)) return invalid_type("u32");
  Number number;
  if (!parse_number(&number)) return false;
  // A value above 4294967295 is an integer of the right kind but out of range, and is reported as
  // an invalid value.
  if (number.kind == Number::Kind::kUnsigned && number.u <= 0xFFFFFFFFu) {
    out = static_cast<std::uint32_t>(number.u);
    return true;
  }
  if (number.kind == Number::Kind::kUnsigned) {
    return shape_error("invalid value: integer `" + std::to_string(number.u) + "`, expected u32");
  }
  if (number.kind == Number::Kind::kSigned) {
    return shape_error("invalid value: integer `" + std::to_string(number.i) + "`, expected u32");
  }
  std::string found = "invalid type: floating point `";
  append_json_double(found, number.d, ExponentSign::kOnlyNegative);
  return shape_error(found + "`, expected u32");
}

bool JsonParser::read_f64(double& out) {
  unsigned char c = skip_space();
  if (at_end()) return peek_error("EOF while parsing a value");
  if (c != '-' && !is_digit(c)) return invalid_type("f64");
  Number number;
  if (!parse_number(&number)) return false;
  switch (number.kind) {
    case Number::Kind::kUnsigned:
      // Integers above 2^53 may be rounded to the nearest double.
      out = static_cast<double>(number.u);
      break;
    case Number::Kind::kSigned:
      out = static_cast<double>(number.i);
      break;
    case Number::Kind::kFloat:
      out = number.d;
      break;
  }
  return true;
}

bool JsonParser::take_null() {
  // Returns false without consuming anything when the next token is not 'n'. A token that starts
  // with 'n' but is not "null" also returns false, with the fault set, so callers must check the
  // fault to tell these cases apart.
  if (skip_space() != 'n' || at_end()) return false;
  ++pos_;
  return parse_ident("ull");
}

JsonParser::Form JsonParser::begin_struct(std::string_view expected) {
  unsigned char c = skip_space();
  if (at_end()) {
    peek_error("EOF while parsing a value");
    return Form::kFailed;
  }
  // A struct may be written as an array of fields in order or as an object; the returned Form
  // tells the caller which one to read.
  if (c != '[' && c != '{') {
    invalid_type(expected);
    return Form::kFailed;
  }
  if (!enter()) return Form::kFailed;
  ++pos_;
  return c == '[' ? Form::kArray : Form::kObject;
}

bool JsonParser::begin_list() {
  unsigned char c = skip_space();
  if (at_end()) return peek_error("EOF while parsing a value");
  if (c != '[') return invalid_type("a sequence");
  if (!enter()) return false;
  ++pos_;
  return true;
}

// `index` is the number of elements already read; the first element needs no comma. Returning
// false at ']' leaves the bracket for end_array to consume, and a fault also returns false, so
// callers tell them apart by the fault.
bool JsonParser::next_element(std::size_t index) {
  if (fault_) return false;
  unsigned char c = skip_space();
  if (at_end()) return peek_error("EOF while parsing a list");
  if (c == ']') return false;
  if (index > 0) {
    if (c != ',') return peek_error("expected `,` or `]`");
    ++pos_;
    c = skip_space();
  }
  if (at_end()) return peek_error("EOF while parsing a value");
  // Covers input like "[1,]".
  if (c == ']') return peek_error("trailing comma");
  return true;
}

// Same protocol as next_element, for keys. Only a string may start a key, so a bare name fails
// with "key must be a string".
bool JsonParser::next_key(std::size_t index, std::string& key) {
  if (fault_) return false;
  unsigned char c = skip_space();
  if (at_end()) return peek_error("EOF while parsing an object");
  if (c == '}') return false;
  if (index > 0) {
    if (c != ',') return peek_error("expected `,` or `}`");
    ++pos_;
    c = skip_space();
  }
  if (at_end()) return peek_error("EOF while parsing a value");
  if (c == '}') return peek_error("trailing comma");
  if (c != '"') return peek_error("key must be a string");
  ++pos_;
  key.clear();
  return parse_string(&key, true);
}

bool JsonParser::colon() {
  unsigned char c = skip_space();
  if (at_end()) return peek_error("EOF while parsing an object");
  if (c != ':') return peek_error("expected `:`");
  ++pos_;
  return true;
}

bool JsonParser::end_array() {
  if (fault_) return false;
  unsigned char c = skip_space();
  if (at_end()) return peek_error("EOF while parsing a list");
  if (c == ']') {
    ++pos_;
    leave();
    return true;
  }
  // Reached when a fixed-length array has more elements than expected: "[1,2,]" reports a trailing
  // comma and "[1,2,3]" read as two elements reports trailing characters.
  if (c == ',') {
    ++pos_;
    if (skip_space() == ']' && !at_end()) return peek_error("trailing comma");
  }
  return peek_error("trailing characters");
}

bool JsonParser::end_object() {
  if (fault_) return false;
  unsigned char c = skip_space();
  if (at_end()) return peek_error("EOF while parsing an object");
  if (c == '}') {
    ++pos_;
    leave();
    return true;
  }
  return peek_error(c == ',' ? "trailing comma" : "trailing characters");
}

void JsonParser::fail_after_struct(char close, std::string_view what) {
  if (fault_) return;
  // Consumes the closing bracket if it comes next, so the error's position is just after the
  // container, as when the shape is checked only after the whole container has been read.
  if (skip_space() == static_cast<unsigned char>(close) && !at_end()) ++pos_;
  shape_error(what);
}

void JsonParser::fail_missing_field(std::string_view key) {
  fail_after_struct('}', "missing field `" + std::string(key) + "`");
}

void JsonParser::fail_duplicate_field(std::string_view key) {
  fail_after_struct('}', "duplicate field `" + std::string(key) + "`");
}

void JsonParser::fail_invalid_length(std::size_t found, std::string_view expected) {
  fail_after_struct(
      ']', "invalid length " + std::to_string(found) + ", expected " + std::string(expected));
}

bool JsonParser::skip_value() {
  // Enclosing containers, innermost last: on the heap and without a depth
  // limit, so any nesting that fits in the input is skipped.
  std::vector<char> open;
  while (true) {
    unsigned char c = skip_space();
    if (at_end()) return peek_error("EOF while parsing a value");
    // opened records that the last token opened a container, so the frame loop below allows it to
    // close at once (an empty container) but not to be followed by a comma.
    bool opened = false;
    switch (c) {
      case 'n':
        ++pos_;
        parse_ident("ull");
        break;
      case 't':
        ++pos_;
        parse_ident("rue");
        break;
      case 'f':
        ++pos_;
        parse_ident("alse");
        break;
      case '"':
        ++pos_;
        parse_string(nullptr, false);
        break;
      case '[':
      case '{':
        ++pos_;
        open.push_back(static_cast<char>(c));
        opened = true;
        break;
      default: {
        if (c != '-' && !is_digit(c)) return peek_error("expected value");
        parse_number(nullptr);
      }
    }
    // The scalar parsers above report errors only through fault_, so their return values are not
    // checked one by one.
    if (fault_) return false;
    if (open.empty()) return true;
    bool after_value = !opened;
    while (true) {
      const char frame = open.back();
      c = skip_space();
      if (at_end()) {
        return peek_error(frame == '[' ? "EOF while parsing a list"
                                       : "EOF while parsing an object");
      }
      // A comma is accepted only after a value; "[,1]" falls through to read a value, and a ','
      // there gives "expected value".
      if (c == ',' && after_value) {
        ++pos_;
        break;
      }
      // Several containers can close in a row here, for example "]]}", before the next value is
      // needed.
      if (c == (frame == '[' ? ']' : '}')) {
        ++pos_;
        open.pop_back();
        if (open.empty()) return true;
        after_value = true;
        continue;
      }
      if (after_value)
        return peek_error(frame == '[' ? "expected `,` or `]`" : "expected `,` or `}`");
      break;
    }
    // Inside an object, each value comes after a key and a colon, so they are read here before the
    // outer loop reads the value.
    if (open.back() == '{') {
      c = skip_space();
      if (at_end()) return peek_error("EOF while parsing an object");
      if (c != '"') return peek_error("key must be a string");
      ++pos_;
      if (!parse_string(nullptr, false) || !colon()) return false;
    }
  }
}

}  // namespace tallowmere
