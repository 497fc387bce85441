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
    std::size_t length = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 0;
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

struct Accumulator {
  std::vector<float> scores;
  std::vector<std::uint32_t> stamps;
  std::vector<std::uint32_t> touched;
  std::uint32_t epoch = 0;

  void start(std::size_t slots) {
    if (stamps.size() < slots) {
      stamps.resize(slots + slots / 2, 0);
      scores.resize(stamps.size());
    }
    if (++epoch == 0) {
      std::fill(stamps.begin(), stamps.end(), 0);
      epoch = 1;
    }
    touched.clear();
  }
  void add(std::uint32_t slot, float value) {
    if (stamps[slot] != epoch) {
      stamps[slot] = epoch;
      scores[slot] = 0.0f;
      touched.push_back(slot);
    }
    scores[slot] += value;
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
  constexpr Slot kDead = ~Slot{0};
  std::vector<Slot> renumbered(documents_.size(), kDead);
  Slot next = 0;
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
  dead_postings_ = 0;
}

void bm25_add_batch(Bm25Index& index, std::vector<Bm25Index::Item> items) {
  for (auto& [chunk_id, text] : items) {
    const std::string lowered = to_lower_full(text);
    std::unordered_map<std::string_view, std::uint32_t> counts;
    std::uint32_t length = 0;
    for_each_token(lowered, [&](std::string_view token) {
      ++counts[token];
      ++length;
    });
    if (length == 0) continue;

    std::unique_lock docs_lock(index.docs_mutex_);
    std::unique_lock doc_freq_lock(index.doc_freq_mutex_);
    std::unique_lock doc_count_lock(index.doc_count_mutex_);
    std::unique_lock total_length_lock(index.total_length_mutex_);

    if (auto found = index.slot_of_.find(chunk_id); found != index.slot_of_.end()) {
      Bm25Index::Document& old = index.documents_[found->second];
      std::uint32_t& old_length = index.lengths_[found->second];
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

    if (index.dead_postings_ > 4096 && index.dead_postings_ > index.live_postings_) index.compact();
  }
}

std::vector<SearchHit> bm25_search(const Bm25Index& index, std::string_view query,
                                   std::size_t top_k) {
  const std::string lowered = to_lower_full(query);
  std::vector<std::string_view> terms;
  for_each_token(lowered, [&](std::string_view token) {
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
  if (doc_count == 0 || top_k == 0) return {};

  constexpr float k1 = Bm25Index::kK1, b = Bm25Index::kB;
  const float n = static_cast<float>(doc_count);
  const float avgdl = static_cast<float>(total_length) / n;
  thread_local Accumulator accumulator;
  accumulator.start(index.documents_.size());
  // Term at a time over the postings: each entry still sums its terms in the
  // query's order, so the scores equal an entry-by-entry scan.
  for (std::string_view term : terms) {
    auto found = index.term_ids_.find(std::string(term));
    if (found == index.term_ids_.end()) continue;
    const Bm25Index::TermStats& stats = index.terms_[found->second];
    const float df = static_cast<float>(stats.doc_freq);
    float idf = std::log(((n - df) + 0.5f) / (df + 0.5f) + 1.0f);
    idf = idf > 0.01f ? idf : 0.01f;
    for (const Bm25Index::Posting& p : stats.postings) {
      const std::uint32_t length = index.lengths_[p.slot];
      if (length == 0) continue;
      const float ratio = static_cast<float>(length) / avgdl;
      const float tf = static_cast<float>(p.term_freq);
      accumulator.add(p.slot, ((k1 + 1.0f) * tf) / ((b * ratio + (1.0f - b)) * k1 + tf) * idf);
    }
  }

  std::vector<std::uint32_t>& hits = accumulator.touched;
  const std::vector<float>& scores = accumulator.scores;
  std::erase_if(hits, [&](std::uint32_t slot) { return !(scores[slot] > 0.0f); });
  const std::size_t take = std::min(top_k, hits.size());
  std::partial_sort(hits.begin(), hits.begin() + static_cast<std::ptrdiff_t>(take), hits.end(),
                    [&](std::uint32_t a, std::uint32_t c) {
                      return scores[a] != scores[c] ? scores[a] > scores[c] : a < c;
                    });
  std::vector<SearchHit> out;
  out.reserve(take);
  for (std::size_t i = 0; i < take; ++i) {
    out.push_back({index.documents_[hits[i]].chunk_id, scores[hits[i]]});
  }
  return out;
}

}  // namespace tallowmere
