#include "src/engine/test_support.h"

#include <cstdlib>

namespace tallowmere::testing {

TempFolder::TempFolder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tallowmere-XXXXXX").string();
  path_ = ::mkdtemp(pattern.data());
}

TempFolder::~TempFolder() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::shared_ptr<AppState> make_state(const std::filesystem::path& vault_path,
                                     EmbeddingService embedder, bool with_key) {
  auto vault = open_vault(vault_path.string());
  if (!vault) std::abort();
  auto state = std::make_shared<AppState>(AppState{
      .parser_settings = std::make_shared<ParserSettings>(ParserSettings::standard()),
      .document_vault = std::move(*vault),
      .flat_index = std::make_shared<FlatIndex>(384),
      .hnsw_index = std::make_shared<HnswIndex>(384),
      .bm25_index = std::make_shared<Bm25Index>(),
      .embedder = std::make_shared<EmbeddingService>(std::move(embedder)),
      .generator = nullptr,
      .key_holder = std::make_shared<VaultKeyHolder>(),
      .customer_store = std::make_shared<CustomerStore>(),
      .processed_files = std::make_shared<ProcessedFiles>(),
  });
  if (with_key) {
    run(state->key_holder->set_key(*SessionKey::from_hex(std::string(64, 'a'))));
  }
  return state;
}

}  // namespace tallowmere::testing
