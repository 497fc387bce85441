/*
 * Tests the ingestion pipeline end to end on states from make_state, each over its own temporary
 * vault file. The failure tests cover a locked vault, blank input, an embedding error and a vault
 * insert that fails part way. Each checks what is left in the vault, the indexes and the customer
 * store. Other tests check chunk windows and re-ingestion, page headers from PDFs, directly posted
 * text and customer links. The last test runs concurrent ingestions while a thread keeps querying
 * all three indexes.
 */
#include "src/engine/ingestion.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <thread>

#include "core_engine/hashed_embedding.h"
#include "src/engine/test_support.h"

namespace tallowmere {
namespace {

using testing::make_state;
using testing::run;
using testing::TempFolder;

// Builds n distinct tokens "w0 w1 ..." each followed by a space, so the chunk count depends only
// on n.
std::string words(std::size_t n) {
  std::string text;
  for (std::size_t i = 0; i < n; ++i) {
    text += 'w';
    text += std::to_string(i);
    text += ' ';
  }
  return text;
}

// Blocks until ingest_document finishes, with category "General" and doc id "DOC-1" unless
// overridden.
Result<IngestionResult> ingest(std::shared_ptr<const AppState> state, std::string bytes,
                               std::string filename = "notes.txt",
                               std::optional<std::string> customer = std::nullopt,
                               std::string doc_id = "DOC-1") {
  return run(ingest_document(std::move(state), std::move(doc_id), std::move(filename),
                             std::move(bytes), "General", std::move(customer)));
}

// Throws when the id is missing, so the test fails instead of reading a dangling reference.
const CustomerRecord& find_customer(const std::vector<CustomerRecord>& list, std::string_view id) {
  for (const auto& r : list) {
    if (r.id == id) return r;
  }
  throw std::runtime_error("no such customer");
}

TEST(ContextualText, HeaderWithAndWithoutPage) {
  EXPECT_EQ(contextual_text("report.pdf", "Finance", 3u, "Total due"),
            "[Document: report.pdf | Category: Finance | Page: 3]\nTotal due");
  EXPECT_EQ(contextual_text("a.txt", "Notes", std::nullopt, "Hello"),
            "[Document: a.txt | Category: Notes]\nHello");
}

// Each test gets a fresh folder and state, so vault and index counts start at zero.
class Ingestion : public ::testing::Test {
 protected:
  TempFolder folder_;
  std::shared_ptr<AppState> state_ = make_state(folder_.path() / "vault.db");
};

TEST_F(Ingestion, FailuresLeaveNothingBehind) {
  // The false argument yields a state whose key holder has no key, which produces the "locked"
  // error before parsing.
  auto locked = make_state(folder_.path() / "locked.db", EmbeddingService(), false);
  auto result = ingest(locked, "some words");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().outermost(), "Document vault is locked.");

  // Both an empty and a whitespace-only input give no chunks. The message keeps the file name's
  // case as given.
  for (const char* blank : {"", "  \n\t "}) {
    result = ingest(state_, blank, "Empty.TXT");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().outermost(), "No parseable text extracted from document 'Empty.TXT'");
  }
  EXPECT_EQ(*state_->document_vault->count_chunks(), 0);
  EXPECT_EQ(state_->flat_index->len(), 0u);
}

TEST_F(Ingestion, WindowsAreStoredAndIndexed) {
  auto result = ingest(state_, words(1000), "REPORT.TXT");
  ASSERT_TRUE(result) << result.error().outermost();
  EXPECT_EQ(result->chunks_created, 3u);
  // 1000 words give 1100 because the windows overlap and words in an overlap are counted once per
  // chunk.
  EXPECT_EQ(result->total_words, 1100u);
  EXPECT_EQ(result->filename, "REPORT.TXT");
  EXPECT_EQ(result->doc_id, "DOC-1");
  EXPECT_EQ(*state_->document_vault->count_chunks(), 3);
  EXPECT_EQ(state_->flat_index->len(), 3u);
  EXPECT_EQ(state_->hnsw_index->len(), 3u);
  EXPECT_EQ(state_->bm25_index->doc_count(), 3u);
  // The header's words are searchable in every chunk.
  EXPECT_EQ(bm25_search(*state_->bm25_index, "report", 10).size(), 3u);

  // The same bytes again replace their own rows and entries.
  ASSERT_TRUE(ingest(state_, words(1000), "REPORT.TXT"));
  EXPECT_EQ(*state_->document_vault->count_chunks(), 3);
  EXPECT_EQ(state_->flat_index->len(), 3u);
}

