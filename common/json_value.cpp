/*
 * Parses JSON text into a JsonValue tree with one recursive-descent pass, and answers number-form
 * and lookup questions on the parsed values. parse_json builds a JsonParser over the caller's
 * text, and parse_document reads one value and then allows only whitespace after it. Each parse_*
 * method moves the shared cursor pos_ forward and returns false on failure. fail keeps only the
 * first message, and error() turns pos_ into a line and column. kMaxDepth bounds nesting, so deep
 * input fails instead of recursing without limit.
 */
#include "common/json_value.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "common/unicode.h"

namespace tallowmere {

// Variant index 2 is the signed integer and 3 is the unsigned one. Any other index is read as the
// double, so calling this on a non-number throws std::bad_variant_access.
double JsonValue::as_double() const {
  switch (value_.index()) {
    case 2:
      return static_cast<double>(std::get<std::int64_t>(value_));
    case 3:
      return static_cast<double>(std::get<std::uint64_t>(value_));
    default:
      return std::get<double>(value_);
  }
}

// A negative signed integer is the only integer form that cannot be a u64. Non-integers report
// false.
bool JsonValue::fits_u64() const {
  if (value_.index() == 3) return true;
  return value_.index() == 2 && std::get<std::int64_t>(value_) >= 0;
}

std::uint64_t JsonValue::as_u64() const {
  if (value_.index() == 3) return std::get<std::uint64_t>(value_);
  // Casts the signed alternative, so without a fits_u64 check first, -1 would come back as
  // 18446744073709551615.
  return static_cast<std::uint64_t>(std::get<std::int64_t>(value_));
}

// The parser stores the unsigned form only above INT64_MAX, so for parsed values this branch is
// false. Values built with the u64 constructor may still fit.
bool JsonValue::fits_i64() const {
  if (value_.index() == 2) return true;
  return value_.index() == 3 &&
         std::get<std::uint64_t>(value_) <=
             static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
}

std::int64_t JsonValue::as_i64() const {
  if (value_.index() == 2) return std::get<std::int64_t>(value_);
  return static_cast<std::int64_t>(std::get<std::uint64_t>(value_));
}

// A linear scan in document order. When keys repeat, the first match wins.
const JsonValue* JsonValue::find(std::string_view key) const {
  if (!is_object()) return nullptr;
  for (const auto& [name, value] : as_object()) {
    if (name == key) return &value;
  }
  return nullptr;
}

const char* JsonValue::kind_name() const {
  // Indexed by variant position, so the table must follow the variant's order. The three number
  // alternatives share one name.
  static constexpr const char* kNames[] = {"null",     "a boolean", "a number", "a number",
                                           "a number", "a string",  "an array", "an object"};
  return kNames[value_.index()];
}

namespace {
// parse_value gives up beyond this depth. The top-level value is at depth 0, and arrays and
// objects pass depth + 1 to their elements.
constexpr int kMaxDepth = 512;
}  // namespace

class JsonParser {
 public:
  explicit JsonParser(std::string_view text) : text_(text) {}

  Result<JsonValue> parse_document() {
    JsonValue value;
    if (!parse_value(value, 0)) return error();
    skip_space();
    if (pos_ != text_.size()) {
      fail("trailing characters");
      return error();
    }
    return value;
  }

 private:
  // Keeps only the first message, so an outer caller cannot overwrite an inner fault. It always
  // returns false, so callers can write return fail(...).
  bool fail(std::string message) {
    if (message_.empty()) message_ = std::move(message);
    return false;
  }

  AppError error() const {
    // Lines and columns are counted up to the place of the fault, columns in bytes from 1.
    std::size_t line = 1, column = 1;
    // Clamped so the scan never reads past the text.
    const std::size_t end = std::min(pos_, text_.size());
    // For "[1, 2" the cursor stops at index 5, five non-newline bytes are counted, and the column
    // is 6.
    for (std::size_t i = 0; i < end; ++i) {
      if (text_[i] == '\n') {
        ++line;
        column = 1;
      } else {
        ++column;
      }
    }
    return AppError(message_ + " at line " + std::to_string(line) + " column " +
                    std::to_string(column));
  }

  // Only the four JSON whitespace bytes are skipped. Any other byte, such as a form feed, ends the
  // run.
  void skip_space() {
    while (pos_ < text_.size()) {
      char c = text_[pos_];
      if (c != ' ' && c != '\n' && c != '\r' && c != '\t') break;
      ++pos_;
    }
  }

