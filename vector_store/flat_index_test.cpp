/*
 * Tests FlatIndex through flat_add_batch, flat_search and len, covering wrong-length input,
 * normalisation of zero and scaled vectors, where a replaced id lands, limits from k and NaN
 * ranking. Two randomised tests with fixed seeds check the index against plain models. One model
 * is a list where a replaced id moves to the end. The other is a stable sort of every hit.
 */
#include "vector_store/flat_index.h"
#include "vector_store/test_names.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

namespace tallowmere {
namespace {

// A vector along one axis; any positive scale normalises back to a unit vector.
std::vector<float> basis(std::size_t dimension, std::size_t axis, float scale = 1.0f) {
  std::vector<float> v(dimension, 0.0f);
  v[axis] = scale;
  return v;
}

std::vector<std::string> ids_of(const std::vector<SearchHit>& hits) {
  std::vector<std::string> ids;
  for (const auto& hit : hits) ids.push_back(hit.chunk_id);
  return ids;
}

TEST(FlatIndex, DropsWrongLengthsAndKeepsTheRestOfTheBatch) {
  FlatIndex index(384);
  // The 383- and 385-long vectors are dropped, while the 384-long one in between is still added.
  flat_add_batch(index, {{"short", std::vector<float>(383, 1.0f)},
                         {"good", basis(384, 0)},
                         {"long", std::vector<float>(385, 1.0f)}});
  EXPECT_EQ(index.len(), 1u);
  EXPECT_EQ(ids_of(flat_search(index, basis(384, 0), 10)), std::vector<std::string>{"good"});
  // A query of the wrong length gives no hits rather than failing.
  EXPECT_TRUE(flat_search(index, std::vector<float>(383, 1.0f), 10).empty());
  // An empty index gives take 0 and so no hits.
  EXPECT_TRUE(flat_search(FlatIndex(384), basis(384, 0), 10).empty());
}

TEST(FlatIndex, NormalisesAndKeepsZeroVectors) {
  FlatIndex index(4);
  // {3,4,0,0} normalises to {0.6,0.8,0,0}, and so does the query {6,8,0,0}, giving a dot product
  // of 1. The zero vector stays zero and scores exactly 0.
  flat_add_batch(index, {{"zero", {0, 0, 0, 0}}, {"scaled", {3, 4, 0, 0}}});
  auto hits = flat_search(index, {6, 8, 0, 0}, 10);
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].chunk_id, "scaled");
  EXPECT_FLOAT_EQ(hits[0].score, 1.0f);
  EXPECT_EQ(hits[1], (SearchHit{"zero", 0.0f}));
}

TEST(FlatIndex, ReplacedIdMovesToTheEndWithItsNewVector) {
  FlatIndex index(3);
  flat_add_batch(index, {{"A", basis(3, 0)}, {"B", basis(3, 0)}});
  // The scaled vector normalises to the same unit vector, so A and B tie and order is decided by
  // slot alone.
  flat_add_batch(index, {{"A", basis(3, 0, 2.0f)}});
  EXPECT_EQ(index.len(), 2u);
  // Equal scores come out in list order: B now precedes A.
  EXPECT_EQ(ids_of(flat_search(index, basis(3, 0), 10)), (std::vector<std::string>{"B", "A"}));
  // Replacing A with axis 1 makes A the only match for an axis-1 query, at score 1; B scores 0.
  flat_add_batch(index, {{"A", basis(3, 1)}});
  auto hits = flat_search(index, basis(3, 1), 1);
  EXPECT_EQ(hits, (std::vector<SearchHit>{{"A", 1.0f}}));
}

