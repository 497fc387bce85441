/*
 * Tests HnswIndex through insert_batch, hnsw_search and the read-only views, each test on its own
 * seeded index: one-node search and clamping, in-place replacement, wrong-length and zero vectors,
 * neighbour-list bounds, recall against the brute-force FlatIndex, widening for large k, and
 * isolation of NaN vectors.
 */
#include "vector_store/hnsw.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <set>

#include "vector_store/flat_index.h"
#include "vector_store/test_names.h"

namespace tallowmere {
namespace {

// Draws each component from a standard normal and divides by the Euclidean norm, giving points
// spread evenly over the unit sphere.
std::vector<float> random_unit(std::mt19937& rng, std::size_t dimension) {
  std::normal_distribution<float> normal;
  std::vector<float> v(dimension);
  float sum = 0;
  for (float& x : v) {
    x = normal(rng);
    sum += x * x;
  }
  for (float& x : v) x /= std::sqrt(sum);
  return v;
}

// Ids are the prefix followed by the index, so "c17" is item 17; the NaN test recovers indices
// from hit ids this way.
std::vector<HnswIndex::Item> random_items(std::mt19937& rng, std::size_t count,
                                          std::size_t dimension, const std::string& prefix = "c") {
  std::vector<HnswIndex::Item> items;
  for (std::size_t i = 0; i < count; ++i) {
    items.emplace_back(numbered(prefix, i), random_unit(rng, dimension));
  }
  return items;
}

TEST(HnswIndex, OneNodeGraphAnswersWithTheClampedDot) {
  HnswIndex index(3);
  EXPECT_TRUE(hnsw_search(index, {1, 0, 0}, 5).empty());
  insert_batch(index, {{"only", {2, 0, 0}}});
  EXPECT_EQ(index.len(), 1u);
  auto hits = hnsw_search(index, {1, 1, 0}, 5);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].chunk_id, "only");
  // Both {2,0,0} and {1,1,0} are scaled to unit length before the dot, so the score is 1/sqrt(2),
  // not the raw dot 2.
  EXPECT_FLOAT_EQ(hits[0].score, 1.0f / std::sqrt(2.0f));
  // Opposite query: distance 2, score clamped to 0; still a hit.
  EXPECT_EQ(hnsw_search(index, {-1, 0, 0}, 5), (std::vector<SearchHit>{{"only", 0.0f}}));
  // A k of 0 and a query of the wrong length both give an empty result rather than an error.
  EXPECT_TRUE(hnsw_search(index, {1, 0, 0}, 0).empty());
  EXPECT_TRUE(hnsw_search(index, {1, 0}, 5).empty());
}

TEST(HnswIndex, ReinsertReplacesOnlyTheVector) {
  std::mt19937 rng(1);
  HnswIndex index(16);
  insert_batch(index, random_items(rng, 200, 16));
  const std::uint32_t node = *index.position_of("c17");
  const std::size_t level = index.level_of(node);
  const auto links = index.neighbours_of(node, 0);
  std::vector<float> replacement(16, 0.0f);
  replacement[3] = 5.0f;
  insert_batch(index, {{"c17", replacement}});
  EXPECT_EQ(index.len(), 200u);
  EXPECT_EQ(index.position_of("c17"), node);
  EXPECT_EQ(index.level_of(node), level);
  EXPECT_EQ(index.neighbours_of(node, 0), links);
  std::vector<float> unit(16, 0.0f);
  unit[3] = 1.0f;
  // The replacement {0,0,0,5,0,...} is stored scaled to unit length, so it reads back as 1 in
  // component 3.
  EXPECT_EQ(index.vector_of(node), unit);
}

TEST(HnswIndex, StoresZeroVectorsUnscaledAndSkipsWrongLengths) {
  HnswIndex index(4);
  insert_batch(index, {{"zero", {0, 0, 0, 0}}, {"bad", {1, 0, 0}}, {"x", {0, 3, 0, 0}}});
  EXPECT_EQ(index.len(), 2u);
  EXPECT_FALSE(index.position_of("bad"));
  EXPECT_EQ(index.vector_of(*index.position_of("zero")), std::vector<float>(4, 0.0f));
  auto hits = hnsw_search(index, {0, 1, 0, 0}, 10);
  // x becomes {0,1,0,0} with score 1; the unscaled zero vector has dot 0, distance 1 and score 0,
  // yet is still returned because k covers both nodes.
  EXPECT_EQ(hits, (std::vector<SearchHit>{{"x", 1.0f}, {"zero", 0.0f}}));
}

