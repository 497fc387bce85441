/*
 * Tests AsyncRwLock on a single-threaded io_context, where the order of entries is predictable,
 * and on a thread pool, where mutual exclusion is counted. yield_once lets other ready coroutines
 * take a turn, so the tests can make sure a waiter is queued before the next step.
 */
#include "common/async_rw_lock.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <string>
#include <vector>

namespace tallowmere {
namespace {

namespace asio = boost::asio;

// Lets every other ready coroutine run once.
asio::awaitable<void> yield_once() {
  // Posting to the coroutine's own executor puts it behind every handler that is already queued.
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

// Reader 1 holds the lock while a writer queues and then a second reader arrives. The expected
// order shows the second reader waiting behind the writer instead of sharing reader 1's hold.
TEST(AsyncRwLock, WaitingWriterHoldsBackLaterReader) {
  asio::io_context io;
  AsyncRwLock lock;
  std::vector<std::string> order;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto first = co_await lock.read();
        order.push_back("reader 1 in");
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
              auto guard = co_await lock.write();
              order.push_back("writer in");
              co_await yield_once();
              order.push_back("writer out");
            },
            asio::detached);
        co_await yield_once();  // the writer is now queued
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
              auto guard = co_await lock.read();
              order.push_back("reader 2 in");
            },
            asio::detached);
        co_await yield_once();
        // Two more turns give reader 2 a chance to get in wrongly before reader 1 leaves; the
        // expected order shows it did not.
        co_await yield_once();
        order.push_back("reader 1 out");
      },
      asio::detached);
  io.run();
  EXPECT_EQ(order, (std::vector<std::string>{"reader 1 in", "reader 1 out", "writer in",
                                             "writer out", "reader 2 in"}));
}

// Three readers queue while a writer holds the lock. When the writer's guard is destroyed at the
// end of its coroutine, one wake_waiters call grants all three readers, so most_inside reaches 3.
TEST(AsyncRwLock, ReadersShareAndQueuedReadersEnterTogether) {
  asio::io_context io;
  AsyncRwLock lock;
  int inside = 0, most_inside = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto writer = co_await lock.write();
        for (int i = 0; i < 3; ++i) {
          asio::co_spawn(
              io,
              [&]() -> asio::awaitable<void> {
                auto guard = co_await lock.read();
                most_inside = std::max(most_inside, ++inside);
                co_await yield_once();
                --inside;
              },
              asio::detached);
        }
        co_await yield_once();
        // While the writer still holds the lock, no queued reader has entered.
        EXPECT_EQ(inside, 0);
      },
      asio::detached);
  io.run();
  EXPECT_EQ(most_inside, 3);
}

TEST(AsyncRwLock, GuardsReleaseOnMoveAndUnlock) {
  asio::io_context io;
  AsyncRwLock lock;
  bool done = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        {
          auto a = co_await lock.write();
          WriteGuard b = std::move(a);
          b.unlock();
        }
        auto r = co_await lock.read();
        ReadGuard moved = std::move(r);
        // Assignment releases the first shared hold before taking over the second, so only one
        // reader is still counted before unlock().
        moved = co_await lock.read();  // the old shared hold is released by the assignment
        moved.unlock();
        auto w = co_await lock.write();  // would never complete if a reader leaked
        done = true;
      },
      asio::detached);
  io.run();
  EXPECT_TRUE(done);
}

// Writers exclude everyone across threads, and waiting never blocks a thread:
// two threads serve sixty-four coroutines.
TEST(AsyncRwLock, ExclusiveAcrossThreads) {
  // Two threads serve 64 coroutines, so waiting must suspend coroutines rather than threads, or
  // the pool would stall.
  asio::thread_pool pool(2);
  AsyncRwLock lock;
  std::atomic<int> readers{0}, writers{0}, faults{0}, finished{0};
  // counter is a plain, non-atomic integer changed only under the write guard, so its final value
  // depends on writers excluding one another.
  long long counter = 0;
  for (int task = 0; task < 64; ++task) {
    asio::co_spawn(
        pool,
        [&, task]() -> asio::awaitable<void> {
          for (int i = 0; i < 50; ++i) {
            // Each task writes on 12 or 13 of its 50 steps, depending on task mod 4; across 64
            // tasks that adds up to 16 × 50 = 800 writes, which is 64 * 50 / 4.
            if ((task + i) % 4 == 0) {
              auto guard = co_await lock.write();
              if (writers.fetch_add(1) != 0 || readers.load() != 0) ++faults;
              ++counter;
              co_await yield_once();
              writers.fetch_sub(1);
            } else {
              auto guard = co_await lock.read();
              readers.fetch_add(1);
              if (writers.load() != 0) ++faults;
              co_await yield_once();
              readers.fetch_sub(1);
            }
          }
          ++finished;
        },
        asio::detached);
  }
  pool.join();
  EXPECT_EQ(finished.load(), 64);
  EXPECT_EQ(faults.load(), 0);
  EXPECT_EQ(counter, 64 * 50 / 4);
}

}  // namespace
}  // namespace tallowmere