TEST_F(Ingestion, PdfChunksCarryTheirPageAndTheNameKeepsItsCase) {
  // A one-page PDF gives one chunk whose header carries "Page: 1".
  auto result = ingest(state_, testing::tiny_pdf("quarterly totals"), "REPORT.PDF");
  ASSERT_TRUE(result) << result.error().outermost();
  EXPECT_EQ(result->filename, "REPORT.PDF");
  EXPECT_EQ(result->chunks_created, 1u);
  // The header's words, page number included, are indexed with the content.
  EXPECT_EQ(bm25_search(*state_->bm25_index, "report pdf page quarterly", 10).size(), 1u);
  // A score of 1.0 against the embedding of the headed text shows that the indexed vector comes
  // from the header plus content, not from the content alone.
  const auto expected =
      hashed_embedding(contextual_text("REPORT.PDF", "General", 1u, "quarterly totals"));
  EXPECT_FLOAT_EQ(flat_search(*state_->flat_index, expected, 1)[0].score, 1.0f);
}

TEST_F(Ingestion, TextIsIngestedAsDirectInput) {
  auto result = run(ingest_text(state_, "TXT-1", "Hello", "Notes", std::nullopt));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->filename, "direct_input.txt");
  EXPECT_EQ(result->category, "Notes");
  auto hits = bm25_search(*state_->bm25_index, "direct_input notes hello", 10);
  ASSERT_EQ(hits.size(), 1u);
  auto key = run(state_->key_holder->current_key());
  // The chunk id found through BM25 is used to unseal the stored chunk and compare its content.
  auto chunk = state_->document_vault->fetch_chunk(*key, hits[0].chunk_id);
  ASSERT_TRUE(chunk);
  EXPECT_EQ(chunk->content, "Hello");  // the vault keeps the content without its header
}

TEST_F(Ingestion, CustomerLinkAndNotes) {
  // Ingesting DOC-A twice lists it once in associated_docs but adds two notes. The customer ends
  // with 4 notes: the seed plus one per ingestion.
  ASSERT_TRUE(ingest(state_, "alpha", "a.txt", "CUST-001", "DOC-A"));
  ASSERT_TRUE(ingest(state_, "alpha", "a.txt", "CUST-001", "DOC-A"));
  ASSERT_TRUE(ingest(state_, "beta", "b.txt", "CUST-001", "DOC-B"));
  auto before_unknown = run(state_->customer_store->list_customers());
  // An unknown customer neither fails the ingestion nor creates a record.
  ASSERT_TRUE(ingest(state_, "gamma", "c.txt", "CUST-404", "DOC-C"));
  auto list = run(state_->customer_store->list_customers());
  EXPECT_EQ(list.size(), 2u);
  EXPECT_EQ(find_customer(list, "CUST-002"), find_customer(before_unknown, "CUST-002"));

  const auto& customer = find_customer(list, "CUST-001");
  EXPECT_EQ(customer.associated_docs,
            (std::vector<std::string>{"DOC-INV-2026-001", "DOC-CONTRACT-BEW", "DOC-A", "DOC-B"}));
  ASSERT_EQ(customer.notes.size(), 4u);
  EXPECT_EQ(customer.notes[1].author, "Automated Ingestion");
  EXPECT_EQ(customer.notes[1].note,
            "Associated document 'a.txt' (DOC-A) with 1 contextual chunks.");
  EXPECT_EQ(customer.notes[3].note,
            "Associated document 'b.txt' (DOC-B) with 1 contextual chunks.");
}

