/*
 * Builds text normalizers from JSON configuration; each one maps a string to a new string and
 * keeps no state between calls. The helpers rely on ICU for character categories, case mapping and
 * the four Unicode normal forms. make_normalizer picks a class by its type name, and a Sequence
 * builds its stages recursively and passes each stage's output to the next. BertNormalizer works
 * code point by code point first (cleanup, then spacing around Chinese characters), and only then
 * strips accents and lowercases the whole result.
 */
#include "core/models/tokenizer_components.h"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "common/unicode.h"

namespace tallowmere {

using namespace tokenizer_json;

namespace {

// True for the ICU general categories Cc, Cf, Cs, Co and Cn: control, format, surrogate,
// private-use and unassigned.
bool is_other_category(char32_t c) {
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
      return true;
    default:
      return false;
  }
}

// Code point ranges treated as Chinese characters; BertNormalizer puts a space on each side of
// every match.
bool is_chinese_char(char32_t c) {
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) ||
         (c >= 0x20000 && c <= 0x2A6DF) || (c >= 0x2A700 && c <= 0x2B73F) ||
         (c >= 0x2B740 && c <= 0x2B81F) || (c >= 0x2B920 && c <= 0x2CEAF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

// Lower-cases code point by code point, so no context rule (final sigma) applies.
std::string lowercase_each(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto b = static_cast<unsigned char>(text[pos]);
    // ASCII fast path: setting bit 0x20 turns 'A' (0x41) into 'a' (0x61) and leaves every other
    // ASCII byte as it is.
    if (b < 0x80) {
      out += static_cast<char>(b >= 'A' && b <= 'Z' ? b | 0x20 : b);
      ++pos;
      continue;
    }
    // Each non-ASCII code point is lowercased alone with the root locale, so the result can differ
    // in byte length from the input.
    char32_t c = next_code_point(text, pos);
    icu::UnicodeString one(static_cast<UChar32>(c));
    one.toLower(icu::Locale::getRoot());
    one.toUTF8String(out);
  }
  return out;
}

// Only removes marks that are already separate code points; a precomposed letter keeps its accent
// unless the text was decomposed first, as BertNormalizer does with NFD.
std::string drop_nonspacing_marks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t start = pos;
    char32_t c = next_code_point(text, pos);
    // No character below U+0300 is a nonspacing mark, so the range check skips the ICU lookup for
    // most text.
    if (c >= 0x300 && u_charType(static_cast<UChar32>(c)) == U_NON_SPACING_MARK) continue;
    out.append(text.data() + start, pos - start);
  }
  return out;
}

enum class NormalForm { kNfc, kNfd, kNfkc, kNfkd };

// Any ICU failure, whether getting the normalizer or normalizing, returns the input unchanged
// rather than an error.
std::string unicode_normalize(std::string_view text, NormalForm form) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* normalizer = nullptr;
  switch (form) {
    case NormalForm::kNfc:
      normalizer = icu::Normalizer2::getNFCInstance(status);
      break;
    case NormalForm::kNfd:
      normalizer = icu::Normalizer2::getNFDInstance(status);
      break;
    case NormalForm::kNfkc:
      normalizer = icu::Normalizer2::getNFKCInstance(status);
      break;
    case NormalForm::kNfkd:
      normalizer = icu::Normalizer2::getNFKDInstance(status);
      break;
  }
  if (U_FAILURE(status)) return std::string(text);
  icu::StringPiece piece(text.data(), static_cast<int32_t>(text.size()));
  // Text that is already in the requested form is copied back without running the normalizer.
  if (normalizer->isNormalizedUTF8(piece, status) && U_SUCCESS(status)) return std::string(text);
  // The quick check may have set the status, and normalizeUTF8 does nothing if it starts out
  // failed.
  status = U_ZERO_ERROR;
  std::string out;
  icu::StringByteSink<std::string> sink(&out, static_cast<int32_t>(text.size()));
  normalizer->normalizeUTF8(0, piece, sink, nullptr, status);
  if (U_FAILURE(status)) return std::string(text);
  return out;
}

}  // namespace

// ---- Normalizers ----

namespace {

class BertNormalizer final : public Normalizer {
 public:
  BertNormalizer(bool clean_text, bool chinese, bool strip_accents, bool lowercase)
      : clean_text_(clean_text),
        chinese_(chinese),
        strip_accents_(strip_accents),
        lowercase_(lowercase) {}

  // With clean_text, NUL, U+FFFD, other controls below 0x20 and other-category characters from
  // 0x7F up are dropped, while tab, CR, LF and other white space become one ASCII space each; for
  // example "a\tb\x01" becomes "a b". Chinese handling runs after cleanup, so "中" becomes " 中 ".
  std::string normalize(std::string_view text) const override {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
      std::size_t start = pos;
      char32_t c = next_code_point(text, pos);
      if (clean_text_) {
        bool tab_or_break = c == '\t' || c == '\n' || c == '\r';
        if (c == 0 || c == 0xFFFD ||
            (!tab_or_break && (c < 0x20 || (c >= 0x7F && is_other_category(c))))) {
          continue;
        }
        if (tab_or_break || is_white_space(c)) {
          out += ' ';
          continue;
        }
      }
      if (chinese_ && is_chinese_char(c)) {
        out += ' ';
        out.append(text.data() + start, pos - start);
        out += ' ';
        continue;
      }
      out.append(text.data() + start, pos - start);
    }
    // NFD first splits "é" into "e" plus U+0301, so removing nonspacing marks leaves "e".
    if (strip_accents_) out = drop_nonspacing_marks(unicode_normalize(out, NormalForm::kNfd));
    if (lowercase_) out = lowercase_each(out);
    return out;
  }

