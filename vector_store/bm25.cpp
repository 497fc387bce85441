/*
 * Tokenizes text, keeps indexed entries in an append-only array of slots with a postings list per
 * term, and ranks entries by BM25 for a query. An add tokenizes each item before taking any lock,
 * then, under all four write locks, retires any earlier slot of the same chunk id and appends a
 * new slot, so every postings list stays in slot order. Dead slots stay until compact renumbers
 * the live ones. A search gathers each query term's postings, scores them through the cached
 * per-slot norms (which also mark dead slots), sums them in a per-thread Accumulator and then
 * picks the top hits.
 */
#include "vector_store/bm25.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "common/unicode.h"

namespace tallowmere {

namespace {

// Calls `emit` with each token of already lower-cased text. Bytes that do not
// start a complete UTF-8 sequence separate tokens like punctuation does.
template <typename Emit>
void for_each_token(std::string_view lowered, Emit&& emit) {
  const std::size_t n = lowered.size();
  std::size_t start = 0, pos = 0;
  auto flush = [&](std::size_t end) {
    // Pieces of one byte, such as "t" from "don't" or "5", are dropped; a single two-byte
    // character on its own still makes a token.
    if (end - start > 1) emit(lowered.substr(start, end - start));
  };
  while (pos < n) {
    auto b0 = static_cast<unsigned char>(lowered[pos]);
    if (b0 < 0x80) {
      if (!is_alphanumeric(b0)) {
        flush(pos);
        start = pos + 1;
      }
      ++pos;
      continue;
    }
    // Byte count from the lead byte; continuation bytes 0x80 to 0xBF give 0 because they cannot
    // start a character.
    std::size_t length = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 0;
    // A stray continuation byte, or a sequence that would run past the end, acts as a separator
    // and is skipped one byte at a time, so next_code_point never reads beyond the view: for "abc"
    // followed by two bytes of a three-byte sequence, "abc" is flushed and both bytes are skipped.
    if (length == 0 || pos + length > n) {
      flush(pos);
      start = ++pos;
      continue;
    }
    std::size_t at = pos;
    char32_t c = next_code_point(lowered, at);
    if (!is_alphanumeric(c)) {
      flush(pos);
      start = at;
    }
    pos = at;
  }
  flush(n);
}

// Per-thread scores by slot, reused across searches. Sparse mode stamps each
// slot on first touch and lists it; dense mode, for queries whose postings
// cover much of the index, zeroes the scores up front and lists the positive
// ones at the end, which costs less than stamping nearly every slot.
struct Accumulator {
  std::vector<float> scores;
  std::vector<std::uint32_t> stamps;
  std::vector<std::uint32_t> touched;
  std::uint32_t epoch = 0;

