// Reciprocal-rank fusion of a dense and a sparse hit list. Pure; thread-safe.
#pragma once

#include <cstddef>
#include <vector>

#include "vector_store/search_hit.h"

namespace tallowmere {

// Each hit at 0-based position r adds weight / (r + 60 + 1) to its chunk's
// fused score (weight 1 for dense hits, `sparse_weight` for sparse ones); only
// positions count, never the input scores. Returns at most `top_k` hits, best
// first; among equal fused scores, chunks keep the order they were first seen.
std::vector<SearchHit> reciprocal_rank_fusion(const std::vector<SearchHit>& dense,
                                              const std::vector<SearchHit>& sparse,
                                              std::size_t top_k, float sparse_weight);

}  // namespace tallowmere