 private:
  bool clean_text_, chinese_, strip_accents_, lowercase_;
};

class FormNormalizer final : public Normalizer {
 public:
  explicit FormNormalizer(NormalForm form) : form_(form) {}
  std::string normalize(std::string_view text) const override {
    return unicode_normalize(text, form_);
  }

 private:
  NormalForm form_;
};

class LowercaseNormalizer final : public Normalizer {
 public:
  std::string normalize(std::string_view text) const override { return lowercase_each(text); }
};

class StripAccentsNormalizer final : public Normalizer {
 public:
  std::string normalize(std::string_view text) const override {
    return drop_nonspacing_marks(text);
  }
};

class StripNormalizer final : public Normalizer {
 public:
  StripNormalizer(bool left, bool right) : left_(left), right_(right) {}
  // Trims whole white-space code points from the chosen ends; begin never passes end, so all-space
  // text gives an empty string.
  std::string normalize(std::string_view text) const override {
    std::size_t begin = 0, end = text.size();
    if (left_) {
      while (begin < end) {
        std::size_t pos = begin;
        if (!is_white_space(next_code_point(text, pos))) break;
        begin = pos;
      }
    }
    if (right_) {
      while (end > begin) {
        std::size_t start = end;
        if (!is_white_space(previous_code_point(text, start))) break;
        end = start;
      }
    }
    return std::string(text.substr(begin, end - begin));
  }

 private:
  bool left_, right_;
};

class ReplaceNormalizer final : public Normalizer {
 public:
  ReplaceNormalizer(TextPattern pattern, std::string content)
      : pattern_(std::move(pattern)), content_(std::move(content)) {}
  std::string normalize(std::string_view text) const override {
    std::string out;
    std::size_t last = 0;
    // Copies the text between matches and writes content_ in place of each match.
    for (const auto& [begin, end] : pattern_.find_all(text)) {
      out.append(text.substr(last, begin - last));
      out += content_;
      last = end;
    }
    out.append(text.substr(last));
    return out;
  }

 private:
  TextPattern pattern_;
  std::string content_;
};

class PrependNormalizer final : public Normalizer {
 public:
  explicit PrependNormalizer(std::string prefix) : prefix_(std::move(prefix)) {}
  std::string normalize(std::string_view text) const override {
    // Empty input stays empty and gets no prefix.
    if (text.empty()) return {};
    return prefix_ + std::string(text);
  }

 private:
  std::string prefix_;
};

class NormalizerSequence final : public Normalizer {
 public:
  explicit NormalizerSequence(std::vector<std::unique_ptr<Normalizer>> stages)
      : stages_(std::move(stages)) {}
  std::string normalize(std::string_view text) const override {
    std::string out(text);
    for (const auto& stage : stages_) out = stage->normalize(out);
    return out;
  }

 private:
  std::vector<std::unique_ptr<Normalizer>> stages_;
};

}  // namespace

Result<std::unique_ptr<Normalizer>> make_normalizer(const JsonValue& json) {
  auto type = type_of(json, "normalizer");
  if (!type) return std::move(type).error();
  const std::string& t = *type;
  if (t == "BertNormalizer") {
    bool lowercase = bool_or(json, "lowercase", true);
    // strip_accents follows lowercase unless a boolean is given, so the defaults both lowercase
    // and strip accents.
    bool strip = lowercase;
    if (const JsonValue* v = optional_field(json, "strip_accents"); v && v->is_bool())
      strip = v->as_bool();
    return std::unique_ptr<Normalizer>(
        new BertNormalizer(bool_or(json, "clean_text", true),
                           bool_or(json, "handle_chinese_chars", true), strip, lowercase));
  }
  if (t == "NFC") return std::unique_ptr<Normalizer>(new FormNormalizer(NormalForm::kNfc));
  if (t == "NFD") return std::unique_ptr<Normalizer>(new FormNormalizer(NormalForm::kNfd));
  if (t == "NFKC") return std::unique_ptr<Normalizer>(new FormNormalizer(NormalForm::kNfkc));
  if (t == "NFKD") return std::unique_ptr<Normalizer>(new FormNormalizer(NormalForm::kNfkd));
  if (t == "Lowercase") return std::unique_ptr<Normalizer>(new LowercaseNormalizer());
  if (t == "StripAccents") return std::unique_ptr<Normalizer>(new StripAccentsNormalizer());
  if (t == "Strip") {
    return std::unique_ptr<Normalizer>(
        new StripNormalizer(bool_or(json, "strip_left", true), bool_or(json, "strip_right", true)));
  }
  if (t == "Replace") {
    auto pattern = required_pattern(json);
    if (!pattern) return std::move(pattern).error();
    auto content = required_string(json, "content");
    if (!content) return std::move(content).error();
    return std::unique_ptr<Normalizer>(
        new ReplaceNormalizer(std::move(pattern).value(), std::move(content).value()));
  }
  if (t == "Prepend") {
    auto prefix = required_string(json, "prepend");
    if (!prefix) return std::move(prefix).error();
    return std::unique_ptr<Normalizer>(new PrependNormalizer(std::move(prefix).value()));
  }
  if (t == "Sequence") {
    // Each entry of "normalizers" is built recursively, and an error in any of them fails the
    // whole sequence.
    auto stages = make_list<Normalizer>(json, "normalizers", make_normalizer);
    if (!stages) return std::move(stages).error();
    return std::unique_ptr<Normalizer>(new NormalizerSequence(std::move(stages).value()));
  }
  return AppError("unknown normalizer type `" + t + "`");
}

}  // namespace tallowmere
