/*
 * Checks that 1000 64-bit draws are all distinct, that unit draws lie in [0, 1), and that two
 * 5000-byte fills differ.
 */
#include "common/secure_random.h"

#include <gtest/gtest.h>

#include <array>
#include <set>

namespace tallowmere {
namespace {

TEST(SecureRandom, DrawsDifferAndStayInRange) {
  std::set<std::uint64_t> seen;
  for (int i = 0; i < 1000; ++i) seen.insert(secure_random_u64());
  EXPECT_EQ(seen.size(), 1000u);
  for (int i = 0; i < 1000; ++i) {
    double u = secure_random_unit();
    EXPECT_GE(u, 0.0);
    EXPECT_LT(u, 1.0);
  }
  std::array<std::uint8_t, 5000> a{}, b{};  // crosses a refill
  fill_secure_random(a);
  fill_secure_random(b);
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace tallowmere
