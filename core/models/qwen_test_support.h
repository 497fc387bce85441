// Test support: a models directory holding qwen2-vl-2b/ assembled from the
// generated fixtures, and a way to run a generation to its end.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "core/models/generation.h"
#include "core/models/qwen_vl_adapter.h"

namespace tallowmere::testing {

namespace fs = std::filesystem;
inline const fs::path kQwenFixtures = fs::path(TALLOWMERE_MODEL_FIXTURES) / "qwen";

// What the model folder holds; an empty name leaves that file out, and
// kNotAModel writes a file that no runtime can load.
struct QwenFiles {
  std::string decoder = "decoder.onnx";
  std::string table = "greeting";  // under tables/
  std::string tokenizer = "tokenizer.json";
  std::string vision = "vision.onnx";
  bool encoder = true;
  bool bpe_files = false;  // vocab.json and merges.txt
};
inline const std::string kNotAModel = "<not a model>";

class QwenModelDir {
 public:
  explicit QwenModelDir(const QwenFiles& files) {
    static int counter = 0;
    root_ = fs::temp_directory_path() /
            ("tallowmere_qwen_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
    fs::create_directories(folder());
    place(files.decoder, "llmmodel.onnx");
    place(files.tokenizer, "tokenizer.json");
    place(files.vision, "visionmodel.onnx");
    if (files.encoder) std::ofstream(folder() / "vision_encoder.onnx") << "encoder";
    if (!files.table.empty()) {
      for (const char* name : {"embed_q4.bin", "embed_scales.bin"})
        fs::copy_file(kQwenFixtures / "tables" / files.table / name, folder() / name);
    }
    if (files.bpe_files) {
      place("vocab.json", "vocab.json");
      place("merges.txt", "merges.txt");
    }
  }
  ~QwenModelDir() { fs::remove_all(root_); }
  QwenModelDir(const QwenModelDir&) = delete;

  const fs::path& root() const { return root_; }
  fs::path folder() const { return root_ / "qwen2-vl-2b"; }

 private:
  void place(const std::string& fixture, const char* name) const {
    if (fixture.empty()) return;
    if (fixture == kNotAModel) {
      std::ofstream(folder() / name) << "not a model";
      return;
    }
    fs::copy_file(kQwenFixtures / fixture, folder() / name);
  }
  fs::path root_;
};

// The adapter built from `dir`, its console lines discarded.
inline std::shared_ptr<const QwenVlAdapter> load_quietly(const QwenModelDir& dir) {
  std::ostringstream out, err;
  return load_qwen_vl_adapter(dir.root(), out, err);
}

// Runs `make()` (an awaitable) on a fresh single-threaded runtime until every
// task it started has ended, and returns its result.
template <typename Make>
auto run_to_end(Make make) {
  boost::asio::io_context io;
  using Value = typename decltype(make())::value_type;
  std::optional<Value> result;
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { result.emplace(co_await make()); },
      boost::asio::detached);
  io.run();
  return std::move(*result);
}

// Every piece of one generation for a one-message conversation.
inline std::vector<std::string> generate_pieces(std::shared_ptr<const QwenVlAdapter> adapter,
                                                std::ostream& diagnostics,
                                                CancellationToken cancel = {}) {
  return run_to_end([&]() -> boost::asio::awaitable<std::vector<std::string>> {
    std::vector<ChatMessage> messages{ChatMessage{"user", "question"}};
    std::string system = "system";
    auto stream = co_await generate_stream(adapter, messages, cancel, system, diagnostics);
    std::vector<std::string> pieces;
    if (!stream) co_return pieces;
    while (auto piece = co_await stream->next()) pieces.push_back(std::move(*piece));
    co_return pieces;
  });
}

}  // namespace tallowmere::testing
