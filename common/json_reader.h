// The typed JSON reader and the record declarations it reads into.
//
// A record type declares its JSON name and its fields, in order, once:
//
//   template <>
//   struct JsonRecord<NotePayload> {
//     static constexpr std::string_view kName = "NotePayload";
//     static constexpr auto kFields = std::array{
//         json_field<&NotePayload::author>("author"),
//         json_field<&NotePayload::note>("note"),
//     };
//   };
//
// Field types: std::string, std::uint64_t, std::uint32_t, double, std::vector
// of these or of records, a declared record, and std::optional of any of them
// (null or a missing key reads as absent). A record reads from an object (keys
// in any order, unknown keys skipped with their values, a repeated key refused,
// the first missing required key in declaration order named) or from an array
// of exactly its values in declaration order. Only whitespace may follow.
// Faults carry the path of the value and the position where reading stopped
// (see common/json_parser.h). `write_json_value` writes the same records.
// Everything here is pure; thread-safe on distinct values.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/app_error.h"
#include "common/json_parser.h"
#include "common/json_writer.h"

namespace tallowmere {

template <typename T>
struct JsonRecord;  // specialised for each record type

template <typename Record>
struct JsonField {
  std::string_view key;
  bool optional;  // a std::optional member: may be missing
  bool (*read)(JsonParser& parser, Record& record);
  void (*write)(JsonWriter& writer, const Record& record);
};

namespace json_detail {

template <typename T, typename = void>
struct IsRecord : std::false_type {};
template <typename T>
struct IsRecord<T, std::void_t<decltype(JsonRecord<T>::kFields)>> : std::true_type {};

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <typename M>
struct MemberOf;
template <typename Record, typename Value>
struct MemberOf<Value Record::*> {
  using record = Record;
  using value = Value;
};

}  // namespace json_detail

template <typename T>
bool read_json_value(JsonParser& parser, T& out);

inline bool read_json_value(JsonParser& parser, std::string& out) {
  return parser.read_string(out);
}
inline bool read_json_value(JsonParser& parser, std::uint64_t& out) { return parser.read_u64(out); }
inline bool read_json_value(JsonParser& parser, std::uint32_t& out) { return parser.read_u32(out); }
inline bool read_json_value(JsonParser& parser, double& out) { return parser.read_f64(out); }

template <typename T>
bool read_json_value(JsonParser& parser, std::optional<T>& out) {
  if (parser.take_null()) {
    out.reset();
    return true;
  }
  if (parser.failed()) return false;
  return read_json_value(parser, out.emplace());
}

template <typename T>
bool read_json_value(JsonParser& parser, std::vector<T>& out) {
  if (!parser.begin_list()) return false;
  out.clear();
  for (std::size_t i = 0; parser.next_element(i); ++i) {
    parser.push_index(i);
    bool read = read_json_value(parser, out.emplace_back());
    parser.pop_path();
    if (!read) return false;
  }
  return parser.end_array();
}

template <typename T>
bool read_json_value(JsonParser& parser, T& out) {
  static_assert(json_detail::IsRecord<T>::value, "no JSON form declared for this type");
  using Declaration = JsonRecord<T>;
  constexpr const auto& fields = Declaration::kFields;
  constexpr std::size_t kCount = fields.size();
  static const std::string expected = "struct " + std::string(Declaration::kName);

  JsonParser::Form form = parser.begin_struct(expected);
  if (form == JsonParser::Form::kFailed) return false;
  if (form == JsonParser::Form::kArray) {
    for (std::size_t i = 0; i < kCount; ++i) {
      if (!parser.next_element(i)) {
        if (!parser.failed()) {
          parser.fail_invalid_length(i, expected + " with " + std::to_string(kCount) + " elements");
        }
        return false;
      }
      parser.push_index(i);
      bool read = fields[i].read(parser, out);
      parser.pop_path();
      if (!read) return false;
    }
    return parser.end_array();
  }

  std::array<bool, kCount> seen{};
  std::string key;
  for (std::size_t n = 0; parser.next_key(n, key); ++n) {
    std::size_t i = 0;
    while (i < kCount && fields[i].key != key) ++i;
    if (i < kCount && seen[i]) {
      parser.fail_duplicate_field(key);
      return false;
    }
    if (!parser.colon()) return false;
    parser.push_key(key);
    bool read = i < kCount ? fields[i].read(parser, out) : parser.skip_value();
    parser.pop_path();
    if (!read) return false;
    if (i < kCount) seen[i] = true;
  }
  if (parser.failed()) return false;
  for (std::size_t i = 0; i < kCount; ++i) {
    if (!seen[i] && !fields[i].optional) {
      parser.fail_missing_field(fields[i].key);
      return false;
    }
  }
  return parser.end_object();
}

inline void write_json_value(JsonWriter& writer, const std::string& value) { writer.string(value); }
inline void write_json_value(JsonWriter& writer, std::uint64_t value) { writer.u64(value); }
inline void write_json_value(JsonWriter& writer, std::uint32_t value) { writer.u64(value); }
inline void write_json_value(JsonWriter& writer, double value) { writer.f64(value); }

template <typename T>
void write_json_value(JsonWriter& writer, const std::optional<T>& value);
template <typename T>
void write_json_value(JsonWriter& writer, const std::vector<T>& values);

// Writes a declared record as an object in the writer's key order.
template <typename T>
void write_json_value(JsonWriter& writer, const T& record) {
  static_assert(json_detail::IsRecord<T>::value, "no JSON form declared for this type");
  writer.begin_object();
  for (const auto& field : JsonRecord<T>::kFields) {
    writer.key(field.key);
    field.write(writer, record);
  }
  writer.end_object();
}

template <typename T>
void write_json_value(JsonWriter& writer, const std::optional<T>& value) {
  if (value) {
    write_json_value(writer, *value);
  } else {
    writer.null();
  }
}

template <typename T>
void write_json_value(JsonWriter& writer, const std::vector<T>& values) {
  writer.begin_array();
  for (const T& value : values) write_json_value(writer, value);
  writer.end_array();
}

// One declared field: `json_field<&Record::member>("key")`.
template <auto Member>
constexpr auto json_field(std::string_view key) {
  using Traits = json_detail::MemberOf<decltype(Member)>;
  using Record = typename Traits::record;
  using Value = typename Traits::value;
  return JsonField<Record>{
      key,
      json_detail::IsOptional<Value>::value,
      [](JsonParser& parser, Record& record) { return read_json_value(parser, record.*Member); },
      [](JsonWriter& writer, const Record& record) { write_json_value(writer, record.*Member); },
  };
}

// Reads `input` into `out`; the fault, if any, with its kind.
template <typename T>
std::optional<JsonFault> read_json(std::string_view input, T& out) {
  JsonParser parser(input);
  read_json_value(parser, out);
  return parser.finish();
}

// The same, with the fault's message as an AppError.
template <typename T>
Result<T> parse_json(std::string_view input) {
  T value{};
  if (auto fault = read_json(input, value)) return AppError(std::move(fault->message));
  return value;
}

}  // namespace tallowmere
