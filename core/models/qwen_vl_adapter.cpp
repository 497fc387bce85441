/*
 * Loads the local Qwen2-VL folder into an adapter. load_qwen_vl_adapter first checks that the four
 * expected files exist and that their paths are valid UTF-8, and returns null with no output
 * otherwise. QwenVlAdapter::create then loads the decoder, the vision model, the tokenizer and the
 * embedding table, in that order, writes progress lines to `out` and stops at the first fatal
 * error. A vision model that does not load only leaves a null vision session. Any fatal error
 * reaches `err` as a single notice line.
 */
#include "core/models/qwen_vl_adapter.h"

#include <system_error>

#include "common/quoted_path.h"
#include "common/unicode.h"

namespace tallowmere {
namespace {

namespace fs = std::filesystem;

// A path whose status cannot be read counts as absent instead of throwing.
bool has_file_information(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::status(path, ec)) && !ec;
}

// A bare file name such as "model.onnx" has an empty parent, so "." is used and sibling files
// resolve in the current directory.
fs::path parent_or_current(const fs::path& path) {
  fs::path parent = path.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

// Absent when the model file is absent or does not load; fails only when the
// session settings are rejected.
Result<SharedSession> load_vision(const fs::path& vision_path, std::ostream& out) {
  if (vision_path.empty() || !has_file_information(vision_path)) return SharedSession();
  out << " - Loading Qwen Vision Model: " << vision_path.string() << '\n';
  // Four intra-op threads. Rejected settings are the only failure that ends loading from here.
  auto options = make_session_options(4);
  if (!options) return std::move(options).error();
  auto session = create_session(vision_path, std::move(options).value());
  if (!session) {
    // A model that does not load becomes this warning on `out`, and the adapter is built without
    // vision.
    out << " \u2139\uFE0F Vision Core model load warning: " << session.error().outermost() << '\n';
    return SharedSession();
  }
  return std::move(session).value();
}

// Tries tokenizer.json first. If it fails and both vocab.json and merges.txt sit beside it, the
// byte-pair model is used with no message; if either file is missing, the tokenizer.json error is
// reported.
Result<Tokenizer> load_tokenizer(const fs::path& tokenizer_path) {
  auto tokenizer = Tokenizer::from_file(tokenizer_path);
  if (tokenizer) return tokenizer;
  const fs::path folder = parent_or_current(tokenizer_path);
  const fs::path vocab = folder / "vocab.json", merges = folder / "merges.txt";
  if (!has_file_information(vocab) || !has_file_information(merges)) {
    return AppError("Failed to load tokenizer: " + tokenizer.error().outermost());
  }
  auto bpe = Tokenizer::from_bpe_files(vocab, merges);
  if (!bpe) return AppError("BPE load failed: " + bpe.error().outermost());
  return bpe;
}

// The table files sit beside the decoder. If either is missing, the default table is used and one
// message is printed. When both exist, read errors (such as a directory in place of a file) end
// loading with the system's message.
Result<EmbeddingTable> load_table(const fs::path& llm_path, std::ostream& out) {
  const fs::path folder = parent_or_current(llm_path);
  const fs::path q4 = folder / "embed_q4.bin", scales = folder / "embed_scales.bin";
  if (!has_file_information(q4) || !has_file_information(scales)) {
    out << "Extracting embedding lookup weights for Qwen...\n";
    return EmbeddingTable::default_table();
  }
  return EmbeddingTable::read_files(q4, scales);
}

// Lossy decoding replaces invalid byte sequences, so the result equals the input only when the
// native bytes are already valid UTF-8.
bool is_unicode_path(const fs::path& path) {
  const std::string& native = path.native();
  return decode_utf8_lossy(native) == native;
}

}  // namespace

Result<QwenVlAdapter> QwenVlAdapter::create(const fs::path& llm_path, const fs::path& vision_path,
                                            const fs::path& tokenizer_path, std::ostream& out) {
  out << "Initializing Qwen Multimodal LLM (Brain + Vision + OCR Core)...\n";
  out << " - LLM Brain Model: " << llm_path.string() << '\n';
  // Each stage's lines are flushed before the next loading step starts.
  out.flush();
  // The decoder uses the default options, and its failure comes back with the runtime's message
  // unchanged.
  auto llm = create_session(llm_path);
  if (!llm) return std::move(llm).error();
  auto vision = load_vision(vision_path, out);
  out.flush();
  if (!vision) return std::move(vision).error();
  auto tokenizer = load_tokenizer(tokenizer_path);
  if (!tokenizer) return std::move(tokenizer).error();
  auto table = load_table(llm_path, out);
  out.flush();
  if (!table) return std::move(table).error();
  return QwenVlAdapter(
      std::move(llm).value(), std::make_shared<const Tokenizer>(std::move(tokenizer).value()),
      std::make_shared<const EmbeddingTable>(std::move(table).value()), std::move(vision).value());
}

std::shared_ptr<const QwenVlAdapter> load_qwen_vl_adapter(const fs::path& models_dir,
                                                          std::ostream& out, std::ostream& err) {
  const fs::path folder = models_dir / "qwen2-vl-2b";
  const fs::path llm = folder / "llmmodel.onnx", vision = folder / "visionmodel.onnx",
                 encoder = folder / "vision_encoder.onnx", tokenizer = folder / "tokenizer.json";
  // Any absent file ends loading with nothing printed. vision_encoder.onnx is only checked here
  // and never loaded.
  for (const fs::path* path : {&llm, &tokenizer, &vision, &encoder}) {
    if (!has_file_information(*path)) return nullptr;
  }
  // A second pass over the same four paths: a path that is not valid UTF-8 also returns null
  // silently.
  for (const fs::path* path : {&llm, &vision, &encoder, &tokenizer}) {
    if (!is_unicode_path(*path)) return nullptr;
  }
  auto adapter = QwenVlAdapter::create(llm, vision, tokenizer, out);
  if (!adapter) {
    // Every error from create becomes this one line, carrying its outermost message.
    err << "Qwen LLM initialization notice: " << adapter.error().outermost() << '\n';
    err.flush();
    return nullptr;
  }
  out << "Successfully attached Local Qwen LLM from " << quoted_path(llm) << '\n';
  out.flush();
  return std::make_shared<const QwenVlAdapter>(std::move(adapter).value());
}

}  // namespace tallowmere
