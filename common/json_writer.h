// Compact JSON output: no whitespace, strings escaped minimally (quote,
// backslash, \b \t \n \f \r, \u00xx for the other controls; everything else,
// DEL and non-ASCII included, as its own bytes), doubles in the shortest form
// that reads back as the same double.
// JsonWriter is a plain value: not thread-safe, never fails. Callers keep the
// nesting balanced; keys are taken as given (no duplicate check).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tallowmere {

// How an exponent is written when a double needs one: "1e+16" in documents
// we emit, "1e16" inside the reader's messages about a found number.
enum class ExponentSign { kAlways, kOnlyNegative };

// Appends `value` as a JSON string literal, quotes included.
void append_json_string(std::string& out, std::string_view value);

// Appends the shortest round-trip decimal form of a finite `value`: plain from
// 1e-5 up to below 1e16 with ".0" on whole values (0.0, 2500000.0), otherwise
// d[.ddd]e±x (1e+16, 1.5e-7). A value that is not finite is written null.
void append_json_double(std::string& out, double value,
                        ExponentSign exponent_sign = ExponentSign::kAlways);

class JsonWriter {
 public:
  enum class KeyOrder {
    kDeclared,  // members as written
    kSorted,    // members reordered by ascending key bytes when the object ends
  };

  // `order` applies to every object that does not name its own.
  explicit JsonWriter(KeyOrder order = KeyOrder::kDeclared) : default_order_(order) {}

  void begin_object() { begin_object(default_order_); }
  void begin_object(KeyOrder order);
  void end_object();
  void begin_array();
  void end_array();
  // Starts a member; the next value call writes its value.
  JsonWriter& key(std::string_view name);

  void string(std::string_view value);
  void u64(std::uint64_t value);
  void i64(std::int64_t value);
  void f64(double value);
  // Widened exactly to double first: 1/61 in single precision is 0.016393441706895828.
  void f32(float value) { f64(static_cast<double>(value)); }
  void boolean(bool value);
  void null();

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  struct Member {
    std::string key;
    std::size_t start;  // offset of the member's opening quote in out_
  };
  struct Frame {
    bool is_object;
    KeyOrder order;
    bool empty = true;
    std::vector<Member> members;  // kept only for sorted objects
  };

  void before_value();

  KeyOrder default_order_;
  std::string out_;
  std::vector<Frame> frames_;
  bool after_key_ = false;  // a key was written and awaits its value
};

}  // namespace tallowmere
