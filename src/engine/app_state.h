// AppState: the application state shared by the router, every request handler
// and the storage watcher. Built once at start-up after everything it holds,
// never changed afterwards; each component carries its own locks.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "common/shared_mutex.h"
#include "core_engine/embedding_service.h"
#include "src/crm/customer_store.h"
#include "text_parser/parser_settings.h"
#include "vector_store/bm25.h"
#include "vector_store/document_vault.h"
#include "vector_store/flat_index.h"
#include "vector_store/hnsw.h"
#include "vector_store/session_key.h"

namespace tallowmere {

class GenerationService;

// The storage watcher's record of each file name's size at its last
// successful ingestion. Thread-safe.
class ProcessedFiles {
 public:
  std::optional<std::uint64_t> size_of(const std::string& name) const {
    std::shared_lock lock(mutex_);
    auto found = sizes_.find(name);
    if (found == sizes_.end()) return std::nullopt;
    return found->second;
  }
  void record(const std::string& name, std::uint64_t size) {
    std::unique_lock lock(mutex_);
    sizes_.insert_or_assign(name, size);
  }

 private:
  mutable SharedMutex mutex_;
  std::unordered_map<std::string, std::uint64_t> sizes_;  // guarded by mutex_
};

struct AppState {
  std::shared_ptr<const ParserSettings> parser_settings;
  std::shared_ptr<DocumentVault> document_vault;
  std::shared_ptr<FlatIndex> flat_index;
  std::shared_ptr<HnswIndex> hnsw_index;
  std::shared_ptr<Bm25Index> bm25_index;
  std::shared_ptr<const EmbeddingService> embedder;
  std::shared_ptr<const GenerationService> generator;
  std::shared_ptr<VaultKeyHolder> key_holder;
  std::shared_ptr<CustomerStore> customer_store;
  std::shared_ptr<ProcessedFiles> processed_files;
};

}  // namespace tallowmere
