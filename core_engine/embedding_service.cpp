/*
 * Turns texts into vectors through one stored callable or, when it is empty, the hashed fallback.
 * The constructor wraps a non-null embedder, `from_function` stores any callable, and
 * `embed_batch` calls `embed_text` once per text, so single and batch calls always make the same
 * choice.
 */
#include "core_engine/embedding_service.h"

#include "core_engine/hashed_embedding.h"

namespace tallowmere {

EmbeddingService::EmbeddingService(std::shared_ptr<const BgeEmbedder> model) {
  if (model) {
    // The lambda owns a shared reference, so the embedder stays alive as long as any copy of the
    // service.
    model_ = [model = std::move(model)](std::string_view text) { return model->embed(text); };
  }
}

EmbeddingService EmbeddingService::from_function(ModelEmbed model) {
  EmbeddingService service;
  service.model_ = std::move(model);
  return service;
}

Result<std::vector<float>> EmbeddingService::embed_text(std::string_view text) const {
  if (model_) return model_(text);
  return hashed_embedding(text);
}

Result<std::vector<std::vector<float>>> EmbeddingService::embed_batch(
    std::span<const std::string> texts) const {
  std::vector<std::vector<float>> vectors;
  vectors.reserve(texts.size());
  for (const std::string& text : texts) {
    auto vector = embed_text(text);
    if (!vector) return std::move(vector).error();
    vectors.push_back(std::move(*vector));
  }
  return vectors;
}

}  // namespace tallowmere
