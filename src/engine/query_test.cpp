/*
 * Tests the hybrid query's pure helpers, the JSON reading of its request and writing of its
 * result, and then whole queries run through `run`. Most query tests use a hand-built Corpus whose
 * vectors and keyword texts fix each chunk's dense and keyword rank exactly. That makes fused
 * scores and candidate cut-offs predictable. Corpus asks every question with an observer that
 * captures warnings and the trace, and it clears both before each question. The last two tests use
 * real ingestion: one asks arbitrary question texts, the other runs queries beside ingestion on a
 * thread pool.
 */
#include "src/engine/query.h"

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <cmath>
#include <limits>
#include <sstream>

#include "common/unicode.h"
#include "core_engine/generation_service.h"
#include "src/engine/ingestion.h"
#include "src/engine/test_support.h"

namespace tallowmere {
namespace {

using testing::make_state;
using testing::run;
using testing::TempFolder;

// Bounds for the saturation cases below; a candidate count that cannot be represented is expected
// to come back as kMaxSize.
constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();
constexpr std::size_t kMaxSize = std::numeric_limits<std::size_t>::max();

TEST(CandidateCount, ThreeTimesKAtLeastTenSaturating) {
  // 1 and 3 give 3 and 9, lifted to the minimum of 10, while 4 gives 12. kMaxU64 is divisible by
  // 3, so three times kMaxU64 / 3 is exactly kMaxU64 with no saturation. One more than that
  // overflows, since three times it is 2^64 + 2, and must saturate.
  const std::pair<std::uint64_t, std::size_t> cases[] = {
      {1, 10},
      {3, 10},
      {4, 12},
      {5, 15},
      {1000, 3000},
      {kMaxU64 / 3, kMaxU64},
      {kMaxU64 / 3 + 1, kMaxSize},
      {kMaxU64, kMaxSize},
  };
  for (auto [k, expected] : cases) EXPECT_EQ(candidate_count(k), expected) << k;
}

TEST(ContentPreview, CountsScalarValuesNotBytes) {
  const std::string x180(180, 'x');
  std::string e180;  // 180 two-byte characters
  for (int i = 0; i < 180; ++i) e180 += "\xC3\xA9";
  const std::string frog = "\xF0\x9F\x90\xB8";
  std::string frogs181;
  for (int i = 0; i < 181; ++i) frogs181 += frog;

  // The two-byte and four-byte cases show the 180 limit counts characters: 180 é are 360 bytes and
  // stay whole, and 181 frogs are cut after 720 bytes.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {x180, x180},
      {x180 + "y", x180 + "..."},
      {e180, e180},
      {e180 + "\xC3\xA9", e180 + "..."},
      {frogs181, frogs181.substr(0, 180 * 4) + "..."},
  };
  for (const auto& [content, expected] : cases) {
    EXPECT_EQ(content_preview(content), expected) << content.size();
  }
}

TEST(KeywordRetryWords, KeepsAlphanumericRunsOnly) {
  using Words = std::vector<std::string>;
  // An apostrophe splits "what's" into two words, and the invalid bytes 0xFF 0xFE split "broken"
  // from "text" like any separator. Non-ASCII digits and letters count as alphanumeric and stay
  // inside their words.
  const std::pair<std::string, Words> cases[] = {
      {"", {}},
      {"invoice?", {"invoice"}},
      {"  ?!  ", {}},
      {"what's the total due", {"what", "s", "the", "total", "due"}},
      {"\xC2\xBFQu\xC3\xA9 pasa?", {"Qu\xC3\xA9", "pasa"}},  // ¿Qué pasa?
      {"a\xE3\x80\x80"
       "b\tc\n",
       {"a", "b", "c"}},                                          // ideographic space
      {"\xD9\xA3x-\xE2\x85\xA7", {"\xD9\xA3x", "\xE2\x85\xA7"}},  // Arabic-Indic 3, Roman eight
      {"broken\xFF\xFEtext", {"broken", "text"}},
  };
  for (const auto& [question, expected] : cases) {
    EXPECT_EQ(keyword_retry_words(question), expected) << question;
  }
}

TEST(QueryRequestJson, ObjectAndArrayForms) {
  // Both the object form and the positional array form are accepted. Unknown keys are ignored and
  // a null top_k reads as absent. 0 is kept as 0 here: turning it into the default happens in the
  // query, not the parser.
  const std::pair<std::string, std::optional<std::uint64_t>> accepted[] = {
      {R"({"query":"q"})", std::nullopt},
      {R"({"top_k":null,"query":"q","extra":[1]})", std::nullopt},
      {R"(["q",null])", std::nullopt},
      {R"(["q",18446744073709551615])", kMaxU64},
      {R"({"query":"q","top_k":0})", 0},
  };
  for (const auto& [body, top_k] : accepted) {
    auto request = parse_json<QueryRequest>(body);
    ASSERT_TRUE(request) << body << ": " << request.error().outermost();
    EXPECT_EQ(request->query, "q");
    EXPECT_EQ(request->top_k, top_k) << body;
  }
  const std::pair<std::string, std::string> refused[] = {
      {R"({"top_k":5})", "missing field `query` at line 1 column 11"},
      {R"(["q"])",
       "invalid length 1, expected struct QueryRequest with 2 elements at line 1 column 5"},
      {R"({"query":"q","top_k":-1})", "top_k: invalid value"},
      {R"({"query":"q","top_k":2.5})", "top_k: invalid type: floating point `2.5`"},
      {R"({"query":7})", "query: invalid type: integer `7`, expected a string"},
  };
  for (const auto& [body, message] : refused) {
    auto request = parse_json<QueryRequest>(body);
    ASSERT_FALSE(request) << body;
    // rfind(message, 0) is 0 only when the error starts with the expected message, so any trailing
    // detail the reader appends does not fail the test.
    EXPECT_EQ(request.error().outermost().rfind(message, 0), 0u)
        << body << " gave " << request.error().outermost();
  }
}

TEST(QueryResultJson, SortedKeysAtEveryDepth) {
  QueryResult result{
      .query = "q",
      .answer = "a",
      .citations = {Citation{.chunk_id = "c1",
                             .doc_id = "d",
                             .category = "General",
                             .page_number = std::nullopt,
                             .score = 1.0f / 61.0f,
                             .content_preview = "p"},
                    Citation{.chunk_id = "c2",
                             .doc_id = "d",
                             .category = "General",
                             .page_number = 3,
                             .score = std::nanf(""),
                             .content_preview = "p"}},
      .latency_ms = 12,
      .retrieval_mode = std::string(kRetrievalMode),
  };
  // The expected text shows the float score written as its exact double value, 1/61 as
  // 0.016393441706895828, and a NaN score written as null. It also shows the keys sorted inside
  // each citation.
  JsonWriter writer;  // declared order by default: the result sorts itself
  write_json(writer, result);
  EXPECT_EQ(writer.text(),
            R"({"answer":"a","citations":[)"
            R"({"category":"General","chunk_id":"c1","content_preview":"p","doc_id":"d",)"
            R"("page_number":null,"score":0.016393441706895828},)"
            R"({"category":"General","chunk_id":"c2","content_preview":"p","doc_id":"d",)"
            R"("page_number":3,"score":null}],"latency_ms":12,"query":"q",)"
            R"j("retrieval_mode":"Contextual Hybrid (Dense HNSW + Sparse BM25 + RRF)"})j");
}

// A 384-wide unit vector along axis i; i must be below 384. Every Corpus question embeds to
// axis(0).
std::vector<float> axis(std::size_t i) {
  std::vector<float> v(384, 0.0f);
  v[i] = 1.0f;
  return v;
}

// A state whose questions all embed to the first axis, with chunks placed by
// hand: dense rank r lies at a growing angle from that axis, keyword rank r
// holds fewer and fewer "zebra" among the same number of tokens.
class Corpus {
 public:
  // With with_key false no key is read, so key_ stays empty. store() and key() then dereference an
  // empty optional and must not be called; such a corpus suits only the locked-vault test.
  explicit Corpus(EmbeddingService embedder = EmbeddingService::from_function(
                      [](std::string_view) -> Result<std::vector<float>> { return axis(0); }),
                  bool with_key = true)
      : state_(make_state(folder_.path() / "vault.db", std::move(embedder), with_key)) {
    state_->generator = std::make_shared<GenerationService>(nullptr);
    // The key is read once so every stored chunk is sealed under the same key the query later
    // fetches from the state.
    if (with_key) key_ = run(state_->key_holder->current_key());
  }

