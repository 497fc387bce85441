// The bounded channel that carries generated text pieces from a generation
// task to its one reader, and the cancellation token a caller hands to it.
//
// - TokenSender (the task's end): send() waits while the channel is full and
//   reports false once the reader has gone. Destroying it ends the stream.
// - TokenStream (the reader's end): next() yields the pieces in order, then
//   std::nullopt for ever once the sender is gone and nothing is left.
//   Destroying it discards what is queued and makes the sender's next send
//   fail.
// Both ends are movable, not copyable; each is used by one task at a time, and
// the two ends may live on different threads. Waiters resume on their own
// executor.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace tallowmere {

// A shared flag: every copy sees cancel() from any thread.
class CancellationToken {
 public:
  CancellationToken() : flag_(std::make_shared<std::atomic<bool>>(false)) {}
  void cancel() const { flag_->store(true, std::memory_order_relaxed); }
  bool is_cancelled() const { return flag_->load(std::memory_order_relaxed); }

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
};

class PieceChannel;

class TokenSender {
 public:
  explicit TokenSender(std::shared_ptr<PieceChannel> channel) : channel_(std::move(channel)) {}
  TokenSender(TokenSender&&) noexcept = default;
  TokenSender& operator=(TokenSender&&) = delete;
  ~TokenSender();

  // False when the stream has been dropped; the piece is then discarded.
  boost::asio::awaitable<bool> send(std::string piece);

 private:
  std::shared_ptr<PieceChannel> channel_;
};

class TokenStream {
 public:
  explicit TokenStream(std::shared_ptr<PieceChannel> channel) : channel_(std::move(channel)) {}
  TokenStream(TokenStream&&) noexcept = default;
  TokenStream& operator=(TokenStream&&) = delete;
  ~TokenStream();

  // The next piece, or std::nullopt once the stream has ended.
  boost::asio::awaitable<std::optional<std::string>> next();

 private:
  std::shared_ptr<PieceChannel> channel_;
};

inline constexpr std::size_t kTokenStreamCapacity = 64;

// A channel with room for `capacity` queued pieces.
std::pair<TokenSender, TokenStream> make_token_channel(std::size_t capacity = kTokenStreamCapacity);

}  // namespace tallowmere
