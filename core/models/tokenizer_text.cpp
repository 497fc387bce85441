// Shared machinery of the tokenizer stages: JSON helpers, the byte-level
// alphabet, patterns and splitting.
#include "core/models/tokenizer_components.h"

#include <algorithm>
#include <array>

#include "common/unicode.h"

namespace tallowmere {

// ---- JSON helpers ----

namespace tokenizer_json {

// Missing `pattern` is an error here. Otherwise parsing is left to `TextPattern::from_json`, whose
// errors pass through unchanged.
Result<TextPattern> required_pattern(const JsonValue& object) {
  const JsonValue* pattern = object.find("pattern");
  if (pattern == nullptr) return AppError("missing field `pattern`");
  return TextPattern::from_json(*pattern);
}

// Tells a missing key apart from a wrong type, naming the JSON kind actually found.
Result<std::string> required_string(const JsonValue& object, std::string_view key) {
  const JsonValue* value = object.find(key);
  if (value == nullptr) return AppError("missing field `" + std::string(key) + "`");
  if (!value->is_string()) {
    return AppError("invalid type: " + std::string(value->kind_name()) +
                    ", expected a string for `" + std::string(key) + "`");
  }
  return value->as_string();
}

// A present value of the wrong type also yields `fallback`, with no error.
std::string string_or(const JsonValue& object, std::string_view key, std::string fallback) {
  const JsonValue* value = object.find(key);
  return value && value->is_string() ? value->as_string() : fallback;
}

bool bool_or(const JsonValue& object, std::string_view key, bool fallback) {
  const JsonValue* value = object.find(key);
  return value && value->is_bool() ? value->as_bool() : fallback;
}

// Only values that `fits_u64` accepts and that are at most UINT32_MAX pass; 4294967296 is
// rejected.
Result<std::uint32_t> required_u32(const JsonValue& object, std::string_view key) {
  const JsonValue* value = object.find(key);
  if (value == nullptr) return AppError("missing field `" + std::string(key) + "`");
  if (!value->fits_u64() || value->as_u64() > UINT32_MAX) {
    return AppError("invalid value for `" + std::string(key) + "`, expected a u32");
  }
  return static_cast<std::uint32_t>(value->as_u64());
}

// A JSON null counts as absent, so {"key": null} behaves like a missing key.
const JsonValue* optional_field(const JsonValue& object, std::string_view key) {
  const JsonValue* value = object.find(key);
  return value && !value->is_null() ? value : nullptr;
}

// The object check comes first, so a non-object gets a kind error rather than a missing-field one.
Result<std::string> type_of(const JsonValue& object, std::string_view what) {
  if (!object.is_object()) {
    return AppError("invalid type: " + std::string(object.kind_name()) + ", expected a " +
                    std::string(what) + " object");
  }
  return required_string(object, "type");
}

// Absent or null gives `fallback`. Otherwise the value must be a string holding exactly one code
// point; "ab" fails because `pos` stops at 1 of 2.
Result<char32_t> single_char(const JsonValue& json, std::string_view key, char32_t fallback) {
  const JsonValue* value = optional_field(json, key);
  if (value == nullptr) return fallback;
  if (!value->is_string() || value->as_string().empty()) {
    return AppError("invalid value for `" + std::string(key) + "`, expected a character");
  }
  std::size_t pos = 0;
  // After lossy decoding, an ill-formed byte reads as one replacement character instead of
  // failing.
  std::string text = decode_utf8_lossy(value->as_string());
  char32_t c = next_code_point(text, pos);
  if (pos != text.size())
    return AppError("invalid value for `" + std::string(key) + "`, expected a character");
  return c;
}

// The legacy boolean wins only when `prepend_scheme` is entirely absent; even a null there blocks
// it. A non-string scheme reads as "always", and unknown names are errors.
Result<PrependScheme> prepend_scheme_of(const JsonValue& json) {
  if (const JsonValue* legacy = optional_field(json, "add_prefix_space");
      legacy && legacy->is_bool() && json.find("prepend_scheme") == nullptr) {
    return legacy->as_bool() ? PrependScheme::kAlways : PrependScheme::kNever;
  }
  std::string scheme = string_or(json, "prepend_scheme", "always");
  if (scheme == "always") return PrependScheme::kAlways;
  if (scheme == "first") return PrependScheme::kFirst;
  if (scheme == "never") return PrependScheme::kNever;
  return AppError("unknown prepend scheme `" + scheme + "`");
}

}  // namespace tokenizer_json

using namespace tokenizer_json;

// ---- Byte-level alphabet ----

namespace {

// Printable bytes ('!'..'~', 0xA1..0xAC, 0xAE..0xFF) map to themselves. The other 68 take
// consecutive code points from 256 in byte order: byte 0 gets 256, byte 32 gets 288 and byte 127
// gets 289.
struct ByteLevelTables {
  std::array<std::string, 256> chars;
  std::array<char32_t, 256> code_points{};
  ByteLevelTables() {
    char32_t next = 256;
    for (int b = 0; b < 256; ++b) {
      bool printable = (b >= '!' && b <= '~') || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE);
      code_points[b] = printable ? static_cast<char32_t>(b) : next++;
      append_utf8(chars[b], code_points[b]);
    }
  }
};

const ByteLevelTables& byte_level_tables() {
  // A function-local static is built once, on first use, with thread-safe initialisation.
  static const ByteLevelTables tables;
  return tables;
}

}  // namespace

