// BgeEmbedder: the sentence-embedding adapter. Turns a text into 384 single-
// precision values of unit length (or all zeros) with the model.onnx session
// and the tokenizer.json beside it: tokens -> last_hidden_state -> masked mean
// -> L2 normalisation.
//
// Immutable after creation; embed() may be called from any number of threads:
// tokenization runs in parallel, the session lock serialises the runs. Every
// failure is returned as an AppError and leaves the embedder usable.
#pragma once

#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "common/app_error.h"
#include "core/models/onnx_session.h"
#include "core/models/tokenizer.h"

namespace tallowmere {

inline constexpr std::size_t kEmbeddingDimension = 384;

class BgeEmbedder {
 public:
  BgeEmbedder(SharedSession session, std::shared_ptr<const Tokenizer> tokenizer)
      : session_(std::move(session)), tokenizer_(std::move(tokenizer)) {}

  // Prints the initializing lines to `out`, creates the session, then loads
  // tokenizer.json from the model's folder.
  static Result<BgeEmbedder> create(const std::filesystem::path& model_path,
                                    std::ostream& out = std::cout);

  Result<std::vector<float>> embed(std::string_view text) const;

  const SharedSession& session() const { return session_; }

 private:
  SharedSession session_;
  std::shared_ptr<const Tokenizer> tokenizer_;
};

// The start-up loading step: `models_dir`/bge_small_embedding/model.onnx.
// Silent when the model file is absent or its path is not valid text; prints
// the success line to `out` or the notice to `err`. Never fails.
std::shared_ptr<const BgeEmbedder> load_bge_embedder(const std::filesystem::path& models_dir,
                                                     std::ostream& out = std::cout,
                                                     std::ostream& err = std::cerr);

}  // namespace tallowmere
