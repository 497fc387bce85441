// The hashed bag-of-words embedding used when no sentence-embedding model is
// attached: deterministic bit for bit on every machine. Pure, thread-safe,
// never fails.
#pragma once

#include <string_view>
#include <vector>

#include "core/models/bge_embedder.h"

namespace tallowmere {

// A unit-length 384-float vector, or 384 zeros for a text without words. Any
// bytes are accepted; they embed as their lossy UTF-8 decoding does.
std::vector<float> hashed_embedding(std::string_view text);

}  // namespace tallowmere
