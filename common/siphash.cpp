/*
 * Computes SipHash-1-3 incrementally. write packs bytes into 8-byte little-endian blocks,
 * compresses each block with one round, and keeps up to seven leftover bytes in tail_. finish
 * works on copies of the state, so it leaves the hasher unchanged.
 */
#include "common/siphash.h"

#include <cstring>

namespace tallowmere {

namespace {

inline std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

inline void sip_round(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2, std::uint64_t& v3) {
  v0 += v1;
  v1 = rotl(v1, 13);
  v1 ^= v0;
  v0 = rotl(v0, 32);
  v2 += v3;
  v3 = rotl(v3, 16);
  v3 ^= v2;
  v0 += v3;
  v3 = rotl(v3, 21);
  v3 ^= v0;
  v2 += v1;
  v1 = rotl(v1, 17);
  v1 ^= v2;
  v2 = rotl(v2, 32);
}

inline std::uint64_t load_le64(const unsigned char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  v = __builtin_bswap64(v);
#endif
  return v;
}

}  // namespace

void SipHasher13::compress(std::uint64_t block) {
  v3_ ^= block;
  sip_round(v0_, v1_, v2_, v3_);
  v0_ ^= block;
}

void SipHasher13::write(const void* data, std::size_t length) {
  auto p = static_cast<const unsigned char*>(data);
  total_length_ += length;
  // A partial block left by an earlier call is completed first, so splitting the input across
  // calls yields the same blocks as one call.
  if (tail_length_ != 0) {
    while (length != 0 && tail_length_ < 8) {
      tail_ |= std::uint64_t{*p++} << (8 * tail_length_++);
      --length;
    }
    if (tail_length_ < 8) return;
    compress(tail_);
    tail_ = 0;
    tail_length_ = 0;
  }
  while (length >= 8) {
    compress(load_le64(p));
    p += 8;
    length -= 8;
  }
  while (length != 0) {
    tail_ |= std::uint64_t{*p++} << (8 * tail_length_++);
    --length;
  }
}

void SipHasher13::write_u64_le(std::uint64_t value) {
  unsigned char bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(value >> (8 * i));
  write(bytes, 8);
}

std::uint64_t SipHasher13::finish() const {
  std::uint64_t v0 = v0_, v1 = v1_, v2 = v2_, v3 = v3_;
  // The last block puts the low byte of the total length on top of the pending bytes. For "abc"
  // followed by 0xFF, four bytes in all, it is 0x04000000FF636261.
  const std::uint64_t last = ((total_length_ & 0xff) << 56) | tail_;
  v3 ^= last;
  sip_round(v0, v1, v2, v3);
  v0 ^= last;
  // XOR-ing 0xff into v2 starts finalisation, and three rounds follow.
  v2 ^= 0xff;
  sip_round(v0, v1, v2, v3);
  sip_round(v0, v1, v2, v3);
  sip_round(v0, v1, v2, v3);
  return v0 ^ v1 ^ v2 ^ v3;
}

}  // namespace tallowmere
