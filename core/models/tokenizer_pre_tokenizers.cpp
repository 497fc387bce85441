/*
 * Builds pre-tokenizers from JSON configuration; each one rewrites a list of TextSplit pieces in
 * place. Most stages find byte ranges in a piece's text and pass them to split_at_matches with a
 * SplitBehavior and an invert flag, and for_each_split replaces the list with the new pieces.
 * ByteLevel can first prepend a space, then maps every byte through byte_level_char. Metaspace
 * swaps spaces for a replacement character before splitting. make_pre_tokenizer picks a class by
 * its type name, and a Sequence builds its stages recursively and runs them in order on the same
 * list.
 */
#include "core/models/tokenizer_components.h"

#include <unicode/uchar.h>

#include "common/unicode.h"

namespace tallowmere {

using namespace tokenizer_json;

namespace {

// The ASCII ranges cover every printable character that is neither a letter, a digit nor a space,
// so "$" and "+" count as well; beyond ASCII only the ICU punctuation categories count.
bool is_punctuation(char32_t c) {
  if (c < 0x80)
    return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
           (c >= 0x7B && c <= 0x7E);
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONNECTOR_PUNCTUATION:
    case U_DASH_PUNCTUATION:
    case U_START_PUNCTUATION:
    case U_END_PUNCTUATION:
    case U_INITIAL_PUNCTUATION:
    case U_FINAL_PUNCTUATION:
    case U_OTHER_PUNCTUATION:
      return true;
    default:
      return false;
  }
}

// Letters, marks, decimal digits, connector punctuation, ZWNJ (U+200C) and ZWJ (U+200D) form word
// runs in WhitespacePre.
bool is_word_char(char32_t c) {
  if (c < 0x80) return is_alphanumeric(c) || c == '_';
  if (is_alphabetic(c)) return true;
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_NON_SPACING_MARK:
    case U_ENCLOSING_MARK:
    case U_COMBINING_SPACING_MARK:
    case U_DECIMAL_DIGIT_NUMBER:
    case U_CONNECTOR_PUNCTUATION:
      return true;
    default:
      return c == 0x200C || c == 0x200D;
  }
}

// Matches of a character predicate: each matching character is a match of its own.
template <typename Predicate>
std::vector<std::pair<std::size_t, std::size_t>> char_matches(std::string_view text,
                                                              Predicate predicate) {
  // Each matching code point is a range of its own: "a,b" with is_punctuation gives [(1,2)].
  std::vector<std::pair<std::size_t, std::size_t>> matches;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t start = pos;
    char32_t c = next_code_point(text, pos);
    if (predicate(c)) matches.emplace_back(start, pos);
  }
  return matches;
}

// A missing field gives the fallback; a non-string value or an unknown name is an error.
Result<SplitBehavior> behavior_from(const JsonValue& json, SplitBehavior fallback) {
  const JsonValue* value = optional_field(json, "behavior");
  if (value == nullptr) return fallback;
  if (!value->is_string()) return AppError("invalid type for `behavior`");
  const std::string& name = value->as_string();
  if (name == "Removed") return SplitBehavior::kRemoved;
  if (name == "Isolated") return SplitBehavior::kIsolated;
  if (name == "MergedWithPrevious") return SplitBehavior::kMergedWithPrevious;
  if (name == "MergedWithNext") return SplitBehavior::kMergedWithNext;
  if (name == "Contiguous") return SplitBehavior::kContiguous;
  return AppError("unknown split behavior `" + name + "`");
}

}  // namespace

// ---- Pre-tokenizers ----

