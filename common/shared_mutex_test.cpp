#include "common/shared_mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <thread>

namespace tallowmere {
namespace {

TEST(SharedMutex, WaitingWriterHoldsBackLaterReaders) {
  SharedMutex mutex;
  std::shared_lock first_reader(mutex);
  std::atomic<bool> writer_in = false;
  std::thread writer([&] {
    std::unique_lock lock(mutex);
    writer_in = true;
  });
  // Once the writer waits, a new reader is refused although only readers hold the lock.
  bool refused = false;
  for (int i = 0; i < 5000 && !refused; ++i) {
    if (mutex.try_lock_shared()) {
      mutex.unlock_shared();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } else {
      refused = true;
    }
  }
  EXPECT_TRUE(refused);
  EXPECT_FALSE(writer_in);
  first_reader.unlock();
  writer.join();
  EXPECT_TRUE(writer_in);
}

}  // namespace
}  // namespace tallowmere
