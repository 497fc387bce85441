/*
 * Answers a question by hybrid retrieval. It copies the session key and embeds the question. It
 * runs a dense search (graph when non-empty, otherwise flat) and a BM25 search, each fetching
 * candidate_count(k) hits. It fuses both lists to k hits with reciprocal rank fusion, and retries
 * the keyword side with a cleaned word list when fusion yields nothing useful. It then unseals
 * each fused chunk into a citation and context text and produces an answer. An optional observer
 * collects per-stage times through Stopwatch and receives unsealing warnings.
 */
#include "src/engine/query.h"

#include <iostream>
#include <limits>
#include <utility>

#include "common/unicode.h"
#include "core_engine/generation_service.h"
#include "vector_store/rank_fusion.h"

namespace tallowmere {
namespace {

using Clock = std::chrono::steady_clock;

// Below this best fused score the keyword search is retried; a non-empty
// fused list starts at 1/61 or more, so in practice only an empty list retries.
constexpr float kRetryBelow = 0.012f;
// The first fusion weights keyword ranks like dense ones. The retry weights keyword ranks higher
// so that the cleaned search counts for more.
constexpr float kKeywordWeight = 1.0f;
constexpr float kRetryKeywordWeight = 1.2f;

// Adds the time since the last mark to one of the trace's times, when traced.
class Stopwatch {
 public:
  // Without a trace it never reads the clock, so untraced queries pay nothing for timing.
  explicit Stopwatch(QueryTrace* trace) : trace_(trace) {
    if (trace_) last_ = Clock::now();
  }
  // Charges the interval since the previous mark to the chosen field and restarts from now. A
  // field marked twice, such as fusion, accumulates both intervals.
  void mark(std::chrono::nanoseconds QueryTrace::*field) {
    if (!trace_) return;
    const auto now = Clock::now();
    trace_->*field += now - last_;
    last_ = now;
  }

