/*
 * Writes JSON into a string. The free helpers escape strings and format doubles, and JsonWriter
 * streams nested values into out_, keeping a stack of frames to decide where commas go. key sets
 * after_key_ so the value that follows adds no comma. Each begin_* needs its matching end_* in
 * nesting order. Objects opened with KeyOrder::kSorted record where each member starts, and their
 * members are reordered by key bytes when the object closes.
 */
#include "common/json_writer.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <numeric>

namespace tallowmere {

void append_json_string(std::string& out, std::string_view value) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t run = 0;  // start of the bytes not yet copied
  for (std::size_t i = 0; i < value.size(); ++i) {
    auto c = static_cast<unsigned char>(value[i]);
    // Bytes 0x80 and above pass unchanged, so UTF-8 text is copied as it is.
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(value, run, i - run);
    run = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
  }
  out.append(value, run, value.size() - run);
  out += '"';
}

void append_json_double(std::string& out, double value, ExponentSign exponent_sign) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  if (std::signbit(value)) out += '-';
  value = std::fabs(value);
  // Reached after the sign is written, so -0.0 prints as "-0.0".
  if (value == 0.0) {
    out += "0.0";
    return;
  }
  // Scientific form without a precision is the shortest that round-trips:
  // "d.ddde±xx"; the digits and the exponent are laid out again below.
  char buffer[40];
  auto end =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific).ptr;
  const char* e = std::find(buffer, end, 'e');
  std::string digits(buffer, 1);
  // Drops the '.' at buffer[1], so 1.5e+03 gives the digits "15".
  if (e - buffer > 2) digits.append(static_cast<const char*>(buffer + 2), e);
  int exponent = 0;
  // The '+' is skipped first because from_chars does not accept a leading plus.
  std::from_chars(e + (e[1] == '+' ? 2 : 1), end, exponent);

  const int length = static_cast<int>(digits.size());
  const int point = exponent + 1;  // digits before the decimal point
  // For 1.5e+03, point is 4 and length is 2, which writes 1500.0. For 1.25e+00, point is 1, which
  // writes 1.25.
  if (point > 0 && point <= 16) {
    if (length <= point) {
      out += digits;
      out.append(point - length, '0');
      out += ".0";
    } else {
      out.append(digits, 0, point);
      out += '.';
      out.append(digits, point);
    }
  } else if (point > -5 && point <= 0) {
    out += "0.";
    out.append(-point, '0');
    out += digits;
  } else {
    out += digits[0];
    if (length > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    if (exponent < 0) {
      out += '-';
    } else if (exponent_sign == ExponentSign::kAlways) {
      out += '+';
    }
    out += std::to_string(std::abs(exponent));
  }
}

// A value right after a key takes no comma. At top level nothing is added, so several top-level
// values would be written back to back.
void JsonWriter::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (frames_.empty()) return;
  Frame& frame = frames_.back();
  if (!frame.empty) out_ += ',';
  frame.empty = false;
}

void JsonWriter::begin_object(KeyOrder order) {
  before_value();
  out_ += '{';
  frames_.push_back(Frame{true, order, true, {}});
}

JsonWriter& JsonWriter::key(std::string_view name) {
  Frame& frame = frames_.back();
  if (!frame.empty) out_ += ',';
  frame.empty = false;
  // The start is taken before the key's opening quote, so each member's text runs from its key up
  // to just before the next member's comma.
  if (frame.order == KeyOrder::kSorted) frame.members.push_back({std::string(name), out_.size()});
  append_json_string(out_, name);
  out_ += ':';
  after_key_ = true;
  return *this;
}

void JsonWriter::end_object() {
  Frame& frame = frames_.back();
  if (frame.order == KeyOrder::kSorted && frame.members.size() > 1) {
    const auto& members = frame.members;
    const std::size_t body_end = out_.size();
    auto text_of = [&](std::size_t i) {
      // Subtracting 1 drops the comma written before the next key. The last member runs to the
      // current end.
      std::size_t stop = i + 1 < members.size() ? members[i + 1].start - 1 : body_end;
      return std::string_view(out_).substr(members[i].start, stop - members[i].start);
    };
    std::vector<std::size_t> order(members.size());
    std::iota(order.begin(), order.end(), 0);
    // char_traits<char> compares as unsigned bytes, so this is byte order.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return members[a].key < members[b].key; });
    std::string body;
    body.reserve(body_end - members[0].start);
    for (std::size_t i : order) {
      if (!body.empty()) body += ',';
      body += text_of(i);
    }
    // Replaces everything from the first key to the end. Nested sorted objects were already
    // rewritten when they closed, so they move as finished text.
    out_.replace(members[0].start, body_end - members[0].start, body);
  }
  frames_.pop_back();
  out_ += '}';
}

void JsonWriter::begin_array() {
  before_value();
  out_ += '[';
  frames_.push_back(Frame{false, KeyOrder::kDeclared, true, {}});
}

void JsonWriter::end_array() {
  frames_.pop_back();
  out_ += ']';
}

void JsonWriter::string(std::string_view value) {
  before_value();
  append_json_string(out_, value);
}

void JsonWriter::u64(std::uint64_t value) {
  before_value();
  out_ += std::to_string(value);
}

void JsonWriter::i64(std::int64_t value) {
  before_value();
  out_ += std::to_string(value);
}

void JsonWriter::f64(double value) {
  before_value();
  append_json_double(out_, value);
}

void JsonWriter::boolean(bool value) {
  before_value();
  out_ += value ? "true" : "false";
}

void JsonWriter::null() {
  before_value();
  out_ += "null";
}

}  // namespace tallowmere
