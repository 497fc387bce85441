#include "vector_store/vector_math.h"

#include <cmath>

namespace tallowmere {

namespace {

typedef float Lane8 __attribute__((vector_size(32)));
// The same lanes read from any float address.
typedef float UnalignedLane8 __attribute__((vector_size(32), aligned(4), may_alias));

#define load8(p) (*reinterpret_cast<const UnalignedLane8*>(p))

// Plain IEEE multiplies and adds per lane (no contraction under ISO C++), so
// the AVX2 build of this body and the SSE one produce identical sums.
__attribute__((always_inline)) inline float dot_lanes(const float* a, const float* b,
                                                      std::size_t n) {
  Lane8 acc0 = {}, acc1 = {}, acc2 = {}, acc3 = {};
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    acc0 += load8(a + i) * load8(b + i);
    acc1 += load8(a + i + 8) * load8(b + i + 8);
    acc2 += load8(a + i + 16) * load8(b + i + 16);
    acc3 += load8(a + i + 24) * load8(b + i + 24);
  }
  for (; i + 8 <= n; i += 8) acc0 += load8(a + i) * load8(b + i);
  Lane8 acc = (acc0 + acc1) + (acc2 + acc3);
  float sum = ((acc[0] + acc[4]) + (acc[1] + acc[5])) + ((acc[2] + acc[6]) + (acc[3] + acc[7]));
  for (; i < n; ++i) sum += a[i] * b[i];
  return sum;
}

__attribute__((target("avx2"))) float dot_avx2(const float* a, const float* b, std::size_t n) {
  return dot_lanes(a, b, n);
}

float dot_baseline(const float* a, const float* b, std::size_t n) { return dot_lanes(a, b, n); }

using DotFunction = float (*)(const float*, const float*, std::size_t);

// Chosen once at start-up. A plain pointer rather than an ifunc: resolvers run
// before sanitizer runtimes are ready.
DotFunction pick_dot() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") ? dot_avx2 : dot_baseline;
}

const DotFunction kDot = pick_dot();

}  // namespace

float dot_product(const float* a, const float* b, std::size_t n) { return kDot(a, b, n); }

float sequential_norm(const float* v, std::size_t n) {
  float sum = 0.0f;
  for (std::size_t i = 0; i < n; ++i) sum += v[i] * v[i];
  return std::sqrt(sum);
}

}  // namespace tallowmere