 private:
  QueryTrace* trace_;
  Clock::time_point last_;
};

// UTF-8 continuation bytes have the bit pattern 10xxxxxx.
bool is_continuation_byte(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

}  // namespace

// Three times k, but at least 10, saturating instead of overflowing. For example k=2 gives 6,
// raised to 10; k=5 gives 15; a k above max/3 gives the size_t maximum.
std::size_t candidate_count(std::uint64_t k) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::size_t>::max();
  const std::uint64_t tripled = k > kMax / 3 ? kMax : 3 * k;
  return static_cast<std::size_t>(std::max<std::uint64_t>(tripled, 10));
}

std::string content_preview(std::string_view content) {
  // Counting the bytes that start a character counts scalar values in valid
  // UTF-8, and never cuts inside one.
  std::size_t characters = 0;
  for (std::size_t i = 0; i < content.size(); ++i) {
    if (is_continuation_byte(content[i])) continue;
    // Cuts at the start of the character that follows kPreviewCharacters characters and appends
    // "...". Content of exactly that many characters is returned whole, without an ellipsis.
    if (characters == kPreviewCharacters) {
      std::string preview(content.substr(0, i));
      preview += "...";
      return preview;
    }
    ++characters;
  }
  return std::string(content);
}

// Splits on every non-alphanumeric code point and keeps each word's original bytes. For example
// "what's the cost?" becomes what, s, the, cost.
std::vector<std::string> keyword_retry_words(std::string_view question) {
  // Ill-formed bytes read as U+FFFD, which is not alphanumeric, so they only
  // separate words.
  std::vector<std::string> words;
  std::string word;
  for (std::size_t pos = 0; pos < question.size();) {
    const std::size_t start = pos;
    const char32_t c = next_code_point(question, pos);
    if (is_alphanumeric(c)) {
      word.append(question.substr(start, pos - start));
    } else if (!word.empty()) {
      words.push_back(std::move(word));
      word.clear();
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

// Runs the query with an empty observer: no trace, and warnings go to std::cerr.
boost::asio::awaitable<Result<QueryResult>> hybrid_query(std::shared_ptr<const AppState> state,
                                                         QueryRequest request) {
  return hybrid_query(std::move(state), std::move(request), QueryObserver{});
}

boost::asio::awaitable<Result<QueryResult>> hybrid_query(std::shared_ptr<const AppState> state,
                                                         QueryRequest request,
                                                         QueryObserver observer) {
  const auto started = Clock::now();
  Stopwatch stopwatch(observer.trace);

  // The copy is wiped when it goes out of scope, on every way out.
  const std::optional<SessionKey> key = co_await state->key_holder->current_key();
  if (!key) co_return AppError("Search index locked.");
  stopwatch.mark(&QueryTrace::key_copy);

  auto embedded = state->embedder->embed_text(request.query);
  if (!embedded) co_return std::move(embedded).error();
  const std::vector<float> vector = std::move(*embedded);
  stopwatch.mark(&QueryTrace::embedding);

  // A missing or zero top_k falls back to kDefaultTopK.
  const std::uint64_t k = request.top_k.value_or(0) != 0 ? *request.top_k : kDefaultTopK;
  const std::size_t fetch_k = candidate_count(k);
  const std::size_t keep = static_cast<std::size_t>(k);

  // The choice stands even if a node lands in the graph before its search.
  const std::vector<SearchHit> dense = state->hnsw_index->len() >= 1
                                           ? hnsw_search(*state->hnsw_index, vector, fetch_k)
                                           : flat_search(*state->flat_index, vector, fetch_k);
  stopwatch.mark(&QueryTrace::dense_search);

  // The first keyword search uses the raw question, punctuation included.
  std::vector<SearchHit> keyword = bm25_search(*state->bm25_index, request.query, fetch_k);
  if (observer.trace) ++observer.trace->keyword_searches;
  stopwatch.mark(&QueryTrace::keyword_search);

  std::vector<SearchHit> fused = reciprocal_rank_fusion(dense, keyword, keep, kKeywordWeight);
  stopwatch.mark(&QueryTrace::fusion);

  if (fused.empty() || fused.front().score < kRetryBelow) {
    const std::vector<std::string> words = keyword_retry_words(request.query);
    // Fewer than two words skips the retry, and fused stays as it was.
    if (words.size() >= 2) {
      std::string cleaned = words.front();
      for (std::size_t i = 1; i < words.size(); ++i) (cleaned += ' ') += words[i];
      keyword = bm25_search(*state->bm25_index, cleaned, fetch_k);
      if (observer.trace) ++observer.trace->keyword_searches;
      stopwatch.mark(&QueryTrace::keyword_search);
      // An empty retry result keeps the earlier fusion rather than replacing it with a dense-only
      // one.
      if (!keyword.empty()) {
        fused = reciprocal_rank_fusion(dense, keyword, keep, kRetryKeywordWeight);
      }
    }
    stopwatch.mark(&QueryTrace::fusion);
  }

  std::vector<Citation> citations;
  std::vector<std::string> context_texts;
  citations.reserve(fused.size());
  context_texts.reserve(fused.size());
  for (const SearchHit& hit : fused) {
    auto chunk = state->document_vault->fetch_chunk(*key, hit.chunk_id);
    // A chunk that cannot be fetched or unsealed is skipped with a warning, so there may be fewer
    // citations than fused hits.
    if (!chunk) {
      std::ostream& warnings = observer.warnings ? *observer.warnings : std::cerr;
      // One insertion, so that concurrent queries do not interleave their lines.
      warnings << ("Vault decryption warning for chunk " + hit.chunk_id + ": " +
                   chunk.error().outermost() + "\n")
               << std::flush;
      continue;
    }
    citations.push_back(Citation{
        .chunk_id = std::move(chunk->chunk_id),
        .doc_id = std::move(chunk->doc_id),
        .category = std::move(chunk->category),
        .page_number = chunk->page_number,
        .score = hit.score,
        .content_preview = content_preview(chunk->content),
    });
    context_texts.push_back(std::move(chunk->content));
  }
  stopwatch.mark(&QueryTrace::unsealing);

  // A state assembled without a generation service answers as one without a model.
  std::string answer;
  if (state->generator) {
    answer = co_await generate_answer(state->generator, request.query, std::move(context_texts));
  } else {
    answer = fallback_answer(context_texts);
  }
  stopwatch.mark(&QueryTrace::answer);

  const auto elapsed = Clock::now() - started;
  const auto latency_ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  co_return QueryResult{
      .query = std::move(request.query),
      .answer = std::move(answer),
      .citations = std::move(citations),
      .latency_ms = latency_ms > 0 ? static_cast<std::uint64_t>(latency_ms) : 0,
      .retrieval_mode = std::string(kRetrievalMode),
  };
}

// The keys are written in alphabetical order to match the sorted object. page_number is written as
// JSON null when the chunk has none.
void write_json(JsonWriter& writer, const Citation& citation) {
  writer.begin_object(JsonWriter::KeyOrder::kSorted);
  writer.key("category").string(citation.category);
  writer.key("chunk_id").string(citation.chunk_id);
  writer.key("content_preview").string(citation.content_preview);
  writer.key("doc_id").string(citation.doc_id);
  writer.key("page_number");
  if (citation.page_number) {
    writer.u64(*citation.page_number);
  } else {
    writer.null();
  }
  writer.key("score").f32(citation.score);
  writer.end_object();
}

void write_json(JsonWriter& writer, const QueryResult& result) {
  writer.begin_object(JsonWriter::KeyOrder::kSorted);
  writer.key("answer").string(result.answer);
  writer.key("citations").begin_array();
  // Citations keep their fused order inside the array.
  for (const Citation& citation : result.citations) write_json(writer, citation);
  writer.end_array();
  writer.key("latency_ms").u64(result.latency_ms);
  writer.key("query").string(result.query);
  writer.key("retrieval_mode").string(result.retrieval_mode);
  writer.end_object();
}

}  // namespace tallowmere
