// The pipeline stages of a tokenizer definition (tokenizer.json): normalizers,
// pre-tokenizers, models, post-processors and decoders, each built from its JSON
// description by a factory that fails with a message naming an unknown type or
// a malformed field. Stages are immutable after construction and safe to use
// from many threads at once (the BPE word cache has its own lock).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/app_error.h"
#include "common/json_value.h"
#include "core/models/tokenizer_regex.h"

namespace tallowmere {

// A piece of text on its way through pre-tokenization; `at_start` marks the
// piece that begins at the very start of the input.
struct TextSplit {
  std::string text;
  bool at_start = false;
};

// What becomes of the matches of a pattern when a text is split on it.
enum class SplitBehavior { kRemoved, kIsolated, kMergedWithPrevious, kMergedWithNext, kContiguous };

// A literal or regular-expression pattern as tokenizer.json writes it:
// {"String": "..."} or {"Regex": "..."}.
class TextPattern {
 public:
  static Result<TextPattern> from_json(const JsonValue& value);
  // [begin, end) ranges of the pattern's matches, left to right.
  std::vector<std::pair<std::size_t, std::size_t>> find_all(std::string_view text) const;

 private:
  std::string literal_;
  std::optional<Regex> regex_;
};

// Splits `split` at `matches` (sorted, non-overlapping ranges) by `behavior`,
// appending the non-empty pieces to `out`.
void split_at_matches(const TextSplit& split,
                      const std::vector<std::pair<std::size_t, std::size_t>>& matches,
                      SplitBehavior behavior, bool invert, std::vector<TextSplit>& out);

class Normalizer {
 public:
  virtual ~Normalizer() = default;
  virtual std::string normalize(std::string_view text) const = 0;
};

class PreTokenizer {
 public:
  virtual ~PreTokenizer() = default;
  virtual void pre_tokenize(std::vector<TextSplit>& splits) const = 0;
};

class TokenModel {
 public:
  virtual ~TokenModel() = default;
  // Appends the ids of one pre-tokenized word.
  virtual Result<void> tokenize(std::string_view word, std::vector<std::uint32_t>& ids) const = 0;
  virtual std::optional<std::uint32_t> token_to_id(std::string_view token) const = 0;
  virtual std::optional<std::string> id_to_token(std::uint32_t id) const = 0;
};

// The sequence after tokenization, before and after post-processing.
struct TokenSequence {
  std::vector<std::uint32_t> ids;
  std::vector<std::uint32_t> type_ids;
};

class PostProcessor {
 public:
  virtual ~PostProcessor() = default;
  // How many tokens process() adds to a single sequence.
  virtual std::size_t added_tokens() const = 0;
  virtual void process(TokenSequence& sequence, bool add_special_tokens) const = 0;
};

class Decoder {
 public:
  virtual ~Decoder() = default;
  virtual void decode_chain(std::vector<std::string>& tokens) const = 0;
};

Result<std::unique_ptr<Normalizer>> make_normalizer(const JsonValue& json);
Result<std::unique_ptr<PreTokenizer>> make_pre_tokenizer(const JsonValue& json);
Result<std::unique_ptr<TokenModel>> make_model(const JsonValue& json);
Result<std::unique_ptr<PostProcessor>> make_post_processor(const JsonValue& json);
Result<std::unique_ptr<Decoder>> make_decoder(const JsonValue& json);

// A byte-pair model from vocab.json text and merges.txt text, with default
// settings (no unknown token, prefix, suffix, dropout or byte fallback).
Result<std::unique_ptr<TokenModel>> make_bpe_from_files(std::string_view vocab_json,
                                                        std::string_view merges_text);

// Byte-level alphabet: each byte's stand-in character as UTF-8, and back.
const std::string& byte_level_char(unsigned char byte);
// The byte a stand-in character (code point) represents, or -1.
int byte_level_byte(char32_t c);

// Small JSON helpers shared by the factories.
namespace tokenizer_json {
Result<std::string> required_string(const JsonValue& object, std::string_view key);
// The object's "pattern" field as a TextPattern.
Result<TextPattern> required_pattern(const JsonValue& object);
std::string string_or(const JsonValue& object, std::string_view key, std::string fallback);
bool bool_or(const JsonValue& object, std::string_view key, bool fallback);
Result<std::uint32_t> required_u32(const JsonValue& object, std::string_view key);
const JsonValue* optional_field(const JsonValue& object, std::string_view key);  // null -> nullptr
Result<std::string> type_of(const JsonValue& object, std::string_view what);
// One character given as a string (Metaspace's replacement).
Result<char32_t> single_char(const JsonValue& object, std::string_view key, char32_t fallback);
enum class PrependScheme { kAlways, kFirst, kNever };
// Metaspace's prepend_scheme, or its older add_prefix_space flag.
Result<PrependScheme> prepend_scheme_of(const JsonValue& object);

// A list of stages under `key`, each built by `factory`.
template <typename Base, typename Factory>
Result<std::vector<std::unique_ptr<Base>>> make_list(const JsonValue& json, std::string_view key,
                                                     Factory factory) {
  const JsonValue* list = json.find(key);
  if (list == nullptr || !list->is_array()) {
    return AppError("missing field `" + std::string(key) + "`");
  }
  std::vector<std::unique_ptr<Base>> stages;
  for (const JsonValue& item : list->as_array()) {
    auto stage = factory(item);
    if (!stage) return std::move(stage).error();
    stages.push_back(std::move(stage).value());
  }
  return stages;
}
}  // namespace tokenizer_json

}  // namespace tallowmere