  const std::shared_ptr<AppState>& state() const { return state_; }
  const SessionKey& key() const { return *key_; }

  // Empty content is replaced by "content of <id>", so this helper never stores an empty chunk.
  // The DOC- and Cat- prefixes let tests check that doc_id and category come from the vault row.
  void store(const std::string& id, std::string content = "",
             std::optional<std::uint32_t> page = std::nullopt) {
    if (content.empty()) content = "content of " + id;
    DocumentChunk chunk;
    chunk.chunk_id = id;
    chunk.doc_id = "DOC-" + id;
    chunk.content = std::move(content);
    chunk.page_number = page;
    chunk.category = "Cat-" + id;
    ASSERT_TRUE(state_->document_vault->store_chunk(*key_, chunk));
  }

  // Flat index entries, best first.
  void dense(const std::vector<std::string>& ids) {
    std::vector<VectorItem> items;
    for (std::size_t r = 0; r < ids.size(); ++r) {
      // Rank r lies 0.01 + 0.02 r radians from axis 0 and the vector has unit length. Its cosine
      // with the question therefore falls as r grows, and the dense order equals the list order;
      // rank 20 is only 0.41 radians off.
      const float angle = 0.01f + 0.02f * static_cast<float>(r);
      std::vector<float> v(384, 0.0f);
      v[0] = std::cos(angle);
      v[1] = std::sin(angle);
      items.emplace_back(ids[r], std::move(v));
    }
    flat_add_batch(*state_->flat_index, std::move(items));
  }

