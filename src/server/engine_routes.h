// The engine's routes: the question, the statistics, the health answer and
// the web page. Handlers call the engine through AppState and never fail as
// framework errors.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>

#include "src/engine/app_state.h"
#include "src/server/http_types.h"

namespace tallowmere {

// GET /: 200 with the page, "text/html; charset=utf-8". Reads nothing of the request.
boost::asio::awaitable<Response> index_page_handler(std::shared_ptr<const AppState> state,
                                                    Request request);

}  // namespace tallowmere
