// Bm25Index: an in-memory Okapi BM25 keyword index keyed by chunk id (k1 1.2,
// b 0.75, idf floored at 0.01, single precision). No stop words, no stemming.
//
// Thread-safety: four members, each behind its own reader-writer lock, always
// taken in the order docs, doc_freq, doc_count, total_length. An add write-locks
// all four once per item, so a search sees whole items only; a search
// read-locks the first two for its whole run. The per-entry length terms of
// the scores are cached for one state of the index: the first search after an
// add rebuilds them under norms_mutex_, taken while that search holds its read
// locks (no add can run meanwhile) and never by an add. Nothing here fails: texts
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
  // The length terms for the state a search sees; the caller read-locks docs
  // and passes the counts it read under their locks.
  const std::vector<float>& current_norms(std::uint64_t doc_count,
                                          std::uint64_t total_length) const;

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

  // Bumped by every add that indexes an item; guarded by docs_mutex_.
  std::uint64_t generation_ = 0;
  // Per slot (b * length / avgdl + (1 - b)) * k1, or -1 for a dead slot, as
  // of `norms_generation_`. Rebuilt under norms_mutex_ with docs read-locked;
  // once current, read by searches holding docs read-locked.
  mutable std::mutex norms_mutex_;
  mutable std::vector<float> norms_;
  mutable std::uint64_t norms_generation_ = ~std::uint64_t{0};
};

void bm25_add_batch(Bm25Index& index, std::vector<Bm25Index::Item> items);
std::vector<SearchHit> bm25_search(const Bm25Index& index, std::string_view query,
                                   std::size_t top_k);

}  // namespace tallowmere