  // Keyword entries for the question "zebra", best first.
  void keyword(const std::vector<std::string>& ids) {
    std::vector<Bm25Index::Item> items;
    for (std::size_t r = 0; r < ids.size(); ++r) {
      std::string text;
      // Each text has n + 1 tokens, where rank r holds n − r "zebra" and r + 1 "pad". With n = 3,
      // rank 0 is three zebras and one pad and rank 2 one zebra and three pads. Equal lengths
      // leave the zebra count alone to order the BM25 scores.
      for (std::size_t i = 0; i <= ids.size(); ++i) text += i < ids.size() - r ? "zebra " : "pad ";
      items.emplace_back(ids[r], std::move(text));
    }
    bm25_add_batch(*state_->bm25_index, std::move(items));
  }

  Result<QueryResult> ask(std::string question, std::optional<std::uint64_t> top_k = std::nullopt) {
    // The trace accumulates rather than resets, so it is cleared here to describe this question
    // alone.
    trace_ = QueryTrace{};
    warnings_.str("");
    return run(hybrid_query(state_, QueryRequest{std::move(question), top_k},
                            QueryObserver{&warnings_, &trace_}));
  }

  std::string warnings() const { return warnings_.str(); }
  const QueryTrace& trace() const { return trace_; }

 private:
  TempFolder folder_;
  std::shared_ptr<AppState> state_;
  std::optional<SessionKey> key_;
  std::ostringstream warnings_;
  QueryTrace trace_;
};

std::vector<std::string> ids(const char* prefix, int n) {
  std::vector<std::string> out;
  // Numbered from 100: ids("d", 3) gives d100, d101, d102.
  for (int i = 0; i < n; ++i) out.push_back(prefix + std::to_string(100 + i));
  return out;
}

std::vector<std::string> cited(const QueryResult& result) {
  std::vector<std::string> out;
  for (const Citation& c : result.citations) out.push_back(c.chunk_id);
  return out;
}

// A chunk at the same position p of both lists outscores every other hit
// (2/(61+p) > 1/61 for p < 61) exactly when p is within the candidate count.
TEST(HybridQuery, CandidateCountFollowsTopK) {
  struct Case {
    std::optional<std::uint64_t> top_k;
    std::size_t shared_at;
    bool drawn;
    std::size_t citations;
  };
  // Candidate counts here are 10 for top_k 1, 12 for top_k 4 and 15 for both absent and 0, which
  // mean 5. Each pair puts "shared" just inside and just outside that count.
  const Case cases[] = {
      {1, 9, true, 1},   {1, 10, false, 1},           {4, 11, true, 4},
      {4, 12, false, 4}, {std::nullopt, 14, true, 5}, {0, 15, false, 5},
  };
  for (const Case& c : cases) {
    Corpus corpus;
    auto dense = ids("d", 20), keyword = ids("k", 20);
    dense.insert(dense.begin() + static_cast<std::ptrdiff_t>(c.shared_at), "shared");
    keyword.insert(keyword.begin() + static_cast<std::ptrdiff_t>(c.shared_at), "shared");
    for (const auto& id : dense) corpus.store(id);
    // The dense loop already stored "shared" and every d id, so every hit has a vault row and no
    // warning is emitted.
    for (const auto& id : ids("k", 20)) corpus.store(id);
    corpus.dense(dense);
    corpus.keyword(keyword);

    auto result = corpus.ask("zebra", c.top_k);
    ASSERT_TRUE(result);
    ASSERT_EQ(result->citations.size(), c.citations) << c.shared_at;
    EXPECT_EQ(result->citations[0].chunk_id == "shared", c.drawn) << c.shared_at;
    // One keyword search: hits were found, so the low-score retry did not run.
    EXPECT_EQ(corpus.trace().keyword_searches, 1u);
  }
}

TEST(HybridQuery, HugeTopKReturnsEveryCandidate) {
  Corpus corpus;
  for (const auto& id : ids("d", 7)) corpus.store(id);
  for (const auto& id : ids("k", 6)) corpus.store(id);
  corpus.dense(ids("d", 7));
  corpus.keyword(ids("k", 6));
  // 7 dense plus 6 keyword ids give 13 distinct candidates. Each huge top_k must neither wrap nor
  // fail and must return all of them.
  for (std::uint64_t top_k : {kMaxU64, kMaxU64 / 3 + 1, std::uint64_t{1} << 40}) {
    auto result = corpus.ask("zebra", top_k);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->citations.size(), 13u) << top_k;
  }
}

