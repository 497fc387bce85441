// Test support for calling handlers directly: a body held in memory that
// honours the read limit and counts its reads, a request builder, and a way
// to run a handler to its answer.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "src/engine/test_support.h"
#include "src/server/http_types.h"

namespace tallowmere::testing {

class StringBody : public BodySource {
 public:
  enum class Ending { complete, broken };
  explicit StringBody(std::string bytes, Ending ending = Ending::complete)
      : bytes_(std::move(bytes)), ending_(ending) {}

  boost::asio::awaitable<BodyRead> read(std::size_t limit) override {
    ++reads_;
    if (bytes_.size() > limit)
      co_return BodyRead{bytes_.substr(0, limit), BodyRead::End::too_large};
    co_return BodyRead{
        bytes_, ending_ == Ending::complete ? BodyRead::End::complete : BodyRead::End::broken};
  }
  int reads() const { return reads_; }

 private:
  std::string bytes_;
  Ending ending_;
  int reads_ = 0;
};

struct Header {
  std::string name;
  std::string value;
};

inline Request make_request(std::string body, std::vector<Header> headers = {},
                            std::vector<std::string> path_params = {}) {
  Request request;
  for (Header& header : headers) request.header.insert(header.name, header.value);
  request.body = std::make_shared<StringBody>(std::move(body));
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
