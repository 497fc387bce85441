/*
 * Builds a sentence embedder from an ONNX session and the tokenizer.json in the model's folder,
 * and turns text into a pooled, normalised vector. create prints two status lines, opens the
 * session, then loads the tokenizer. load_bge_embedder first checks that the model file exists and
 * that its path is well-formed UTF-8, then calls create. embed tokenizes without any lock, builds
 * three int64 tensors, and runs the session under its lock. It then averages the last_hidden_state
 * rows weighted by the attention mask and scales the result to unit length.
 */
#include "core/models/bge_embedder.h"

#include <algorithm>
#include <cmath>
#include <system_error>

#include "common/quoted_path.h"
#include "common/unicode.h"

namespace tallowmere {

Result<BgeEmbedder> BgeEmbedder::create(const std::filesystem::path& model_path,
                                        std::ostream& out) {
  out << "Initializing BGE Embedding Model...\n";
  out << " - Model Path: " << model_path.string() << '\n';
  out.flush();
  // The session is opened before tokenizer.json is read, so a broken model file fails here
  // whatever the state of the tokenizer file.
  auto session = create_session(model_path);
  if (!session) return std::move(session).error();

  std::filesystem::path folder = model_path.parent_path();
  // A bare file name has an empty parent; using "." makes the tokenizer path, and any error naming
  // it, read ./tokenizer.json.
  if (folder.empty()) folder = ".";
  const std::filesystem::path tokenizer_path = folder / "tokenizer.json";
  auto tokenizer = Tokenizer::from_file(tokenizer_path);
  if (!tokenizer) {
    // Only the outermost message of the tokenizer error is kept, prefixed with the path that was
    // tried.
    return AppError("Failed to load BGE tokenizer from " + tokenizer_path.string() + ": " +
                    tokenizer.error().outermost());
  }
  return BgeEmbedder(std::move(session).value(),
                     std::make_shared<const Tokenizer>(std::move(tokenizer).value()));
}

Result<std::vector<float>> BgeEmbedder::embed(std::string_view text) const {
  auto encoding = tokenizer_->encode(text, AddSpecialTokens::kYes);
  if (!encoding) return AppError("BGE Tokenization error: " + encoding.error().outermost());
  const std::size_t n = encoding->ids.size();
  // An encoding with no ids still declares the tensors as [1, 1]. make_tensor then fails because
  // it gets zero elements, and that error is returned for this call only.
  const auto length = static_cast<std::int64_t>(std::max<std::size_t>(n, 1));
  // Ids, masks and type ids arrive as uint32 but the model takes int64, so each list is widened
  // element by element.
  auto widen = [](const std::vector<std::uint32_t>& values) {
    return std::vector<std::int64_t>(values.begin(), values.end());
  };
  auto ids = make_tensor({1, length}, widen(encoding->ids));
  if (!ids) return std::move(ids).error();
  auto mask = make_tensor({1, length}, widen(encoding->attention_mask));
  if (!mask) return std::move(mask).error();
  auto types = make_tensor({1, length}, widen(encoding->type_ids));
  if (!types) return std::move(types).error();

  RunInputs inputs;
  inputs.emplace_back("input_ids", std::move(ids).value());
  inputs.emplace_back("attention_mask", std::move(mask).value());
  inputs.emplace_back("token_type_ids", std::move(types).value());

  // The guard lives until the function returns, so the run and the reading of its output both
  // happen under the lock. Tokenization and tensor building above run in parallel with other
  // callers.
  SessionGuard guard = session_->lock();
  // A lock left poisoned by a holder that threw fails only this call; the embedder stays usable
  // for later calls.
  if (guard.poisoned())
    return AppError("BGE session lock error: " + std::string(kPoisonedLockMessage));
  auto outputs = run_session(guard.session(), std::move(inputs));
  if (!outputs) return std::move(outputs).error();
  auto hidden = read_f32_output(*outputs, "last_hidden_state");
  if (!hidden) return std::move(hidden).error();
  const auto& shape = hidden->shape;
  // A wider third dimension is accepted. Only its first 384 columns are pooled, while the row
  // stride below uses the full width.
  if (shape.size() != 3 || shape[0] < 1 || shape[1] < length ||
      shape[2] < static_cast<std::int64_t>(kEmbeddingDimension)) {
    std::string dims;
    for (std::size_t i = 0; i < shape.size(); ++i)
      dims += (i ? ", " : "") + std::to_string(shape[i]);
    return AppError("BGE output `last_hidden_state` has shape [" + dims + "], expected [1, " +
                    std::to_string(length) + ", 384]");
  }
  const auto row = static_cast<std::size_t>(shape[2]);

  std::vector<float> pooled(kEmbeddingDimension, 0.0f);
  float weight_sum = 0.0f;
  for (std::size_t j = 0; j < static_cast<std::size_t>(length); ++j) {
    // The mask weights each position, so padding (mask 0) adds nothing to the sum. Positions past
    // the mask's end weigh 1.
    const float w = j < encoding->attention_mask.size()
                        ? static_cast<float>(static_cast<std::int64_t>(encoding->attention_mask[j]))
                        : 1.0f;
    weight_sum += w;
    const float* h = hidden->data.data() + j * row;
    for (std::size_t k = 0; k < kEmbeddingDimension; ++k) pooled[k] = h[k] * w + pooled[k];
  }
  // When every weight is zero the sum is all zeros and stays so through the division below. That
  // is how the all-zero result arises.
  if (weight_sum > 0.0f) {
    for (float& v : pooled) v /= weight_sum;
  }
  float squares = 0.0f;
  for (float v : pooled) squares += v * v;
  // The 1e-12 floor prevents division by zero and keeps an all-zero vector at zero. Example:
  // pooled values (3, 4, 0, …) give squares 25 and norm 5, so the result is (0.6, 0.8, 0, …).
  const float norm = std::max(std::sqrt(squares), 1e-12f);
  for (float& v : pooled) v /= norm;
  return pooled;
}

std::shared_ptr<const BgeEmbedder> load_bge_embedder(const std::filesystem::path& models_dir,
                                                     std::ostream& out, std::ostream& err) {
  const std::filesystem::path model_path = models_dir / "bge_small_embedding" / "model.onnx";
  std::error_code ec;
  const auto status = std::filesystem::status(model_path, ec);
  // A status error or a missing file returns null without writing anything to either stream.
  if (ec || !std::filesystem::exists(status)) return nullptr;
  const std::string& native = model_path.native();
  // decode_utf8_lossy returns its input unchanged only for well-formed UTF-8, so a path with
  // ill-formed bytes is skipped silently.
  if (decode_utf8_lossy(native) != native) return nullptr;

  auto embedder = BgeEmbedder::create(model_path, out);
  if (!embedder) {
    // Any failure from create becomes one notice line on err and a null result; this function
    // itself never fails.
    err << "BGE Embedding initialization notice: " << embedder.error().outermost() << '\n';
    err.flush();
    return nullptr;
  }
  out << "Successfully attached Local BGE Embedding Model from " << quoted_path(model_path) << '\n';
  out.flush();
  return std::make_shared<const BgeEmbedder>(std::move(embedder).value());
}

}  // namespace tallowmere
