// Arbitrary bytes sent on one connection to a router with a key and the
// loopback Host rule (first byte odd) or with neither (even). The server must
// answer with a sequence of whole HTTP/1 responses or close, and never crash,
// hang or overread. Every GET answer here is empty, so HEAD answers need no
// telling apart.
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

// Walks the answers; false on anything but whole responses of the expected
// statuses, each with its length and the CORS `vary`.
bool well_formed(std::string_view answers, bool refusals_possible) {
  constexpr std::string_view kVary =
      "\r\nvary: origin, access-control-request-method, access-control-request-headers\r\n";
  while (!answers.empty()) {
    if (!answers.starts_with("HTTP/1.1 ") && !answers.starts_with("HTTP/1.0 ")) return false;
    auto header_end = answers.find("\r\n\r\n");
    if (header_end == std::string_view::npos) return false;
    std::string_view header = answers.substr(0, header_end + 2);
    answers.remove_prefix(header_end + 4);
    std::string_view status = header.substr(9, 3);
    if (status == "100") continue;
    bool expected = status == "200" || status == "404" || status == "405" ||
                    (refusals_possible && (status == "401" || status == "403"));
    if (!expected || header.find(kVary) == std::string_view::npos) return false;
    auto length_at = header.find("\r\ncontent-length: ");
    if (length_at == std::string_view::npos) return false;
    std::size_t length = std::strtoul(header.data() + length_at + 18, nullptr, 10);
    if (length > answers.size()) return false;
    answers.remove_prefix(length);
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const auto guarded = make_router("k3y", HostRule::loopback_only);
  static const auto open = make_router(std::nullopt, HostRule::any);
  std::string raw(reinterpret_cast<const char*>(data + 1), size - 1);
  bool refusals_possible = data[0] % 2;
  std::string answer = testing::serve_raw(refusals_possible ? guarded : open, std::move(raw));
  if (!well_formed(answer, refusals_possible)) std::abort();
  return 0;
}
