// Test support for calling handlers directly: a request builder over a body
// held in memory, and a way to run a handler to its answer.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "src/engine/test_support.h"
#include "src/server/http_types.h"
#include "src/server/test_support.h"

namespace tallowmere::testing {

struct Header {
  std::string name;
  std::string value;
};

inline Request make_request(std::string body, std::vector<Header> headers = {},
                            std::vector<std::string> path_params = {}) {
  Request request;
  for (Header& header : headers) request.header.insert(header.name, header.value);
  request.body = std::make_shared<StringBodySource>(std::move(body));
  request.path_params = std::move(path_params);
  return request;
}

inline Request json_request(std::string body, std::vector<std::string> path_params = {}) {
  return make_request(std::move(body), {{"Content-Type", "application/json"}},
                      std::move(path_params));
}

template <typename HandlerFunction>
Response call(HandlerFunction handler, std::shared_ptr<const AppState> state, Request request) {
  return run(handler(std::move(state), std::move(request)));
}

inline std::string content_type(const Response& response) {
  return std::string(response[http::field::content_type]);
}

}  // namespace tallowmere::testing
