/*
 * Merges a dense and a sparse ranking by reciprocal rank, accumulating each chunk's score in fused
 * through an index map, then sorting and truncating.
 */
#include "vector_store/rank_fusion.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>

namespace tallowmere {

std::vector<SearchHit> reciprocal_rank_fusion(const std::vector<SearchHit>& dense,
                                              const std::vector<SearchHit>& sparse,
                                              std::size_t top_k, float sparse_weight) {
  if (top_k == 0) return {};
  std::vector<SearchHit> fused;
  fused.reserve(dense.size() + sparse.size());
  // Keys view the chunk_id strings inside dense and sparse, which outlive this call.
  std::unordered_map<std::string_view, std::size_t> slot;
  slot.reserve(dense.size() + sparse.size());
  auto add = [&](const std::vector<SearchHit>& list, float weight) {
    for (std::size_t r = 0; r < list.size(); ++r) {
      float contribution = weight / ((static_cast<float>(r) + 60.0f) + 1.0f);
      // try_emplace records a chunk's index only when first seen, so a chunk in both lists, or
      // twice in one, accumulates.
      auto [it, inserted] = slot.try_emplace(list[r].chunk_id, fused.size());
      if (inserted) fused.push_back({list[r].chunk_id, 0.0f});
      fused[it->second].score += contribution;
    }
  };
  add(dense, 1.0f);
  add(sparse, sparse_weight);
  // Ties keep first-seen order, so dense-only chunks precede sparse-only ones.
  std::stable_sort(fused.begin(), fused.end(),
                   [](const SearchHit& a, const SearchHit& b) { return a.score > b.score; });
  if (fused.size() > top_k) fused.resize(top_k);
  return fused;
}

}  // namespace tallowmere
