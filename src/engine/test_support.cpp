/*
 * Helpers shared by the engine tests: a self-deleting temporary folder, a minimal PDF builder, and
 * a factory for an AppState on a fresh vault with empty indexes.
 */
#include "src/engine/test_support.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace tallowmere::testing {

TempFolder::TempFolder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tallowmere-XXXXXX").string();
  // mkdtemp replaces the trailing XXXXXX in place and creates the folder, which is why the pattern
  // string is passed as a writable buffer.
  path_ = ::mkdtemp(pattern.data());
}

TempFolder::~TempFolder() {
  std::error_code ignored;
  // The error_code overload keeps the destructor from throwing when removal fails.
  std::filesystem::remove_all(path_, ignored);
}

std::string tiny_pdf(const std::string& text) {
  std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 100] /Contents 4 0 R "
      "/Resources << /Font << /F1 5 0 R >> >> >>",
      "",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
  };
  const std::string stream = "BT /F1 12 Tf 10 50 Td (" + text + ") Tj ET";
  // The content stream is built first so its byte count can fill /Length before object 4 is
  // placed.
  objects[3] =
      "<< /Length " + std::to_string(stream.size()) + " >>\nstream\n" + stream + "\nendstream";
  std::string pdf = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    // Each object's byte offset is taken before it is appended, for use in the cross-reference
    // table.
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const std::size_t xref = pdf.size();
  // Six entries: the free entry 0 plus the five objects.
  pdf += "xref\n0 6\n0000000000 65535 f \n";
  for (std::size_t offset : offsets) {
    char line[21];
    // Each entry is exactly 20 bytes; the 21-byte buffer leaves room for snprintf's terminator.
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
    pdf += line;
  }
  pdf += "trailer\n<< /Size 6 /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

std::shared_ptr<AppState> make_state(const std::filesystem::path& vault_path,
                                     EmbeddingService embedder, bool with_key) {
  auto vault = open_vault(vault_path.string());
  // Without a vault no test can proceed, so the process aborts.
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
