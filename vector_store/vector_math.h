// Single-precision vector kernels shared by the flat index and the HNSW graph.
// Pure functions, thread-safe.
#pragma once

#include <cstddef>

namespace tallowmere {

// Dot product of two arrays of n floats. The sum runs over 32 independent
// lanes combined in a fixed order, so the result is the same bit for bit on
// every x86-64 machine, whichever instruction set the call dispatches to (a
// NaN result is always the one default quiet NaN).
float dot_product(const float* a, const float* b, std::size_t n);

using DotFunction = float (*)(const float*, const float*, std::size_t);

// The instruction sets the dot product is built for; all give the same bits.
enum class DotKernel { kScalar, kAvx2, kAvx512 };

// The kernel for `kernel`, or null when this machine cannot run it.
DotFunction dot_function(DotKernel kernel);

// The widest kernel this machine runs, chosen once; hot loops fetch it once
// instead of dispatching per call.
DotFunction best_dot_function();

// Square root of the sum of squares, summed in index order from zero.
float sequential_norm(const float* v, std::size_t n);

}  // namespace tallowmere
