/*
 * Serves OpenSSL random bytes from a 4096-byte buffer per thread, refilled in full once it is used
 * up. The u64 and unit helpers draw through the same buffer.
 */
#include "common/secure_random.h"

#include <openssl/rand.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tallowmere {

namespace {

class ThreadRandom {
 public:
  void fill(std::uint8_t* out, std::size_t length) {
    while (length != 0) {
      if (used_ == buffer_.size()) refill();
      std::size_t take = std::min(length, buffer_.size() - used_);
      std::memcpy(out, buffer_.data() + used_, take);
      // Bytes handed out are not kept around.
      std::memset(buffer_.data() + used_, 0, take);
      used_ += take;
      out += take;
      length -= take;
    }
  }

 private:
  void refill() {
    if (RAND_bytes(buffer_.data(), static_cast<int>(buffer_.size())) != 1) {
      std::fputs("fatal: the strong random source failed\n", stderr);
      std::abort();
    }
    used_ = 0;
  }

  std::array<std::uint8_t, 4096> buffer_{};
  // Starting at the buffer size makes the first fill refill before copying anything.
  std::size_t used_ = buffer_.size();
};

ThreadRandom& thread_random() {
  thread_local ThreadRandom random;
  return random;
}

}  // namespace

void fill_secure_random(std::span<std::uint8_t> out) {
  thread_random().fill(out.data(), out.size());
}

std::uint64_t secure_random_u64() {
  std::uint64_t value;
  thread_random().fill(reinterpret_cast<std::uint8_t*>(&value), sizeof value);
  return value;
}

// The top 53 bits are scaled by 2^-53, giving multiples of 2^-53 from 0 up to 1 - 2^-53, so 1.0 is
// never returned.
double secure_random_unit() { return static_cast<double>(secure_random_u64() >> 11) * 0x1.0p-53; }

}  // namespace tallowmere
