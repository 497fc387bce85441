// FlatIndex: brute-force vector index over normalised chunk vectors, searched
// by dot product. Vectors sit in one contiguous array in insertion order (a
// replaced chunk id moves to the end: its old slot is marked dead and skipped,
// and dead slots are compacted away once they pass half of the array, so a
// replacement costs what an addition costs). Thread-safe: one reader-writer lock;
// a batch add is atomic to searches. Nothing here fails: vectors of the wrong
// length are dropped (add) or give no hits (search).
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/shared_mutex.h"
#include "vector_store/search_hit.h"
#include "vector_store/vector_math.h"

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
  // Drops the dead slots, keeping the live ones in order.
  void compact();

  const std::size_t dimension_;
  mutable SharedMutex mutex_;
  // Guarded by mutex_: slot i is ids_[i] with vectors_[i*dimension_, (i+1)*dimension_),
  // live while live_[i] is 1. positions_ maps each live id to its slot.
  std::vector<std::string> ids_;
  CacheAlignedVector<float> vectors_;
  std::vector<std::uint8_t> live_;
  std::unordered_map<std::string, std::size_t> positions_;
  std::size_t dead_ = 0;
};

void flat_add_batch(FlatIndex& index, std::vector<VectorItem> items);
std::vector<SearchHit> flat_search(const FlatIndex& index, const std::vector<float>& query,
                                   std::size_t k);

}  // namespace tallowmere
