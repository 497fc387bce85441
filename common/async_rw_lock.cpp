/*
 * Holds the bookkeeping for AsyncRwLock: counts of readers, a writer flag and a FIFO queue of
 * suspended waiters, all under one mutex. read() and write() first try a fast path; if that fails
 * they suspend through async_wait, which queues a handler. Each release and each enqueue ends in
 * wake_waiters, which grants the lock to waiters from the head of the queue and runs their
 * handlers after dropping the mutex. A granted waiter is already counted as a holder before it
 * resumes, so its coroutine only has to wrap that hold in a guard. The guards call release_read or
 * release_write exactly once, because each unlock clears the pointer first.
 */
#include "common/async_rw_lock.h"

#include <vector>

namespace tallowmere {

ReadGuard& ReadGuard::operator=(ReadGuard&& other) noexcept {
  if (this != &other) {
    // The hold this guard has now is released before it takes over the other guard's, so assigning
    // a new guard never leaks a reader count.
    unlock();
    lock_ = std::exchange(other.lock_, nullptr);
  }
  return *this;
}

void ReadGuard::unlock() {
  // Clearing lock_ before releasing makes a second unlock, or the destructor after an explicit
  // unlock, do nothing.
  if (lock_ != nullptr) std::exchange(lock_, nullptr)->release_read();
}

WriteGuard& WriteGuard::operator=(WriteGuard&& other) noexcept {
  if (this != &other) {
    unlock();
    lock_ = std::exchange(other.lock_, nullptr);
  }
  return *this;
}

void WriteGuard::unlock() {
  if (lock_ != nullptr) std::exchange(lock_, nullptr)->release_write();
}

boost::asio::awaitable<ReadGuard> AsyncRwLock::read() {
  // By the time async_wait completes, wake_waiters has already counted this coroutine as a reader,
  // so a guard can be built without checking the lock again.
  if (!try_acquire(Kind::kRead)) co_await async_wait(Kind::kRead, boost::asio::use_awaitable);
  co_return ReadGuard(this);
}

boost::asio::awaitable<WriteGuard> AsyncRwLock::write() {
  if (!try_acquire(Kind::kWrite)) co_await async_wait(Kind::kWrite, boost::asio::use_awaitable);
  co_return WriteGuard(this);
}

bool AsyncRwLock::try_acquire(Kind kind) {
  std::lock_guard lock(mutex_);
  // Any queued waiter makes the fast path fail, even for a reader while only readers hold the
  // lock. Otherwise readers arriving later could overtake a queued writer.
  if (!queue_.empty() || writer_) return false;
  if (kind == Kind::kRead) {
    ++readers_;
    return true;
  }
  // A writer needs the lock with no readers and no writer; the check for writer_ happened above.
  if (readers_ > 0) return false;
  writer_ = true;
  return true;
}

void AsyncRwLock::enqueue(Kind kind, boost::asio::any_completion_handler<void()> handler) {
  std::unique_lock lock(mutex_);
  queue_.push_back(Waiter{kind, std::move(handler)});
  // The holder may have released between try_acquire and here.
  wake_waiters(std::move(lock));
}

void AsyncRwLock::release_read() {
  std::unique_lock lock(mutex_);
  --readers_;
  wake_waiters(std::move(lock));
}

void AsyncRwLock::release_write() {
  std::unique_lock lock(mutex_);
  writer_ = false;
  wake_waiters(std::move(lock));
}

void AsyncRwLock::wake_waiters(std::unique_lock<std::mutex> lock) {
  std::vector<boost::asio::any_completion_handler<void()>> granted;
  // The loop grants a run of readers at the head, or a single writer once no readers remain; a
  // granted writer sets writer_ and so ends the loop. Example: with the lock free and a queue of
  // R, R, W, R, both readers enter and the writer waits for them. The last reader stays behind the
  // writer.
  while (!queue_.empty() && !writer_) {
    Waiter& head = queue_.front();
    if (head.kind == Kind::kWrite) {
      if (readers_ > 0) break;
      writer_ = true;
    } else {
      ++readers_;
    }
    granted.push_back(std::move(head.handler));
    queue_.pop_front();
  }
  // Handlers run after the mutex is released; each one only posts the resumption to its own
  // executor, so no coroutine runs while the lock's bookkeeping is held.
  lock.unlock();
  for (auto& handler : granted) std::move(handler)();
}

}  // namespace tallowmere
