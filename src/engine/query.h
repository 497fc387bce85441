// The hybrid query: a question answered over the ingested documents by fusing
// dense (vector) and keyword (BM25) candidates, unsealing the winning chunks
// from the vault and composing an answer from them. Any number of queries may
// run at once, beside ingestion; each keeps nothing after it returns and holds
// no lock across a wait. It fails only when the vault key is not set or the
// embedding fails; a chunk that cannot be unsealed is skipped with a warning.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/app_error.h"
#include "common/json_reader.h"
#include "common/json_writer.h"
#include "src/engine/app_state.h"

namespace tallowmere {

// The request body. `top_k` absent (or null) or 0 means 5.
struct QueryRequest {
  std::string query;  // used exactly as received: not trimmed, may be empty
  std::optional<std::uint64_t> top_k;
};

template <>
struct JsonRecord<QueryRequest> {
  static constexpr std::string_view kName = "QueryRequest";
  static constexpr auto kFields = std::array{
      json_field<&QueryRequest::query>("query"),
      json_field<&QueryRequest::top_k>("top_k"),
  };
};

// One unsealed chunk behind the answer.
struct Citation {
  std::string chunk_id;
  std::string doc_id;
  std::string category;
  std::optional<std::uint32_t> page_number;
  float score = 0.0f;           // the fused score
  std::string content_preview;  // at most 180 characters, then "..." when cut
};

struct QueryResult {
  std::string query;
  std::string answer;
  std::vector<Citation> citations;  // fused order, one per unsealed hit
  std::uint64_t latency_ms = 0;
  std::string retrieval_mode;
};

inline constexpr std::string_view kRetrievalMode =
    "Contextual Hybrid (Dense HNSW + Sparse BM25 + RRF)";
inline constexpr std::uint64_t kDefaultTopK = 5;
inline constexpr std::size_t kPreviewCharacters = 180;

// What one query did and where its time went (added to, not reset), for
// benchmarks and tests; filled only when asked for.
struct QueryTrace {
  std::chrono::nanoseconds key_copy{}, embedding{}, dense_search{}, keyword_search{}, fusion{},
      unsealing{}, answer{};
  std::size_t keyword_searches = 0;  // 2 when the low-score retry searched again
};

// Optional outlets of a query. Both pointees must outlive the query's task.
struct QueryObserver {
  std::ostream* warnings = nullptr;  // the unsealing warnings; null: standard error
  QueryTrace* trace = nullptr;       // null: nothing recorded
};

// The candidate count for k results: 3 × k, at least 10, saturating instead of
// wrapping for huge k.
std::size_t candidate_count(std::uint64_t k);

// `content` whole when it has at most 180 Unicode scalar values, otherwise its
// first 180 followed by "...".
std::string content_preview(std::string_view content);

// The question with every character that is neither alphanumeric nor white
// space treated as a separator, split into words and joined by single spaces.
// Safe on any bytes (ill-formed UTF-8 separates words).
std::vector<std::string> keyword_retry_words(std::string_view question);

boost::asio::awaitable<Result<QueryResult>> hybrid_query(std::shared_ptr<const AppState> state,
                                                         QueryRequest request);
boost::asio::awaitable<Result<QueryResult>> hybrid_query(std::shared_ptr<const AppState> state,
                                                         QueryRequest request,
                                                         QueryObserver observer);

// The result as a JSON object with its keys in ascending byte order at every
// depth (the writer's default order does not matter).
void write_json(JsonWriter& writer, const Citation& citation);
void write_json(JsonWriter& writer, const QueryResult& result);

}  // namespace tallowmere
