// QwenVlAdapter: what text generation needs from the local Qwen2-VL model
// folder: the decoder session (llmmodel.onnx), the tokenizer, the token
// embedding table, and the vision session (visionmodel.onnx), which is loaded
// when possible and never run.
//
// Immutable after creation and shared by reference counting; each generation
// holds the handles it needs. The decoder's lock is taken by the decode loop.
#pragma once

#include <filesystem>
#include <iostream>
#include <memory>

#include "common/app_error.h"
#include "core/models/embedding_table.h"
#include "core/models/onnx_session.h"
#include "core/models/tokenizer.h"

namespace tallowmere {

class QwenVlAdapter {
 public:
  QwenVlAdapter(SharedSession llm, std::shared_ptr<const Tokenizer> tokenizer,
                std::shared_ptr<const EmbeddingTable> embed_table, SharedSession vision)
      : llm_(std::move(llm)),
        tokenizer_(std::move(tokenizer)),
        embed_table_(std::move(embed_table)),
        vision_(std::move(vision)) {}

  // Prints the loading lines to `out` and builds the adapter: the decoder
  // session, the vision session when that file exists (a model that does not
  // load only prints a warning), the tokenizer from `tokenizer_path` or else
  // the byte-pair model of vocab.json and merges.txt beside it, and the table
  // from embed_q4.bin and embed_scales.bin beside the decoder (the default
  // table when either is missing). Fails with the first error that is fatal.
  static Result<QwenVlAdapter> create(const std::filesystem::path& llm_path,
                                      const std::filesystem::path& vision_path,
                                      const std::filesystem::path& tokenizer_path,
                                      std::ostream& out = std::cout);

  const SharedSession& llm() const { return llm_; }
  const std::shared_ptr<const Tokenizer>& tokenizer() const { return tokenizer_; }
  const std::shared_ptr<const EmbeddingTable>& embed_table() const { return embed_table_; }
  // Null when the vision model did not load.
  const SharedSession& vision() const { return vision_; }

 private:
  SharedSession llm_;
  std::shared_ptr<const Tokenizer> tokenizer_;
  std::shared_ptr<const EmbeddingTable> embed_table_;
  SharedSession vision_;
};

// The start-up loading step for `models_dir`/qwen2-vl-2b. Silent when one of
// llmmodel.onnx, tokenizer.json, visionmodel.onnx, vision_encoder.onnx is
// missing or a path is not valid text; prints the success line to `out` or
// the notice to `err`. Never fails.
std::shared_ptr<const QwenVlAdapter> load_qwen_vl_adapter(const std::filesystem::path& models_dir,
                                                          std::ostream& out = std::cout,
                                                          std::ostream& err = std::cerr);

}  // namespace tallowmere
