#include "vector_store/flat_index.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "vector_store/vector_math.h"

namespace tallowmere {

namespace {

constexpr std::size_t kReservedEntries = 10'000;

// Divides by max(norm, 1e-12); a NaN norm also divides by 1e-12.
void normalise_flat(std::vector<float>& v) {
  float norm = sequential_norm(v.data(), v.size());
  float divisor = norm > 1e-12f ? norm : 1e-12f;
  for (float& x : v) x /= divisor;
}

}  // namespace

FlatIndex::FlatIndex(std::size_t dimension) : dimension_(dimension) {
  ids_.reserve(kReservedEntries);
  vectors_.reserve(kReservedEntries * dimension);
  positions_.reserve(kReservedEntries);
}

std::size_t FlatIndex::len() const {
  std::shared_lock lock(mutex_);
  return ids_.size();
}

void FlatIndex::remove_at(std::size_t position) {
  auto first = vectors_.begin() + static_cast<std::ptrdiff_t>(position * dimension_);
  vectors_.erase(first, first + static_cast<std::ptrdiff_t>(dimension_));
  ids_.erase(ids_.begin() + static_cast<std::ptrdiff_t>(position));
  for (std::size_t i = position; i < ids_.size(); ++i) positions_[ids_[i]] = i;
}

void flat_add_batch(FlatIndex& index, std::vector<VectorItem> items) {
  std::unique_lock lock(index.mutex_);
  for (auto& [chunk_id, vector] : items) {
    if (vector.size() != index.dimension_) continue;
    normalise_flat(vector);
    if (auto found = index.positions_.find(chunk_id); found != index.positions_.end()) {
      std::size_t old = found->second;
      index.positions_.erase(found);
      index.remove_at(old);
    }
    index.positions_.emplace(chunk_id, index.ids_.size());
    index.vectors_.insert(index.vectors_.end(), vector.begin(), vector.end());
    index.ids_.push_back(std::move(chunk_id));
  }
}

std::vector<SearchHit> flat_search(const FlatIndex& index, const std::vector<float>& query,
                                   std::size_t k) {
  if (query.size() != index.dimension_) return {};
  std::vector<float> q = query;
  normalise_flat(q);

  std::shared_lock lock(index.mutex_);
  const std::size_t count = index.ids_.size();
  const std::size_t take = std::min(k, count);
  if (take == 0) return {};

  std::vector<float> scores(count);
  const float* data = index.vectors_.data();
  for (std::size_t i = 0; i < count; ++i) {
    scores[i] = dot_product(q.data(), data + i * index.dimension_, index.dimension_);
  }
  // Descending score, then position: the order a stable sort gives. NaN last.
  auto better = [&scores](std::size_t a, std::size_t b) {
    float sa = scores[a], sb = scores[b];
    bool nan_a = std::isnan(sa), nan_b = std::isnan(sb);
    if (nan_a != nan_b) return nan_b;
    if (!nan_a && sa != sb) return sa > sb;
    return a < b;
  };
  std::vector<std::size_t> order(count);
  for (std::size_t i = 0; i < count; ++i) order[i] = i;
  std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(take), order.end(),
                    better);

  std::vector<SearchHit> hits;
  hits.reserve(take);
  for (std::size_t i = 0; i < take; ++i) hits.push_back({index.ids_[order[i]], scores[order[i]]});
  return hits;
}

}  // namespace tallowmere
