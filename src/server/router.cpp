/*
 * Routes HTTP requests to registered handlers by matching path segments exactly. It also puts a
 * host check, a CORS layer and body framing around every answer. `add` builds one PathRoutes entry
 * per distinct pattern, and each entry keeps its verbs in registration order. `handle` runs the
 * host check, answers OPTIONS as a preflight, and passes everything else to `route`. `route` picks
 * the best path entry, applies the key check and awaits the handler with the shared state. Every
 * branch of `handle` ends in `add_cors_headers` and then `finish`, so refusals also carry CORS
 * headers and a content-length.
 */
#include "src/server/router.h"

#include <algorithm>
#include <utility>

#include <openssl/crypto.h>
#include <boost/beast/core/string.hpp>

#include "src/server/api_key.h"
#include "src/server/cors.h"

namespace tallowmere {
namespace {

// Splits a path that starts with "/" into its segments. "/api/stats" gives {"api","stats"} and "/"
// gives {""}. "/api/stats/" gives {"api","stats",""} and "//api/stats" gives {"","api","stats"}.
// An extra slash therefore adds an empty segment, and only a pattern with the same empty segment
// can match it.
std::vector<std::string_view> split_segments(std::string_view path) {
  std::vector<std::string_view> segments;
  path.remove_prefix(1);  // the leading "/"
  while (true) {
    auto slash = path.find('/');
    segments.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) return segments;
    path.remove_prefix(slash + 1);
  }
}

// The path of a request target: origin form, or the path of an absolute form;
// nothing for any other form (authority, asterisk), which no route serves.
std::optional<std::string_view> target_path(std::string_view target) {
  // Query and fragment are cut before matching, so "/api/stats?verbose=1" is looked up as
  // "/api/stats".
  target = target.substr(0, target.find_first_of("?#"));
  // The scheme is looked for only when the target does not begin with "/", so an origin-form path
  // containing "://" is kept whole.
  if (auto scheme_end = target.find("://");
      !target.starts_with('/') && scheme_end != std::string_view::npos) {
    auto path_start = target.find('/', scheme_end + 3);
    if (path_start == std::string_view::npos) return "/";
    target.remove_prefix(path_start);
  }
  // Asterisk form "*" and authority form end here, and `route` answers them with 404.
  if (!target.starts_with('/')) return std::nullopt;
  return target;
}

// The authority of an absolute-form target, which stands in for Host.
std::optional<std::string_view> target_authority(std::string_view target) {
  auto scheme_end = target.find("://");
  if (target.starts_with('/') || scheme_end == std::string_view::npos) return std::nullopt;
  std::string_view rest = target.substr(scheme_end + 3);
  return rest.substr(0, rest.find_first_of("/?#"));
}

// "localhost", "127.0.0.1" or "[::1]" in any letter case, optionally with a port.
bool is_loopback_host(std::string_view host) {
  // Each name is compared case-insensitively against the start of `host`. What follows must be
  // empty or a ":" and then digits. So "LOCALHOST:8080" passes, while "localhost.example" and
  // "localhost:80a" fail. An empty host is shorter than every name and fails.
  for (std::string_view name : {"localhost", "127.0.0.1", "[::1]"}) {
    if (host.size() < name.size() || !boost::beast::iequals(host.substr(0, name.size()), name)) {
      continue;
    }
    std::string_view rest = host.substr(name.size());
    if (rest.empty()) return true;
    // The names share no prefix, so the first name that matches decides the answer without trying
    // the others.
    return rest.front() == ':' &&
           std::all_of(rest.begin() + 1, rest.end(), [](char c) { return c >= '0' && c <= '9'; });
  }
  return false;
}

bool names_loopback_host(const RequestHeader& header) {
  // Every Host field is checked, so one foreign Host among several refuses the request.
  for (const auto& field : header) {
    if (field.name() == http::field::host && !is_loopback_host(field.value())) return false;
  }
  auto authority = target_authority(header.target());
  // With no Host field and an origin-form target, nothing names a host and the request is served.
  return !authority || is_loopback_host(*authority);
}

void finish(Response& response, bool head) {
  auto code = response.result_int();
  // 1xx, 204 and 304 answers never get a content-length added. A content-length or
  // transfer-encoding set by a handler is left as it is.
  bool may_have_body = code >= 200 && code != 204 && code != 304;
  if (may_have_body && response.find(http::field::content_length) == response.end() &&
      response.find(http::field::transfer_encoding) == response.end()) {
    response.set("content-length", std::to_string(response.body().size()));
  }
  // The body is cleared only after its length was written. An answer to HEAD therefore keeps the
  // GET length, for example 7 for "healthy", and sends no bytes.
  if (head) response.body().clear();
}

}  // namespace

// One entry per distinct pattern string, holding the pattern's split segments and the verbs
// registered on it.
struct Router::PathRoutes {
  struct Method {
    http::verb verb;
    KeyCheck key_check;
    Handler handler;
  };
  std::string pattern;
  std::vector<std::string> segments;  // ":name" for a parameter
  std::vector<Method> methods;        // in registration order

  // The parameter segments when `path` matches, else nothing.
  std::optional<std::vector<std::string>> match(const std::vector<std::string_view>& path) const {
    // The segment counts must be equal, so a parameter never spans a slash.
    // "/api/crm/customers/a/b/notes" has six segments against the pattern's five.
    if (path.size() != segments.size()) return std::nullopt;
    std::vector<std::string> params;
    for (std::size_t i = 0; i < path.size(); ++i) {
      if (segments[i].starts_with(':')) {
        // An empty parameter, as in "customers//notes", does not match.
        if (path[i].empty()) return std::nullopt;
        // Parameters are copied undecoded, so "C%2F1" is passed on with its percent escapes.
        params.emplace_back(path[i]);
      } else if (segments[i] != path[i]) {
        return std::nullopt;
      }
    }
    // An all-literal pattern gives an empty vector, not nothing; `route` ranks matches by this
    // vector's size.
    return params;
  }

