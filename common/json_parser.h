// JsonParser: the cursor under the typed JSON reader (common/json_reader.h).
// It reads one JSON text strictly (RFC 8259 syntax, whitespace only space,
// tab, CR, LF) in the order a typed reader asks for values, and records the
// first fault with its message, path and position:
//   "{path}: {fault} at line {L} column {C}"
// where L counts line feeds from 1 and C is the number of bytes read on that
// line when reading stopped. Syntax faults (bad JSON text) are told from shape
// faults (good JSON of the wrong shape). After a fault every call returns
// false and reads nothing more. Nesting deeper than kMaxDepth declared
// containers is a syntax fault "recursion limit exceeded"; a skipped value
// may nest without limit. Never reads outside its input.
// Not thread-safe; the input must outlive the parser.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tallowmere {

struct JsonFault {
  enum class Kind {
    kSyntax,  // not JSON text (empty, cut short, malformed, out of range, trailing bytes)
    kShape,   // JSON of the wrong shape (missing or repeated key, wrong type, wrong length)
  };
  Kind kind;
  std::string message;
};

class JsonParser {
 public:
  static constexpr int kMaxDepth = 128;

  explicit JsonParser(std::string_view input) : input_(input) {}

  bool failed() const { return fault_.has_value(); }
  // The recorded fault, if any, after checking that only whitespace is left.
  std::optional<JsonFault> finish();

  // Typed scalars. Each skips leading whitespace, reads one value and returns
  // true, or records "invalid type: ..., expected ..." (or a syntax fault).
  bool read_string(std::string& out);
  bool read_u64(std::uint64_t& out);
  bool read_u32(std::uint32_t& out);
  bool read_f64(double& out);
  // Consumes a null and returns true; returns false without consuming for any
  // other value (or on a fault).
  bool take_null();
  // Skips one value of any type, validating its syntax, without recursion.
  bool skip_value();

  // Containers. A struct accepts an object or an array of its values.
  enum class Form { kFailed, kObject, kArray };
  Form begin_struct(std::string_view expected);  // expected reads "struct Name"
  bool begin_list();                             // expected reads "a sequence"
  // Advances within an array: true when element `index` follows (the comma
  // before it consumed), false at the closing bracket or on a fault.
  bool next_element(std::size_t index);
  // Advances within an object: true with the next key in `key`.
  bool next_key(std::size_t index, std::string& key);
  bool colon();
  bool end_array();
  bool end_object();

  // Shape faults of a struct: recorded after the closing bracket, as the
  // struct's own end would have consumed it.
  void fail_missing_field(std::string_view key);
  void fail_duplicate_field(std::string_view key);
  void fail_invalid_length(std::size_t found, std::string_view expected);

  // The path of the value being read, for fault messages.
  void push_key(std::string_view key) { path_.push_back(Segment{std::string(key), 0, true}); }
  void push_index(std::size_t index) { path_.push_back(Segment{{}, index, false}); }
  void pop_path() { path_.pop_back(); }

 private:
  struct Segment {
    std::string key;
    std::size_t index;
    bool is_key;
  };
  struct Number {
    enum class Kind { kUnsigned, kSigned, kFloat } kind;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double d = 0;
  };

  bool at_end() const { return pos_ >= input_.size(); }
  // The next byte, or 0 at the end (0 never starts or continues a token).
  unsigned char peek() const { return at_end() ? 0 : static_cast<unsigned char>(input_[pos_]); }
  // Skips whitespace; returns the next byte or 0 at the end.
  unsigned char skip_space();

  // A fault at the current position (`error`) or one byte further (`peek_error`).
  bool fail(JsonFault::Kind kind, std::string_view what, std::size_t at);
  bool error(std::string_view what) { return fail(JsonFault::Kind::kSyntax, what, pos_); }
  bool peek_error(std::string_view what);
  bool shape_error(std::string_view what) { return fail(JsonFault::Kind::kShape, what, pos_); }
  // "invalid type: {found}, expected {expected}" for the value ahead, read first
  // unless it is an array or an object.
  bool invalid_type(std::string_view expected);
  void fail_after_struct(char close, std::string_view what);

  bool enter();  // one nesting level deeper, or the recursion fault
  void leave() { ++remaining_depth_; }

  bool parse_ident(std::string_view rest);
  // `out` null skips the string; a control character in it is then reported
  // at its own position rather than after it. `validate`: UTF-8 and surrogate
  // pairs are checked (for values we keep).
  bool parse_string(std::string* out, bool validate);
  bool parse_escape(std::string* out, bool validate);
  bool decode_hex4(std::uint16_t& out);
  // Reads a number; `out` null skips it, checking its syntax only.
  bool parse_number(Number* out);
  bool parse_exponent(bool check_range, bool nonzero_mantissa, bool& zero_result);

  std::string_view input_;
  std::size_t pos_ = 0;
  int remaining_depth_ = kMaxDepth;
  std::vector<Segment> path_;
  std::optional<JsonFault> fault_;
};

}  // namespace tallowmere
