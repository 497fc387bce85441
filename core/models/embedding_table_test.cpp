/*
 * Checks how rows are decoded: clamping of large ids, the order of the two codes in a byte, zero
 * fill past the stored codes, short scales files with trailing bytes, the size and positive zeros
 * of the default table, and the read-error message.
 */
#include "core/models/embedding_table.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>

#include <unistd.h>

namespace tallowmere {
namespace {

namespace fs = std::filesystem;

TEST(EmbeddingTable, IdsBeyondTheLastRowUseTheLastRow) {
  // A full-length code table; the scales stop early, so every row uses 0.01.
  std::string q4((kLastEmbeddingRow + 1) * kTokenEmbeddingWidth / 2, '\x88');
  // Only the last row gets varied bytes (k % 251). The row before it stays at 0x88, which decodes
  // to zeros, so the two rows differ.
  for (std::size_t k = 0; k < kTokenEmbeddingWidth / 2; ++k)
    q4[kLastEmbeddingRow * kTokenEmbeddingWidth / 2 + k] = static_cast<char>(k % 251);
  const auto table = EmbeddingTable::from_data(std::move(q4), {1.0f});
  const auto last = lookup_embedding(table, kLastEmbeddingRow);
  // The one scale covers group 0 of row 0 only, so the last row uses 0.01. Byte 1 holds 1, and its
  // low half gives (1 − 8) × 0.01.
  EXPECT_EQ(last[2], (1.0f - 8.0f) * 0.01f);  // byte 1, low half
  EXPECT_EQ(lookup_embedding(table, kLastEmbeddingRow + 1), last);
  EXPECT_EQ(lookup_embedding(table, std::numeric_limits<std::uint64_t>::max()), last);
  EXPECT_NE(lookup_embedding(table, kLastEmbeddingRow - 1), last);
}

TEST(EmbeddingTable, LowHalfComesFirstAndMissingCodesAreZero) {
  const auto table = EmbeddingTable::from_data(std::string(1, '\x0F'), {0.5f});
  const auto row = lookup_embedding(table, 0);
  ASSERT_EQ(row.size(), kTokenEmbeddingWidth);
  EXPECT_EQ(row[0], 3.5f);
  EXPECT_EQ(row[1], -4.0f);
  for (std::size_t i = 2; i < row.size(); ++i) ASSERT_EQ(row[i], 0.0f) << i;
  // Row 7 starts far past the single byte, so every value in it is zero.
  EXPECT_EQ(lookup_embedding(table, 7), std::vector<float>(kTokenEmbeddingWidth, 0.0f));
}

TEST(EmbeddingTable, ShortScalesFileIgnoresTheTrailingBytesAndDefaultsTo0_01) {
  const fs::path dir = fs::temp_directory_path() / ("tallowmere_table_" + std::to_string(getpid()));
  fs::create_directories(dir);
  {
    // Two rows of code byte 0x9A: low half 10 (+2), high half 9 (+1).
    std::ofstream(dir / "q4", std::ios::binary) << std::string(kTokenEmbeddingWidth, '\x9A');
    std::ofstream scales(dir / "scales", std::ios::binary);
    const float two = 2.0f;
    // 25 floats plus 2 stray bytes give a scale count of 25, covering groups 0 to 24 of row 0.
    for (int i = 0; i < 25; ++i) scales.write(reinterpret_cast<const char*>(&two), 4);
    scales.write("\x01\x02", 2);
  }
  auto table = EmbeddingTable::read_files(dir / "q4", dir / "scales");
  fs::remove_all(dir);
  ASSERT_TRUE(table) << table.error().outermost();
  EXPECT_EQ(table->scale_count(), 25u);
  const auto row0 = lookup_embedding(*table, 0), row1 = lookup_embedding(*table, 1);
  for (std::size_t i = 0; i < kTokenEmbeddingWidth; i += 2) {
    // Values 0 to 799 of row 0 fall in groups with scale 2.0, and the rest use 0.01. Row 1 has no
    // scales at all.
    const float scale = i / 32 < 25 ? 2.0f : 0.01f;
    ASSERT_EQ(row0[i], 2.0f * scale) << i;
    ASSERT_EQ(row0[i + 1], 1.0f * scale) << i;
    ASSERT_EQ(row1[i], 2.0f * 0.01f) << i;
    ASSERT_EQ(row1[i + 1], 1.0f * 0.01f) << i;
  }
}

TEST(EmbeddingTable, DefaultTableHasTheFullSizeAndOnlyZeros) {
  const auto table = EmbeddingTable::default_table();
  EXPECT_EQ(table.code_bytes(), 116'686'848u);
  EXPECT_EQ(table.scale_count(), 7'292'928u);
  for (std::uint64_t id : {0ull, 151643ull, 151935ull, 999999ull}) {
    const auto row = lookup_embedding(table, id);
    ASSERT_EQ(row.size(), kTokenEmbeddingWidth);
    // The signbit check ensures the default rows hold +0.0, not −0.0.
    for (float v : row) ASSERT_TRUE(v == 0.0f && !std::signbit(v));
  }
}

TEST(EmbeddingTable, ReadFailureCarriesTheOperatingSystemMessage) {
  auto table = EmbeddingTable::read_files("/nonexistent/q4", "/nonexistent/scales");
  ASSERT_FALSE(table);
  // The message carries the operating system's text and error number.
  EXPECT_EQ(table.error().outermost(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace tallowmere
