#include "src/server/engine_routes.h"

#include <string>

#include "src/server/envelope.h"
#include "src/server/index_page.h"

namespace tallowmere {

boost::asio::awaitable<Response> index_page_handler(std::shared_ptr<const AppState> /*state*/,
                                                    Request /*request*/) {
  co_return make_response(http::status::ok, "text/html; charset=utf-8",
                          std::string(index_page_html()));
}

}  // namespace tallowmere