TEST(HybridQuery, CitationCarriesTheChunkAndItsFusedScore) {
  Corpus corpus;
  const std::string long_content = std::string(181, 'x');
  corpus.store("top", long_content, 7);
  corpus.store("next");
  corpus.dense({"top", "next"});

  // No keyword entries exist, so "top" fuses from its dense rank 0 alone as 1/(60 + 1) = 1/61, the
  // score checked below.
  auto result = corpus.ask("what is in top?");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->query, "what is in top?");
  EXPECT_EQ(result->retrieval_mode, kRetrievalMode);
  ASSERT_EQ(cited(*result), (std::vector<std::string>{"top", "next"}));
  const Citation& top = result->citations[0];
  EXPECT_EQ(top.doc_id, "DOC-top");
  EXPECT_EQ(top.category, "Cat-top");
  EXPECT_EQ(top.page_number, 7u);
  EXPECT_EQ(top.score, 1.0f / 61.0f);
  EXPECT_EQ(top.content_preview, std::string(180, 'x') + "...");
  EXPECT_EQ(result->citations[1].page_number, std::nullopt);
  // The answer is composed from the whole content, not the preview.
  EXPECT_EQ(result->answer, "Based on local business records:\n" + long_content +
                                "\n\nFound relevant match in 2 local document citations.");
  EXPECT_EQ(corpus.warnings(), "");
}

TEST(HybridQuery, UnreadableChunksAreSkippedWithAWarning) {
  Corpus corpus;
  // A key of 64 'b' hex digits differs from the corpus key, so c4 is sealed under a key the query
  // does not hold.
  const auto other_key = *SessionKey::from_hex(std::string(64, 'b'));
  corpus.store("c1");
  // "c2" has no vault row at all.
  corpus.store("c3");
  DocumentChunk elsewhere;
  elsewhere.chunk_id = "c4";
  ASSERT_TRUE(corpus.state()->document_vault->store_chunk(other_key, elsewhere));
  corpus.store("c5");
  corpus.dense({"c1", "c2", "c3", "c4", "c5"});

  auto result = corpus.ask("anything");
  ASSERT_TRUE(result);
  // c2 has no row and c4 cannot be unsealed, so both are dropped while the rest keep their fused
  // order. The answer still uses the first surviving chunk, c1.
  EXPECT_EQ(cited(*result), (std::vector<std::string>{"c1", "c3", "c5"}));
  EXPECT_EQ(result->answer,
            "Based on local business records:\ncontent of c1\n\n"
            "Found relevant match in 3 local document citations.");
  std::istringstream lines(corpus.warnings());
  std::string line;
  ASSERT_TRUE(std::getline(lines, line));
  EXPECT_EQ(line, "Vault decryption warning for chunk c2: Encrypted chunk with ID 'c2' not found");
  ASSERT_TRUE(std::getline(lines, line));
  // Only the prefix is checked for c4 because the rest of the line is the vault's own error text.
  EXPECT_EQ(line.rfind("Vault decryption warning for chunk c4: ", 0), 0u) << line;
  EXPECT_FALSE(std::getline(lines, line));
}

