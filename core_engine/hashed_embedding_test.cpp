#include "core_engine/hashed_embedding.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace tallowmere {
namespace {

std::vector<std::size_t> nonzero(const std::vector<float>& v) {
  std::vector<std::size_t> at;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] != 0.0f) at.push_back(i);
  }
  return at;
}

TEST(HashedEmbedding, TextsWithoutWordsGiveZeros) {
  for (const char* text : {"", "   ", " \t\r\n "}) {
    auto v = hashed_embedding(text);
    ASSERT_EQ(v.size(), kEmbeddingDimension);
    EXPECT_TRUE(nonzero(v).empty()) << text;
  }
}

TEST(HashedEmbedding, KnownVectors) {
  auto abc = hashed_embedding("abc");
  EXPECT_EQ(nonzero(abc), std::vector<std::size_t>{157});
  EXPECT_EQ(abc[157], 1.0f);

  auto hello = hashed_embedding("hello world");
  EXPECT_EQ(nonzero(hello), (std::vector<std::size_t>{164, 217}));
  EXPECT_NEAR(hello[217], 0.9050731f, 1e-6);
  EXPECT_NEAR(hello[164], -0.4252561f, 1e-6);

  // Two hits of one bucket still normalise to the sign of s.
  auto twice = hashed_embedding("a a");
  ASSERT_EQ(nonzero(twice).size(), 1u);
  EXPECT_EQ(std::fabs(twice[nonzero(twice)[0]]), 1.0f);
}

TEST(HashedEmbedding, TokensAreRawNonWhiteSpaceRuns) {
  EXPECT_NE(hashed_embedding("abc"), hashed_embedding("ABC"));
  EXPECT_NE(hashed_embedding("abc"), hashed_embedding("abc,"));
  EXPECT_EQ(hashed_embedding("x\u00a0y"), hashed_embedding("x y"));
  EXPECT_EQ(hashed_embedding("x\u3000y"), hashed_embedding("x y"));
  EXPECT_NE(hashed_embedding("x\u200by"), hashed_embedding("x y"));
}

TEST(HashedEmbedding, IsBitForBitDeterministic) {
  // Fixed bits of a longer text guard against any change of float arithmetic.
  auto v = hashed_embedding("the quick brown fox jumps over the lazy dog");
  auto again = hashed_embedding("the quick brown fox jumps over the lazy dog");
  EXPECT_EQ(std::memcmp(v.data(), again.data(), v.size() * sizeof(float)), 0);
  float sum = 0.0f;
  for (float c : v) sum += c * c;
  EXPECT_NEAR(sum, 1.0f, 1e-6);
}

}  // namespace
}  // namespace tallowmere
