#include "vector_store/vector_math.h"

#include <immintrin.h>

#include <cmath>
#include <initializer_list>
#include <limits>

// Separate IEEE multiplies and adds in every kernel: a fused multiply-add
// rounds once and would give other bits than the scalar path.
#pragma clang fp contract(off)

namespace tallowmere {

namespace {

constexpr std::size_t kLanes = 32;

// Every kernel computes exactly this: lane j sums a[i]*b[i] for i = j mod 32
// over the whole 32-float blocks in order, then lanes 0..7 go on over the
// remaining whole 8-float blocks; the lanes fold as
// t[l] = (lane l + lane 8+l) + (lane 16+l + lane 24+l), then
// ((t0 + t4) + (t1 + t5)) + ((t2 + t6) + (t3 + t7)); the last n mod 8 products
// are added one by one. Only the width of the registers differs.
float canonical(float sum) { return sum == sum ? sum : std::numeric_limits<float>::quiet_NaN(); }

__attribute__((always_inline)) inline float fold8(const float* t, const float* a, const float* b,
                                                  std::size_t i, std::size_t n) {
  float sum = ((t[0] + t[4]) + (t[1] + t[5])) + ((t[2] + t[6]) + (t[3] + t[7]));
  for (; i < n; ++i) sum += a[i] * b[i];
  // x86 keeps the first operand's payload when both are NaN, and the
  // compiler may swap operands: only NaN-ness is stable, so it is made one.
  return canonical(sum);
}

float dot_scalar(const float* a, const float* b, std::size_t n) {
  float lane[kLanes] = {};
  std::size_t i = 0;
  for (; i + kLanes <= n; i += kLanes) {
    for (std::size_t j = 0; j < kLanes; ++j) lane[j] += a[i + j] * b[i + j];
  }
  for (; i + 8 <= n; i += 8) {
    for (std::size_t j = 0; j < 8; ++j) lane[j] += a[i + j] * b[i + j];
  }
  float t[8];
  for (std::size_t l = 0; l < 8; ++l)
    t[l] = (lane[l] + lane[8 + l]) + (lane[16 + l] + lane[24 + l]);
  return fold8(t, a, b, i, n);
}

__attribute__((target("avx2"))) float dot_avx2(const float* a, const float* b, std::size_t n) {
  __m256 acc0 = _mm256_setzero_ps(), acc1 = acc0, acc2 = acc0, acc3 = acc0;
  std::size_t i = 0;
  for (; i + kLanes <= n; i += kLanes) {
    acc0 = _mm256_add_ps(acc0, _mm256_mul_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i)));
    acc1 =
        _mm256_add_ps(acc1, _mm256_mul_ps(_mm256_loadu_ps(a + i + 8), _mm256_loadu_ps(b + i + 8)));
    acc2 = _mm256_add_ps(acc2,
                         _mm256_mul_ps(_mm256_loadu_ps(a + i + 16), _mm256_loadu_ps(b + i + 16)));
    acc3 = _mm256_add_ps(acc3,
                         _mm256_mul_ps(_mm256_loadu_ps(a + i + 24), _mm256_loadu_ps(b + i + 24)));
  }
  for (; i + 8 <= n; i += 8) {
    acc0 = _mm256_add_ps(acc0, _mm256_mul_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i)));
  }
  alignas(32) float t[8];
  _mm256_store_ps(t, _mm256_add_ps(_mm256_add_ps(acc0, acc1), _mm256_add_ps(acc2, acc3)));
  return fold8(t, a, b, i, n);
}

// The tail of the AVX-512 kernel once the whole 32-float blocks are summed:
// lanes 0..15 of the 32 live in `low`, lanes 16..31 in `high`.
__attribute__((target("avx512f"), always_inline)) inline float finish_avx512(
    __m512 low, __m512 high, const float* a, const float* b, std::size_t i, std::size_t n) {
  __m256 acc0 = _mm512_castps512_ps256(low);
  for (; i + 8 <= n; i += 8) {
    acc0 = _mm256_add_ps(acc0, _mm256_mul_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i)));
  }
  const __m256 acc1 = _mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(low), 1));
  const __m256 acc2 = _mm512_castps512_ps256(high);
  const __m256 acc3 = _mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(high), 1));
  alignas(32) float t[8];
  _mm256_store_ps(t, _mm256_add_ps(_mm256_add_ps(acc0, acc1), _mm256_add_ps(acc2, acc3)));
  return fold8(t, a, b, i, n);
}