TEST_F(Ingestion, VaultFailureMidwayLeavesOnlyEarlierRows) {
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((folder_.path() / "vault.db").c_str(), &db), SQLITE_OK);
    // The trigger aborts any insert once the table holds two rows, so the third chunk's insert
    // fails.
    ASSERT_EQ(sqlite3_exec(db,
                           "CREATE TRIGGER fail_third BEFORE INSERT ON encrypted_chunks "
                           "WHEN (SELECT count(*) FROM encrypted_chunks) >= 2 "
                           "BEGIN SELECT RAISE(ABORT, 'disk full'); END;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }
  auto customers_before = run(state_->customer_store->list_customers());
  // The failure comes before indexing and before the customer step. So exactly two rows remain,
  // every index stays empty and CUST-001 is unchanged.
  auto result = ingest(state_, words(1600), "big.txt", "CUST-001");  // five windows
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().outermost(), "Failed to insert encrypted chunk into SQLite vault");
  EXPECT_EQ(*state_->document_vault->count_chunks(), 2);
  EXPECT_EQ(state_->flat_index->len(), 0u);
  EXPECT_EQ(state_->hnsw_index->len(), 0u);
  EXPECT_EQ(state_->bm25_index->doc_count(), 0u);
  EXPECT_EQ(find_customer(run(state_->customer_store->list_customers()), "CUST-001"),
            find_customer(customers_before, "CUST-001"));
}

TEST_F(Ingestion, EmbeddingErrorEndsTheIngestion) {
  // The embedder always fails, and embedding happens before any vault write, so no row is stored.
  auto failing = make_state(
      folder_.path() / "failing.db", EmbeddingService::from_function([](std::string_view) {
        return Result<std::vector<float>>(AppError("Embedding inference failed"));
      }));
  auto result = ingest(failing, "some words");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().outermost(), "Embedding inference failed");
  EXPECT_EQ(*failing->document_vault->count_chunks(), 0);
}

}  // namespace
}  // namespace tallowmere

namespace tallowmere {
namespace {

// Ingestions on several threads at once while queries read the indexes.
TEST(IngestionConcurrency, ParallelIngestionsWithQueries) {
  // Twelve documents of 901 words each are expected to give 3 chunks apiece. Counts are therefore
  // checked as 3 times kDocuments.
  TempFolder folder;
  auto state = make_state(folder.path() / "vault.db");
  boost::asio::thread_pool pool(4);
  std::atomic<int> succeeded = 0;
  constexpr int kDocuments = 12;
  for (int d = 0; d < kDocuments; ++d) {
    boost::asio::co_spawn(
        pool,
        [&, d]() -> boost::asio::awaitable<void> {
          std::string text = "document" + std::to_string(d) + " " + words(900);
          auto result = co_await ingest_document(state, "DOC-" + std::to_string(d), "f.txt", text,
                                                 "General", std::string("CUST-001"));
          if (result) ++succeeded;
        },
        boost::asio::detached);
  }
  // The reader thread polls this flag; it is set only after the pool has drained.
  std::atomic<bool> done = false;
  std::thread reader([&] {
    const auto query = hashed_embedding("w1 w2 w3");
    while (!done) {
      (void)flat_search(*state->flat_index, query, 5);
      (void)hnsw_search(*state->hnsw_index, query, 5);
      (void)bm25_search(*state->bm25_index, "w7 document3", 5);
    }
  });
  // join waits for every spawned ingestion coroutine before any count is read.
  pool.join();
  done = true;
  reader.join();
  EXPECT_EQ(succeeded, kDocuments);
  EXPECT_EQ(state->flat_index->len(), 3u * kDocuments);
  EXPECT_EQ(state->hnsw_index->len(), 3u * kDocuments);
  EXPECT_EQ(state->bm25_index->doc_count(), 3u * kDocuments);
  EXPECT_EQ(*state->document_vault->count_chunks(), 3 * kDocuments);
  auto customers = run(state->customer_store->list_customers());
  // CUST-001 starts with one seed note and gains one note per ingestion.
  EXPECT_EQ(find_customer(customers, "CUST-001").notes.size(), 1u + kDocuments);
}

}  // namespace
}  // namespace tallowmere
