/*
 * Checks an origin by hand against the two loopback prefixes. The other two functions build on
 * that: one echoes an admitted origin and adds the vary list to any answer, the other builds the
 * fixed OPTIONS answer.
 */
#include "src/server/cors.h"

#include <algorithm>

namespace tallowmere {

bool is_allowed_origin(std::string_view origin) {
  for (std::string_view host : {"http://localhost", "http://127.0.0.1"}) {
    if (!origin.starts_with(host)) continue;
    std::string_view rest = origin.substr(host.size());
    if (rest.empty()) return true;
    if (rest.front() != ':') return false;
    std::string_view port = rest.substr(1);
    return !port.empty() && port.size() <= 5 &&
           std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
  }
  return false;
}

void add_cors_headers(std::optional<std::string_view> origin, Response& response) {
  if (origin && is_allowed_origin(*origin)) {
    response.set("access-control-allow-origin", *origin);
  }
  // insert rather than set, so a vary the handler already set stays and this list follows it.
  response.insert("vary", "origin, access-control-request-method, access-control-request-headers");
}

Response cors_preflight() {
  Response response;
  response.result(http::status::ok);
  response.set("access-control-allow-methods", "GET,POST,DELETE");
  response.set("access-control-allow-headers", "content-type,authorization,x-rag-api-key");
  return response;
}

}  // namespace tallowmere