  // `add` keeps at most one entry per verb, so the first hit is the only one.
  const Method* find(http::verb verb) const {
    auto found = std::find_if(methods.begin(), methods.end(),
                              [verb](const Method& method) { return method.verb == verb; });
    return found == methods.end() ? nullptr : &*found;
  }

  // The methods of the path as the 405 answer's `allow` names them.
  std::string allow() const {
    std::string names;
    for (const auto& method : methods) {
      if (!names.empty()) names += ',';
      names += http::to_string(method.verb);
      // HEAD is listed after GET unless it was registered itself, mirroring the fallback in
      // `route`. GET and POST on one path give "GET,HEAD,POST".
      if (method.verb == http::verb::get && !find(http::verb::head)) names += ",HEAD";
    }
    return names;
  }

  // Decides the key check when the request's verb has no handler on the path, so that a 405 does
  // not reveal anything before the key is shown.
  bool any_key_required() const {
    return std::any_of(methods.begin(), methods.end(),
                       [](const Method& method) { return method.key_check == KeyCheck::required; });
  }
};

Router::Router(std::shared_ptr<const AppState> state, std::optional<std::string> api_key,
               HostRule host_rule)
    : state_(std::move(state)), api_key_(std::move(api_key)), host_rule_(host_rule) {}
Router::~Router() {
  // The key bytes are overwritten before the string releases its storage.
  if (api_key_) OPENSSL_cleanse(api_key_->data(), api_key_->size());
}
// The moves are defaulted here, where PathRoutes is a complete type.
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;

void Router::add(http::verb method, std::string_view path, KeyCheck key_check, Handler handler) {
  // Patterns are compared as whole strings, so "/a/:x" and "/a/:y" become two separate entries.
  auto existing = std::find_if(paths_.begin(), paths_.end(),
                               [path](const PathRoutes& routes) { return routes.pattern == path; });
  if (existing == paths_.end()) {
    PathRoutes routes{std::string(path), {}, {}};
    for (auto segment : split_segments(path)) routes.segments.emplace_back(segment);
    // Appending keeps first-registration order, which settles ties in `route`.
    existing = paths_.insert(paths_.end(), std::move(routes));
  }
  // A verb already on this pattern keeps its first handler; the new one is dropped.
  if (existing->find(method)) return;
  existing->methods.push_back({method, key_check, std::move(handler)});
}

boost::asio::awaitable<Response> Router::handle(Request request) const {
  std::optional<std::string> origin;
  // The Origin value and the HEAD flag are copied before `request` is moved into `route`.
  if (auto value = first_field(request.header, "origin")) origin.emplace(*value);
  bool head = request.header.method() == http::verb::head;

  Response response;
  // The host check comes before the preflight, the 404 and the key check, so a foreign Host always
  // gets 403 and no handler runs.
  if (host_rule_ == HostRule::loopback_only && !names_loopback_host(request.header)) {
    response.result(http::status::forbidden);
  } else if (request.header.method() == http::verb::options) {
    // Preflight is answered for any target, even one no route serves.
    response = cors_preflight();
  } else {
    response = co_await route(std::move(request));
  }
  // CORS headers go on first and `finish` runs last, so its length covers the final body.
  add_cors_headers(origin, response);
  finish(response, head);
  co_return response;
}

boost::asio::awaitable<Response> Router::route(Request request) const {
  Response not_found;
  not_found.result(http::status::not_found);
  auto path = target_path(request.header.target());
  // A target with no usable path gets an empty 404.
  if (!path) co_return not_found;
  auto segments = split_segments(*path);

  // A path of literal segments wins over one that matches through a parameter.
  const PathRoutes* matched = nullptr;
  std::vector<std::string> params;
  for (const auto& routes : paths_) {
    auto found = routes.match(segments);
    // The strict "<" means fewer parameters wins and an equal count keeps the earlier entry. For
    // "/a/b", the pattern "/a/b" (0 parameters) beats "/a/:x" (1).
    if (found && (!matched || found->size() < params.size())) {
      matched = &routes;
      params = std::move(*found);
    }
  }
  if (!matched) co_return not_found;

  http::verb verb = request.header.method();
  const auto* method = matched->find(verb);
  // HEAD without its own handler runs the GET handler; `finish` later drops the body.
  if (!method && verb == http::verb::head) method = matched->find(http::verb::get);
  // With a handler for the verb its own check applies; otherwise any method needing a key gates
  // the 405. DELETE on "/api/stats" thus gives 401 without a key and 405 with it.
  bool key_required =
      method ? method->key_check == KeyCheck::required : matched->any_key_required();
  if (key_required) {
    // A returned refusal is sent as it is, before any handler runs.
    if (auto refusal = require_api_key(api_key_, request.header)) co_return std::move(*refusal);
  }
  if (!method) {
    Response not_allowed;
    not_allowed.result(http::status::method_not_allowed);
    not_allowed.set("allow", matched->allow());
    co_return not_allowed;
  }
  // Parameters are handed over in the order their segments appear in the pattern.
  request.path_params = std::move(params);
  co_return co_await method->handler(state_, std::move(request));
}

}  // namespace tallowmere