const std::string& byte_level_char(unsigned char byte) { return byte_level_tables().chars[byte]; }

int byte_level_byte(char32_t c) {
  // Below 256 only printable points stand for themselves. Others, such as 32, are never in the
  // alphabet.
  if (c < 256) {
    bool printable = (c >= '!' && c <= '~') || (c >= 0xA1 && c <= 0xAC) || (c >= 0xAE);
    return printable ? static_cast<int>(c) : -1;
  }
  const auto& points = byte_level_tables().code_points;
  // The 68 remapped bytes (0–32, 127–160, 173) occupy 256..323, so 324 and above are outside.
  if (c >= 256 + 68) return -1;
  for (int b = 0; b < 256; ++b) {
    if (points[b] == c) return b;
  }
  return -1;
}

// ---- Patterns and splitting ----

Result<TextPattern> TextPattern::from_json(const JsonValue& value) {
  TextPattern pattern;
  // "String" is checked before "Regex", so an object with both is a literal.
  if (const JsonValue* literal = value.find("String"); literal && literal->is_string()) {
    pattern.literal_ = literal->as_string();
    return pattern;
  }
  if (const JsonValue* regex = value.find("Regex"); regex && regex->is_string()) {
    auto compiled = Regex::compile(regex->as_string());
    if (!compiled) return std::move(compiled).error().context("invalid regex pattern");
    pattern.regex_ = std::move(compiled).value();
    return pattern;
  }
  return AppError("invalid pattern: expected {\"String\": ...} or {\"Regex\": ...}");
}

// Literal matches are found left to right without overlap: "aa" in "aaa" gives only (0, 2).
std::vector<std::pair<std::size_t, std::size_t>> TextPattern::find_all(
    std::string_view text) const {
  if (regex_) return regex_->find_all(text);
  std::vector<std::pair<std::size_t, std::size_t>> matches;
  // An empty literal would be found at the same position forever, so it yields no matches.
  if (literal_.empty()) return matches;
  std::size_t pos = 0;
  while ((pos = text.find(literal_, pos)) != std::string_view::npos) {
    matches.emplace_back(pos, pos + literal_.size());
    pos += literal_.size();
  }
  return matches;
}

// Expects ascending, non-overlapping matches, as `find_all` gives. The text is cut into gap and
// match ranges (flags swapped by `invert`), `behavior` merges or marks them, and non-empty
// unmarked ranges are emitted.
void split_at_matches(const TextSplit& split,
                      const std::vector<std::pair<std::size_t, std::size_t>>& matches,
                      SplitBehavior behavior, bool invert, std::vector<TextSplit>& out) {
  struct Range {
    std::size_t begin, end;
    bool is_match;
  };
  const std::string& text = split.text;
  std::vector<Range> ranges;
  std::size_t last = 0;
  for (const auto& [begin, end] : matches) {
    if (begin > last) ranges.push_back({last, begin, invert});
    ranges.push_back({begin, end, !invert});
    last = end;
  }
  // This adds the trailing gap. With no matches at all it adds the whole text as one range, even
  // when the text is empty.
  if (last < text.size() || ranges.empty()) ranges.push_back({last, text.size(), invert});

  // Each kept range carries whether it must be dropped.
  std::vector<Range> kept;
  bool previous = false;
  switch (behavior) {
    case SplitBehavior::kIsolated:
      // Every range is marked kept, so each match becomes its own piece.
      for (auto r : ranges) kept.push_back({r.begin, r.end, false});
      break;
    // Copying the flags means ranges flagged as matches are dropped at output.
    case SplitBehavior::kRemoved:
      kept = ranges;
      break;
    // Neighbours with the same flag join. With matches (1,2) and (2,3) in "a--b", the pieces are
    // "a", "--" and "b".
    case SplitBehavior::kContiguous:
      for (auto r : ranges) {
        if (r.is_match == previous && !kept.empty()) {
          kept.back().end = r.end;
        } else {
          kept.push_back({r.begin, r.end, false});
        }
        previous = r.is_match;
      }
      break;
    // A match joins the piece before it when that piece is not a match: "a-b" split on "-" gives
    // "a-" and "b".
    case SplitBehavior::kMergedWithPrevious:
      for (auto r : ranges) {
        if (r.is_match && !previous && !kept.empty()) {
          kept.back().end = r.end;
        } else {
          kept.push_back({r.begin, r.end, false});
        }
        previous = r.is_match;
      }
      break;
    case SplitBehavior::kMergedWithNext:
      // Walks backwards so a match extends the following piece's `begin`; the final reverse
      // restores text order. "a-b" gives "a" and "-b".
      for (auto it = ranges.rbegin(); it != ranges.rend(); ++it) {
        if (it->is_match && !previous && !kept.empty()) {
          kept.back().begin = it->begin;
        } else {
          kept.push_back({it->begin, it->end, false});
        }
        previous = it->is_match;
      }
      std::reverse(kept.begin(), kept.end());
      break;
  }
  for (const auto& r : kept) {
    if (r.is_match || r.begin == r.end) continue;
    // `at_start` holds only for a piece at offset 0 of a split that was itself at the start.
    out.push_back({text.substr(r.begin, r.end - r.begin), split.at_start && r.begin == 0});
  }
}

}  // namespace tallowmere
