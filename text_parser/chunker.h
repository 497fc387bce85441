// The chunk record and the word-window chunker. Everything here is pure and
// thread-safe: no state, no locks, no output.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/app_error.h"

namespace tallowmere {

// One window of a document's words. Fields are in the order of the stored JSON.
struct DocumentChunk {
  std::string chunk_id;  // 16 lower-case hex digits
  std::string doc_id;
  std::uint64_t chunk_index = 0;
  std::string content;  // words joined by single spaces
  std::uint64_t word_count = 0;
  std::optional<std::uint32_t> page_number;  // 1-based PDF page
  std::string category;
  std::vector<std::string> metadata_tags;

  bool operator==(const DocumentChunk&) const = default;
};

// Window sizes of the chunker. Only `create` builds one, so the invariants
// (overlap at most the window, min + max without overflow) always hold.
class ChunkConfig {
 public:
  static Result<ChunkConfig> create(std::uint64_t min_words, std::uint64_t max_words,
                                    std::uint64_t overlap_words);
  // (300, 500, 50): the configuration of every document kind.
  static ChunkConfig standard() { return ChunkConfig(300, 500, 50); }

  std::uint64_t min_words() const { return min_words_; }
  std::uint64_t max_words() const { return max_words_; }
  std::uint64_t overlap_words() const { return overlap_words_; }
  std::uint64_t window() const { return (min_words_ + max_words_) / 2; }
  std::uint64_t step() const { return window() == overlap_words_ ? 1 : window() - overlap_words_; }

 private:
  ChunkConfig(std::uint64_t min_words, std::uint64_t max_words, std::uint64_t overlap_words)
      : min_words_(min_words), max_words_(max_words), overlap_words_(overlap_words) {}

  std::uint64_t min_words_;
  std::uint64_t max_words_;
  std::uint64_t overlap_words_;
};

// Cuts valid UTF-8 `text` into overlapping windows of words (maximal runs of
// non-White_Space characters). Never fails; an empty or blank text gives no
// chunks. Callers decode documents with U+FFFD replacement first.
std::vector<DocumentChunk> chunk_text(const ChunkConfig& config, std::string_view doc_id,
                                      std::string_view text,
                                      std::optional<std::uint32_t> page_number,
                                      std::string_view category);

// SipHash-1-3 of doc_id, the window number and the content, as 16 hex digits.
std::string make_chunk_id(std::string_view doc_id, std::uint64_t window_number,
                          std::string_view content);

// Keyword tags of the words, in fixed group order, each at most once.
std::vector<std::string> classify_tags(std::span<const std::string_view> words);

}  // namespace tallowmere
