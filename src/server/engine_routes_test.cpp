/*
 * Tests the engine routes against a fresh vault per fixture, filling it through ingest_text
 * directly with the category Invoice. Query answers are checked only by prefix, fragments and
 * suffix, because the answer text, chunk ids and scores are not fixed. The refusals pin exact
 * status codes and messages, the statistics and health bodies pin key order and counts, and the
 * page test compares bytes with the page file.
 */
#include "src/server/engine_routes.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "src/engine/ingestion.h"
#include "src/server/handler_test_support.h"
#include "src/server/index_page.h"

namespace tallowmere {
namespace {

using testing::call;
using testing::json_request;
using testing::make_request;

class EngineRoutes : public ::testing::Test {
 protected:
  testing::TempFolder folder_;
  std::shared_ptr<AppState> state_ = testing::make_state(folder_.path() / "vault.db");

  // An ASSERT in this void helper returns only from the helper, so a failed ingest leaves the test
  // running and later expectations fail instead.
  void ingest(std::string doc_id, std::string text) {
    auto result = testing::run(
        ingest_text(state_, std::move(doc_id), std::move(text), "Invoice", std::nullopt));
    ASSERT_TRUE(result) << result.error().outermost();
  }
};

TEST_F(EngineRoutes, QueryAnswersInTheSortedEnvelope) {
  ingest("INV-1", "The invoice total for Acme was forty thousand rupees.");
  // The object with a null top_k, the two-element array form, and top_k 0 with an unknown key are
  // all accepted.
  for (std::string body : {R"({"query":"invoice total","top_k":null})", R"(["invoice total",null])",
                           R"({"top_k":0,"query":"invoice total","other":[1,{}]})"}) {
    Response response = call(query_handler, state_, json_request(body));
    EXPECT_EQ(response.result(), http::status::ok) << body;
    EXPECT_EQ(testing::content_type(response), "application/json");
    const std::string& text = response.body();
    EXPECT_TRUE(text.starts_with(R"({"result":{"answer":")")) << text;
    EXPECT_NE(text.find(R"(","citations":[{"category":"Invoice","chunk_id":")"), std::string::npos)
        << text;
    EXPECT_NE(text.find(R"(,"doc_id":"INV-1","page_number":null,"score":)"), std::string::npos);
    EXPECT_TRUE(text.ends_with(
        R"x(,"query":"invoice total","retrieval_mode":"Contextual Hybrid (Dense HNSW + Sparse BM25 + RRF)"},"success":true})x"))
        << text;
  }
}

TEST_F(EngineRoutes, QueryRefusalsAndTheLockedVault) {
  const std::string shape = "Failed to deserialize the JSON body into the target type: ";
  struct Case {
    std::string content_type;
    std::string body;
    http::status status;
    std::string text;
  };
  // The column points where parsing stopped: 23 for -1 and 24 for 2.5, each just past the number.
  const std::vector<Case> cases = {
      {"text/plain", R"({"query":"q"})", http::status::unsupported_media_type,
       "Expected request with `Content-Type: application/json`"},
      {"application/json", "{}", http::status::unprocessable_entity,
       shape + "missing field `query` at line 1 column 2"},
      {"application/json", R"({"query":"q","top_k":-1})", http::status::unprocessable_entity,
       shape + "top_k: invalid value: integer `-1`, expected u64 at line 1 column 23"},
      {"application/json", R"({"query":"q","top_k":2.5})", http::status::unprocessable_entity,
       shape + "top_k: invalid type: floating point `2.5`, expected u64 at line 1 column 24"},
      {"application/json", R"(["q"])", http::status::unprocessable_entity,
       shape + "invalid length 1, expected struct QueryRequest with 2 elements at line 1 column 5"},
  };
  for (const Case& c : cases) {
    Response response =
        call(query_handler, state_, make_request(c.body, {{"Content-Type", c.content_type}}));
    EXPECT_EQ(response.result(), c.status) << c.body;
    EXPECT_EQ(response.body(), c.text);
  }

  testing::TempFolder other;
  auto locked = testing::make_state(other.path() / "vault.db", EmbeddingService(), false);
  Response response = call(query_handler, locked, json_request(R"({"query":"q"})"));
  EXPECT_EQ(response.result(), http::status::internal_server_error);
  EXPECT_EQ(response.body(), R"({"error":"Search index locked.","success":false})");
}

TEST_F(EngineRoutes, StatisticsAndHealthCount) {
  auto stats = [&] { return call(stats_handler, state_, make_request("")).body(); };
  auto health = [&] { return call(health_handler, state_, make_request("")).body(); };
  // Before any ingest, all three counts are zero and the keys follow declaration order.
  EXPECT_EQ(stats(),
            R"({"total_encrypted_chunks":0,"indexed_vectors_in_ram":0,"indexed_bm25_docs":0})");
  EXPECT_EQ(health(), R"({"indexed_chunks":0,"service":"tallowmere_engine","status":"healthy"})");
  // Each short text fits one chunk, so two ingests raise every count to 2.
  ingest("A", "alpha beta gamma");
  ingest("B", "delta epsilon");
  EXPECT_EQ(stats(),
            R"({"total_encrypted_chunks":2,"indexed_vectors_in_ram":2,"indexed_bm25_docs":2})");
  Response response = call(health_handler, state_, make_request(""));
  EXPECT_EQ(response.result(), http::status::ok);
  EXPECT_EQ(testing::content_type(response), "application/json");
  // Health keys come out sorted, and indexed_chunks equals indexed_vectors_in_ram.
  EXPECT_EQ(response.body(),
            R"({"indexed_chunks":2,"service":"tallowmere_engine","status":"healthy"})");
}

TEST_F(EngineRoutes, ServesThePageUnchanged) {
  std::ifstream file(TALLOWMERE_PAGE_FILE, std::ios::binary);
  ASSERT_TRUE(file);
  std::stringstream page;
  page << file.rdbuf();
  Response response = call(index_page_handler, state_, make_request(""));
  EXPECT_EQ(response.result(), http::status::ok);
  EXPECT_EQ(testing::content_type(response), "text/html; charset=utf-8");
  // The body must match the file byte for byte, so the page is served without changes.
  EXPECT_EQ(response.body(), page.str());
  EXPECT_EQ(index_page_html(), page.str());
}

}  // namespace
}  // namespace tallowmere
