// Engine statistics: how many sealed chunks the vault holds and how many
// entries the in-memory indexes hold. The three counts are read one after
// another, each under its own lock and never two at once, so they may
// disagree while a document is being ingested. Thread-safe; never fails (a
// vault that cannot be counted counts 0).
#pragma once

#include <cstdint>

#include "common/json_writer.h"
#include "src/engine/app_state.h"

namespace tallowmere {

struct EngineStats {
  std::uint64_t total_encrypted_chunks = 0;  // vault rows; 0 when counting fails
  std::uint64_t indexed_vectors_in_ram =
      0;  // graph nodes, or flat entries while the graph is empty
  std::uint64_t indexed_bm25_docs = 0;
};

// Blocks briefly on the vault connection's mutex; nothing here waits
// asynchronously.
EngineStats collect_engine_stats(const AppState& state);

// A JSON object with the keys in declaration order, whatever the writer's
// default order.
void write_json(JsonWriter& writer, const EngineStats& stats);

}  // namespace tallowmere
