// The shapes every part of the HTTP layer shares: a request whose header has
// been read and whose body is read only when a handler asks for it, the
// response, and the handler signature. Only src/server knows these types.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/engine/app_state.h"

namespace tallowmere {

namespace http = boost::beast::http;

using RequestHeader = http::request_header<http::fields>;
using Response = http::response<http::string_body>;

// The body as far as it was read: complete, cut at the limit (the bytes hold
// the first `limit` bytes), or broken off by the transport.
struct BodyRead {
  enum class End { complete, too_large, broken };
  std::string bytes;
  End end = End::complete;
};

// The body of one request, read on demand. Read at most once; a body that is
// never read is never taken off the connection. Not thread-safe.
class BodySource {
 public:
  virtual ~BodySource() = default;
  virtual boost::asio::awaitable<BodyRead> read(std::size_t limit) = 0;
};

// The request as a handler receives it; owns everything it refers to.
struct Request {
  RequestHeader header;
  std::shared_ptr<BodySource> body;
  std::vector<std::string> path_params;  // the `:name` segments, still percent-encoded
};

// Handlers own their arguments (they may outlive any caller's frame).
using Handler =
    std::function<boost::asio::awaitable<Response>(std::shared_ptr<const AppState>, Request)>;

// The value of the first field called `name` (any letter case), in the order
// the client sent them. Beast hands values over with blanks at both ends dropped.
inline std::optional<std::string_view> first_field(const RequestHeader& header,
                                                   std::string_view name) {
  for (const auto& field : header) {
    if (boost::beast::iequals(field.name_string(), name)) return std::string_view(field.value());
  }
  return std::nullopt;
}

// The body limit of every JSON body and of the whole multipart stream.
inline constexpr std::size_t kBodyLimit = 2'097'152;

}  // namespace tallowmere
