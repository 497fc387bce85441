/*
 * Tests the origin check case by case, then the CORS headers on whole answers served through a
 * connection. The router has one route, GET /api/stats, which needs key "k3y" and sets its own
 * vary. `send` adds " HTTP/1.1" to the request line and ends the headers with a blank line.
 */
#include "src/server/cors.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/server/router.h"
#include "src/server/test_support.h"

namespace tallowmere {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::serve_raw;

TEST(Cors, AllowsOnlyLoopbackWebOrigins) {
  struct Case {
    const char* origin;
    bool allowed;
  };
  const Case cases[] = {
      {"http://localhost", true},
      {"http://127.0.0.1", true},
      {"http://localhost:8080", true},
      {"http://127.0.0.1:1", true},
      {"http://127.0.0.1:65535", true},
      {"http://localhost:99999", true},  // five digits, whatever their value
      {"http://localhost:123456", false},
      {"http://localhost:", false},
      {"http://localhost:80a", false},
      {"http://localhost:+80", false},
      {"http://localhost/", false},
      {"http://localhost.evil.example", false},
      {"http://127.0.0.10", false},
      {"http://127.0.0.1.nip.io", false},
      {"https://localhost", false},
      {"HTTP://localhost", false},
      {"http://LOCALHOST", false},
      {"http://[::1]", false},
      {"http://evil.example", false},
      {"null", false},
      {"", false},
      {"http://localhost:8\xc3\xa9", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_allowed_origin(c.origin), c.allowed) << c.origin;
}

std::shared_ptr<const Router> make_router() {
  auto router = std::make_shared<Router>(nullptr, "k3y", HostRule::any);
  router->add(http::verb::get, "/api/stats", KeyCheck::required,
              [](std::shared_ptr<const AppState>, Request) -> boost::asio::awaitable<Response> {
                Response response(http::status::ok, 11);
                response.set("vary", "accept-encoding");
                co_return response;
              });
  return router;
}

std::string send(const std::string& request_line, const std::string& headers) {
  return serve_raw(make_router(), request_line + " HTTP/1.1\r\n" + headers + "\r\n");
}

constexpr char kVary[] =
    "vary: origin, access-control-request-method, access-control-request-headers\r\n";

TEST(Cors, AnswersEveryOptionsRequestItself) {
  const std::string preflight =
      "origin: http://localhost:3000\r\naccess-control-request-method: POST\r\n"
      "connection: close\r\n";
  // A route, an unknown path and "*" all get the same byte-exact 200, so OPTIONS never reaches
  // routing. The preflight headers come first, then the origin echo and the vary line, then the
  // length and connection headers.
  for (const char* target : {"/api/stats", "/nowhere", "*"}) {
    EXPECT_EQ(send(std::string("OPTIONS ") + target, preflight),
              std::string("HTTP/1.1 200 OK\r\n"
                          "access-control-allow-methods: GET,POST,DELETE\r\n"
                          "access-control-allow-headers: content-type,authorization,x-rag-api-key"
                          "\r\naccess-control-allow-origin: http://localhost:3000\r\n") +
                  kVary + "content-length: 0\r\nconnection: close\r\n\r\n")
        << target;
  }
  // A refused origin still gets the preflight methods and headers, just no allow-origin.
  auto refused = send("OPTIONS /api/stats", "origin: http://evil.example\r\nconnection: close\r\n");
  EXPECT_THAT(refused, HasSubstr("200 OK"));
  EXPECT_THAT(refused, HasSubstr("access-control-allow-methods: GET,POST,DELETE\r\n"));
  EXPECT_THAT(refused, Not(HasSubstr("access-control-allow-origin")));
}

TEST(Cors, AddsItsHeadersToEveryAnswer) {
  struct Case {
    const char* request_line;
    const char* headers;
    const char* status;
  };
  // Success, missing key, unknown path and wrong method each carry the CORS headers, so they are
  // added after every kind of answer, refusals included.
  const Case cases[] = {
      {"GET /api/stats", "x-rag-api-key: k3y\r\n", "200 OK"},
      {"GET /api/stats", "", "401 Unauthorized"},
      {"GET /nowhere", "", "404 Not Found"},
      {"POST /api/stats", "x-rag-api-key: k3y\r\n", "405 Method Not Allowed"},
  };
  for (const auto& c : cases) {
    auto allowed =
        send(c.request_line,
             std::string(c.headers) + "origin: http://127.0.0.1:5173\r\nconnection: close\r\n");
    EXPECT_THAT(allowed, HasSubstr(std::string("HTTP/1.1 ") + c.status + "\r\n"));
    EXPECT_THAT(allowed, HasSubstr("access-control-allow-origin: http://127.0.0.1:5173\r\n"));
    EXPECT_THAT(allowed, HasSubstr(kVary));

    // A refused origin is still served, just without the echo.
    auto refused = send(c.request_line, std::string(c.headers) +
                                            "origin: http://127.0.0.10\r\nconnection: close\r\n");
    EXPECT_THAT(refused, HasSubstr(std::string("HTTP/1.1 ") + c.status + "\r\n"));
    EXPECT_THAT(refused, Not(HasSubstr("access-control-allow-origin")));
    EXPECT_THAT(refused, HasSubstr(kVary));
  }
}

TEST(Cors, AppendsToAVaryTheHandlerSet) {
  auto answer = send("GET /api/stats", "x-rag-api-key: k3y\r\nconnection: close\r\n");
  // The handler's own vary line stays, and the CORS vary is written right after it.
  EXPECT_THAT(answer, HasSubstr(std::string("vary: accept-encoding\r\n") + kVary));
}

}  // namespace
}  // namespace tallowmere
