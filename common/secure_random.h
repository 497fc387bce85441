// A cryptographically strong random source: one generator per thread, backed
// by OpenSSL's RAND_bytes and refilled in blocks. Draws the vault's nonces and
// the HNSW levels. Thread-safe (each thread has its own buffer).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace tallowmere {

// Fills `out` with strong random bytes. Aborts the process if the operating
// system's entropy source fails, since nothing sealed could be trusted then.
void fill_secure_random(std::span<std::uint8_t> out);

std::uint64_t secure_random_u64();

// A double uniform in [0, 1), from 53 random bits.
double secure_random_unit();

}  // namespace tallowmere
