// EmbeddingService: the one way texts become vectors. With the sentence-
// embedding model attached it asks the model (its errors reach the caller
// unchanged, never replaced by the fallback); without one it uses the hashed
// fallback, which cannot fail. Fixed for the life of the process; shared
// read-only by every task, thread-safe (the model's session has its own lock).
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/app_error.h"
#include "core/models/bge_embedder.h"

namespace tallowmere {

class EmbeddingService {
 public:
  using ModelEmbed = std::function<Result<std::vector<float>>(std::string_view)>;

  // Without a model (a null `model` too): the hashed fallback.
  explicit EmbeddingService(std::shared_ptr<const BgeEmbedder> model = nullptr);
  // Any model-like function; lets tests stand in for the model.
  static EmbeddingService from_function(ModelEmbed model);

  bool has_model() const { return static_cast<bool>(model_); }

  Result<std::vector<float>> embed_text(std::string_view text) const;

  // One vector per text, in order, one embedding at a time; the first error
  // ends the batch and is returned unchanged.
  Result<std::vector<std::vector<float>>> embed_batch(std::span<const std::string> texts) const;

 private:
  ModelEmbed model_;  // empty: the fallback
};

}  // namespace tallowmere
