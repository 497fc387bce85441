// AsyncRwLock: a fair reader-writer lock for coroutines on Boost.Asio.
// Waiters are served strictly in arrival order: a writer waiting in the queue
// holds back every reader that arrives after it, so writers never starve.
// Acquiring suspends the coroutine, never the thread; a woken waiter resumes
// on its own executor. The guards release on destruction and may be held
// across co_await (that is what the lock is for).
// Thread-safe. The lock must outlive every guard and every pending waiter.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <deque>
#include <mutex>
#include <utility>

namespace tallowmere {

class AsyncRwLock;

// Shared access held until destruction. Movable, not copyable.
class ReadGuard {
 public:
  ReadGuard(ReadGuard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
  ReadGuard& operator=(ReadGuard&& other) noexcept;
  ~ReadGuard() { unlock(); }
  void unlock();

 private:
  friend class AsyncRwLock;
  explicit ReadGuard(AsyncRwLock* lock) : lock_(lock) {}
  AsyncRwLock* lock_;
};

// Exclusive access held until destruction. Movable, not copyable.
class WriteGuard {
 public:
  WriteGuard(WriteGuard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
  WriteGuard& operator=(WriteGuard&& other) noexcept;
  ~WriteGuard() { unlock(); }
  void unlock();

 private:
  friend class AsyncRwLock;
  explicit WriteGuard(AsyncRwLock* lock) : lock_(lock) {}
  AsyncRwLock* lock_;
};

class AsyncRwLock {
 public:
  AsyncRwLock() = default;
  AsyncRwLock(const AsyncRwLock&) = delete;
  AsyncRwLock& operator=(const AsyncRwLock&) = delete;

  boost::asio::awaitable<ReadGuard> read();
  boost::asio::awaitable<WriteGuard> write();

 private:
  friend class ReadGuard;
  friend class WriteGuard;
  enum class Kind { kRead, kWrite };
  struct Waiter {
    Kind kind;
    boost::asio::any_completion_handler<void()> handler;
  };

  // Takes the lock at once when nobody holds it against `kind` and nobody waits.
  bool try_acquire(Kind kind);
  // Queues `handler`, or completes it at once when the lock became free meanwhile.
  void enqueue(Kind kind, boost::asio::any_completion_handler<void()> handler);
  void release_read();
  void release_write();
  // Grants the lock to the head of the queue as far as fairness allows and
  // resumes those waiters outside the mutex. Called with `lock` held.
  void wake_waiters(std::unique_lock<std::mutex> lock);

  template <typename Token>
  auto async_wait(Kind kind, Token&& token) {
    return boost::asio::async_initiate<Token, void()>(
        [this, kind](auto handler) {
          // Resumed through a post to the waiter's own executor, so a releasing
          // coroutine never runs a waiter's code on its own stack.
          enqueue(kind, [handler = std::move(handler)]() mutable {
            auto executor = boost::asio::get_associated_executor(handler);
            boost::asio::post(executor, std::move(handler));
          });
        },
        token);
  }

  std::mutex mutex_;          // guards the members below; held only for bookkeeping
  int readers_ = 0;           // readers holding the lock
  bool writer_ = false;       // a writer holds the lock
  std::deque<Waiter> queue_;  // waiters in arrival order
};

}  // namespace tallowmere
