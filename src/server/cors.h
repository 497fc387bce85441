// The CORS layer: only the loopback web origins are admitted, every answer
// says which request headers it varies on, and OPTIONS is answered here
// without reaching a route. Stateless and thread-safe; cannot fail.
#pragma once

#include <optional>
#include <string_view>

#include "src/server/http_types.h"

namespace tallowmere {

// "http://localhost" or "http://127.0.0.1", optionally followed by ":" and a
// port of one to five decimal digits; nothing else.
bool is_allowed_origin(std::string_view origin);

// Adds what every answer gets: `access-control-allow-origin` echoing the
// request's `origin` when it is allowed, and the `vary` list appended to any
// the answer has.
void add_cors_headers(std::optional<std::string_view> origin, Response& response);

// The answer to any OPTIONS request: 200, empty, with the allowed methods and
// request headers (the headers of `add_cors_headers` not yet added).
Response cors_preflight();

}  // namespace tallowmere
