// Arbitrary bytes sent on one connection to a router with a key and the
// loopback Host rule (first byte odd) or with neither (even). The server must
// answer with HTTP/1 responses or close, and never crash, hang or overread.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "src/server/router.h"
#include "src/server/test_support.h"

namespace {

using namespace tallowmere;

// Reads the body with a small limit and answers what it got.
boost::asio::awaitable<Response> read_body(std::shared_ptr<const AppState>, Request request) {
  BodyRead body = co_await request.body->read(64);
  Response response(http::status::ok, 11);
  response.body() = body.bytes;
  for (const auto& param : request.path_params) response.body() += param;
  co_return response;
}

boost::asio::awaitable<Response> ignore_body(std::shared_ptr<const AppState>, Request) {
  co_return Response(http::status::ok, 11);
}

std::shared_ptr<const Router> make_router(std::optional<std::string> key, HostRule host_rule) {
  auto router = std::make_shared<Router>(nullptr, std::move(key), host_rule);
  router->add(http::verb::post, "/api/documents/text", KeyCheck::required, read_body);
  router->add(http::verb::post, "/api/crm/customers/:id/notes", KeyCheck::required, read_body);
  router->add(http::verb::get, "/api/stats", KeyCheck::required, ignore_body);
  router->add(http::verb::get, "/api/health", KeyCheck::none, ignore_body);
  router->add(http::verb::post, "/api/health", KeyCheck::none, read_body);
  return router;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const auto guarded = make_router("k3y", HostRule::loopback_only);
  static const auto open = make_router(std::nullopt, HostRule::any);
  std::string raw(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string answer = testing::serve_raw(data[0] % 2 ? guarded : open, std::move(raw));
  if (!answer.empty() && !answer.starts_with("HTTP/1.")) std::abort();
  return 0;
}