  bool literal(std::string_view word) {
    // substr clamps at the end, so "tru" compares short and fails with the cursor still on 't',
    // column 1.
    if (text_.substr(pos_, word.size()) != word) return fail("expected value");
    pos_ += word.size();
    return true;
  }

  // Dispatches on the first non-space byte. Any byte that cannot start a literal, string, array or
  // object goes to parse_number, which reports "expected value".
  bool parse_value(JsonValue& out, int depth) {
    if (depth > kMaxDepth) return fail("recursion limit exceeded");
    skip_space();
    if (pos_ >= text_.size()) return fail("EOF while parsing a value");
    switch (text_[pos_]) {
      case 'n':
        if (!literal("null")) return false;
        out.set(nullptr);
        return true;
      case 't':
        if (!literal("true")) return false;
        out.set(true);
        return true;
      case 'f':
        if (!literal("false")) return false;
        out.set(false);
        return true;
      case '"': {
        std::string s;
        if (!parse_string(s)) return false;
        out.set(std::move(s));
        return true;
      }
      case '[':
        return parse_array(out, depth);
      case '{':
        return parse_object(out, depth);
      default:
        return parse_number(out);
    }
  }

  // Entered with pos_ on '['. The empty case is handled first so the loop can demand a value after
  // every comma, which makes [1,] fail with "expected value".
  bool parse_array(JsonValue& out, int depth) {
    ++pos_;
    JsonValue::Array items;
    skip_space();
    if (pos_ < text_.size() && text_[pos_] == ']') {
      ++pos_;
      out.set(std::move(items));
      return true;
    }
    while (true) {
      // The element is created in place and then filled. out is set only on success, so a partly
      // filled items vector is dropped on failure.
      items.emplace_back();
      if (!parse_value(items.back(), depth + 1)) return false;
      skip_space();
      if (pos_ >= text_.size()) return fail("EOF while parsing a list");
      if (text_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (text_[pos_] == ']') {
        ++pos_;
        out.set(std::move(items));
        return true;
      }
      return fail("expected `,` or `]`");
    }
  }

  bool parse_object(JsonValue& out, int depth) {
    ++pos_;
    JsonValue::Object members;
    skip_space();
    if (pos_ < text_.size() && text_[pos_] == '}') {
      ++pos_;
      out.set(std::move(members));
      return true;
    }
    while (true) {
      // Needed after a comma, because the loop top is the only place that skips space before a
      // key.
      skip_space();
      if (pos_ >= text_.size()) return fail("EOF while parsing an object");
      if (text_[pos_] != '"') return fail("key must be a string");
      std::string key;
      if (!parse_string(key)) return false;
      skip_space();
      if (pos_ >= text_.size()) return fail("EOF while parsing an object");
      if (text_[pos_] != ':') return fail("expected `:`");
      ++pos_;
      // Keys are not checked for duplicates, so repeated keys all stay in the Object and find
      // returns the first.
      members.emplace_back(std::move(key), JsonValue());
      if (!parse_value(members.back().second, depth + 1)) return false;
      skip_space();
      if (pos_ >= text_.size()) return fail("EOF while parsing an object");
      if (text_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (text_[pos_] == '}') {
        ++pos_;
        out.set(std::move(members));
        return true;
      }
      return fail("expected `,` or `}`");
    }
  }

  // Reads exactly four hex digits, most significant first. With fewer than four bytes left, the
  // cursor moves to the end so the fault is reported at end of text.
  bool hex4(std::uint32_t& out) {
    if (text_.size() - pos_ < 4) {
      pos_ = text_.size();
      return fail("EOF while parsing a string");
    }
    out = 0;
    for (int i = 0; i < 4; ++i) {
      char c = text_[pos_++];
      out <<= 4;
      if (c >= '0' && c <= '9') {
        out |= static_cast<std::uint32_t>(c - '0');
      } else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') {
        out |= static_cast<std::uint32_t>((c | 0x20) - 'a' + 10);
      } else {
        return fail("invalid escape");
      }
    }
    return true;
  }

  bool parse_string(std::string& out) {
    ++pos_;  // opening quote
    while (true) {
      // Copy plain runs at once; JSON text is valid UTF-8 only when the input is.
      std::size_t run = pos_;
      while (run < text_.size()) {
        auto b = static_cast<unsigned char>(text_[run]);
        if (b == '"' || b == '\\' || b < 0x20) break;
        ++run;
      }
      out.append(text_.data() + pos_, run - pos_);
      pos_ = run;
      if (pos_ >= text_.size()) return fail("EOF while parsing a string");
      char c = text_[pos_];
      if (c == '"') {
        ++pos_;
        return true;
      }
      // Only a byte below 0x20 can reach this point, because the run loop stops just on a quote, a
      // backslash or a control byte.
      if (c != '\\')
        return fail("control character (\\u0000-\\u001F) found while parsing a string");
      ++pos_;
      if (pos_ >= text_.size()) return fail("EOF while parsing a string");
      char e = text_[pos_++];
      switch (e) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          std::uint32_t unit;
          if (!hex4(unit)) return false;
          char32_t code = unit;
          // A low surrogate is valid only right after a high one, and the branch below consumes
          // that pair.
          if (unit >= 0xDC00 && unit <= 0xDFFF)
            return fail("lone trailing surrogate in hex escape");
          if (unit >= 0xD800 && unit <= 0xDBFF) {
            if (text_.substr(pos_, 2) != "\\u") return fail("lone leading surrogate in hex escape");
            pos_ += 2;
            std::uint32_t low;
            if (!hex4(low)) return false;
            if (low < 0xDC00 || low > 0xDFFF) return fail("lone leading surrogate in hex escape");
            code = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
          }
          append_utf8(out, code);
          break;
        }
        default:
          // Steps back so the reported column is the unknown escape letter rather than the byte
          // after it.
          --pos_;
          return fail("invalid escape");
      }
    }
  }

