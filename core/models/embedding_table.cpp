/*
 * Decodes rows of a 4-bit quantized token-embedding matrix. A table is either the storage-free
 * default, whose rows are all zero, or code bytes plus per-group scales, given directly or read
 * from two files. lookup_into walks the 48 groups of a row; each group draws 16 code bytes and one
 * scale. Any values the stored codes do not reach are filled with zeros.
 */
#include "core/models/embedding_table.h"

#include <algorithm>
#include <bit>

#include "core/models/tokenizer.h"

namespace tallowmere {
namespace {

// 1536 / 32 = 48 groups per row.
constexpr std::size_t kGroupsPerRow = kTokenEmbeddingWidth / 32;
// 151936 rows × 1536 / 2 = 116,686,848 bytes; the scale count below is 151936 × 48 = 7,292,928.
constexpr std::size_t kDefaultCodeBytes = (kLastEmbeddingRow + 1) * kTokenEmbeddingWidth / 2;
constexpr std::size_t kDefaultScales = (kLastEmbeddingRow + 1) * kGroupsPerRow;
// The scale used for any group beyond the end of scales_.
constexpr float kMissingScale = 0.01f;

}  // namespace

EmbeddingTable EmbeddingTable::from_data(std::string q4, std::vector<float> scales) {
  EmbeddingTable table;
  table.default_ = false;
  table.q4_ = std::move(q4);
  table.scales_ = std::move(scales);
  return table;
}

Result<EmbeddingTable> EmbeddingTable::read_files(const std::filesystem::path& q4_path,
                                                  const std::filesystem::path& scales_path) {
  auto q4 = read_text_file(q4_path);
  if (!q4) return std::move(q4).error();
  auto raw = read_text_file(scales_path);
  if (!raw) return std::move(raw).error();
  // The division truncates: 102 bytes give 25 floats, and the last 2 bytes are ignored.
  std::vector<float> scales(raw->size() / 4);
  for (std::size_t i = 0; i < scales.size(); ++i) {
    const auto* b = reinterpret_cast<const std::uint8_t*>(raw->data()) + 4 * i;
    // The bytes are assembled little-endian whatever the host's byte order.
    const std::uint32_t bits = std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 |
                               std::uint32_t{b[2]} << 16 | std::uint32_t{b[3]} << 24;
    scales[i] = std::bit_cast<float>(bits);
  }
  return from_data(std::move(q4).value(), std::move(scales));
}

std::size_t EmbeddingTable::code_bytes() const { return default_ ? kDefaultCodeBytes : q4_.size(); }

std::size_t EmbeddingTable::scale_count() const {
  return default_ ? kDefaultScales : scales_.size();
}

void EmbeddingTable::lookup_into(std::uint64_t id,
                                 std::span<float, kTokenEmbeddingWidth> out) const {
  // Every default row decodes to (8 - 8) * 0.02, which is +0.0.
  if (default_) {
    std::fill(out.begin(), out.end(), 0.0f);
    return;
  }
  // Ids beyond the last row are clamped to it, up to the largest uint64.
  const std::uint64_t row = std::min(id, kLastEmbeddingRow);
  std::size_t written = 0;
  for (std::size_t j = 0; j < kGroupsPerRow; ++j) {
    // g is the group's index in the flat matrix; its 32 codes fill 16 bytes starting at 16 × g.
    // Example: row 1, group 0 gives g = 48, which covers bytes 768 to 783.
    const std::size_t g = static_cast<std::size_t>(row) * kGroupsPerRow + j;
    const float scale = g < scales_.size() ? scales_[g] : kMissingScale;
    const std::size_t begin = 16 * g;
    if (begin >= q4_.size()) break;  // later groups have no codes either
    // A table that ends mid-group decodes only the bytes that are present.
    const std::size_t end = std::min(begin + 16, q4_.size());
    for (std::size_t k = begin; k < end; ++k) {
      const auto b = static_cast<std::uint8_t>(q4_[k]);
      // The low four bits come first. Byte 0x0F with scale 0.5 gives (15 − 8) × 0.5 = 3.5, then (0
      // − 8) × 0.5 = −4.
      out[written++] = static_cast<float>(static_cast<int>(b & 15) - 8) * scale;
      out[written++] = static_cast<float>(static_cast<int>(b >> 4) - 8) * scale;
    }
  }
  // Values past the last stored code become zero, including the case where nothing was written at
  // all.
  std::fill(out.begin() + static_cast<std::ptrdiff_t>(written), out.end(), 0.0f);
}

std::vector<float> lookup_embedding(const EmbeddingTable& table, std::uint64_t id) {
  std::vector<float> values(kTokenEmbeddingWidth);
  table.lookup_into(id, std::span<float, kTokenEmbeddingWidth>(values));
  return values;
}

}  // namespace tallowmere
