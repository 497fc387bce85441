// The cost of sealing in the vault: store_chunk and fetch_chunk per second on
// 2,000-byte chunks beside the same statements over the same JSON bytes
// without sealing, in the same run and the same folder; and the raw sealing
// throughput. Prints the ratios at the end.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

#include "vector_store/chunk_json.h"
#include "vector_store/chunk_sealing.h"
#include "vector_store/document_vault.h"

namespace {

using namespace tallowmere;
namespace fs = std::filesystem;

constexpr int kPrefilled = 2000;

SessionKey bench_key() { return *SessionKey::from_hex(std::string(64, '5')); }

DocumentChunk make_chunk(int i) {
  std::string content;
  while (content.size() < 2000) content += "quarterly revenue grew in the northern region ";
  content.resize(2000);
  char id[17];
  std::snprintf(id, sizeof id, "%016x", i);
  return DocumentChunk{
      id,        "DOC-report.txt", static_cast<std::uint64_t>(i), content, 300, std::nullopt,
      "General", {"finance"}};
}

// A fresh folder per benchmark, removed afterwards.
struct Folder {
  Folder() {
    std::string pattern = (fs::temp_directory_path() / "vault_bench_XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    path = pattern;
  }
  ~Folder() { fs::remove_all(path); }
  std::string db() const { return (path / "rag_vault.db").string(); }
  fs::path path;
};

std::unique_ptr<DocumentVault> filled_vault(const Folder& folder, int rows) {
  auto vault = std::move(*open_vault(folder.db()));
  for (int i = 0; i < rows; ++i) (void)vault->store_chunk(bench_key(), make_chunk(i));
  return vault;
}

void BM_StoreChunk(benchmark::State& state) {
  Folder folder;
  auto vault = filled_vault(folder, 0);
  SessionKey key = bench_key();
  int i = 0;
  for (auto _ : state) {
    if (!vault->store_chunk(key, make_chunk(i++))) state.SkipWithError("store failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StoreChunk)->UseRealTime();

// The same INSERT on the same schema, the chunk JSON stored in the clear.
void BM_PlainSqliteInsert(benchmark::State& state) {
  Folder folder;
  auto vault = filled_vault(folder, 0);  // creates the same schema
  vault.reset();
  sqlite3* db = nullptr;
  sqlite3_open_v2(folder.db().c_str(), &db, 0x8046, nullptr);
  const std::string nonce(12, 'n');
  int i = 0;
  for (auto _ : state) {
    DocumentChunk chunk = make_chunk(i++);
    std::string json = write_chunk_json(chunk);
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT OR REPLACE INTO encrypted_chunks (chunk_id, doc_id_hash, nonce, "
                       "ciphertext) VALUES (?1, ?2, ?3, ?4)",
                       -1, &s, nullptr);
    sqlite3_bind_text(s, 1, chunk.chunk_id.data(), -1, SQLITE_STATIC);
    sqlite3_bind_text(s, 2, chunk.doc_id.data(), -1, SQLITE_STATIC);
    sqlite3_bind_blob(s, 3, nonce.data(), 12, SQLITE_STATIC);
    sqlite3_bind_blob(s, 4, json.data(), static_cast<int>(json.size()), SQLITE_STATIC);
    if (sqlite3_step(s) != SQLITE_DONE) state.SkipWithError("insert failed");
    sqlite3_finalize(s);
  }
  sqlite3_close(db);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PlainSqliteInsert)->UseRealTime();

void BM_FetchChunk(benchmark::State& state) {
  Folder folder;
  auto vault = filled_vault(folder, kPrefilled);
  SessionKey key = bench_key();
  int i = 0;
  for (auto _ : state) {
    auto chunk = vault->fetch_chunk(key, make_chunk(i++ % kPrefilled).chunk_id);
    if (!chunk) state.SkipWithError("fetch failed");
    benchmark::DoNotOptimize(chunk);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FetchChunk)->UseRealTime();

// The same SELECT, the stored bytes parsed as JSON without unsealing.
void BM_PlainSqliteSelect(benchmark::State& state) {
  Folder folder;
  filled_vault(folder, 0).reset();
  sqlite3* db = nullptr;
  sqlite3_open_v2(folder.db().c_str(), &db, 0x8046, nullptr);
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  for (int i = 0; i < kPrefilled; ++i) {
    DocumentChunk chunk = make_chunk(i);
    std::string json = write_chunk_json(chunk);
    std::string sql = "INSERT INTO encrypted_chunks VALUES ('" + chunk.chunk_id +
                      "', 'h', x'000000000000000000000000', ?1)";
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr);
    sqlite3_bind_blob(s, 1, json.data(), static_cast<int>(json.size()), SQLITE_STATIC);
    sqlite3_step(s);
    sqlite3_finalize(s);
  }
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  int i = 0;
  for (auto _ : state) {
    std::string id = make_chunk(i++ % kPrefilled).chunk_id;
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db, "SELECT nonce, ciphertext FROM encrypted_chunks WHERE chunk_id = ?1", -1,
                       &s, nullptr);
    sqlite3_bind_text(s, 1, id.data(), -1, SQLITE_STATIC);
    if (sqlite3_step(s) != SQLITE_ROW) state.SkipWithError("select failed");
    std::string_view json(static_cast<const char*>(sqlite3_column_blob(s, 1)),
                          sqlite3_column_bytes(s, 1));
    auto chunk = parse_chunk_json(json);
    benchmark::DoNotOptimize(chunk);
    sqlite3_finalize(s);
  }
  sqlite3_close(db);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PlainSqliteSelect)->UseRealTime();

void BM_Seal(benchmark::State& state) {
  const std::string text(static_cast<std::size_t>(state.range(0)), 'x');
  SessionKey key = bench_key();
  for (auto _ : state) benchmark::DoNotOptimize(encrypt_chunk(key, text));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Seal)->Arg(2000)->Arg(1 << 20);

void BM_Unseal(benchmark::State& state) {
  const std::string text(static_cast<std::size_t>(state.range(0)), 'x');
  SessionKey key = bench_key();
  auto sealed = *encrypt_chunk(key, text);
  for (auto _ : state) benchmark::DoNotOptimize(decrypt_chunk(key, sealed.sealed, sealed.nonce));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Unseal)->Arg(2000)->Arg(1 << 20);

// Keeps each run's items per second to print the ratios after the table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      auto it = run.counters.find("items_per_second");
      if (it != run.counters.end()) rates_[run.benchmark_name()] = it->second.value;
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    print("store_chunk", "BM_StoreChunk/real_time", "BM_PlainSqliteInsert/real_time");
    print("fetch_chunk", "BM_FetchChunk/real_time", "BM_PlainSqliteSelect/real_time");
  }

 private:
  void print(const char* what, const std::string& sealed, const std::string& plain) {
    if (!rates_.count(sealed) || !rates_.count(plain)) return;
    std::printf("%s: %.0f/s sealed, %.0f/s plain SQLite, sealed/plain = %.3f\n", what,
                rates_[sealed], rates_[plain], rates_[sealed] / rates_[plain]);
  }
  std::map<std::string, double> rates_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
}