TEST(HybridQuery, EveryHitFailingGivesTheEmptyAnswer) {
  Corpus corpus;
  corpus.dense({"gone1", "gone2"});
  // Without an observer the warnings go to standard error.
  ::testing::internal::CaptureStderr();
  // The two-argument overload has no observer, so warnings go to standard error. Nothing was
  // stored, so both dense hits fail.
  auto result = run(hybrid_query(corpus.state(), QueryRequest{"anything", std::nullopt}));
  EXPECT_EQ(
      ::testing::internal::GetCapturedStderr(),
      "Vault decryption warning for chunk gone1: Encrypted chunk with ID 'gone1' not found\n"
      "Vault decryption warning for chunk gone2: Encrypted chunk with ID 'gone2' not found\n");
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->citations.empty());
  EXPECT_EQ(result->answer, "No matching business records found in the local encrypted vault.");
}

TEST(HybridQuery, LockedVaultFailsBeforeAnythingElse) {
  // The counter is shared with the embedder through the shared_ptr and proves the embedder is
  // never called once the key is missing.
  auto embeddings = std::make_shared<std::atomic<int>>(0);
  Corpus corpus(
      EmbeddingService::from_function([embeddings](std::string_view) -> Result<std::vector<float>> {
        ++*embeddings;
        return axis(0);
      }),
      false);
  corpus.dense({"c1"});
  auto result = corpus.ask("anything");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().outermost(), "Search index locked.");
  EXPECT_EQ(*embeddings, 0);
  EXPECT_EQ(corpus.trace().keyword_searches, 0u);
  EXPECT_EQ(corpus.warnings(), "");
}

TEST(HybridQuery, EmbeddingErrorEndsTheQuery) {
  Corpus corpus(EmbeddingService::from_function([](std::string_view) -> Result<std::vector<float>> {
    // The query's error is the embedder's outermost context, passed through unchanged.
    return AppError("tokenizer exploded").context("Failed to embed text");
  }));
  auto result = corpus.ask("anything");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().outermost(), "Failed to embed text");
}

// With nothing found, the keyword search is retried only for two words or more.
TEST(HybridQuery, RetryNeedsTwoCleanedWords) {
  // The corpus is empty, so nothing is ever found. "?!" and "" clean to no words and "invoice?" to
  // one, so they are searched once; "total due?" and "tax-rate" clean to two words and are
  // searched again.
  const std::pair<std::string, std::size_t> cases[] = {
      {"", 1}, {"invoice?", 1}, {"?!", 1}, {"total due?", 2}, {"tax-rate", 2},
  };
  Corpus corpus;
  for (const auto& [question, searches] : cases) {
    auto result = corpus.ask(question);
    ASSERT_TRUE(result) << question;
    EXPECT_EQ(corpus.trace().keyword_searches, searches) << question;
    EXPECT_EQ(result->query, question);
    EXPECT_TRUE(result->citations.empty());
    EXPECT_EQ(result->answer, "No matching business records found in the local encrypted vault.");
    EXPECT_EQ(result->retrieval_mode, kRetrievalMode);
  }
}

