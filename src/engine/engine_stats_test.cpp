/*
 * Tests collect_engine_stats and its JSON form against a state built over a temporary vault file.
 * The tests cover a fresh state and a flat index that is counted until the graph holds a node.
 * They also cover a vault whose table was dropped from outside: it counts zero while the index
 * counts stay.
 */
#include "src/engine/engine_stats.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "src/engine/test_support.h"

namespace tallowmere {
namespace {

using testing::make_state;
using testing::run;
using testing::TempFolder;

// A 384-float vector with a single 1 on the given axis, so vectors built on different axes are
// distinct.
std::vector<float> unit(std::size_t axis) {
  std::vector<float> v(384, 0.0f);
  v[axis] = 1.0f;
  return v;
}

DocumentChunk chunk(std::string id) {
  DocumentChunk chunk;
  chunk.chunk_id = std::move(id);
  return chunk;
}

// The writer defaults to sorted keys, so matching the declared order proves that write_json
// chooses its own order.
std::string stats_json(const EngineStats& stats) {
  // A sorted default must not reorder the statistics.
  JsonWriter writer(JsonWriter::KeyOrder::kSorted);
  write_json(writer, stats);
  return writer.take();
}

TEST(EngineStats, FreshSystemCountsNothing) {
  TempFolder folder;
  auto state = make_state(folder.path() / "vault.db");
  EXPECT_EQ(stats_json(collect_engine_stats(*state)),
            R"({"total_encrypted_chunks":0,"indexed_vectors_in_ram":0,"indexed_bm25_docs":0})");
}

TEST(EngineStats, FlatCountsUntilTheGraphHoldsANode) {
  TempFolder folder;
  auto state = make_state(folder.path() / "vault.db");
  // make_state's key holder is expected to hold a key here; the optional is dereferenced without a
  // check.
  const SessionKey key = *run(state->key_holder->current_key());
  for (const char* id : {"a", "b", "c", "d"}) {
    ASSERT_TRUE(state->document_vault->store_chunk(key, chunk(id)));
  }
  // The vault gets 4 rows, the flat index 3 entries and BM25 2 documents. These are distinct
  // counts, so a swapped field would show.
  flat_add_batch(*state->flat_index, {{"a", unit(0)}, {"b", unit(1)}, {"c", unit(2)}});
  bm25_add_batch(*state->bm25_index, {{"a", "alpha words"}, {"b", "beta words"}});

  EngineStats stats = collect_engine_stats(*state);
  EXPECT_EQ(stats.total_encrypted_chunks, 4u);
  EXPECT_EQ(stats.indexed_vectors_in_ram, 3u);
  EXPECT_EQ(stats.indexed_bm25_docs, 2u);

  // Once the graph holds one node, its count (1) replaces the flat count (3).
  insert_batch(*state->hnsw_index, {{"a", unit(0)}});
  EXPECT_EQ(collect_engine_stats(*state).indexed_vectors_in_ram, 1u);
}

TEST(EngineStats, UnreadableVaultCountsZero) {
  TempFolder folder;
  const auto path = folder.path() / "vault.db";
  auto state = make_state(path);
  const SessionKey key = *run(state->key_holder->current_key());
  ASSERT_TRUE(state->document_vault->store_chunk(key, chunk("a")));
  bm25_add_batch(*state->bm25_index, {{"a", "alpha words"}});
  flat_add_batch(*state->flat_index, {{"a", unit(0)}});

  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  // The table is dropped through a second connection, so count_chunks fails and the statistic
  // reports 0.
  ASSERT_EQ(sqlite3_exec(db, "DROP TABLE encrypted_chunks", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);

  EngineStats stats = collect_engine_stats(*state);
  EXPECT_EQ(stats.total_encrypted_chunks, 0u);
  EXPECT_EQ(stats.indexed_vectors_in_ram, 1u);
  EXPECT_EQ(stats.indexed_bm25_docs, 1u);
}

}  // namespace
}  // namespace tallowmere
