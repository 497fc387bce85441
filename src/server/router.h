// The router: an exact-path route table with per-route API-key checks, wrapped
// in the CORS layer. Built once at start-up, immutable afterwards, shared by
// every connection task; `handle` never fails (every fault is an answer).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/engine/app_state.h"
#include "src/server/http_types.h"

namespace tallowmere {

enum class KeyCheck { none, required };

class Router {
 public:
  Router(std::shared_ptr<const AppState> state, std::optional<std::string> api_key);

  // Registers a handler in table order. `path` matches exactly; a segment
  // written ":name" matches any one segment, handed over in `path_params`.
  void add(http::verb method, std::string_view path, KeyCheck key_check, Handler handler);

  // CORS layer, route matching (HEAD served by GET routes, 404, 405 with
  // `allow`), key check, handler.
  boost::asio::awaitable<Response> handle(Request request) const;

 private:
  struct Route;
  std::shared_ptr<const AppState> state_;
  std::optional<std::string> api_key_;
  std::vector<Route> routes_;
};

// The route table of the system, in registration order.
Router build_router(std::shared_ptr<const AppState> state, std::optional<std::string> api_key);

}  // namespace tallowmere
