// HnswIndex: a hierarchical navigable small-world graph over normalised chunk
// vectors with cosine distance max(0, 1 - dot). Nodes are never removed, so a
// node's position is its identity for the life of the process; re-inserting a
// chunk id replaces only its vector. Thread-safe: one reader-writer lock
// guards the whole graph, held for a whole insert batch or search. Nothing
// here fails: vectors of the wrong length are skipped; a NaN distance counts
// as infinitely far, so it never wins a comparison.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/shared_mutex.h"
#include "vector_store/search_hit.h"

namespace tallowmere {

class HnswIndex {
 public:
  using Item = std::pair<std::string, std::vector<float>>;
  // (node position, distance), closest first.
  using Neighbour = std::pair<std::uint32_t, float>;

  static constexpr std::size_t kM = 16;
  static constexpr std::size_t kM0 = 32;
  static constexpr std::size_t kEfConstruction = 64;
  static constexpr std::size_t kEfSearch = 32;
  static constexpr double kLevelFactor = 0.36067376022224085;  // 1 / ln 16

  // An empty graph reserving room for 10,000 nodes.
  explicit HnswIndex(std::size_t dimension);

  std::size_t dimension() const { return dimension_; }
  std::size_t len() const;

  friend void insert_batch(HnswIndex& index, std::vector<Item> items);
  // At most k hits with score clamp(1 - distance, 0, 1), best first.
  friend std::vector<SearchHit> hnsw_search(const HnswIndex& index, const std::vector<float>& query,
                                            std::size_t k);

  // Read-only views for tests and diagnostics, each under the read lock.
  std::optional<std::uint32_t> position_of(const std::string& chunk_id) const;
  std::size_t level_of(std::uint32_t node) const;
  std::vector<std::uint32_t> neighbours_of(std::uint32_t node, std::size_t layer) const;
  std::vector<float> vector_of(std::uint32_t node) const;

 private:
  // One 64-byte aligned block per node: its vector, then its layer-0 slot (a
  // count then kM0 positions), so that scoring a node also brings the links
  // that expanding it will read.
  class NodeBlocks {
   public:
    NodeBlocks(std::size_t dimension, std::size_t reserved);
    ~NodeBlocks();
    NodeBlocks(const NodeBlocks&) = delete;
    NodeBlocks& operator=(const NodeBlocks&) = delete;

    // Appends a block holding a copy of `vector` and an empty slot.
    void push_back(const float* vector);
    float* vector(std::uint32_t node) const {
      return reinterpret_cast<float*>(data_ + node * stride_);
    }
    std::uint32_t* links(std::uint32_t node) const {
      return reinterpret_cast<std::uint32_t*>(data_ + node * stride_ + links_offset_);
    }

   private:
    std::size_t links_offset_;
    std::size_t stride_;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
    std::byte* data_ = nullptr;
  };

  const float* vector_ptr(std::uint32_t node) const { return blocks_.vector(node); }
  // A neighbour slot: the count, then up to the layer's limit of positions.
  std::uint32_t* slot(std::uint32_t node, std::size_t layer);
  const std::uint32_t* slot(std::uint32_t node, std::size_t layer) const;
  float distance(const float* query, std::uint32_t node) const;
  void greedy_descent(const float* query, std::uint32_t& current, float& current_distance,
                      std::size_t top_layer, std::size_t stop_layer) const;
  // The layer search of insert and search, called with the lock held: the ef
  // closest nodes reached from `entry` on `layer`, sorted ascending. The list
  // belongs to the calling thread and is valid until its next layer search.
  const std::vector<Neighbour>& search_layer(const float* query, std::uint32_t entry,
                                             std::size_t ef, std::size_t layer) const;
  void insert_one(std::string chunk_id, const std::vector<float>& vector);
  // The cached distances from a node to the entries of its list on a layer.
  float* link_distances(std::uint32_t node, std::size_t layer);
  // Appends `to`, at `to_distance` from `from`, to the list of `from`,
  // keeping the `limit` closest on overflow.
  void link(std::uint32_t from, std::uint32_t to, float to_distance, std::size_t layer,
            std::size_t limit);

  const std::size_t dimension_;
  mutable SharedMutex mutex_;
  // Guarded by mutex_. Node i owns its block in blocks_ (vector and layer-0
  // slot), chunk_ids_[i], levels_[i] and, when its level is above 0, a slot
  // per upper layer in upper_[i] (a count then kM positions each). Beside
  // each slot entry sits the distance from node i to it (layer0_distances_,
  // upper_distances_), so that pruning a full list scores only the new entry;
  // replaced_[i] is 1 once node i's vector has been replaced, which makes the
  // cached distances of every pair involving it stale.
  NodeBlocks blocks_;
  std::vector<std::string> chunk_ids_;
  std::vector<std::uint8_t> levels_;
  std::vector<std::vector<std::uint32_t>> upper_;
  std::vector<float> layer0_distances_;
  std::vector<std::vector<float>> upper_distances_;
  std::vector<std::uint8_t> replaced_;
  std::unordered_map<std::string, std::uint32_t> id_to_index_;
  std::optional<std::uint32_t> entry_point_;
  std::size_t max_level_ = 0;
};

void insert_batch(HnswIndex& index, std::vector<HnswIndex::Item> items);
std::vector<SearchHit> hnsw_search(const HnswIndex& index, const std::vector<float>& query,
                                   std::size_t k);

}  // namespace tallowmere
