// One element of a ranked list handed out by the retrieval store. What `score`
// means depends on the producer: a dot product (flat search), a similarity in
// [0, 1] (HNSW), an Okapi BM25 sum, or a fused reciprocal-rank score.
#pragma once

#include <string>

namespace tallowmere {

struct SearchHit {
  std::string chunk_id;
  float score = 0.0f;

  bool operator==(const SearchHit&) const = default;
};

}  // namespace tallowmere
