/*
 * Builds and searches a layered proximity graph over normalised vectors, where distance is 1 minus
 * the dot product. Each node's vector and layer-0 link list share one cache-aligned block in
 * NodeBlocks. Upper-layer lists live in upper_, and each link's distance is cached in parallel
 * arrays for pruning. insert_batch takes the exclusive lock and calls insert_one, which draws a
 * level, descends greedily through the layers above it, then runs search_layer on each of its own
 * layers and links both ways. hnsw_search descends to layer 1, searches layer 0 with ef of at
 * least k, and turns distances back into clamped scores. Re-adding an id overwrites its vector in
 * place and keeps its links.
 */
#include "vector_store/hnsw.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>

#include "common/secure_random.h"
#include "vector_store/vector_math.h"

namespace tallowmere {

namespace {

// Only a reservation hint; the containers and NodeBlocks grow past it.
constexpr std::size_t kReservedNodes = 10'000;
// Node blocks start on, and are padded to, multiples of this many bytes.
constexpr std::size_t kCacheLine = 64;
constexpr float kInfinity = std::numeric_limits<float>::infinity();
// Picked once at static initialisation; every single-pair distance goes through it.
const DotFunction kDot = best_dot_function();

// Scales to unit length unless the norm is at most 1e-9 (or NaN): such a
// vector is kept as it is.
template <typename Vector>
void normalise_graph(Vector& v) {
  float norm = sequential_norm(v.data(), v.size());
  // A zero vector stays zeros and so lies at distance 1 from any unit query.
  if (!(norm > 1e-9f)) return;
  for (float& x : v) x /= norm;
}

std::size_t draw_level() {
  for (;;) {
    // The 1e-9 lower bound keeps -log(u) finite, at most about 20.7, so the level is bounded. A
    // draw that reaches 1.0 is retried.
    double u = 1e-9 + secure_random_unit() * (1.0 - 1e-9);
    if (u < 1.0)
      return static_cast<std::size_t>(std::floor(-std::log(u) * HnswIndex::kLevelFactor));
  }
}

// Visited marks that survive between layer searches on one thread: a node is
// visited when its stamp equals the current epoch, so clearing is one increment.
class VisitedSet {
 public:
  void start(std::size_t node_count) {
    // Grows to half again beyond node_count so inserts do not resize it every time; new stamps are
    // 0, which no current epoch equals.
    if (stamps_.size() < node_count) stamps_.resize(node_count + node_count / 2, 0);
    // When the 32-bit epoch wraps to 0, old stamps could match a later epoch, so all are zeroed
    // and counting restarts at 1.
    if (++epoch_ == 0) {
      std::fill(stamps_.begin(), stamps_.end(), 0);
      epoch_ = 1;
    }
  }
  // Marks the node; returns whether it was unvisited.
  bool visit(std::uint32_t node) {
    if (stamps_[node] == epoch_) return false;
    stamps_[node] = epoch_;
    return true;
  }

