/*
 * Checks both paths of EmbeddingService. Without a model, single and batch results equal
 * `hashed_embedding`, and an empty batch gives an empty list. With a callable that fails on the
 * third of five texts, the batch returns that error with its context chain intact.
 */
#include "core_engine/embedding_service.h"

#include <gtest/gtest.h>

#include "core_engine/hashed_embedding.h"

namespace tallowmere {
namespace {

TEST(EmbeddingService, WithoutModelUsesTheFallback) {
  EmbeddingService service;
  EXPECT_FALSE(service.has_model());
  EXPECT_EQ(*service.embed_text("abc"), hashed_embedding("abc"));
  std::vector<std::string> texts{"a", "b c"};
  auto vectors = service.embed_batch(texts);
  ASSERT_TRUE(vectors);
  ASSERT_EQ(vectors->size(), 2u);
  EXPECT_EQ((*vectors)[1], hashed_embedding("b c"));
  EXPECT_TRUE(service.embed_batch({})->empty());
}

TEST(EmbeddingService, ModelErrorEndsTheBatchUnchanged) {
  std::vector<std::string> seen;
  auto service =
      EmbeddingService::from_function([&](std::string_view text) -> Result<std::vector<float>> {
        seen.emplace_back(text);
        if (text == "3") return AppError("inner").context("Embedding inference failed");
        return std::vector<float>{1.0f};
      });
  std::vector<std::string> texts{"1", "2", "3", "4", "5"};
  auto result = service.embed_batch(texts);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().messages(),
            (std::vector<std::string>{"Embedding inference failed", "inner"}));
  // The record of calls proves the batch stopped at the failure: texts 4 and 5 were never
  // embedded.
  EXPECT_EQ(seen, (std::vector<std::string>{"1", "2", "3"}));
}

}  // namespace
}  // namespace tallowmere
