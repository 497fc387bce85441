/*
 * A bounded single-sender, single-receiver channel of text pieces between coroutines, shared by
 * one TokenSender and one TokenStream through a shared PieceChannel. send waits while the queue
 * holds `capacity` pieces, and receive waits while it is empty. Destroying the sender lets the
 * receiver drain what is queued and then get nullopt. Destroying the stream clears the queue and
 * makes every later send return false. All state is under one mutex, and a parked side is always
 * resumed through a post.
 */
#include "core/models/token_stream.h"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <deque>
#include <mutex>

namespace tallowmere {

// One sender, one receiver. Each side waits for a change by parking a
// completion handler that the other side posts when it changes the state; the
// waiter then looks at the state again.
class PieceChannel {
 public:
  explicit PieceChannel(std::size_t capacity) : capacity_(capacity) {}

  boost::asio::awaitable<bool> send(std::string piece);
  boost::asio::awaitable<std::optional<std::string>> receive();
  void close_sender();
  void drop_receiver();

 private:
  using Waiter = std::optional<boost::asio::any_completion_handler<void()>>;

  // Resumes the parked waiter, if any, outside the mutex.
  static void wake(Waiter& waiter, std::unique_lock<std::mutex> lock) {
    // The waiter is taken out of its slot and the lock is released before it is called, so the
    // handler never runs under the mutex.
    Waiter parked = std::exchange(waiter, std::nullopt);
    lock.unlock();
    if (parked) std::move (*parked)();
  }

  // Parks the caller in `slot` unless `ready` already holds. The caller is
  // resumed through a post to its own executor, never on the waker's stack.
  template <typename Ready>
  auto wait(Waiter PieceChannel::*slot, Ready ready) {
    // Each slot holds one waiter, which fits the single sender and single receiver. A second wait
    // on the same slot would replace the first.
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
        [this, slot, ready](auto handler) {
          boost::asio::any_completion_handler<void()> resume = [handler =
                                                                    std::move(handler)]() mutable {
            auto executor = boost::asio::get_associated_executor(handler);
            boost::asio::post(executor, std::move(handler));
          };
          std::unique_lock lock(mutex_);
          // Checking again under the mutex covers the gap after the caller released it: a change
          // made in that gap ran wake on an empty slot, and without this check the caller would
          // never be resumed.
          if (ready()) {
            lock.unlock();
            std::move(resume)();
            return;
          }
          // The next wake on this slot calls `resume`, which posts the handler.
          this->*slot = std::move(resume);
        },
        boost::asio::use_awaitable);
  }

  const std::size_t capacity_;
  std::mutex mutex_;  // guards the members below
  std::deque<std::string> queue_;
  bool sender_gone_ = false;
  bool receiver_gone_ = false;
  Waiter sender_waiting_;
  Waiter receiver_waiting_;
};

boost::asio::awaitable<bool> PieceChannel::send(std::string piece) {
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      // Once the receiver is gone, the piece is dropped and send reports false.
      if (receiver_gone_) co_return false;
      if (queue_.size() < capacity_) {
        queue_.push_back(std::move(piece));
        wake(receiver_waiting_, std::move(lock));
        co_return true;
      }
    }
    // After resuming, the loop reads the state again under the mutex.
    co_await wait(&PieceChannel::sender_waiting_,
                  [this] { return receiver_gone_ || queue_.size() < capacity_; });
  }
}

boost::asio::awaitable<std::optional<std::string>> PieceChannel::receive() {
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      // Queued pieces are delivered before the end is reported, so pieces sent before the sender
      // closed are not lost.
      if (!queue_.empty()) {
        std::string piece = std::move(queue_.front());
        queue_.pop_front();
        // Taking a piece frees a slot, so a sender waiting on a full queue is woken.
        wake(sender_waiting_, std::move(lock));
        co_return piece;
      }
      if (sender_gone_) co_return std::nullopt;
    }
    co_await wait(&PieceChannel::receiver_waiting_,
                  [this] { return sender_gone_ || !queue_.empty(); });
  }
}

void PieceChannel::close_sender() {
  std::unique_lock lock(mutex_);
  sender_gone_ = true;
  wake(receiver_waiting_, std::move(lock));
}

void PieceChannel::drop_receiver() {
  std::unique_lock lock(mutex_);
  receiver_gone_ = true;
  // Nobody will receive the queued pieces, so they are freed now.
  queue_.clear();
  wake(sender_waiting_, std::move(lock));
}

TokenSender::~TokenSender() {
  // A null channel_ is skipped. Closing lets the receiver finish after draining the queue.
  if (channel_) channel_->close_sender();
}

boost::asio::awaitable<bool> TokenSender::send(std::string piece) {
  return channel_->send(std::move(piece));
}

TokenStream::~TokenStream() {
  if (channel_) channel_->drop_receiver();
}

boost::asio::awaitable<std::optional<std::string>> TokenStream::next() {
  return channel_->receive();
}

// `capacity` bounds how many pieces can be queued but not yet received.
std::pair<TokenSender, TokenStream> make_token_channel(std::size_t capacity) {
  auto channel = std::make_shared<PieceChannel>(capacity);
  return {TokenSender(channel), TokenStream(channel)};
}

}  // namespace tallowmere
