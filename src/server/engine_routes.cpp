/*
 * Serves the engine's read side. query_handler parses a QueryRequest, runs hybrid_query and puts
 * the QueryResult under `result` in the envelope. The statistics and health routes both call
 * collect_engine_stats and write bare JSON, and the page route returns the built-in HTML.
 */
#include "src/server/engine_routes.h"

#include <string>
#include <utility>
#include <variant>

#include "common/json_writer.h"
#include "src/engine/engine_stats.h"
#include "src/engine/query.h"
#include "src/server/envelope.h"
#include "src/server/index_page.h"
#include "src/server/json_body.h"

namespace tallowmere {

boost::asio::awaitable<Response> query_handler(std::shared_ptr<const AppState> state,
                                               Request request) {
  auto body = co_await read_json_body<QueryRequest>(request.body, content_type_of(request.header));
  // JSON refusals go back unchanged, as plain text with 415 or 422.
  if (auto* refusal = std::get_if<Response>(&body)) co_return std::move(*refusal);
  Result<QueryResult> result =
      co_await hybrid_query(std::move(state), std::move(std::get<QueryRequest>(body)));
  // For example, a locked vault answers 500 with "Search index locked.".
  if (!result) co_return ApiEnvelope::failure(result.error());
  co_return ApiEnvelope::success("result",
                                 [&](JsonWriter& writer) { write_json(writer, *result); });
}

boost::asio::awaitable<Response> stats_handler(std::shared_ptr<const AppState> state,
                                               Request /*request*/) {
  // Keys follow the struct's declared order, total_encrypted_chunks first, unlike the sorted
  // envelope.
  JsonWriter writer(JsonWriter::KeyOrder::kDeclared);
  write_json(writer, collect_engine_stats(*state));
  co_return json_response(http::status::ok, writer.take());
}

boost::asio::awaitable<Response> health_handler(std::shared_ptr<const AppState> state,
                                                Request /*request*/) {
  EngineStats stats = collect_engine_stats(*state);
  JsonWriter writer(JsonWriter::KeyOrder::kSorted);
  writer.begin_object();
  // The health count is the number of vectors held in RAM, not the number of encrypted chunks.
  writer.key("indexed_chunks").u64(stats.indexed_vectors_in_ram);
  writer.key("service").string("tallowmere_engine");
  writer.key("status").string("healthy");
  writer.end_object();
  co_return json_response(http::status::ok, writer.take());
}

boost::asio::awaitable<Response> index_page_handler(std::shared_ptr<const AppState> /*state*/,
                                                    Request /*request*/) {
  // The page string is copied into the body unchanged.
  co_return make_response(http::status::ok, "text/html; charset=utf-8",
                          std::string(index_page_html()));
}

}  // namespace tallowmere
