// Single-precision vector kernels shared by the flat index and the HNSW graph.
// Pure functions, thread-safe.
#pragma once

#include <cstddef>

namespace tallowmere {

// Dot product of two arrays of n floats. The sum runs over 32 independent
// lanes combined in a fixed order, so the result is the same bit for bit on
// every x86-64 machine, whichever instruction set the call dispatches to.
float dot_product(const float* a, const float* b, std::size_t n);

// Square root of the sum of squares, summed in index order from zero.
float sequential_norm(const float* v, std::size_t n);

}  // namespace tallowmere
