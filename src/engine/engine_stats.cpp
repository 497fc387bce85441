#include "src/engine/engine_stats.h"

namespace tallowmere {

EngineStats collect_engine_stats(const AppState& state) {
  EngineStats stats;
  // A failed count is reported as an empty vault, never as a failure.
  if (auto rows = state.document_vault->count_chunks(); rows && *rows > 0) {
    stats.total_encrypted_chunks = static_cast<std::uint64_t>(*rows);
  }
  // Each len() takes and releases its own read lock; the graph is asked again
  // rather than trusting a count that an insertion may already have changed.
  if (state.hnsw_index->len() >= 1) {
    stats.indexed_vectors_in_ram = state.hnsw_index->len();
  } else {
    stats.indexed_vectors_in_ram = state.flat_index->len();
  }
  stats.indexed_bm25_docs = state.bm25_index->doc_count();
  return stats;
}

void write_json(JsonWriter& writer, const EngineStats& stats) {
  writer.begin_object(JsonWriter::KeyOrder::kDeclared);
  writer.key("total_encrypted_chunks").u64(stats.total_encrypted_chunks);
  writer.key("indexed_vectors_in_ram").u64(stats.indexed_vectors_in_ram);
  writer.key("indexed_bm25_docs").u64(stats.indexed_bm25_docs);
  writer.end_object();
}

}  // namespace tallowmere