namespace {

template <typename Split>
void for_each_split(std::vector<TextSplit>& splits, Split split_one) {
  // Pieces are processed in order, and the new list replaces the old one only after all of them
  // are split.
  std::vector<TextSplit> out;
  out.reserve(splits.size());
  for (const TextSplit& split : splits) split_one(split, out);
  splits = std::move(out);
}

class WhitespaceSplitPre final : public PreTokenizer {
 public:
  void pre_tokenize(std::vector<TextSplit>& splits) const override {
    for_each_split(splits, [](const TextSplit& split, std::vector<TextSplit>& out) {
      split_at_matches(split, char_matches(split.text, is_white_space), SplitBehavior::kRemoved,
                       false, out);
    });
  }
};

class BertPre final : public PreTokenizer {
 public:
  // Splits on white space first, then isolates each punctuation character: "Hi, you!" becomes
  // "Hi", ",", "you", "!".
  void pre_tokenize(std::vector<TextSplit>& splits) const override {
    WhitespaceSplitPre().pre_tokenize(splits);
    for_each_split(splits, [](const TextSplit& split, std::vector<TextSplit>& out) {
      split_at_matches(split, char_matches(split.text, is_punctuation), SplitBehavior::kIsolated,
                       false, out);
    });
  }
};

// Keeps the runs \w+ and [^\w\s]+, dropping white space.
class WhitespacePre final : public PreTokenizer {
 public:
  void pre_tokenize(std::vector<TextSplit>& splits) const override {
    for_each_split(splits, [](const TextSplit& split, std::vector<TextSplit>& out) {
      std::vector<std::pair<std::size_t, std::size_t>> matches;
      const std::string& text = split.text;
      std::size_t pos = 0;
      // Each code point is classed as word, white space or other; a change of class closes the
      // current run, and white space starts no run.
      int run_kind = 0;  // 0 none, 1 word, 2 other
      std::size_t run_start = 0;
      while (pos < text.size()) {
        std::size_t start = pos;
        char32_t c = next_code_point(text, pos);
        int kind = is_word_char(c) ? 1 : is_white_space(c) ? 0 : 2;
        if (kind != run_kind) {
          if (run_kind != 0) matches.emplace_back(run_start, start);
          run_kind = kind;
          run_start = start;
        }
      }
      if (run_kind != 0) matches.emplace_back(run_start, text.size());
      // invert is true here, so the runs are the kept pieces: "ab, c" gives "ab", ",", "c".
      split_at_matches(split, matches, SplitBehavior::kRemoved, true, out);
    });
  }
};

class ByteLevelPre final : public PreTokenizer {
 public:
  ByteLevelPre(bool add_prefix_space, std::optional<Regex> regex)
      : add_prefix_space_(add_prefix_space), regex_(std::move(regex)) {}

  void pre_tokenize(std::vector<TextSplit>& splits) const override {
    std::vector<TextSplit> out;
    out.reserve(splits.size());
    for (TextSplit& split : splits) {
      // Every piece, even an empty one, gets a leading space unless it already starts with one.
      if (add_prefix_space_ && (split.text.empty() || split.text[0] != ' ')) {
        split.text.insert(split.text.begin(), ' ');
      }
      if (regex_) {
        split_at_matches(split, regex_->find_all(split.text), SplitBehavior::kIsolated, false, out);
      } else if (!split.text.empty()) {
        out.push_back(std::move(split));
      }
    }
    for (TextSplit& split : out) {
      std::string mapped;
      // Reserves for two output bytes per input byte.
      mapped.reserve(split.text.size() * 2);
      for (char ch : split.text) mapped += byte_level_char(static_cast<unsigned char>(ch));
      split.text = std::move(mapped);
    }
    splits = std::move(out);
  }

 private:
  bool add_prefix_space_;
  std::optional<Regex> regex_;
};

class SplitPre final : public PreTokenizer {
 public:
  SplitPre(TextPattern pattern, SplitBehavior behavior, bool invert)
      : pattern_(std::move(pattern)), behavior_(behavior), invert_(invert) {}
  void pre_tokenize(std::vector<TextSplit>& splits) const override {
    for_each_split(splits, [this](const TextSplit& split, std::vector<TextSplit>& out) {
      split_at_matches(split, pattern_.find_all(split.text), behavior_, invert_, out);
    });
  }

 private:
  TextPattern pattern_;
  SplitBehavior behavior_;
  bool invert_;
};

class PunctuationPre final : public PreTokenizer {
 public:
  explicit PunctuationPre(SplitBehavior behavior) : behavior_(behavior) {}
  void pre_tokenize(std::vector<TextSplit>& splits) const override {
    for_each_split(splits, [this](const TextSplit& split, std::vector<TextSplit>& out) {
      split_at_matches(split, char_matches(split.text, is_punctuation), behavior_, false, out);
    });
  }

 private:
  SplitBehavior behavior_;
};

class DigitsPre final : public PreTokenizer {
 public:
  explicit DigitsPre(bool individual) : individual_(individual) {}
  void pre_tokenize(std::vector<TextSplit>& splits) const override {
    for_each_split(splits, [this](const TextSplit& split, std::vector<TextSplit>& out) {
      // Without individual_digits, neighbouring digits stay together in one piece.
      split_at_matches(split, char_matches(split.text, is_numeric),
                       individual_ ? SplitBehavior::kIsolated : SplitBehavior::kContiguous, false,
                       out);
    });
  }

