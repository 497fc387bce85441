// JsonValue: a generic JSON document tree for loading definition files whose
// shape is only known while walking them (tokenizer.json). Objects keep their
// keys in document order; numbers keep their form (signed or unsigned integer,
// or double). Values are plain data: copyable, not synchronised.
//
// parse_json fails with an AppError naming the fault and its place,
// "... at line {} column {}", for malformed text, lone surrogates, nesting
// deeper than 512 levels or trailing characters.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/app_error.h"

namespace tallowmere {

class JsonValue {
 public:
  using Array = std::vector<JsonValue>;
  using Object = std::vector<std::pair<std::string, JsonValue>>;

  JsonValue() = default;  // null
  explicit JsonValue(bool value) : value_(value) {}
  explicit JsonValue(std::int64_t value) : value_(value) {}
  explicit JsonValue(std::uint64_t value) : value_(value) {}
  explicit JsonValue(double value) : value_(value) {}
  explicit JsonValue(std::string value) : value_(std::move(value)) {}
  explicit JsonValue(Array value) : value_(std::move(value)) {}
  explicit JsonValue(Object value) : value_(std::move(value)) {}

  bool is_null() const { return value_.index() == 0; }
  bool is_bool() const { return value_.index() == 1; }
  bool is_number() const { return value_.index() >= 2 && value_.index() <= 4; }
  bool is_integer() const { return value_.index() == 2 || value_.index() == 3; }
  bool is_string() const { return value_.index() == 5; }
  bool is_array() const { return value_.index() == 6; }
  bool is_object() const { return value_.index() == 7; }

  // Accessors: callers check the kind first.
  bool as_bool() const { return std::get<bool>(value_); }
  const std::string& as_string() const { return std::get<std::string>(value_); }
  const Array& as_array() const { return std::get<Array>(value_); }
  const Object& as_object() const { return std::get<Object>(value_); }
  // The number as a double, whatever its form.
  double as_double() const;
  // Integer range checks, then the integer itself.
  bool fits_u64() const;
  std::uint64_t as_u64() const;
  bool fits_i64() const;
  std::int64_t as_i64() const;

  // The value under `key` of an object, or nullptr when absent or not an object.
  const JsonValue* find(std::string_view key) const;

  // "null", "a boolean", "a number", "a string", "an array" or "an object".
  const char* kind_name() const;

 private:
  friend class JsonParser;
  // Replaces the value in place.
  template <typename T>
  void set(T&& value) {
    value_.template emplace<std::decay_t<T>>(std::forward<T>(value));
  }

  std::variant<std::nullptr_t, bool, std::int64_t, std::uint64_t, double, std::string, Array,
               Object>
      value_{nullptr};
};

Result<JsonValue> parse_json(std::string_view text);

}  // namespace tallowmere
