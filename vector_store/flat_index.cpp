/*
 * Keeps one normalised vector per chunk id in a flat array and answers top-k queries by scoring
 * every live row with a dot product. flat_add_batch appends each vector to the end. When an id is
 * added again, its old slot is marked dead and positions_ is pointed at the new slot. Once dead
 * slots pass half of all slots, compact slides the live rows down, so slot order stays insertion
 * order. flat_search scores live rows in runs of 64 through dot_products and selects the best by
 * score, then slot. An add holds the exclusive lock for its whole batch, so a search sees either
 * all of that batch or none of it.
 */
#include "vector_store/flat_index.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "vector_store/vector_math.h"

namespace tallowmere {

namespace {

// Only a reservation hint for the constructor; the arrays grow past it.
constexpr std::size_t kReservedEntries = 10'000;

// Divides by max(norm, 1e-12); a NaN norm also divides by 1e-12.
template <typename Vector>
void normalise_flat(Vector& v) {
  float norm = sequential_norm(v.data(), v.size());
  // A zero vector stays all zeros (0 / 1e-12), so it is kept and scores 0 against any query.
  float divisor = norm > 1e-12f ? norm : 1e-12f;
  for (float& x : v) x /= divisor;
}

}  // namespace

FlatIndex::FlatIndex(std::size_t dimension) : dimension_(dimension) {
  ids_.reserve(kReservedEntries);
  vectors_.reserve(kReservedEntries * dimension);
  live_.reserve(kReservedEntries);
  positions_.reserve(kReservedEntries);
}

std::size_t FlatIndex::len() const {
  std::shared_lock lock(mutex_);
  // positions_ holds only live ids, so its size is the live count; ids_.size() would also count
  // dead slots.
  return positions_.size();
}

// Runs under the exclusive lock taken by flat_add_batch. Since next never exceeds slot, copying a
// row down never overwrites a live row that has not yet been moved.
void FlatIndex::compact() {
  std::size_t next = 0;
  for (std::size_t slot = 0; slot < ids_.size(); ++slot) {
    if (!live_[slot]) continue;
    if (next != slot) {
      std::copy_n(vectors_.begin() + static_cast<std::ptrdiff_t>(slot * dimension_), dimension_,
                  vectors_.begin() + static_cast<std::ptrdiff_t>(next * dimension_));
      ids_[next] = std::move(ids_[slot]);
      // positions_ must follow each move, or a later replacement of this id would mark the wrong
      // slot dead.
      positions_[ids_[next]] = next;
    }
    ++next;
  }
  ids_.resize(next);
  vectors_.resize(next * dimension_);
  // Every surviving slot is live, so the flags are rebuilt as all ones.
  live_.assign(next, 1);
  dead_ = 0;
}

void flat_add_batch(FlatIndex& index, std::vector<VectorItem> items) {
  std::unique_lock lock(index.mutex_);
  for (auto& [chunk_id, vector] : items) {
    // A wrong-length vector is skipped without abandoning the rest of the batch.
    if (vector.size() != index.dimension_) continue;
    normalise_flat(vector);
    const std::size_t slot = index.ids_.size();
    auto [found, inserted] = index.positions_.try_emplace(chunk_id, slot);
    if (!inserted) {
      // Example: with A at slot 0 and two slots used, re-adding A marks slot 0 dead, sets
      // positions_[A] to 2 and appends the new row at slot 2. A repeated id within one batch takes
      // the same path.
      index.live_[found->second] = 0;
      ++index.dead_;
      found->second = slot;
    }
    index.vectors_.insert(index.vectors_.end(), vector.begin(), vector.end());
    index.ids_.push_back(std::move(chunk_id));
    index.live_.push_back(1);
    // Compacting only once the dead pass half of the array keeps each
    // replacement amortised constant time.
    if (index.dead_ * 2 > index.ids_.size()) index.compact();
  }
}

std::vector<SearchHit> flat_search(const FlatIndex& index, const std::vector<float>& query,
                                   std::size_t k) {
  // Checked before locking, since dimension_ is const.
  if (query.size() != index.dimension_) return {};
  CacheAlignedVector<float> q(query.begin(), query.end());
  normalise_flat(q);

  std::shared_lock lock(index.mutex_);
  // positions_.size() is the live count, which equals the number of pairs scored below, so take
  // never exceeds scored.size().
  const std::size_t take = std::min(k, index.positions_.size());
  if (take == 0) return {};

  // (slot, score) of every live entry, in slot order, which is insertion order.
  thread_local std::vector<std::pair<std::size_t, float>> scored;
  // The thread_local buffer keeps its capacity between searches on one thread and still holds the
  // last search's pairs until cleared.
  scored.clear();
  // Scored in runs of live rows, several rows at a time.
  constexpr std::size_t kRun = 64;
  const float* rows[kRun];
  float dots[kRun];
  const float* data = index.vectors_.data();
  const std::size_t dimension = index.dimension_;
  // Each outer pass gathers up to 64 live rows, skipping dead ones, and scores them in one call;
  // first marks where this run's pairs start in scored.
  for (std::size_t slot = 0; slot < index.ids_.size();) {
    const std::size_t first = scored.size();
    std::size_t count = 0;
    for (; slot < index.ids_.size() && count < kRun; ++slot) {
      if (!index.live_[slot]) continue;
      rows[count++] = data + slot * dimension;
      scored.emplace_back(slot, 0.0f);
    }
    dot_products(q.data(), rows, count, dimension, dots);
    for (std::size_t i = 0; i < count; ++i) scored[first + i].second = dots[i];
  }
  // Descending score, then slot: the order a stable sort gives. NaN last.
  auto better = [](const std::pair<std::size_t, float>& a, const std::pair<std::size_t, float>& b) {
    bool nan_a = std::isnan(a.second), nan_b = std::isnan(b.second);
    // When exactly one score is NaN, a ranks first only if b is the NaN one.
    if (nan_a != nan_b) return nan_b;
    if (!nan_a && a.second != b.second) return a.second > b.second;
    // Equal scores, or two NaNs, fall back to the lower slot, which is the earlier insertion.
    return a.first < b.first;
  };
  // partial_sort is not stable, but every tie is broken by the unique slot. The first take
  // elements are therefore exactly the prefix a stable sort would give.
  std::partial_sort(scored.begin(), scored.begin() + static_cast<std::ptrdiff_t>(take),
                    scored.end(), better);

  std::vector<SearchHit> hits;
  hits.reserve(take);
  for (std::size_t i = 0; i < take; ++i) {
    // Slots are mapped back to ids here while the shared lock is still held.
    hits.push_back({index.ids_[scored[i].first], scored[i].second});
  }
  return hits;
}

}  // namespace tallowmere