 private:
  std::vector<std::uint32_t> stamps_;
  std::uint32_t epoch_ = 0;
};

struct Candidate {
  float distance;
  std::uint32_t node;
};
struct Closer {
  // As a heap comparator this makes a min-heap: front() is the nearest candidate.
  bool operator()(const Candidate& a, const Candidate& b) const { return a.distance > b.distance; }
};
struct Farther {
  // As a heap comparator this makes a max-heap: front() is the farthest kept result.
  bool operator()(const Candidate& a, const Candidate& b) const { return a.distance < b.distance; }
};

// Writes to `keys` the positions of `count` candidates in ascending distance,
// equal distances keeping their order: exactly what a stable sort gives, with
// no buffer to allocate. Distances are never negative or NaN, so their bits
// order like the numbers; the position below them breaks ties.
void order_by_distance(const Candidate* candidates, std::size_t count, std::uint64_t* keys) {
  for (std::size_t i = 0; i < count; ++i) {
    // The distance goes in the high 32 bits and the position in the low 32. Two candidates at
    // equal distance therefore compare by position, so position 2 sorts before position 5.
    keys[i] = std::uint64_t{std::bit_cast<std::uint32_t>(candidates[i].distance)} << 32 | i;
  }
  std::sort(keys, keys + count);
}
// Recovers the position from a key's low 32 bits.
constexpr std::uint64_t kPositionMask = 0xffff'ffff;

// max(0, 1 - dot), with a NaN counted as infinitely far.
float distance_from_dot(float dot) {
  // Example: a dot of 0.8 gives 0.2, and a dot slightly above 1 from rounding gives 0. NaN maps to
  // infinity, so every result meets order_by_distance's requirement of a non-negative, non-NaN
  // distance.
  float d = 1.0f - dot;
  if (d > 0.0f) return d;
  return std::isnan(d) ? kInfinity : 0.0f;
}

}  // namespace

// A block is dimension floats, then a count word and kM0 link words, with the size rounded up to a
// multiple of 64 bytes so each block starts on a cache line. The memory stays unset until
// push_back fills a block.
HnswIndex::NodeBlocks::NodeBlocks(std::size_t dimension, std::size_t reserved)
    : links_offset_(dimension * sizeof(float)),
      stride_((links_offset_ + (kM0 + 1) * sizeof(std::uint32_t) + kCacheLine - 1) / kCacheLine *
              kCacheLine),
      capacity_(reserved),
      data_(static_cast<std::byte*>(
          ::operator new (capacity_* stride_, std::align_val_t{kCacheLine}))) {}

HnswIndex::NodeBlocks::~NodeBlocks() { ::operator delete (data_, std::align_val_t{kCacheLine}); }

void HnswIndex::NodeBlocks::push_back(const float* vector) {
  if (size_ == capacity_) {
    // Growing to 2n+1 still grows a zero capacity. Pointers from vector_ptr or slot into the old
    // buffer are invalid after the copy.
    const std::size_t capacity = capacity_ * 2 + 1;
    auto* data =
        static_cast<std::byte*>(::operator new (capacity* stride_, std::align_val_t{kCacheLine}));
    std::memcpy(data, data_, size_ * stride_);
    ::operator delete (data_, std::align_val_t{kCacheLine});
    data_ = data;
    capacity_ = capacity;
  }
  std::byte* block = data_ + size_ * stride_;
  std::memcpy(block, vector, links_offset_);
  // Zeroing sets the new node's link count to 0 and clears the padding.
  std::memset(block + links_offset_, 0, stride_ - links_offset_);
  ++size_;
}

HnswIndex::HnswIndex(std::size_t dimension)
    : dimension_(dimension), blocks_(dimension, kReservedNodes) {
  chunk_ids_.reserve(kReservedNodes);
  levels_.reserve(kReservedNodes);
  layer0_distances_.reserve(kReservedNodes * kM0);
  upper_.reserve(kReservedNodes);
  upper_distances_.reserve(kReservedNodes);
  replaced_.reserve(kReservedNodes);
  id_to_index_.reserve(kReservedNodes);
}

std::size_t HnswIndex::len() const {
  std::shared_lock lock(mutex_);
  // Replacements reuse their node, so this counts distinct ids.
  return chunk_ids_.size();
}

std::uint32_t* HnswIndex::slot(std::uint32_t node, std::size_t layer) {
  if (layer == 0) return blocks_.links(node);
  // Upper layers are packed (kM+1)-word records, each a count followed by up to kM ids; layer L
  // starts at offset (L-1)*(kM+1).
  return upper_[node].data() + (layer - 1) * (kM + 1);
}

const std::uint32_t* HnswIndex::slot(std::uint32_t node, std::size_t layer) const {
  return const_cast<HnswIndex*>(this)->slot(node, layer);
}

float HnswIndex::distance(const float* query, std::uint32_t node) const {
  return distance_from_dot(kDot(query, vector_ptr(node), dimension_));
}

void HnswIndex::greedy_descent(const float* query, std::uint32_t& current, float& current_distance,
                               std::size_t top_layer, std::size_t stop_layer) const {
  // Walks from top_layer down to stop_layer but never to layer 0, since layer > 0 also stops the
  // unsigned counter from wrapping.
  for (std::size_t layer = top_layer; layer >= stop_layer && layer > 0; --layer) {
    bool moved = true;
    while (moved) {
      moved = false;
      // A node without a list on this layer is kept, and the walk continues on the next layer
      // down.
      if (levels_[current] < layer) break;
      const std::uint32_t* list = slot(current, layer);
      std::uint32_t best = current;
      for (std::uint32_t i = 0; i < list[0]; ++i) {
        float d = distance(query, list[1 + i]);
        // Each pass keeps the closest neighbour that strictly improves, then repeats from it; a
        // tie does not move, so the walk cannot cycle.
        if (d < current_distance) {
          current_distance = d;
          best = list[1 + i];
          moved = true;
        }
      }
      current = best;
    }
  }
}

const std::vector<HnswIndex::Neighbour>& HnswIndex::search_layer(const float* query,
                                                                 std::uint32_t entry,
                                                                 std::size_t ef,
                                                                 std::size_t layer) const {
  // Reused by every layer search on this thread, so a search allocates
  // nothing once they have grown.
  thread_local VisitedSet visited;
  thread_local std::vector<Candidate> candidates;
  thread_local std::vector<Candidate> results;
  thread_local std::vector<std::uint64_t> keys;
  thread_local std::vector<Neighbour> out;
  // Marks from earlier calls count as unvisited after start bumps the epoch.
  visited.start(chunk_ids_.size());
  candidates.clear();
  results.clear();

  visited.visit(entry);
  float entry_distance = distance(query, entry);
  candidates.push_back({entry_distance, entry});
  results.push_back({entry_distance, entry});

  std::uint32_t fresh[kM0];
  while (!candidates.empty()) {
    // Pops the nearest unexpanded candidate.
    std::pop_heap(candidates.begin(), candidates.end(), Closer{});
    Candidate c = candidates.back();
    candidates.pop_back();
    // Stops once the nearest unexpanded candidate is farther than the farthest kept result, since
    // nothing closer can be reached through it.
    if (c.distance > results.front().distance) break;
    // The next candidate's links are needed soon after this node's.
    if (layer == 0 && !candidates.empty()) __builtin_prefetch(slot(candidates.front().node, 0));
    // A node with no list on this layer is not expanded.
    if (levels_[c.node] < layer) continue;

    // Gather the unvisited neighbours first so their vectors can be fetched
    // from memory while the previous ones are scored.
    const std::uint32_t* list = slot(c.node, layer);
    std::size_t count = 0;
    for (std::uint32_t i = 0; i < list[0]; ++i) {
      std::uint32_t e = list[1 + i];
      if (visited.visit(e)) {
        __builtin_prefetch(vector_ptr(e));
        fresh[count++] = e;
      }
    }
    // Scored together, several rows at a time; taken in list order.
    const float* rows[kM0];
    float dots[kM0];
    for (std::size_t i = 0; i < count; ++i) rows[i] = vector_ptr(fresh[i]);
    dot_products(query, rows, count, dimension_, dots);
    for (std::size_t i = 0; i < count; ++i) {
      const float d = distance_from_dot(dots[i]);
      // A neighbour is taken if results has room or it beats the farthest kept result. It enters
      // both heaps, and the farthest is dropped once results exceeds ef.
      if (results.size() < ef || results.front().distance > d) {
        candidates.push_back({d, fresh[i]});
        std::push_heap(candidates.begin(), candidates.end(), Closer{});
        results.push_back({d, fresh[i]});
        std::push_heap(results.begin(), results.end(), Farther{});
        if (results.size() > ef) {
          std::pop_heap(results.begin(), results.end(), Farther{});
          results.pop_back();
        }
      }
    }
  }

  keys.resize(results.size());
  // Ascending distance; ties keep their heap positions.
  order_by_distance(results.data(), results.size(), keys.data());
  out.clear();
  for (std::uint64_t key : keys) {
    const Candidate& r = results[key & kPositionMask];
    out.emplace_back(r.node, r.distance);
  }
  // The reference points into this thread's buffer and is valid only until the thread's next
  // search_layer call.
  return out;
}

float* HnswIndex::link_distances(std::uint32_t node, std::size_t layer) {
  // The distances run parallel to the link lists: kM0 per node on layer 0 and kM per upper layer.
  if (layer == 0) return layer0_distances_.data() + node * kM0;
  return upper_distances_[node].data() + (layer - 1) * kM;
}

void HnswIndex::link(std::uint32_t from, std::uint32_t to, float to_distance, std::size_t layer,
                     std::size_t limit) {
  std::uint32_t* list = slot(from, layer);
  float* cached = link_distances(from, layer);
  // A list with room simply appends the id and its distance.
  if (list[0] < limit) {
    cached[list[0]] = to_distance;
    list[1 + list[0]++] = to;
    return;
  }
  // A cached distance equals the recomputed one bit for bit while neither
  // vector has been replaced, so only those pairs are scored again.
  Candidate pruned[kM0 + 1];
  const float* base = vector_ptr(from);
  const bool from_replaced = replaced_[from] != 0;
  for (std::uint32_t i = 0; i < list[0]; ++i) {
    const std::uint32_t node = list[1 + i];
    // A replaced node has a new vector, so any cached distance involving it may be stale.
    pruned[i] = {from_replaced || replaced_[node] ? distance(base, node) : cached[i], node};
  }
  pruned[limit] = {to_distance, to};
  std::uint64_t keys[kM0 + 1];
  order_by_distance(pruned, limit + 1, keys);
  for (std::size_t i = 0; i < limit; ++i) {
    const Candidate& kept = pruned[keys[i] & kPositionMask];
    list[1 + i] = kept.node;
    cached[i] = kept.distance;
  }
}

void HnswIndex::insert_one(std::string chunk_id, const std::vector<float>& vector) {
  // Replacement overwrites the vector but keeps the node's level and links; the flag makes link
  // rescore pairs that involve it.
  if (auto found = id_to_index_.find(chunk_id); found != id_to_index_.end()) {
    std::memcpy(blocks_.vector(found->second), vector.data(), dimension_ * sizeof(float));
    replaced_[found->second] = 1;
    return;
  }
  const std::size_t level = draw_level();
  const auto node = static_cast<std::uint32_t>(chunk_ids_.size());
  blocks_.push_back(vector.data());
  levels_.push_back(static_cast<std::uint8_t>(level));
  // upper_ gets level*(kM+1) zeroed words, so every upper-layer count starts at 0.
  layer0_distances_.resize(layer0_distances_.size() + kM0);
  upper_.emplace_back(level * (kM + 1), 0);
  upper_distances_.emplace_back(level * kM);
  replaced_.push_back(0);
  id_to_index_.emplace(chunk_id, node);
  chunk_ids_.push_back(std::move(chunk_id));

  // The first node becomes the entry point with no links.
  if (!entry_point_) {
    entry_point_ = node;
    max_level_ = level;
    return;
  }
  // The node's own copy: the same values, on a cache-line boundary.
  const float* query = vector_ptr(node);
  std::uint32_t current = *entry_point_;
  float current_distance = distance(query, current);
  // Descends only through the layers above the node's own level, to find a close starting point.
  if (level < max_level_) greedy_descent(query, current, current_distance, max_level_, level + 1);

  // Runs from min(level, max_level_) down to 0; the post-decrement test keeps the unsigned counter
  // from wrapping.
  for (std::size_t layer = std::min(level, max_level_) + 1; layer-- > 0;) {
    const std::vector<Neighbour>& found = search_layer(query, current, kEfConstruction, layer);
    const std::size_t limit = layer == 0 ? kM0 : kM;
    // found is in ascending distance, so the closest entries become the node's links.
    const std::size_t selected = std::min(found.size(), limit);
    std::uint32_t* own = slot(node, layer);
    float* own_distances = link_distances(node, layer);
    for (std::size_t i = 0; i < selected; ++i) {
      // The dot product is symmetric bit for bit, so the distance from the
      // new node is also the distance to it.
      own_distances[own[0]] = found[i].second;
      own[1 + own[0]++] = found[i].first;
      // Adds the back link, pruning the neighbour's list if it is full.
      link(found[i].first, node, found[i].second, layer, limit);
    }
    // found is never empty, since the entry is always among the results; its nearest entry seeds
    // the next layer down.
    current = found.front().first;
  }
  // A node drawing a new top level becomes the entry point.
  if (level > max_level_) {
    max_level_ = level;
    entry_point_ = node;
  }
}

void insert_batch(HnswIndex& index, std::vector<HnswIndex::Item> items) {
  std::unique_lock lock(index.mutex_);
  for (auto& [chunk_id, vector] : items) {
    // Vectors are normalised before storing, so stored vectors and cached distances refer to unit
    // vectors.
    if (vector.size() != index.dimension_) continue;
    normalise_graph(vector);
    index.insert_one(std::move(chunk_id), vector);
  }
}

std::vector<SearchHit> hnsw_search(const HnswIndex& index, const std::vector<float>& query,
                                   std::size_t k) {
  std::shared_lock lock(index.mutex_);
  // An empty index or a query of the wrong length gives no hits.
  if (index.chunk_ids_.empty() || query.size() != index.dimension_) return {};
  if (!index.entry_point_ || k == 0) return {};
  CacheAlignedVector<float> q(query.begin(), query.end());
  normalise_graph(q);

  std::uint32_t current = *index.entry_point_;
  float current_distance = index.distance(q.data(), current);
  index.greedy_descent(q.data(), current, current_distance, index.max_level_, 1);
  const std::vector<HnswIndex::Neighbour>& found =
      index.search_layer(q.data(), current, std::max(HnswIndex::kEfSearch, k), 0);

  const std::size_t take = std::min(k, found.size());
  std::vector<SearchHit> hits;
  hits.reserve(take);
  for (std::size_t i = 0; i < take; ++i) {
    // Example: a distance of 0.2 scores 0.8, and an infinite distance scores 0.
    float score = std::clamp(1.0f - found[i].second, 0.0f, 1.0f);
    hits.push_back({index.chunk_ids_[found[i].first], score});
  }
  return hits;
}

std::optional<std::uint32_t> HnswIndex::position_of(const std::string& chunk_id) const {
  // Each accessor takes the shared lock itself.
  std::shared_lock lock(mutex_);
  auto found = id_to_index_.find(chunk_id);
  if (found == id_to_index_.end()) return std::nullopt;
  return found->second;
}

std::size_t HnswIndex::level_of(std::uint32_t node) const {
  std::shared_lock lock(mutex_);
  // at() throws for a node outside the index.
  return levels_.at(node);
}

std::vector<std::uint32_t> HnswIndex::neighbours_of(std::uint32_t node, std::size_t layer) const {
  std::shared_lock lock(mutex_);
  // An unknown node, or a layer above the node's level, gives an empty list.
  if (node >= levels_.size() || layer > levels_[node]) return {};
  const std::uint32_t* list = slot(node, layer);
  return {list + 1, list + 1 + list[0]};
}

std::vector<float> HnswIndex::vector_of(std::uint32_t node) const {
  std::shared_lock lock(mutex_);
  if (node >= levels_.size()) return {};
  return {vector_ptr(node), vector_ptr(node) + dimension_};
}

}  // namespace tallowmere