TEST(HybridQuery, FlatIndexServesUntilTheGraphHoldsANode) {
  Corpus corpus;
  corpus.store("flat-only");
  corpus.store("graph-only");
  corpus.dense({"flat-only"});
  auto before = corpus.ask("anything");
  ASSERT_TRUE(before);
  EXPECT_EQ(cited(*before), std::vector<std::string>{"flat-only"});

  // Once the graph holds a node the dense search goes to the graph alone, so the chunk only in the
  // flat index is no longer cited.
  insert_batch(*corpus.state()->hnsw_index, {{"graph-only", axis(0)}});
  auto after = corpus.ask("anything");
  ASSERT_TRUE(after);
  EXPECT_EQ(cited(*after), std::vector<std::string>{"graph-only"});
}

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// Real ingestion, the hashed embedder and arbitrary question texts.
TEST(HybridQuery, AnswersAnyQuestionOverIngestedText) {
  TempFolder folder;
  std::shared_ptr<AppState> state = make_state(folder.path() / "vault.db");
  state->generator = std::make_shared<GenerationService>(nullptr);
  ASSERT_TRUE(run(ingest_text(state, "DOC-INV", "Invoice 7 total due is 420 euros by March",
                              "Finance", std::nullopt)));
  ASSERT_TRUE(run(ingest_text(state, "DOC-HR", "Holiday allowance equals 25 days per employee",
                              "HR", std::nullopt)));

  // top_k 1 keeps only the best fused hit, which must come from the invoice document and carry its
  // category.
  auto found = run(hybrid_query(state, QueryRequest{"When is the invoice total due?", 1}));
  ASSERT_TRUE(found);
  ASSERT_EQ(found->citations.size(), 1u);
  EXPECT_EQ(found->citations[0].doc_id, "DOC-INV");
  EXPECT_EQ(found->citations[0].category, "Finance");

  std::string planes;
  for (char32_t c :
       {0x41u, 0x416u, 0x4E2Du, 0x1F600u, 0x2A6D6u, 0x3134Au, 0xE0041u, 0xFFFFDu, 0x10FFFDu}) {
    append_utf8(planes, c);
  }
  const std::string questions[] = {
      "",
      repeat("holiday allowance ", 2 * 1024 * 1024 / 18),
      "!@#$%^&*()_+-=[]{};':\",./<>?\\|`~",
      planes,
      std::string("nul\0inside", 10),
      // The JSON reader lets no ill-formed UTF-8 through; the query survives it anyway.
      "holiday \xFF\xFE allowance \xC3 \xE2\x82 \xED\xA0\x80 \x80",
  };
  for (const std::string& question : questions) {
    auto result = run(hybrid_query(state, QueryRequest{question, std::nullopt}));
    ASSERT_TRUE(result) << question.size();
    // The query is echoed byte for byte, even with NUL or ill-formed bytes.
    EXPECT_EQ(result->query, question);
    EXPECT_LE(result->citations.size(), 2u);
  }
}

TEST(HybridQuery, QueriesRunAlongsideIngestion) {
  TempFolder folder;
  std::shared_ptr<AppState> state = make_state(folder.path() / "vault.db");
  state->generator = std::make_shared<GenerationService>(nullptr);
  // Four threads run 6 ingestions and 24 queries detached. join() waits for all of them, which
  // keeps the by-reference captures of state and the counters alive throughout.
  boost::asio::thread_pool pool(4);
  std::atomic<int> ingested = 0, answered = 0;
  constexpr int kDocuments = 6, kQuestions = 24;
  for (int d = 0; d < kDocuments; ++d) {
    boost::asio::co_spawn(
        pool,
        [&, d]() -> boost::asio::awaitable<void> {
          auto result = co_await ingest_text(state, "DOC-" + std::to_string(d),
                                             repeat("ledger entry " + std::to_string(d) + " ", 300),
                                             "General", std::nullopt);
          if (result) ++ingested;
        },
        boost::asio::detached);
  }
  for (int q = 0; q < kQuestions; ++q) {
    boost::asio::co_spawn(
        pool,
        [&, q]() -> boost::asio::awaitable<void> {
          auto result = co_await hybrid_query(
              state, QueryRequest{"ledger entry " + std::to_string(q % kDocuments), 3});
          // A query counts only if it succeeded and kept the top_k bound of 3 while the indexes
          // were growing under it.
          if (result && result->citations.size() <= 3) ++answered;
        },
        boost::asio::detached);
  }
  pool.join();
  EXPECT_EQ(ingested, kDocuments);
  EXPECT_EQ(answered, kQuestions);
}

}  // namespace
}  // namespace tallowmere
