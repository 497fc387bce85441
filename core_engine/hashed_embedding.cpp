/*
 * Builds a deterministic bag-of-words vector. Each word is hashed with SipHash-1-3; the hash
 * modulo the dimension picks a bucket, and its upper 32 bits give a value in [-1, 1). That value,
 * weighted by word position, is summed into the bucket, and the sum is scaled to unit length.
 */
#include "core_engine/hashed_embedding.h"

#include <array>
#include <cmath>

#include "common/siphash.h"
#include "common/unicode.h"
#include "common/words.h"

namespace tallowmere {

std::vector<float> hashed_embedding(std::string_view text) {
  // Words are hashed as the lossy decoding spells them, so raw bytes from a
  // client land where the same bytes decoded at ingestion did.
  if (!is_valid_utf8(text)) return hashed_embedding(decode_utf8_lossy(text));
  std::array<float, kEmbeddingDimension> accumulator{};
  std::uint32_t index = 0;
  for_each_word(text, [&](std::string_view token) {
    SipHasher13 hasher;
    hasher.write_str(token);
    const std::uint64_t h = hasher.finish();
    const std::size_t bucket = static_cast<std::size_t>(h % kEmbeddingDimension);
    const float upper = static_cast<float>(static_cast<std::uint32_t>(h >> 32));
    // upper / 2^32 lies in [0, 1), so doubling and subtracting 1 maps it into [-1, 1); an upper
    // half of 2^31 gives 0.
    const float s = upper * 0x1.0p-32f * 2.0f + -1.0f;
    // The first word weighs 1 and the second 1/sqrt(2), about 0.707.
    const float w = 1.0f / std::sqrt(static_cast<float>(index) + 1.0f);
    const float product = w * s;
    accumulator[bucket] = accumulator[bucket] + product;
    ++index;
  });

  float sum = 0.0f;
  for (float component : accumulator) {
    const float square = component * component;
    sum = sum + square;
  }
  // The floor keeps a wordless text at all zeros rather than dividing 0 by 0.
  const float divisor = std::max(std::sqrt(sum), 1e-12f);
  std::vector<float> result(kEmbeddingDimension);
  for (std::size_t i = 0; i < kEmbeddingDimension; ++i) result[i] = accumulator[i] / divisor;
  return result;
}

}  // namespace tallowmere
