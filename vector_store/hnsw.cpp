#include "vector_store/hnsw.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>

#include "common/secure_random.h"
#include "vector_store/vector_math.h"

namespace tallowmere {

namespace {

constexpr std::size_t kReservedNodes = 10'000;
constexpr float kInfinity = std::numeric_limits<float>::infinity();

// Scales to unit length unless the norm is at most 1e-9 (or NaN): such a
// vector is kept as it is.
void normalise_graph(std::vector<float>& v) {
  float norm = sequential_norm(v.data(), v.size());
  if (!(norm > 1e-9f)) return;
  for (float& x : v) x /= norm;
}

std::size_t draw_level() {
  for (;;) {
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
    if (stamps_.size() < node_count) stamps_.resize(node_count + node_count / 2, 0);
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
  bool operator()(const Candidate& a, const Candidate& b) const { return a.distance > b.distance; }
};
struct Farther {
  bool operator()(const Candidate& a, const Candidate& b) const { return a.distance < b.distance; }
};

}  // namespace

HnswIndex::HnswIndex(std::size_t dimension) : dimension_(dimension) {
  vectors_.reserve(kReservedNodes * dimension);
  chunk_ids_.reserve(kReservedNodes);
  levels_.reserve(kReservedNodes);
  layer0_.reserve(kReservedNodes * (kM0 + 1));
  upper_.reserve(kReservedNodes);
  id_to_index_.reserve(kReservedNodes);
}

std::size_t HnswIndex::len() const {
  std::shared_lock lock(mutex_);
  return chunk_ids_.size();
}

std::uint32_t* HnswIndex::slot(std::uint32_t node, std::size_t layer) {
  if (layer == 0) return layer0_.data() + node * (kM0 + 1);
  return upper_[node].data() + (layer - 1) * (kM + 1);
}

const std::uint32_t* HnswIndex::slot(std::uint32_t node, std::size_t layer) const {
  return const_cast<HnswIndex*>(this)->slot(node, layer);
}

float HnswIndex::distance(const float* query, std::uint32_t node) const {
  float d = 1.0f - dot_product(query, vector_ptr(node), dimension_);
  if (d > 0.0f) return d;
  return std::isnan(d) ? kInfinity : 0.0f;
}

void HnswIndex::greedy_descent(const float* query, std::uint32_t& current, float& current_distance,
                               std::size_t top_layer, std::size_t stop_layer) const {
  for (std::size_t layer = top_layer; layer >= stop_layer && layer > 0; --layer) {
    bool moved = true;
    while (moved) {
      moved = false;
      if (levels_[current] < layer) break;
      const std::uint32_t* list = slot(current, layer);
      std::uint32_t best = current;
      for (std::uint32_t i = 0; i < list[0]; ++i) {
        float d = distance(query, list[1 + i]);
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

std::vector<HnswIndex::Neighbour> HnswIndex::search_layer(const float* query, std::uint32_t entry,
                                                          std::size_t ef, std::size_t layer) const {
  thread_local VisitedSet visited;
  thread_local std::vector<Candidate> candidates;
  thread_local std::vector<Candidate> results;
  visited.start(chunk_ids_.size());
  candidates.clear();
  results.clear();

  visited.visit(entry);
  float entry_distance = distance(query, entry);
  candidates.push_back({entry_distance, entry});
  results.push_back({entry_distance, entry});

  std::uint32_t fresh[kM0];
  while (!candidates.empty()) {
    std::pop_heap(candidates.begin(), candidates.end(), Closer{});
    Candidate c = candidates.back();
    candidates.pop_back();
    if (c.distance > results.front().distance) break;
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
    for (std::size_t i = 0; i < count; ++i) {
      if (i + 1 < count) __builtin_prefetch(vector_ptr(fresh[i + 1]) + 16);
      float d = distance(query, fresh[i]);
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

  std::stable_sort(results.begin(), results.end(),
                   [](const Candidate& a, const Candidate& b) { return a.distance < b.distance; });
  std::vector<Neighbour> out;
  out.reserve(results.size());
  for (const Candidate& r : results) out.emplace_back(r.node, r.distance);
  return out;
}

void HnswIndex::link(std::uint32_t from, std::uint32_t to, std::size_t layer, std::size_t limit) {
  std::uint32_t* list = slot(from, layer);
  if (list[0] < limit) {
    list[1 + list[0]++] = to;
    return;
  }
  Candidate pruned[kM0 + 1];
  const float* base = vector_ptr(from);
  for (std::uint32_t i = 0; i < list[0]; ++i)
    pruned[i] = {distance(base, list[1 + i]), list[1 + i]};
  pruned[limit] = {distance(base, to), to};
  std::stable_sort(pruned, pruned + limit + 1,
                   [](const Candidate& a, const Candidate& b) { return a.distance < b.distance; });
  for (std::size_t i = 0; i < limit; ++i) list[1 + i] = pruned[i].node;
}

void HnswIndex::insert_one(std::string chunk_id, const std::vector<float>& vector) {
  if (auto found = id_to_index_.find(chunk_id); found != id_to_index_.end()) {
    std::memcpy(vectors_.data() + found->second * dimension_, vector.data(),
                dimension_ * sizeof(float));
    return;
  }
  const std::size_t level = draw_level();
  const auto node = static_cast<std::uint32_t>(chunk_ids_.size());
  vectors_.insert(vectors_.end(), vector.begin(), vector.end());
  levels_.push_back(static_cast<std::uint8_t>(level));
  layer0_.resize(layer0_.size() + kM0 + 1, 0);
  upper_.emplace_back(level * (kM + 1), 0);
  id_to_index_.emplace(chunk_id, node);
  chunk_ids_.push_back(std::move(chunk_id));

  if (!entry_point_) {
    entry_point_ = node;
    max_level_ = level;
    return;
  }
  const float* query = vector.data();
  std::uint32_t current = *entry_point_;
  float current_distance = distance(query, current);
  if (level < max_level_) greedy_descent(query, current, current_distance, max_level_, level + 1);

  for (std::size_t layer = std::min(level, max_level_) + 1; layer-- > 0;) {
    std::vector<Neighbour> found = search_layer(query, current, kEfConstruction, layer);
    const std::size_t limit = layer == 0 ? kM0 : kM;
    const std::size_t selected = std::min(found.size(), limit);
    std::uint32_t* own = slot(node, layer);
    for (std::size_t i = 0; i < selected; ++i) {
      own[1 + own[0]++] = found[i].first;
      link(found[i].first, node, layer, limit);
    }
    current = found.front().first;
  }
  if (level > max_level_) {
    max_level_ = level;
    entry_point_ = node;
  }
}

void insert_batch(HnswIndex& index, std::vector<HnswIndex::Item> items) {
  std::unique_lock lock(index.mutex_);
  for (auto& [chunk_id, vector] : items) {
    if (vector.size() != index.dimension_) continue;
    normalise_graph(vector);
    index.insert_one(std::move(chunk_id), vector);
  }
}

std::vector<SearchHit> hnsw_search(const HnswIndex& index, const std::vector<float>& query,
                                   std::size_t k) {
  std::shared_lock lock(index.mutex_);
  if (index.chunk_ids_.empty() || query.size() != index.dimension_) return {};
  if (!index.entry_point_ || k == 0) return {};
  std::vector<float> q = query;
  normalise_graph(q);

  std::uint32_t current = *index.entry_point_;
  float current_distance = index.distance(q.data(), current);
  index.greedy_descent(q.data(), current, current_distance, index.max_level_, 1);
  std::vector<HnswIndex::Neighbour> found =
      index.search_layer(q.data(), current, std::max(HnswIndex::kEfSearch, k), 0);

  const std::size_t take = std::min(k, found.size());
  std::vector<SearchHit> hits;
  hits.reserve(take);
  for (std::size_t i = 0; i < take; ++i) {
    float score = std::clamp(1.0f - found[i].second, 0.0f, 1.0f);
    hits.push_back({index.chunk_ids_[found[i].first], score});
  }
  return hits;
}

std::optional<std::uint32_t> HnswIndex::position_of(const std::string& chunk_id) const {
  std::shared_lock lock(mutex_);
  auto found = id_to_index_.find(chunk_id);
  if (found == id_to_index_.end()) return std::nullopt;
  return found->second;
}

std::size_t HnswIndex::level_of(std::uint32_t node) const {
  std::shared_lock lock(mutex_);
  return levels_.at(node);
}

std::vector<std::uint32_t> HnswIndex::neighbours_of(std::uint32_t node, std::size_t layer) const {
  std::shared_lock lock(mutex_);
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