  // First scans the JSON number grammar to find the token's end, then converts it. Integers go to
  // strtoll or strtoull, and fractions, exponents and integers that overflow 64 bits go to strtod.
  bool parse_number(JsonValue& out) {
    const std::size_t start = pos_;
    auto digit = [&](std::size_t i) {
      return i < text_.size() && text_[i] >= '0' && text_[i] <= '9';
    };
    bool negative = false;
    if (text_[pos_] == '-') {
      negative = true;
      ++pos_;
    }
    // Without a minus sign, the byte started no known value, so the generic message is used.
    if (!digit(pos_)) return fail(negative ? "invalid number" : "expected value");
    // A leading zero ends the integer part, so "01" reads 0 and the '1' then fails as trailing
    // characters.
    if (text_[pos_] == '0') {
      ++pos_;
    } else {
      while (digit(pos_)) ++pos_;
    }
    bool integral = true;
    if (pos_ < text_.size() && text_[pos_] == '.') {
      integral = false;
      ++pos_;
      if (!digit(pos_)) return fail("invalid number");
      while (digit(pos_)) ++pos_;
    }
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      integral = false;
      ++pos_;
      if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
      if (!digit(pos_)) return fail("invalid number");
      while (digit(pos_)) ++pos_;
    }
    std::string token(text_.substr(start, pos_ - start));
    if (integral) {
      // The strto* functions only set errno on error, so it must be cleared first for the check
      // below.
      errno = 0;
      char* end = nullptr;
      if (negative) {
        long long v = std::strtoll(token.c_str(), &end, 10);
        if (errno == 0) {
          out.set(std::int64_t(v));
          return true;
        }
      } else {
        unsigned long long v = std::strtoull(token.c_str(), &end, 10);
        if (errno == 0) {
          // Non-negative integers are stored signed whenever they fit, so the unsigned form holds
          // only values above INT64_MAX.
          if (v <= static_cast<unsigned long long>(std::numeric_limits<std::int64_t>::max())) {
            out.set(std::int64_t(v));
          } else {
            out.set(std::uint64_t(v));
          }
          return true;
        }
      }
    }
    // Also reached by integers past 64 bits: 18446744073709551616 sets ERANGE in strtoull and is
    // stored as a double.
    errno = 0;
    double d = std::strtod(token.c_str(), nullptr);
    // Underflow also sets ERANGE but gives a tiny or zero result, which is kept. Only overflow to
    // infinity fails, and the place is reset to the number's start.
    if (errno == ERANGE && (d == HUGE_VAL || d == -HUGE_VAL)) {
      pos_ = start;
      return fail("number out of range");
    }
    out.set(d);
    return true;
  }

  // text_ is a view, so the caller's text must outlive the parser. pos_ is the one cursor all
  // parse methods share, and message_ holds the first fault.
  std::string_view text_;
  std::size_t pos_ = 0;
  std::string message_;
};

Result<JsonValue> parse_json(std::string_view text) { return JsonParser(text).parse_document(); }

}  // namespace tallowmere
