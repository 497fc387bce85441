/*
 * Checks that every dot product kernel this machine runs gives the scalar kernel's exact bits, and
 * so do the dispatched dot_product and the batched dot_products. Inputs have random values with
 * wide magnitudes, special values, and lengths on both sides of the 8- and 32-float block
 * boundaries. Results are compared as 32-bit patterns, because float equality treats NaN as
 * unequal to itself and -0 as equal to +0.
 */
#include "vector_store/vector_math.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

namespace tallowmere {
namespace {

// Lengths around every block boundary of the kernels, plus the model's 384.
constexpr std::size_t kLengths[] = {0, 1, 7, 8, 9, 31, 32, 33, 40, 63, 64, 71, 383, 384, 385};

std::vector<DotFunction> runnable_kernels() {
  std::vector<DotFunction> out;
  for (DotKernel kernel : {DotKernel::kScalar, DotKernel::kAvx2, DotKernel::kAvx512}) {
    // dot_function returns null for instruction sets the CPU lacks, so those kernels are skipped.
    // The scalar kernel is always included.
    if (DotFunction f = dot_function(kernel)) out.push_back(f);
  }
  return out;
}

// Every kernel this machine runs (and the dispatched entry point) returns the
// scalar kernel's exact bits.
void expect_same_bits(const std::vector<float>& a, const std::vector<float>& b, std::size_t n) {
  const float reference = dot_function(DotKernel::kScalar)(a.data(), b.data(), n);
  const auto bits = std::bit_cast<std::uint32_t>(reference);
  for (DotFunction f : runnable_kernels()) {
    EXPECT_EQ(std::bit_cast<std::uint32_t>(f(a.data(), b.data(), n)), bits) << "n " << n;
  }
  EXPECT_EQ(std::bit_cast<std::uint32_t>(dot_product(a.data(), b.data(), n)), bits) << "n " << n;
}

TEST(DotProduct, KernelsAgreeBitForBitOnRandomInputs) {
  // A fixed seed makes any failure reproduce.
  std::mt19937 rng(5);
  std::normal_distribution<float> normal;
  std::uniform_real_distribution<float> exponent(-30.0f, 30.0f);
  for (int round = 0; round < 20; ++round) {
    for (std::size_t n : kLengths) {
      // Wide magnitudes make the rounding depend on the order of every add.
      std::vector<float> a(n), b(n);
      for (std::size_t i = 0; i < n; ++i) {
        // Each factor spans roughly 2^-30 to 2^30 times a normal sample, so the rounding of the
        // sum depends on the order of every add.
        a[i] = normal(rng) * std::exp2(exponent(rng));
        b[i] = normal(rng) * std::exp2(exponent(rng));
      }
      expect_same_bits(a, b, n);
    }
  }
}

TEST(DotProduct, KernelsAgreeOnNanInfinityAndSignedZero) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float payload_nan = std::bit_cast<float>(std::uint32_t{0xFFC01234});
  const float denormal = std::numeric_limits<float>::denorm_min();
  const float specials[] = {inf, -inf, nan, payload_nan, -0.0f, denormal, 3.4e38f};
  std::mt19937 rng(6);
  // Positions drawn from 0..383 are reduced mod n, so they land inside every length.
  std::uniform_int_distribution<std::size_t> where(0, 383);
  for (float special : specials) {
    for (std::size_t n : kLengths) {
      if (n == 0) continue;
      // 1 times -0 gives -0, and a sum of only negative zeros keeps its sign only if each fold
      // adds in the fixed order.
      std::vector<float> a(n, 1.0f), b(n, -0.0f);
      expect_same_bits(a, b, n);  // a sum of negative zeros
      // The same index may be drawn more than once, and b's -special may or may not meet one of
      // a's specials.
      for (int i = 0; i < 3; ++i) a[where(rng) % n] = special;
      b[where(rng) % n] = -special;
      expect_same_bits(a, b, n);
      for (float& x : b) x = 1.0f;
      expect_same_bits(a, b, n);
    }
  }
  // Infinity times zero, and infinities of opposite signs meeting in a fold.
  std::vector<float> a(384, 0.0f), b(384, 0.0f);
  // Infinity times zero gives NaN.
  a[3] = inf;
  expect_same_bits(a, b, 384);
  b.assign(384, 1.0f);
  // With n = 384, a[3] feeds lane 3 and a[5] feeds lane 5, so t3 = +inf and t5 = -inf. The last
  // fold adds (t1 + t5) = -inf to (t3 + t7) = +inf, which gives NaN.
  a[5] = -inf;
  expect_same_bits(a, b, 384);
  EXPECT_TRUE(std::isnan(dot_product(a.data(), b.data(), 384)));
}

// The batched form gives each row the single product's bits, for every
// group size and remainder.
TEST(DotProduct, BatchedRowsMatchSingleProducts) {
  std::mt19937 rng(8);
  std::normal_distribution<float> normal;
  for (std::size_t n : kLengths) {
    // Thirteen rows let count cover groups of four with 0 to 3 rows left over, and groups both
    // with and without a following group to prefetch.
    std::vector<std::vector<float>> rows(13, std::vector<float>(n));
    std::vector<float> query(n);
    for (float& x : query) x = normal(rng);
    for (auto& row : rows)
      for (float& x : row) x = normal(rng) * 1e3f;
    // A NaN in row 5 checks that the grouped path produces the same canonical NaN as the single
    // kernel.
    if (n > 0) rows[5][n / 2] = std::numeric_limits<float>::quiet_NaN();
    std::vector<const float*> pointers;
    for (const auto& row : rows) pointers.push_back(row.data());
    for (std::size_t count = 0; count <= rows.size(); ++count) {
      std::vector<float> out(count);
      dot_products(query.data(), pointers.data(), count, n, out.data());
      for (std::size_t j = 0; j < count; ++j) {
        EXPECT_EQ(std::bit_cast<std::uint32_t>(out[j]),
                  std::bit_cast<std::uint32_t>(dot_product(query.data(), rows[j].data(), n)))
            << "n " << n << " count " << count << " row " << j;
      }
    }
  }
}

TEST(DotProduct, SumsExactlyWhereNoRoundingHappens) {
  // Each product 2i is an integer, the sum is 2 * 4950 = 9900, and every partial sum stays below
  // 2^24, so any add order is exact.
  std::vector<float> a(100), b(100, 2.0f);
  for (std::size_t i = 0; i < a.size(); ++i) a[i] = static_cast<float>(i);
  for (DotFunction f : runnable_kernels()) EXPECT_EQ(f(a.data(), b.data(), 100), 9900.0f);
}

}  // namespace
}  // namespace tallowmere