__attribute__((target("avx512f"))) float dot_avx512(const float* a, const float* b, std::size_t n) {
  __m512 low = _mm512_setzero_ps(), high = low;
  std::size_t i = 0;
  for (; i + kLanes <= n; i += kLanes) {
    low = _mm512_add_ps(low, _mm512_mul_ps(_mm512_loadu_ps(a + i), _mm512_loadu_ps(b + i)));
    high = _mm512_add_ps(high,
                         _mm512_mul_ps(_mm512_loadu_ps(a + i + 16), _mm512_loadu_ps(b + i + 16)));
  }
  return finish_avx512(low, high, a, b, i, n);
}

// Four rows at once: eight independent sums hide the add latency, and each
// query block is loaded once for the four. While summing, the lines of the
// next four rows (`next`, null when none) are requested from memory.
constexpr std::size_t kGroup = 4;

__attribute__((target("avx512f"))) void dot_group_avx512(const float* query,
                                                         const float* const* rows,
                                                         const float* const* next, std::size_t n,
                                                         float* out) {
  __m512 low[kGroup], high[kGroup];
  for (std::size_t r = 0; r < kGroup; ++r) low[r] = high[r] = _mm512_setzero_ps();
  std::size_t i = 0;
  for (; i + kLanes <= n; i += kLanes) {
    if (next) {
      for (std::size_t r = 0; r < kGroup; ++r) {
        __builtin_prefetch(next[r] + i);
        __builtin_prefetch(next[r] + i + 16);
      }
    }
    const __m512 q_low = _mm512_loadu_ps(query + i), q_high = _mm512_loadu_ps(query + i + 16);
    for (std::size_t r = 0; r < kGroup; ++r) {
      low[r] = _mm512_add_ps(low[r], _mm512_mul_ps(q_low, _mm512_loadu_ps(rows[r] + i)));
      high[r] = _mm512_add_ps(high[r], _mm512_mul_ps(q_high, _mm512_loadu_ps(rows[r] + i + 16)));
    }
  }
  for (std::size_t r = 0; r < kGroup; ++r)
    out[r] = finish_avx512(low[r], high[r], query, rows[r], i, n);
}

void dot_rows_avx512(const float* query, const float* const* rows, std::size_t count, std::size_t n,
                     float* out) {
  std::size_t j = 0;
  for (; j + kGroup <= count; j += kGroup) {
    dot_group_avx512(query, rows + j, j + 2 * kGroup <= count ? rows + j + kGroup : nullptr, n,
                     out + j);
  }
  for (; j < count; ++j) out[j] = dot_avx512(query, rows[j], n);
}

bool cpu_supports(DotKernel kernel) {
  __builtin_cpu_init();
  switch (kernel) {
    case DotKernel::kScalar:
      return true;
    case DotKernel::kAvx2:
      return __builtin_cpu_supports("avx2");
    case DotKernel::kAvx512:
      return __builtin_cpu_supports("avx512f");
  }
  return false;
}

// Chosen on first use rather than through an ifunc: resolvers run before
// sanitizer runtimes are ready.
DotFunction pick_best() {
  for (DotKernel kernel : {DotKernel::kAvx512, DotKernel::kAvx2}) {
    if (cpu_supports(kernel)) return dot_function(kernel);
  }
  return dot_scalar;
}

}  // namespace

DotFunction dot_function(DotKernel kernel) {
  if (!cpu_supports(kernel)) return nullptr;
  switch (kernel) {
    case DotKernel::kScalar:
      return dot_scalar;
    case DotKernel::kAvx2:
      return dot_avx2;
    case DotKernel::kAvx512:
      return dot_avx512;
  }
  return nullptr;
}

DotFunction best_dot_function() {
  static const DotFunction best = pick_best();
  return best;
}

float dot_product(const float* a, const float* b, std::size_t n) {
  return best_dot_function()(a, b, n);
}

void dot_products(const float* query, const float* const* rows, std::size_t count, std::size_t n,
                  float* out) {
  static const bool grouped = cpu_supports(DotKernel::kAvx512);
  if (grouped) return dot_rows_avx512(query, rows, count, n, out);
  const DotFunction dot = best_dot_function();
  for (std::size_t j = 0; j < count; ++j) out[j] = dot(query, rows[j], n);
}

float sequential_norm(const float* v, std::size_t n) {
  float sum = 0.0f;
  for (std::size_t i = 0; i < n; ++i) sum += v[i] * v[i];
  return std::sqrt(sum);
}

}  // namespace tallowmere