// Equal vectors make every score tie, so a search lists the entries in their
// order: after each batch it must match a plain list where a replaced id moves
// to the end, through many replacements and the compactions they trigger.
TEST(FlatIndex, ManyReplacementsKeepTheInsertionOrder) {
  // A fixed seed makes the batch sequence reproducible.
  std::mt19937 rng(11);
  // Live entries can never exceed 40 ids, while each add appends a slot. Past 80 slots, dead slots
  // outnumber half, so compaction runs repeatedly, and one batch often repeats an id.
  std::uniform_int_distribution<int> pick_id(0, 39), batch_size(1, 30);
  FlatIndex index(2);
  std::vector<std::string> expected;
  for (int batch = 0; batch < 200; ++batch) {
    std::vector<VectorItem> items;
    for (int n = batch_size(rng); n > 0; --n) {
      std::string id = numbered("id", pick_id(rng));
      // The model: erasing and re-appending an id moves it to the end, as a replacement does.
      std::erase(expected, id);
      expected.push_back(id);
      items.emplace_back(std::move(id), std::vector<float>{1.0f, 1.0f});
    }
    flat_add_batch(index, std::move(items));
    ASSERT_EQ(index.len(), expected.size());
    // All vectors are {1,1}, so every score ties. k = 100 exceeds the 40 possible ids, so the
    // whole order is compared.
    ASSERT_EQ(ids_of(flat_search(index, {1.0f, 1.0f}, 100)), expected) << "batch " << batch;
  }
  // The last vector given for an id is the one searched.
  flat_add_batch(index, {{expected.front(), {1.0f, -1.0f}}});
  EXPECT_EQ(flat_search(index, {1.0f, -1.0f}, 1).front().chunk_id, expected.front());
}

TEST(FlatIndex, KBoundsTheHits) {
  FlatIndex index(2);
  // After normalising, the query {1,0} scores 1 for x, about 0.707 for z and 0 for y.
  flat_add_batch(index, {{"x", {1, 0}}, {"y", {0, 1}}, {"z", {1, 1}}});
  // k = 0 gives take 0 and no hits.
  EXPECT_TRUE(flat_search(index, {1, 0}, 0).empty());
  EXPECT_EQ(ids_of(flat_search(index, {1, 0}, 99)), (std::vector<std::string>{"x", "z", "y"}));
  EXPECT_EQ(ids_of(flat_search(index, {1, 0}, 2)), (std::vector<std::string>{"x", "z"}));
}

TEST(FlatIndex, NanEntriesRankLastWithoutDisturbingTheOthers) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  FlatIndex index(2);
  // The first vector has a NaN norm, so normalise_flat divides it by 1e-12 and its score stays
  // NaN. a and c tie at 1 in slot order, and b scores -1.
  flat_add_batch(index, {{"nan", {nan, 1}}, {"a", {1, 0}}, {"b", {-1, 0}}, {"c", {1, 0}}});
  auto hits = flat_search(index, {1, 0}, 10);
  EXPECT_EQ(ids_of(hits), (std::vector<std::string>{"a", "c", "b", "nan"}));
  EXPECT_TRUE(std::isnan(hits[3].score));
  // With k = 2 the partial selection still leaves out b and the NaN entry.
  EXPECT_EQ(ids_of(flat_search(index, {1, 0}, 2)), (std::vector<std::string>{"a", "c"}));
}

// Top-k selection must give exactly the prefix of a stable descending sort,
// with many ties in the scores.
TEST(FlatIndex, SelectionMatchesAStableSortOfEveryEntry) {
  std::mt19937 rng(7);
  // Integer components from -2 to 2 across 8 dimensions repeat often, giving many equal scores.
  std::uniform_int_distribution<int> pick(-2, 2);
  const std::size_t dimension = 8;
  FlatIndex index(dimension);
  std::vector<VectorItem> items;
  std::vector<std::vector<float>> stored;
  for (int i = 0; i < 500; ++i) {
    std::vector<float> v(dimension);
    for (float& x : v) x = static_cast<float>(pick(rng));
    items.emplace_back(numbered("id", i), v);
  }
  flat_add_batch(index, items);
  const std::vector<float> query{1, 0, 0, 0, 0, 0, 0, 0};
  auto all = flat_search(index, query, 1000);
  ASSERT_EQ(all.size(), 500u);
  auto expected = all;
  // Re-sorting the full result stably by score alone must leave it unchanged, which shows ties
  // already come out in slot order.
  std::stable_sort(expected.begin(), expected.end(),
                   [](const SearchHit& a, const SearchHit& b) { return a.score > b.score; });
  EXPECT_EQ(all, expected);
  // Each k must give the same prefix as the full ordering.
  for (std::size_t k : {1u, 7u, 50u, 499u}) {
    auto top = flat_search(index, query, k);
    EXPECT_EQ(top, std::vector<SearchHit>(all.begin(), all.begin() + static_cast<long>(k)));
  }
}

}  // namespace
}  // namespace tallowmere