  // Both arrays grow to half again beyond the need, so a growing index reallocates rarely; new
  // stamps are 0, which no sparse epoch equals.
  void start(std::size_t slots, bool dense) {
    if (stamps.size() < slots) {
      stamps.resize(slots + slots / 2, 0);
      scores.resize(stamps.size());
    }
    touched.clear();
    // Dense mode leaves stamps and epoch alone; the next sparse start still bumps the epoch, so
    // older stamps never match.
    if (dense) {
      std::fill_n(scores.begin(), slots, 0.0f);
      return;
    }
    // On wrap-around every stamp is cleared and the epoch restarts at 1, so a stamp from a much
    // older search cannot match again.
    if (++epoch == 0) {
      std::fill(stamps.begin(), stamps.end(), 0);
      epoch = 1;
    }
  }
  void add(std::uint32_t slot, float value) {
    // The first touch in this epoch discards whatever an earlier search left in the slot.
    if (stamps[slot] != epoch) {
      stamps[slot] = epoch;
      scores[slot] = 0.0f;
      touched.push_back(slot);
    }
    scores[slot] += value;
  }
  // Better score first, then the earlier slot.
  bool before(std::uint32_t a, std::uint32_t c) const {
    return scores[a] != scores[c] ? scores[a] > scores[c] : a < c;
  }
  // Lists the positive slots that may be among the best `take` (at least 1,
  // at most `slots`). The scan runs in slot order, so once `take` listed slots
  // score at least `floor`, a later slot needs more than `floor` to win.
  void list_contenders(std::size_t slots, std::size_t take) {
    // Each pruning drops at least take + 1024 listed slots, so nth_element runs at most once per
    // that many new contenders; with take 5 the list is cut back to 5 each time it reaches 1034.
    const std::size_t prune_at = 2 * take + 1024;
    const float* s = scores.data();
    float floor = 0.0f;
    for (std::size_t slot = 0; slot < slots; ++slot) {
      // The negated test also rejects NaN; a slot equal to floor loses the tie to the kept slots,
      // which all have lower numbers.
      if (!(s[slot] > floor)) continue;
      touched.push_back(static_cast<std::uint32_t>(slot));
      if (touched.size() < prune_at) continue;
      auto cut = touched.begin() + static_cast<std::ptrdiff_t>(take);
      std::nth_element(touched.begin(), cut - 1, touched.end(),
                       [this](std::uint32_t a, std::uint32_t c) { return before(a, c); });
      floor = s[*(cut - 1)];
      touched.erase(cut, touched.end());
    }
  }
};

}  // namespace

std::vector<std::string> bm25_tokenize(std::string_view text) {
  std::string lowered = to_lower_full(text);
  std::vector<std::string> tokens;
  for_each_token(lowered, [&](std::string_view token) { tokens.emplace_back(token); });
  return tokens;
}

std::size_t Bm25Index::doc_count() const {
  std::shared_lock lock(doc_count_mutex_);
  return doc_count_;
}

void Bm25Index::compact() {
  // Marks slots that have no new number; every live slot gets a number below the old size, so this
  // value never collides with one.
  constexpr Slot kDead = ~Slot{0};
  std::vector<Slot> renumbered(documents_.size(), kDead);
  Slot next = 0;
  // Live slots keep their relative order, so ties broken by slot still follow indexing order after
  // compaction.
  for (std::size_t slot = 0; slot < documents_.size(); ++slot) {
    if (lengths_[slot] == 0) continue;
    renumbered[slot] = next;
    // A string or vector moved onto itself comes out empty.
    if (next != slot) {
      documents_[next] = std::move(documents_[slot]);
      lengths_[next] = lengths_[slot];
    }
    slot_of_[documents_[next].chunk_id] = next;
    ++next;
  }
  documents_.resize(next);
  lengths_.resize(next);
  // Renumbering keeps the slots' order, so every postings list stays sorted.
  for (TermStats& term : terms_) {
    std::size_t kept = 0;
    for (const Posting& p : term.postings) {
      if (renumbered[p.slot] != kDead) term.postings[kept++] = {renumbered[p.slot], p.term_freq};
    }
    term.postings.resize(kept);
  }
  // Only dead postings were dropped, so live_postings_ stays as it is; the add that calls compact
  // has already bumped generation_, so the next search rebuilds the slot-indexed norms.
  dead_postings_ = 0;
}

const std::vector<float>& Bm25Index::current_norms(std::uint64_t doc_count,
                                                   std::uint64_t total_length) const {
  std::lock_guard lock(norms_mutex_);
  // norms_generation_ starts at all ones, so the first call rebuilds even at generation 0;
  // concurrent searches wait here and only the first one rebuilds.
  if (norms_generation_ != generation_) {
    constexpr float k1 = kK1, b = kB;
    // doc_count is non-zero because bm25_search returns earlier otherwise; with lengths 2 and 2,
    // avgdl is 2, each ratio is 1 and each norm is (0.75 + 0.25) * 1.2 = 1.2.
    const float avgdl = static_cast<float>(total_length) / static_cast<float>(doc_count);
    norms_.resize(lengths_.size());
    for (std::size_t slot = 0; slot < lengths_.size(); ++slot) {
      const float ratio = static_cast<float>(lengths_[slot]) / avgdl;
      norms_[slot] = lengths_[slot] == 0 ? -1.0f : (b * ratio + (1.0f - b)) * k1;
    }
    norms_generation_ = generation_;
  }
  return norms_;
}

void bm25_add_batch(Bm25Index& index, std::vector<Bm25Index::Item> items) {
  for (auto& [chunk_id, text] : items) {
    // The counts' keys are views into `lowered`, which lives until this item is done.
    const std::string lowered = to_lower_full(text);
    std::unordered_map<std::string_view, std::uint32_t> counts;
    std::uint32_t length = 0;
    for_each_token(lowered, [&](std::string_view token) {
      ++counts[token];
      ++length;
    });
    // A text without tokens is skipped entirely, so an existing entry with the same id keeps its
    // old text.
    if (length == 0) continue;

    std::unique_lock docs_lock(index.docs_mutex_);
    std::unique_lock doc_freq_lock(index.doc_freq_mutex_);
    std::unique_lock doc_count_lock(index.doc_count_mutex_);
    std::unique_lock total_length_lock(index.total_length_mutex_);

    if (auto found = index.slot_of_.find(chunk_id); found != index.slot_of_.end()) {
      Bm25Index::Document& old = index.documents_[found->second];
      std::uint32_t& old_length = index.lengths_[found->second];
      // The old slot's share comes off the counts and the doc_freqs, and its length becomes 0 to
      // mark it dead; its postings stay in the lists and are only counted as dead. The clamps keep
      // the unsigned counters from wrapping.
      if (index.doc_count_ > 0) --index.doc_count_;
      index.total_length_ -= std::min<std::uint64_t>(index.total_length_, old_length);
      for (const auto& [term, term_freq] : old.term_freqs) {
        if (index.terms_[term].doc_freq > 0) --index.terms_[term].doc_freq;
      }
      index.dead_postings_ += old.term_freqs.size();
      index.live_postings_ -= old.term_freqs.size();
      old.term_freqs = {};
      old_length = 0;
      index.slot_of_.erase(found);
    }

    // The new slot is past every existing one, so each push_back below keeps the postings lists
    // sorted by slot.
    const auto slot = static_cast<Bm25Index::Slot>(index.documents_.size());
    Bm25Index::Document document{chunk_id, {}};
    document.term_freqs.reserve(counts.size());
    for (const auto& [token, count] : counts) {
      auto [it, inserted] = index.term_ids_.try_emplace(
          std::string(token), static_cast<Bm25Index::TermId>(index.terms_.size()));
      if (inserted) index.terms_.emplace_back();
      Bm25Index::TermStats& stats = index.terms_[it->second];
      ++stats.doc_freq;
      stats.postings.push_back({slot, count});
      document.term_freqs.emplace_back(it->second, count);
    }
    index.live_postings_ += counts.size();
    ++index.doc_count_;
    index.total_length_ += length;
    index.documents_.push_back(std::move(document));
    index.lengths_.push_back(length);
    index.slot_of_.emplace(std::move(chunk_id), slot);
    // This makes the cached norms stale even when the count and the total length end up unchanged.
    ++index.generation_;

    // After 41 replacements of a 100-term entry that sits beside one single-term entry, 4100 dead
    // postings face 101 live ones, and compaction runs.
    if (index.dead_postings_ > 4096 && index.dead_postings_ > index.live_postings_) index.compact();
  }
}

std::vector<SearchHit> bm25_search(const Bm25Index& index, std::string_view query,
                                   std::size_t top_k) {
  const std::string lowered = to_lower_full(query);
  std::vector<std::string_view> terms;
  for_each_token(lowered, [&](std::string_view token) {
    // Repeated query words count once, and the first-occurrence order fixes the order in which
    // each entry's score is summed.
    if (std::find(terms.begin(), terms.end(), token) == terms.end()) terms.push_back(token);
  });
  if (terms.empty()) return {};

  std::shared_lock docs_lock(index.docs_mutex_);
  std::shared_lock doc_freq_lock(index.doc_freq_mutex_);
  std::uint64_t doc_count, total_length;
  {
    std::shared_lock lock(index.doc_count_mutex_);
    doc_count = index.doc_count_;
  }
  {
    std::shared_lock lock(index.total_length_mutex_);
    total_length = index.total_length_;
  }
  // The zero check also keeps current_norms from dividing by zero.
  if (doc_count == 0 || top_k == 0) return {};

  constexpr float k1 = Bm25Index::kK1;
  const float n = static_cast<float>(doc_count);
  const std::vector<float>& norms = index.current_norms(doc_count, total_length);
  // Each term's postings with its idf, in the query's order.
  std::vector<std::pair<const std::vector<Bm25Index::Posting>*, float>> lists;
  std::size_t postings = 0;
  for (std::string_view term : terms) {
    auto found = index.term_ids_.find(std::string(term));
    if (found == index.term_ids_.end()) continue;
    const Bm25Index::TermStats& stats = index.terms_[found->second];
    const float df = static_cast<float>(stats.doc_freq);
    // With n 100 and df 100 this is about 0.005, which the floor lifts to 0.01, so every idf is
    // positive.
    float idf = std::log(((n - df) + 0.5f) / (df + 0.5f) + 1.0f);
    idf = idf > 0.01f ? idf : 0.01f;
    lists.emplace_back(&stats.postings, idf);
    // This total includes dead postings, which stay in the lists until compaction.
    postings += stats.postings.size();
  }
  const std::size_t slots = index.documents_.size();
  // For example, 3000 postings over 3000 slots chooses the dense path.
  const bool dense = postings > slots / 4;
  thread_local Accumulator accumulator;
  accumulator.start(slots, dense);
  // Term at a time over the postings: each entry still sums its terms in the
  // query's order, so the scores equal an entry-by-entry scan.
  auto accumulate = [&](auto&& add) {
    for (const auto& [list, idf] : lists) {
      for (const Bm25Index::Posting& p : *list) {
        const float norm = norms[p.slot];
        if (norm < 0.0f) continue;
        const float tf = static_cast<float>(p.term_freq);
        // With tf 1 and norm 1.2 the factor is 2.2 / 2.2 = 1, so the term adds exactly its idf.
        add(p.slot, ((k1 + 1.0f) * tf) / (norm + tf) * idf);
      }
    }
  };
  if (dense) {
    float* scores = accumulator.scores.data();
    accumulate([scores](std::uint32_t slot, float value) { scores[slot] += value; });
    // take is at least 1 here: top_k is non-zero, and slots is at least doc_count, which is
    // non-zero.
    accumulator.list_contenders(slots, std::min(top_k, slots));
  } else {
    accumulate([&](std::uint32_t slot, float value) { accumulator.add(slot, value); });
    // This keeps only positive scores, the same filter the dense path applies through its floor
    // starting at 0.
    std::erase_if(accumulator.touched,
                  [&](std::uint32_t slot) { return !(accumulator.scores[slot] > 0.0f); });
  }

  std::vector<std::uint32_t>& hits = accumulator.touched;
  const std::vector<float>& scores = accumulator.scores;
  // Only the first take hits are ordered; ties go to the lower slot, that is, the earlier indexed
  // entry.
  const std::size_t take = std::min(top_k, hits.size());
  std::partial_sort(hits.begin(), hits.begin() + static_cast<std::ptrdiff_t>(take), hits.end(),
                    [&](std::uint32_t a, std::uint32_t c) { return accumulator.before(a, c); });
  std::vector<SearchHit> out;
  out.reserve(take);
  for (std::size_t i = 0; i < take; ++i) {
    out.push_back({index.documents_[hits[i]].chunk_id, scores[hits[i]]});
  }
  return out;
}

}  // namespace tallowmere
