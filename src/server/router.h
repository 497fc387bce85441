// The router: an exact-path route table with per-route API-key checks, wrapped
// in the CORS layer and, on a loopback bind, a Host check. Built once at
// start-up, immutable afterwards, shared by every connection task; `handle`
// never fails (every fault is an answer).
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

// Which `Host` header values the router serves. `loopback_only` answers 403 to
// a request naming any host but localhost, 127.0.0.1 or [::1], so that a web
// page cannot reach a loopback server through a host name re-pointed at it.
enum class HostRule { any, loopback_only };

class Router {
 public:
  Router(std::shared_ptr<const AppState> state, std::optional<std::string> api_key,
         HostRule host_rule);
  ~Router();
  Router(Router&&) noexcept;
  Router& operator=(Router&&) noexcept;

  // Registers a handler in table order. `path` matches exactly; a segment
  // written ":name" matches any one non-empty segment, handed over in
  // `path_params`. A method registered twice on one path keeps its first handler.
  void add(http::verb method, std::string_view path, KeyCheck key_check, Handler handler);

  // Host check, CORS layer, route matching (HEAD served by GET routes, 404,
  // 405 with `allow`), key check, handler. The answer carries its
  // content-length; to HEAD it carries no body.
  boost::asio::awaitable<Response> handle(Request request) const;

 private:
  struct PathRoutes;
  boost::asio::awaitable<Response> route(Request request) const;

  std::shared_ptr<const AppState> state_;
  std::optional<std::string> api_key_;  // wiped when the router is destroyed
  HostRule host_rule_;
  std::vector<PathRoutes> paths_;  // in order of first registration
};

// The route table of the system, in registration order.
Router build_router(std::shared_ptr<const AppState> state, std::optional<std::string> api_key,
                    HostRule host_rule);

}  // namespace tallowmere