 private:
  bool individual_;
};

class MetaspacePre final : public PreTokenizer {
 public:
  MetaspacePre(char32_t replacement, PrependScheme scheme, bool split)
      : scheme_(scheme), split_(split), replacement_(replacement) {
    append_utf8(replacement_text_, replacement);
  }
  void pre_tokenize(std::vector<TextSplit>& splits) const override {
    for_each_split(splits, [this](const TextSplit& split, std::vector<TextSplit>& out) {
      TextSplit replaced{{}, split.at_start};
      for (char ch : split.text) {
        if (ch == ' ') {
          replaced.text += replacement_text_;
        } else {
          replaced.text += ch;
        }
      }
      // Checks whether the text already starts with the replacement, so none is prepended twice.
      bool starts = replaced.text.compare(0, replacement_text_.size(), replacement_text_) == 0;
      // kAlways prepends to every piece, kFirst only to a piece at the start of the input, and any
      // other scheme never prepends.
      if (!starts && (scheme_ == PrependScheme::kAlways ||
                      (scheme_ == PrependScheme::kFirst && split.at_start))) {
        replaced.text.insert(0, replacement_text_);
      }
      if (!split_) {
        if (!replaced.text.empty()) out.push_back(std::move(replaced));
        return;
      }
      char32_t r = replacement_;
      // Each replacement starts a new piece: "▁a▁b" becomes "▁a" and "▁b".
      split_at_matches(replaced, char_matches(replaced.text, [r](char32_t c) { return c == r; }),
                       SplitBehavior::kMergedWithNext, false, out);
    });
  }

 private:
  PrependScheme scheme_;
  bool split_;
  char32_t replacement_;
  std::string replacement_text_;
};

class PreTokenizerSequence final : public PreTokenizer {
 public:
  explicit PreTokenizerSequence(std::vector<std::unique_ptr<PreTokenizer>> stages)
      : stages_(std::move(stages)) {}
  void pre_tokenize(std::vector<TextSplit>& splits) const override {
    for (const auto& stage : stages_) stage->pre_tokenize(splits);
  }

 private:
  std::vector<std::unique_ptr<PreTokenizer>> stages_;
};

// Contractions, runs of letters, digits or other symbols each with an optional leading space, then
// white space runs.
constexpr std::string_view kByteLevelPattern =
    R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";

}  // namespace

Result<std::unique_ptr<PreTokenizer>> make_pre_tokenizer(const JsonValue& json) {
  auto type = type_of(json, "pre-tokenizer");
  if (!type) return std::move(type).error();
  const std::string& t = *type;
  if (t == "BertPreTokenizer") return std::unique_ptr<PreTokenizer>(new BertPre());
  if (t == "Whitespace") return std::unique_ptr<PreTokenizer>(new WhitespacePre());
  if (t == "WhitespaceSplit") return std::unique_ptr<PreTokenizer>(new WhitespaceSplitPre());
  if (t == "ByteLevel") {
    std::optional<Regex> regex;
    // use_regex defaults to true; a compile failure becomes the builder's error.
    if (bool_or(json, "use_regex", true)) {
      auto compiled = Regex::compile(kByteLevelPattern);
      if (!compiled) return std::move(compiled).error();
      regex = std::move(compiled).value();
    }
    return std::unique_ptr<PreTokenizer>(
        new ByteLevelPre(bool_or(json, "add_prefix_space", true), std::move(regex)));
  }
  if (t == "Split") {
    auto pattern = required_pattern(json);
    if (!pattern) return std::move(pattern).error();
    auto behavior = behavior_from(json, SplitBehavior::kRemoved);
    if (!behavior) return std::move(behavior).error();
    return std::unique_ptr<PreTokenizer>(
        new SplitPre(std::move(pattern).value(), *behavior, bool_or(json, "invert", false)));
  }
  if (t == "Punctuation") {
    auto behavior = behavior_from(json, SplitBehavior::kIsolated);
    if (!behavior) return std::move(behavior).error();
    return std::unique_ptr<PreTokenizer>(new PunctuationPre(*behavior));
  }
  if (t == "Digits") {
    return std::unique_ptr<PreTokenizer>(new DigitsPre(bool_or(json, "individual_digits", false)));
  }
  if (t == "Metaspace") {
    auto replacement = single_char(json, "replacement", U'\u2581');
    if (!replacement) return std::move(replacement).error();
    auto scheme = prepend_scheme_of(json);
    if (!scheme) return std::move(scheme).error();
    return std::unique_ptr<PreTokenizer>(
        new MetaspacePre(*replacement, *scheme, bool_or(json, "split", true)));
  }
  if (t == "Sequence") {
    // Each entry of "pretokenizers" is built recursively, and an error in any of them fails the
    // whole sequence.
    auto stages = make_list<PreTokenizer>(json, "pretokenizers", make_pre_tokenizer);
    if (!stages) return std::move(stages).error();
    return std::unique_ptr<PreTokenizer>(new PreTokenizerSequence(std::move(stages).value()));
  }
  return AppError("unknown pre-tokenizer type `" + t + "`");
}

}  // namespace tallowmere
