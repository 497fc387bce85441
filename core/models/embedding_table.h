// EmbeddingTable: the decoder's token-embedding matrix in 4-bit form. Row t
// (token id t, 0 to 151935) holds 1536 values in 48 groups of 32; value f of
// the flat matrix is the code in byte f / 2 (low four bits for even f, high
// four bits for odd f) and stands for (code - 8) * scales[f / 32].
//
// Tables read from files may be shorter than the full matrix: missing codes
// give zeros and missing scales give 0.01. The default table (every code 8,
// every scale 0.02, so every row is zero) is represented without storage.
// Immutable after creation; lookups take no lock and may run concurrently.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "common/app_error.h"

namespace tallowmere {

inline constexpr std::size_t kTokenEmbeddingWidth = 1536;
inline constexpr std::uint64_t kLastEmbeddingRow = 151935;

class EmbeddingTable {
 public:
  // The default table: 116,686,848 code bytes of 0x88, 7,292,928 scales of 0.02.
  static EmbeddingTable default_table() { return EmbeddingTable(); }
  // `q4` holds the code bytes, two codes per byte.
  static EmbeddingTable from_data(std::string q4, std::vector<float> scales);
  // Reads both files whole: scales as little-endian floats, a trailing partial
  // float ignored. A read failure carries the operating system's message.
  static Result<EmbeddingTable> read_files(const std::filesystem::path& q4_path,
                                           const std::filesystem::path& scales_path);

  bool is_default() const { return default_; }
  std::size_t code_bytes() const;
  std::size_t scale_count() const;

  // Writes the 1536 values of token `id`'s row (ids above the last row use it).
  void lookup_into(std::uint64_t id, std::span<float, kTokenEmbeddingWidth> out) const;

 private:
  EmbeddingTable() = default;
  bool default_ = true;
  std::string q4_;
  std::vector<float> scales_;
};

// The row of token `id` as a new list of exactly 1536 values.
std::vector<float> lookup_embedding(const EmbeddingTable& table, std::uint64_t id);

}  // namespace tallowmere
