/*
 * Fixes the hash to known values for bytes plus 0xFF and for a chunk-shaped input. It also checks
 * that splitting 100 bytes at every third offset, with the rest fed one byte at a time, gives the
 * same hash as a single write.
 */
#include "common/siphash.h"

#include <gtest/gtest.h>

#include <string>

namespace tallowmere {
namespace {

TEST(SipHash13, KnownVectors) {
  SipHasher13 h;
  h.write("abc");
  h.write_u8(0xFF);
  EXPECT_EQ(h.finish(), 0xef09e0f4895a251dULL);

  SipHasher13 chunk;
  chunk.write_str("abc");
  chunk.write_u64_le(0);
  chunk.write_str("abc");
  EXPECT_EQ(chunk.finish(), 0x854ee7b72faaad41ULL);
}

TEST(SipHash13, PiecesDoNotChangeTheHash) {
  std::string data;
  for (int i = 0; i < 100; ++i) data += static_cast<char>(i * 7 + 3);
  SipHasher13 whole;
  whole.write(data);
  for (std::size_t split = 0; split <= data.size(); split += 3) {
    SipHasher13 pieces;
    pieces.write(std::string_view(data).substr(0, split));
    for (std::size_t i = split; i < data.size(); ++i) pieces.write_u8(data[i]);
    EXPECT_EQ(pieces.finish(), whole.finish()) << split;
  }
}

}  // namespace
}  // namespace tallowmere
