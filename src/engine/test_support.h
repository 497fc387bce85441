// Test support: an AppState on a vault in a fresh temporary folder, with the
// key set, the hashed embedder (or a given one) and empty indexes; and a way
// to run a coroutine to completion.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <filesystem>
#include <memory>
#include <string>

#include "src/engine/app_state.h"

namespace tallowmere::testing {

class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

std::shared_ptr<AppState> make_state(const std::filesystem::path& vault_path,
                                     EmbeddingService embedder = EmbeddingService(),
                                     bool with_key = true);

// Runs `task` on `io` until it completes. When the task hands work to other
// threads, `io` must outlive them (they may still be signalling it).
// A one-page PDF showing `text` (ASCII, no parentheses), with a correct
// cross-reference table.
std::string tiny_pdf(const std::string& text);

template <typename T>
T run(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
  io.restart();
  auto future = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.run();
  return future.get();
}

template <typename T>
T run(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  return run(io, std::move(task));
}

}  // namespace tallowmere::testing
