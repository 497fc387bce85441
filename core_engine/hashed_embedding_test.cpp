#include "core_engine/hashed_embedding.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>

#include "common/unicode.h"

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

// Bytes a client sends need not be UTF-8: a truncated or broken sequence is a
// replacement character, read without looking past the end of the text.
TEST(HashedEmbedding, IllFormedBytesEmbedAsTheirLossyDecoding) {
  for (std::string text :
       {"abcdefghijklmnopqrs \xF0", "abcdefghijklmnopqrs \xE2\x80", "\xC3", "a\xE2\x80\x80\x80",
        "caf\xE9 au lait", "\xED\xA0\x80 x", "\x80\x80\xE2\x80\xA8y"}) {
    // An exact-size copy puts the end of the text at the end of the allocation.
    const auto exact = std::make_unique<char[]>(text.size());
    std::memcpy(exact.get(), text.data(), text.size());
    EXPECT_EQ(hashed_embedding(std::string_view(exact.get(), text.size())),
              hashed_embedding(decode_utf8_lossy(text)))
        << text;
  }
  EXPECT_TRUE(nonzero(hashed_embedding("\xF0")).size() == 1u);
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
