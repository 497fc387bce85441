// FlatIndex: brute-force vector index over normalised chunk vectors, searched
// by dot product. Vectors sit in one contiguous array in insertion order (a
// replaced chunk id moves to the end). Thread-safe: one reader-writer lock;
// a batch add is atomic to searches. Nothing here fails: vectors of the wrong
// length are dropped (add) or give no hits (search).
#pragma once

#include <cstddef>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/shared_mutex.h"
#include "vector_store/search_hit.h"

namespace tallowmere {

using VectorItem = std::pair<std::string, std::vector<float>>;

class FlatIndex {
 public:
  // Reserves room for 10,000 entries of `dimension` floats.
  explicit FlatIndex(std::size_t dimension);

  std::size_t dimension() const { return dimension_; }
  std::size_t len() const;

  friend void flat_add_batch(FlatIndex& index, std::vector<VectorItem> items);
  // At most k hits by dot product, best first; equal scores keep insertion
  // order, and a NaN score ranks below every number.
  friend std::vector<SearchHit> flat_search(const FlatIndex& index, const std::vector<float>& query,
                                            std::size_t k);

 private:
  void remove_at(std::size_t position);

  const std::size_t dimension_;
  mutable SharedMutex mutex_;
  // Guarded by mutex_: entry i is ids_[i] with vectors_[i*dimension_, (i+1)*dimension_).
  std::vector<std::string> ids_;
  std::vector<float> vectors_;
  std::unordered_map<std::string, std::size_t> positions_;
};

void flat_add_batch(FlatIndex& index, std::vector<VectorItem> items);
std::vector<SearchHit> flat_search(const FlatIndex& index, const std::vector<float>& query,
                                   std::size_t k);

}  // namespace tallowmere
