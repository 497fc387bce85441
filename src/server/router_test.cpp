/*
 * Tests Router through raw HTTP bytes served over a socket pair by `serve_raw`, so the checked
 * answers include framing, CORS and connection headers. `make_router` builds a small table with
 * text handlers, two public routes and one parameter route. `get` sends each request with
 * "connection: close". The tests cover exact bytes, path matching, undecoded parameters, the order
 * of the key and method checks, header trimming, refusal without reading the body, and the
 * loopback host rule.
 */
#include "src/server/router.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "src/server/test_support.h"

namespace tallowmere {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::serve_raw;

// Every answer below carries this line, even requests that send no Origin header.
constexpr char kVary[] =
    "vary: origin, access-control-request-method, access-control-request-headers\r\n";

// The text is captured by value, so each call answers the same body; state and request are
// ignored.
Handler text_handler(std::string text) {
  return [text](std::shared_ptr<const AppState>, Request) -> boost::asio::awaitable<Response> {
    Response response;
    response.result(http::status::ok);
    response.set("content-type", "text/plain; charset=utf-8");
    response.body() = text;
    co_return response;
  };
}

// Answers with the path parameters joined by "|".
boost::asio::awaitable<Response> params_handler(std::shared_ptr<const AppState>, Request request) {
  Response response;
  response.result(http::status::ok);
  // Each parameter is followed by "|", so "C-1" answers "C-1|".
  for (const auto& param : request.path_params) response.body() += param + "|";
  co_return response;
}

std::shared_ptr<const Router> make_router(std::optional<std::string> key,
                                          HostRule host_rule = HostRule::any) {
  // A null state is passed because no handler here reads it.
  auto router = std::make_shared<Router>(nullptr, std::move(key), host_rule);
  // GET and POST share "/api/crm/customers", which fixes the order "GET,HEAD,POST" in its allow
  // header.
  router->add(http::verb::get, "/api/stats", KeyCheck::required, text_handler("stats"));
  router->add(http::verb::get, "/api/crm/customers", KeyCheck::required, text_handler("list"));
  router->add(http::verb::post, "/api/crm/customers", KeyCheck::required, text_handler("save"));
  router->add(http::verb::post, "/api/crm/customers/:id/notes", KeyCheck::required, params_handler);
  router->add(http::verb::get, "/", KeyCheck::none, text_handler("page"));
  router->add(http::verb::get, "/api/health", KeyCheck::none, text_handler("healthy"));
  return router;
}

std::string get(const std::shared_ptr<const Router>& router, std::string method, std::string target,
                std::string headers = "") {
  // "connection: close" makes the server close after one answer, which ends the read in
  // `serve_raw`.
  return serve_raw(router,
                   method + " " + target + " HTTP/1.1\r\n" + headers + "connection: close\r\n\r\n");
}

std::string status_line(const std::string& answer) { return answer.substr(0, answer.find('\r')); }

TEST(Router, AnswersByteForByte) {
  auto router = make_router("k3y");
  // "healthy" is 7 bytes, so content-length is 7; empty refusals get content-length 0 from the
  // router.
  EXPECT_EQ(get(router, "GET", "/api/health"),
            std::string("HTTP/1.1 200 OK\r\ncontent-type: text/plain; charset=utf-8\r\n") + kVary +
                "content-length: 7\r\nconnection: close\r\n\r\nhealthy");
  EXPECT_EQ(get(router, "GET", "/nowhere"), std::string("HTTP/1.1 404 Not Found\r\n") + kVary +
                                                "content-length: 0\r\nconnection: close\r\n\r\n");
  EXPECT_EQ(get(router, "GET", "/api/stats"), std::string("HTTP/1.1 401 Unauthorized\r\n") + kVary +
                                                  "content-length: 0\r\nconnection: close\r\n\r\n");
  // The key is sent because a method on this path requires one; without it the answer would be
  // 401, not 405.
  EXPECT_EQ(get(router, "PUT", "/api/crm/customers", "x-rag-api-key: k3y\r\n"),
            std::string("HTTP/1.1 405 Method Not Allowed\r\nallow: GET,HEAD,POST\r\n") + kVary +
                "content-length: 0\r\nconnection: close\r\n\r\n");
  // HEAD: the GET answer's status and headers, its length included, and no body.
  EXPECT_EQ(get(router, "HEAD", "/api/health"),
            std::string("HTTP/1.1 200 OK\r\ncontent-type: text/plain; charset=utf-8\r\n") + kVary +
                "content-length: 7\r\nconnection: close\r\n\r\n");
}

TEST(Router, MatchesPathsExactly) {
  auto router = make_router(std::nullopt);
  struct Case {
    const char* target;
    const char* answer;  // the status line and the end of the answer
  };
  // Each answer is the status text, "|", then the expected end of the body; an empty body part
  // checks only the header end.
  const Case cases[] = {
      {"/api/stats", "200 OK|stats"},
      {"/api/stats?verbose=1", "200 OK|stats"},
      {"http://localhost:8080/api/stats", "200 OK|stats"},
      {"/api/stats/", "404 Not Found|"},
      {"/api/stat", "404 Not Found|"},
      {"/API/stats", "404 Not Found|"},
      {"/api/%73tats", "404 Not Found|"},
      {"//api/stats", "404 Not Found|"},
      {"/api/stats/more", "404 Not Found|"},
      {"/api", "404 Not Found|"},
      {"*", "404 Not Found|"},
      {"/", "200 OK|page"},
      {"/api/crm/customers/C-1/notes", "405 Method Not Allowed|"},
  };
  // Every case uses a router without a key, so only path matching decides the result.
  for (const auto& c : cases) {
    std::string answer = get(router, "GET", c.target);
    std::string expected = c.answer;
    auto bar = expected.find('|');
    EXPECT_EQ(status_line(answer), "HTTP/1.1 " + expected.substr(0, bar)) << c.target;
    // Checking the blank line before the body makes an empty expected body mean an empty answer
    // body.
    EXPECT_TRUE(answer.ends_with("\r\n\r\n" + expected.substr(bar + 1))) << c.target;
  }
}

TEST(Router, HandsParameterSegmentsOverUndecoded) {
  auto router = make_router(std::nullopt);
  // The parameter arrives with its percent escapes intact.
  EXPECT_TRUE(get(router, "POST", "/api/crm/customers/C%2F1%20x/notes").ends_with("C%2F1%20x|"));
  EXPECT_EQ(status_line(get(router, "POST", "/api/crm/customers//notes")),
            "HTTP/1.1 404 Not Found");
  // Six segments against the pattern's five means no match.
  EXPECT_EQ(status_line(get(router, "POST", "/api/crm/customers/a/b/notes")),
            "HTTP/1.1 404 Not Found");
}

TEST(Router, ChecksTheKeyBeforeTheWrongMethod) {
  auto router = make_router("k3y");
  const std::string key = "x-rag-api-key: k3y\r\n";
  // No key gives 401 even though DELETE has no handler, because GET on the path requires one.
  EXPECT_EQ(status_line(get(router, "DELETE", "/api/stats")), "HTTP/1.1 401 Unauthorized");
  auto with_key = get(router, "DELETE", "/api/stats", key);
  EXPECT_EQ(status_line(with_key), "HTTP/1.1 405 Method Not Allowed");
  EXPECT_THAT(with_key, HasSubstr("allow: GET,HEAD\r\n"));
  // No path matches, so the key is never asked for.
  EXPECT_EQ(status_line(get(router, "DELETE", "/nowhere")), "HTTP/1.1 404 Not Found");
  // No method on this path requires a key, so 405 comes without one.
  EXPECT_EQ(status_line(get(router, "PATCH", "/api/health")), "HTTP/1.1 405 Method Not Allowed");
  // HEAD falls back only to GET, and this path has only POST.
  EXPECT_EQ(status_line(get(router, "HEAD", "/api/crm/customers/C-1/notes", key)),
            "HTTP/1.1 405 Method Not Allowed");
  // An unknown method token still reaches the 405 branch.
  EXPECT_EQ(status_line(get(router, "BREW", "/api/stats", key)), "HTTP/1.1 405 Method Not Allowed");
}

TEST(Router, PublicRoutesNeedNoKey) {
  auto router = make_router("k3y");
  EXPECT_EQ(status_line(get(router, "GET", "/")), "HTTP/1.1 200 OK");
  // HEAD takes the key rule of the GET it falls back to.
  EXPECT_EQ(status_line(get(router, "HEAD", "/api/health")), "HTTP/1.1 200 OK");
  EXPECT_EQ(status_line(get(router, "HEAD", "/api/stats")), "HTTP/1.1 401 Unauthorized");
}

TEST(Router, WithoutAKeyIgnoresKeyHeaders) {
  auto router = make_router(std::nullopt);
  // With no key configured, malformed or wrong key headers are all ignored.
  for (const char* headers : {"", "authorization: Bearer nonsense\r\n", "x-rag-api-key: \xff\r\n",
                              "authorization: Basic Zm9v\r\nx-rag-api-key: wrong\r\n"}) {
    EXPECT_EQ(status_line(get(router, "GET", "/api/stats", headers)), "HTTP/1.1 200 OK") << headers;
  }
}

TEST(Router, KeyCheckSeesHeaderValuesTrimmed) {
  struct Case {
    const char* key;
    const char* headers;
    const char* status;
  };
  // Header values are trimmed of surrounding blanks before comparison, so a configured key with
  // blanks at either end is matched only as the bearer cases show.
  const Case cases[] = {
      {"k3y", "x-rag-api-key:   k3y \t\r\n", "200 OK"},
      {"k3y", "authorization:  Bearer k3y  \r\n", "200 OK"},
      // A key ending in a blank can never be sent; one beginning with a blank only as a bearer.
      {"k3y ", "x-rag-api-key: k3y \r\n", "401 Unauthorized"},
      {"k3y ", "authorization: Bearer k3y \r\n", "401 Unauthorized"},
      {" k3y", "x-rag-api-key:  k3y\r\n", "401 Unauthorized"},
      {" k3y", "authorization: Bearer  k3y\r\n", "200 OK"},
  };
  for (const auto& c : cases) {
    // A new router is built per case because the key is fixed at construction.
    EXPECT_EQ(status_line(get(make_router(c.key), "GET", "/api/stats", c.headers)),
              std::string("HTTP/1.1 ") + c.status)
        << c.headers;
  }
}

TEST(Router, RefusesWithoutReadingTheBodyOrRunningTheHandler) {
  // The counter is shared with the handler so the test can see afterwards whether it ran.
  auto calls = std::make_shared<std::atomic<int>>(0);
  auto router = std::make_shared<Router>(nullptr, "k3y", HostRule::any);
  router->add(
      http::verb::post, "/api/rag/query", KeyCheck::required,
      [calls](std::shared_ptr<const AppState>, Request) -> boost::asio::awaitable<Response> {
        ++*calls;
        co_return Response(http::status::ok, 11);
      });
  // The body would read as a second request if the connection were kept.
  std::string answer = serve_raw(router,
                                 "POST /api/rag/query HTTP/1.1\r\ncontent-length: 38\r\n\r\n"
                                 "GET /api/rag/query HTTP/1.1\r\n\r\n");
  // Only one answer comes back, with "connection: close" although the request asked for none, so
  // the trailing bytes were never served as a request.
  EXPECT_EQ(answer, std::string("HTTP/1.1 401 Unauthorized\r\n") + kVary +
                        "content-length: 0\r\nconnection: close\r\n\r\n");
  // The refusal came before the handler.
  EXPECT_EQ(*calls, 0);
}

TEST(Router, LoopbackRuleServesOnlyLoopbackHostNames) {
  auto loopback = make_router(std::nullopt, HostRule::loopback_only);
  auto any = make_router(std::nullopt, HostRule::any);
  struct Case {
    const char* host_fields;
    bool served;
  };
  // "::1" without brackets fails because only the bracketed form is accepted. Two Host fields fail
  // when either one is foreign.
  const Case cases[] = {
      {"", true},
      {"host: localhost\r\n", true},
      {"host: LOCALHOST:8080\r\n", true},
      {"host: 127.0.0.1:8080\r\n", true},
      {"host: [::1]:8080\r\n", true},
      {"host: [::1]\r\n", true},
      {"host: attacker.example:8080\r\n", false},
      {"host: attacker.example\r\n", false},
      {"host: localhost.attacker.example\r\n", false},
      {"host: 127.0.0.1.nip.io\r\n", false},
      {"host: 127.0.0.2\r\n", false},
      {"host: 0.0.0.0:8080\r\n", false},
      {"host: ::1\r\n", false},
      {"host: localhost:80a\r\n", false},
      {"host: localhost@attacker.example\r\n", false},
      {"host: \r\n", false},
      {"host: localhost\r\nhost: attacker.example\r\n", false},
  };
  for (const auto& c : cases) {
    // Sends the same request to both routers, so any difference comes from the host rule alone.
    auto request = [&](const std::shared_ptr<const Router>& router) {
      return serve_raw(router, std::string("GET /api/health HTTP/1.1\r\n") + c.host_fields +
                                   "connection: close\r\n\r\n");
    };
    EXPECT_EQ(status_line(request(loopback)),
              c.served ? "HTTP/1.1 200 OK" : "HTTP/1.1 403 Forbidden")
        << c.host_fields;
    // Without the loopback rule, every Host value is served.
    EXPECT_EQ(status_line(request(any)), "HTTP/1.1 200 OK") << c.host_fields;
  }
  // The authority of an absolute-form target names the host as well.
  EXPECT_EQ(status_line(get(loopback, "GET", "http://attacker.example/api/health")),
            "HTTP/1.1 403 Forbidden");
  EXPECT_EQ(status_line(get(loopback, "GET", "http://localhost:8080/api/health")),
            "HTTP/1.1 200 OK");
}

TEST(Router, LoopbackRuleRefusesBeforeEverythingButCors) {
  auto router = make_router("k3y", HostRule::loopback_only);
  const std::string foreign = "host: attacker.example:8080\r\n";
  const std::string forbidden = std::string("HTTP/1.1 403 Forbidden\r\n") + kVary +
                                "content-length: 0\r\nconnection: close\r\n\r\n";
  // Not the key check's 401, not a preflight, not a 404, and no body read.
  EXPECT_EQ(serve_raw(router, "POST /api/stats HTTP/1.1\r\n" + foreign +
                                  "content-length: 29\r\n\r\nGET /api/health HTTP/1.1\r\n\r\n"),
            forbidden);
  // OPTIONS is refused too, since the host check precedes the preflight.
  EXPECT_EQ(
      serve_raw(router, "OPTIONS /api/stats HTTP/1.1\r\n" + foreign +
                            "access-control-request-method: POST\r\nconnection: close\r\n\r\n"),
      forbidden);
  EXPECT_EQ(get(router, "GET", "/nowhere", foreign), forbidden);
  // A valid key does not lift the host refusal.
  EXPECT_EQ(get(router, "GET", "/api/stats", foreign + "x-rag-api-key: k3y\r\n"), forbidden);
  // The refusal still carries CORS headers for a loopback origin.
  EXPECT_THAT(get(router, "GET", "/", foreign + "origin: http://localhost:8080\r\n"),
              HasSubstr("access-control-allow-origin: http://localhost:8080\r\n"));
  // Without a Host field, the same request with the key is served.
  EXPECT_EQ(status_line(get(router, "GET", "/api/stats", "x-rag-api-key: k3y\r\n")),
            "HTTP/1.1 200 OK");
}

}  // namespace
}  // namespace tallowmere
