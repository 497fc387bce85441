// The engine's routes: the question, the statistics, the health answer and
// the web page. Handlers call the engine through AppState; an engine failure
// is answered in the envelope, never as a framework error.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>

#include "src/engine/app_state.h"
#include "src/server/http_types.h"

namespace tallowmere {

// POST a QueryRequest: 200 with `result` (the QueryResult), 500 with `error`.
boost::asio::awaitable<Response> query_handler(std::shared_ptr<const AppState> state,
                                               Request request);

// GET: 200 with the three counts in declaration order, no envelope.
boost::asio::awaitable<Response> stats_handler(std::shared_ptr<const AppState> state,
                                               Request request);

// GET: 200 with `indexed_chunks`, `service` and `status`, no envelope.
boost::asio::awaitable<Response> health_handler(std::shared_ptr<const AppState> state,
                                                Request request);

// GET /: 200 with the page, "text/html; charset=utf-8". Reads nothing of the request.
boost::asio::awaitable<Response> index_page_handler(std::shared_ptr<const AppState> state,
                                                    Request request);

}  // namespace tallowmere
