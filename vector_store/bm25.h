// Bm25Index: an in-memory Okapi BM25 keyword index keyed by chunk id (k1 1.2,
// b 0.75, idf floored at 0.01, single precision). No stop words, no stemming.
//
// Thread-safety: four members, each behind its own reader-writer lock, always
// taken in the order docs, doc_freq, doc_count, total_length. An add write-locks
// all four once per item, so a search sees whole items only; a search
// read-locks the first two for its whole run. Nothing here fails: texts
// without tokens are skipped, a query without tokens gives no hits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/shared_mutex.h"
#include "vector_store/search_hit.h"

namespace tallowmere {

// Full Unicode lower-casing, then pieces between characters that are neither
// alphabetic nor numeric; pieces of a single byte are dropped.
std::vector<std::string> bm25_tokenize(std::string_view text);

class Bm25Index {
 public:
  using Item = std::pair<std::string, std::string>;  // (chunk id, text)

  static constexpr float kK1 = 1.2f;
  static constexpr float kB = 0.75f;

  Bm25Index() = default;

  std::size_t doc_count() const;

  friend void bm25_add_batch(Bm25Index& index, std::vector<Item> items);
  // At most top_k hits with a score above 0, best first; equal scores keep
  // the order in which their entries were indexed.
  friend std::vector<SearchHit> bm25_search(const Bm25Index& index, std::string_view query,
                                            std::size_t top_k);

 private:
  using TermId = std::uint32_t;
  using Slot = std::uint32_t;

  // An indexed entry. Replacing a chunk gives it a new slot; the old slot is
  // marked dead (length 0) and its postings are dropped at the next compaction.
  struct Document {
    std::string chunk_id;
    std::vector<std::pair<TermId, std::uint32_t>> term_freqs;  // distinct terms
  };
  struct Posting {
    Slot slot;
    std::uint32_t term_freq;
  };
  struct TermStats {
    std::uint64_t doc_freq = 0;  // may stay at 0 once its entries are replaced
    std::vector<Posting> postings;
  };

  void compact();

  // docs: guarded by docs_mutex_.
  mutable SharedMutex docs_mutex_;
  std::unordered_map<std::string, Slot> slot_of_;
  std::vector<Document> documents_;
  std::vector<std::uint32_t> lengths_;  // tokens per slot, repeats included; 0 when dead
  std::size_t dead_postings_ = 0;
  std::size_t live_postings_ = 0;

  // doc_freq with each term's postings: guarded by doc_freq_mutex_.
  mutable SharedMutex doc_freq_mutex_;
  std::unordered_map<std::string, TermId> term_ids_;
  std::vector<TermStats> terms_;

  mutable SharedMutex doc_count_mutex_;
  std::uint64_t doc_count_ = 0;  // guarded by doc_count_mutex_

  mutable SharedMutex total_length_mutex_;
  std::uint64_t total_length_ = 0;  // guarded by total_length_mutex_
};

void bm25_add_batch(Bm25Index& index, std::vector<Bm25Index::Item> items);
std::vector<SearchHit> bm25_search(const Bm25Index& index, std::string_view query,
                                   std::size_t top_k);

}  // namespace tallowmere
