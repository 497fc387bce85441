// Tokenizer: a subword tokenizer loaded from the tokenizer.json format, or a
// bare byte-pair model built from vocab.json and merges.txt. Encoding yields
// ids, attention mask and type ids (added tokens, normalizer, pre-tokenizer,
// model, truncation, post-processor, padding, in this order); decoding turns
// ids back into text through the definition's decoder.
//
// Immutable after loading and safe to share between threads. Loading fails
// with an AppError for malformed JSON, a missing field or a component type it
// does not know (named in the message). Encoding accepts any text: bytes that
// are not UTF-8 are first replaced by U+FFFD.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/app_error.h"

namespace tallowmere {

struct Encoding {
  std::vector<std::uint32_t> ids;
  std::vector<std::uint32_t> attention_mask;  // 1 for tokens, 0 for padding
  std::vector<std::uint32_t> type_ids;
};

enum class AddSpecialTokens { kNo, kYes };
enum class SkipSpecialTokens { kNo, kYes };

class Tokenizer {
 public:
  static Result<Tokenizer> from_json(std::string_view json_text);
  // Reads the file whole as UTF-8 text; a read failure carries the operating
  // system's message.
  static Result<Tokenizer> from_file(const std::filesystem::path& path);
  // The model alone: no normalizer, pre-tokenizer, post-processor, decoder or added tokens.
  static Result<Tokenizer> from_bpe_files(const std::filesystem::path& vocab_json,
                                          const std::filesystem::path& merges_txt);

  Tokenizer(Tokenizer&&) noexcept;
  Tokenizer& operator=(Tokenizer&&) noexcept;
  ~Tokenizer();

  Result<Encoding> encode(std::string_view text, AddSpecialTokens add_special) const;
  // Ids unknown to both the added tokens and the model are left out; without a
  // decoder the tokens are joined by single spaces.
  Result<std::string> decode(std::span<const std::uint32_t> ids, SkipSpecialTokens skip) const;

  std::optional<std::uint32_t> token_to_id(std::string_view token) const;
  std::optional<std::string> id_to_token(std::uint32_t id) const;

 private:
  struct Impl;
  explicit Tokenizer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Reads a whole file; failures carry the operating system's message.
Result<std::string> read_text_file(const std::filesystem::path& path);

}  // namespace tallowmere
