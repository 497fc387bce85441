/*
 * Checks reciprocal_rank_fusion against hand-computed scores for overlap, sparse weighting,
 * ignored input scores and empty results.
 */
#include "vector_store/rank_fusion.h"

#include <gtest/gtest.h>

namespace tallowmere {
namespace {

TEST(ReciprocalRankFusion, AddsBothContributionsOfAChunkInBothLists) {
  std::vector<SearchHit> dense{{"X", 0.9f}, {"Y", 0.1f}};
  std::vector<SearchHit> sparse{{"Y", 0.0f}};
  auto fused = reciprocal_rank_fusion(dense, sparse, 10, 1.0f);
  ASSERT_EQ(fused.size(), 2u);
  EXPECT_EQ(fused[0].chunk_id, "Y");
  // Y gets 1/62 from dense rank 1 plus 1/61 from sparse rank 0, beating X's single 1/61.
  EXPECT_EQ(fused[0].score, 1.0f / 62.0f + 1.0f / 61.0f);
  EXPECT_EQ(fused[1], (SearchHit{"X", 1.0f / 61.0f}));
}

TEST(ReciprocalRankFusion, OnlyPositionsAndTheSparseWeightCount) {
  std::vector<SearchHit> dense{{"A", -5.0f}, {"B", 1e9f}};
  std::vector<SearchHit> sparse{{"C", 0.0f}};
  auto fused = reciprocal_rank_fusion(dense, sparse, 10, 1.2f);
  ASSERT_EQ(fused.size(), 3u);
  // Scores -5 and 1e9 are ignored: C's 1.2/61 leads, then A at rank 0, then B at rank 1.
  EXPECT_EQ(fused[0], (SearchHit{"C", 1.2f / 61.0f}));
  EXPECT_EQ(fused[1], (SearchHit{"A", 1.0f / 61.0f}));
  EXPECT_EQ(fused[2], (SearchHit{"B", 1.0f / 62.0f}));
  EXPECT_EQ(reciprocal_rank_fusion(dense, sparse, 2, 1.2f).size(), 2u);
}

TEST(ReciprocalRankFusion, EmptyResults) {
  std::vector<SearchHit> some{{"A", 1.0f}};
  // A top_k of 0 short-circuits even with non-empty inputs.
  EXPECT_TRUE(reciprocal_rank_fusion(some, some, 0, 1.0f).empty());
  EXPECT_TRUE(reciprocal_rank_fusion({}, {}, 10, 1.0f).empty());
}

}  // namespace
}  // namespace tallowmere
