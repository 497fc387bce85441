// Single-precision vector kernels shared by the flat index and the HNSW graph.
// Pure functions, thread-safe.
#pragma once

#include <cstddef>
#include <new>
#include <vector>

namespace tallowmere {

// Dot product of two arrays of n floats. The sum runs over 32 independent
// lanes combined in a fixed order, so the result is the same bit for bit on
// every x86-64 machine, whichever instruction set the call dispatches to (a
// NaN result is always the one default quiet NaN).
float dot_product(const float* a, const float* b, std::size_t n);

// out[j] = dot_product(query, rows[j], n) for each of `count` rows, bit for
// bit, computed several rows at a time where the machine allows.
void dot_products(const float* query, const float* const* rows, std::size_t count, std::size_t n,
                  float* out);

using DotFunction = float (*)(const float*, const float*, std::size_t);

// The instruction sets the dot product is built for; all give the same bits.
enum class DotKernel { kScalar, kAvx2, kAvx512 };

// The kernel for `kernel`, or null when this machine cannot run it.
DotFunction dot_function(DotKernel kernel);

// The widest kernel this machine runs, chosen once; hot loops fetch it once
// instead of dispatching per call.
DotFunction best_dot_function();

// Allocates on 64-byte boundaries, so that no 64-byte vector load of an array
// whose rows are whole cache lines splits a line.
template <typename T>
struct CacheAlignedAllocator {
  using value_type = T;
  static constexpr std::align_val_t kAlignment{64};

  CacheAlignedAllocator() = default;
  template <typename U>
  CacheAlignedAllocator(const CacheAlignedAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T), kAlignment)); }
  void deallocate(T* p, std::size_t) noexcept { ::operator delete(p, kAlignment); }
  friend bool operator==(const CacheAlignedAllocator&, const CacheAlignedAllocator&) {
    return true;
  }
};

template <typename T>
using CacheAlignedVector = std::vector<T, CacheAlignedAllocator<T>>;

// Square root of the sum of squares, summed in index order from zero.
float sequential_norm(const float* v, std::size_t n);

}  // namespace tallowmere