TEST(HnswIndex, NeighbourListsStayWithinTheirLimits) {
  std::mt19937 rng(2);
  HnswIndex index(8);
  insert_batch(index, random_items(rng, 3000, 8));
  std::size_t upper_nodes = 0;
  for (std::uint32_t node = 0; node < 3000; ++node) {
    const std::size_t level = index.level_of(node);
    ASSERT_LE(level, 7u);
    upper_nodes += level > 0;
    for (std::size_t layer = 0; layer <= level; ++layer) {
      auto list = index.neighbours_of(node, layer);
      // Layer 0 allows kM0 = 32 links and upper layers kM = 16; lists may hold no duplicate or
      // self-link, and every neighbour's level must reach the layer.
      ASSERT_LE(list.size(), layer == 0 ? HnswIndex::kM0 : HnswIndex::kM);
      std::set<std::uint32_t> distinct(list.begin(), list.end());
      ASSERT_EQ(distinct.size(), list.size());
      for (std::uint32_t other : list) {
        ASSERT_NE(other, node);
        ASSERT_GE(index.level_of(other), layer);
      }
    }
  }
  // About one node in sixteen reaches layer 1.
  EXPECT_GT(upper_nodes, 100u);
  // With kLevelFactor = 1/ln 16 a node reaches layer 1 with probability 1/16, about 187 of 3000
  // nodes.
  EXPECT_LT(upper_nodes, 330u);
}

TEST(HnswIndex, FindsTheExactNeighboursMostOfTheTime) {
  std::mt19937 rng(3);
  const std::size_t dimension = 32;
  HnswIndex graph(dimension);
  FlatIndex flat(dimension);
  auto items = random_items(rng, 4000, dimension);
  flat_add_batch(flat, items);
  insert_batch(graph, items);
  std::size_t found = 0, wanted = 0;
  for (int q = 0; q < 100; ++q) {
    auto query = random_unit(rng, dimension);
    auto exact = flat_search(flat, query, 10);
    auto approx = hnsw_search(graph, query, 10);
    ASSERT_EQ(approx.size(), 10u);
    for (std::size_t i = 1; i < approx.size(); ++i) ASSERT_GE(approx[i - 1].score, approx[i].score);
    for (const auto& hit : exact) {
      wanted++;
      found += std::any_of(approx.begin(), approx.end(),
                           [&](const SearchHit& a) { return a.chunk_id == hit.chunk_id; });
    }
  }
  // Recall is the share of the exact top ten from flat_search also found by hnsw_search, over 100
  // queries.
  EXPECT_GT(static_cast<double>(found) / static_cast<double>(wanted), 0.9);
}

TEST(HnswIndex, KAboveEfSearchWidensTheLayerSearch) {
  std::mt19937 rng(4);
  HnswIndex index(8);
  insert_batch(index, random_items(rng, 300, 8));
  // A k of 100 exceeds kEfSearch of 32 yet yields 100 hits; a k of 1000 on 300 nodes returns all
  // 300.
  EXPECT_EQ(hnsw_search(index, random_unit(rng, 8), 100).size(), 100u);
  EXPECT_EQ(hnsw_search(index, random_unit(rng, 8), 1000).size(), 300u);
}

TEST(HnswIndex, NanComponentsNeverWinAndNeverBreakTheGraph) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::mt19937 rng(5);
  HnswIndex index(8);
  auto items = random_items(rng, 500, 8);
  // Items c0, c50, c100 and so on, ten in all, get NaN in component 2.
  for (std::size_t i = 0; i < items.size(); i += 50) items[i].second[2] = nan;
  insert_batch(index, items);
  EXPECT_EQ(index.len(), 500u);
  for (int q = 0; q < 20; ++q) {
    auto hits = hnsw_search(index, random_unit(rng, 8), 10);
    ASSERT_EQ(hits.size(), 10u);
    for (const auto& hit : hits) {
      // substr(1) strips the "c" prefix; an index divisible by 50 marks a NaN item, which must
      // never be a hit.
      EXPECT_NE(std::stoul(hit.chunk_id.substr(1)) % 50, 0u) << hit.chunk_id;
      EXPECT_GT(hit.score, 0.0f);
    }
  }
  std::vector<float> nan_query(8, 1.0f);
  nan_query[0] = nan;
  // A NaN query makes every distance NaN, which counts as infinitely far, so any hit returned must
  // score 0.
  for (const auto& hit : hnsw_search(index, nan_query, 10)) EXPECT_EQ(hit.score, 0.0f);
}

}  // namespace
}  // namespace tallowmere
