// SipHash-1-3 (both keys zero unless given), over a byte stream fed in pieces. Chunk ids
// and the hashed fallback embedding depend on it bit for bit. Not thread-safe
// per instance; cheap to create.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tallowmere {

class SipHasher13 {
 public:
  SipHasher13() = default;
  // Keyed form, for hash tables whose keys come from outside.
  SipHasher13(std::uint64_t k0, std::uint64_t k1)
      : v0_(0x736f6d6570736575ULL ^ k0),
        v1_(0x646f72616e646f6dULL ^ k1),
        v2_(0x6c7967656e657261ULL ^ k0),
        v3_(0x7465646279746573ULL ^ k1) {}

  void write(const void* data, std::size_t length);
  void write(std::string_view bytes) { write(bytes.data(), bytes.size()); }
  void write_u8(std::uint8_t byte) { write(&byte, 1); }
  void write_u64_le(std::uint64_t value);
  // A text as its bytes followed by one 0xFF byte, so that "ab","c" and "a","bc" differ.
  void write_str(std::string_view text) {
    write(text);
    write_u8(0xFF);
  }

  std::uint64_t finish() const;

 private:
  void compress(std::uint64_t block);

  // Keys are zero, so the initial state is the bare constants.
  std::uint64_t v0_ = 0x736f6d6570736575ULL;
  std::uint64_t v1_ = 0x646f72616e646f6dULL;
  std::uint64_t v2_ = 0x6c7967656e657261ULL;
  std::uint64_t v3_ = 0x7465646279746573ULL;
  std::uint64_t tail_ = 0;       // pending bytes, little-endian
  std::size_t tail_length_ = 0;  // 0..7
  std::uint64_t total_length_ = 0;
};

}  // namespace tallowmere
