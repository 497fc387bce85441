/*
 * Tests serve_connection end to end: each case hands raw request bytes to serve_raw and reads its
 * result as the text written back, split into answer bodies by `bodies`. The router from
 * make_router has four routes. /echo reads up to kEchoLimit bytes and answers with how the read
 * ended, then the bytes. /ignore answers without reading. /guarded needs the key, and /throw
 * fails. kNext is appended after a request as a probe: its "complete:next" answer shows up only if
 * the connection stayed open and went on to the next request. The last tests run many exchanges on
 * several threads and hold one client stalled mid-header.
 */
#include "src/server/connection.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "src/server/test_support.h"

namespace tallowmere {
namespace {

namespace asio = boost::asio;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::serve_raw;
using ::testing::StartsWith;

// The /echo read limit. A 10-byte body reads as complete, while an 11-byte one reads as too_large
// with only the first ten bytes kept.
constexpr std::size_t kEchoLimit = 10;

// Turns the read's end into the word the echo answer starts with, so expectations compare as plain
// text. "?" covers a value outside the three named ones.
const char* end_name(BodyRead::End end) {
  switch (end) {
    case BodyRead::End::complete:
      return "complete";
    case BodyRead::End::too_large:
      return "too_large";
    case BodyRead::End::broken:
      return "broken";
  }
  return "?";
}

std::shared_ptr<const Router> make_router() {
  // No app state, key "k3y", any host. The handlers here never touch the state, and only /guarded
  // checks the key.
  auto router = std::make_shared<Router>(nullptr, "k3y", HostRule::any);
  // Answers how the body ended and what was read of it.
  router->add(http::verb::post, "/echo", KeyCheck::none,
              [](std::shared_ptr<const AppState>, Request request) -> asio::awaitable<Response> {
                // The read stops at kEchoLimit, and `body.end` records whether the body ended
                // within it, went past it, or broke off.
                BodyRead body = co_await request.body->read(kEchoLimit);
                Response response(http::status::ok, 11);
                response.body() = std::string(end_name(body.end)) + ":" + body.bytes;
                co_return response;
              });
  router->add(http::verb::post, "/ignore", KeyCheck::none,
              [](std::shared_ptr<const AppState>, Request) -> asio::awaitable<Response> {
                co_return Response(http::status::no_content, 11);
              });
  // Requests without the key are answered 401 before this handler runs, so the tests that use it
  // never have their body read.
  router->add(http::verb::post, "/guarded", KeyCheck::required,
              [](std::shared_ptr<const AppState>, Request request) -> asio::awaitable<Response> {
                co_await request.body->read(kBodyLimit);
                co_return Response(http::status::ok, 11);
              });
  router->add(http::verb::get, "/throw", KeyCheck::none,
              [](std::shared_ptr<const AppState>, Request) -> asio::awaitable<Response> {
                // Checks that a failing handler ends the connection with no bytes written. The
                // unreachable co_return is what makes the lambda a coroutine.
                throw std::runtime_error("handler fault");
                co_return Response();
              });
  return router;
}

std::string serve(const std::string& raw) { return serve_raw(make_router(), raw); }

// The bodies of the answers, in order ("" for one without a body).
std::vector<std::string> bodies(const std::string& answers) {
  // Finds each status line, then takes the text from the end of its header block to the next
  // status line. For example, "HTTP/1.1 204 …\r\n\r\nHTTP/1.1 200 …\r\n\r\ncomplete:next" gives
  // {"", "complete:next"}.
  std::vector<std::string> found;
  std::size_t at = 0;
  while ((at = answers.find("HTTP/1.", at)) != std::string::npos) {
    // The +4 skips the blank line, so the body starts just after it.
    auto header_end = answers.find("\r\n\r\n", at) + 4;
    auto next = answers.find("HTTP/1.", header_end);
    found.push_back(
        answers.substr(header_end, next == std::string::npos ? next : next - header_end));
    // Searching again from the header end keeps the loop from finding the same status line twice.
    at = header_end;
  }
  return found;
}

// A complete /echo request with a 4-byte body, answered "complete:next" whenever the server reads
// it.
constexpr char kNext[] = "POST /echo HTTP/1.1\r\ncontent-length: 4\r\n\r\nnext";

TEST(Connection, ServesRequestsInSequence) {
  EXPECT_EQ(bodies(serve(std::string(kNext) + kNext)),
            (std::vector<std::string>{"complete:next", "complete:next"}));
  // A client that connects and sends nothing gets nothing.
  EXPECT_EQ(serve(""), "");

  // `connection: close` ends the connection after the 404, so kNext is never served, and the 404
  // body is empty.
  auto closing = serve(std::string("GET /nowhere HTTP/1.1\r\nconnection: close\r\n\r\n") + kNext);
  EXPECT_EQ(bodies(closing), std::vector<std::string>{""});
  EXPECT_THAT(closing, HasSubstr("connection: close\r\n"));
}

TEST(Connection, KeepsHttp10ConnectionsOnlyWhenAsked) {
  // An HTTP/1.0 request without keep-alive gets one answer in its own version, with no connection
  // header, and then the connection closes.
  auto once = serve(std::string("GET /nowhere HTTP/1.0\r\n\r\n") + kNext);
  EXPECT_THAT(once, StartsWith("HTTP/1.0 404 Not Found\r\n"));
  EXPECT_THAT(once, Not(HasSubstr("connection:")));
  EXPECT_EQ(bodies(once).size(), 1u);

  auto kept = serve(std::string("GET /nowhere HTTP/1.0\r\nconnection: keep-alive\r\n\r\n") + kNext);
  EXPECT_THAT(kept, HasSubstr("connection: keep-alive\r\n"));
  EXPECT_EQ(bodies(kept), (std::vector<std::string>{"", "complete:next"}));
}

TEST(Connection, HandsTheBodyOverUpToTheLimit) {
  struct Case {
    const char* request;
    const char* body;
    bool next_served;
  };
  // Each case gives the request, the expected echo, and whether the connection survives. An empty
  // body is complete. The chunk extension ";x=y" is skipped. Both 11 bytes against a
  // content-length and 16 chunked bytes stop at ten as too_large, which leaves the body unread and
  // closes the connection. "zz" is not a chunk size, so the read ends broken after "abc".
  const Case cases[] = {
      {"POST /echo HTTP/1.1\r\n\r\n", "complete:", true},
      {"POST /echo HTTP/1.1\r\ncontent-length: 10\r\n\r\n0123456789", "complete:0123456789", true},
      {"POST /echo HTTP/1.1\r\ncontent-length: 11\r\n\r\n0123456789A", "too_large:0123456789",
       false},
      {"POST /echo HTTP/1.1\r\ntransfer-encoding: "
       "chunked\r\n\r\n3\r\nabc\r\n2;x=y\r\nde\r\n0\r\n\r\n",
       "complete:abcde", true},
      {"POST /echo HTTP/1.1\r\ntransfer-encoding: chunked\r\n\r\n8\r\n01234567\r\n8\r\n89ABCDEF\r\n"
       "0\r\n\r\n",
       "too_large:0123456789", false},
      {"POST /echo HTTP/1.1\r\ntransfer-encoding: chunked\r\n\r\n3\r\nabc\r\nzz\r\n", "broken:abc",
       false},
  };
  for (const auto& c : cases) {
    auto answer = serve(std::string(c.request) + kNext);
    auto expected = c.next_served ? std::vector<std::string>{c.body, "complete:next"}
                                  : std::vector<std::string>{c.body};
    EXPECT_EQ(bodies(answer), expected) << c.request;
    // A `connection: close` header appears exactly when kNext went unserved.
    EXPECT_EQ(answer.find("connection: close") != std::string::npos, !c.next_served) << c.request;
  }
  // The client stops sending halfway through the body.
  EXPECT_EQ(bodies(serve("POST /echo HTTP/1.1\r\ncontent-length: 9\r\n\r\nhalf")),
            std::vector<std::string>{"broken:half"});
}

// The handlers' tests read bodies from a string; it must end them as a connection does.
TEST(Connection, StringBodyEndsAsTheConnectionDoes) {
  // The lengths are 0, 9, 10 and 11, on both sides of kEchoLimit. Each StringBodySource read must
  // match what a real connection echoes for the same body.
  for (const char* bytes : {"", "012345678", "0123456789", "0123456789A"}) {
    auto body = std::make_shared<testing::StringBodySource>(bytes);
    auto read = [&]() -> asio::awaitable<BodyRead> { co_return co_await body->read(kEchoLimit); };
    asio::io_context io;
    auto first = asio::co_spawn(io, read(), asio::use_future);
    io.run();
    auto got = first.get();
    auto answer =
        serve("POST /echo HTTP/1.1\r\ncontent-length: " + std::to_string(std::strlen(bytes)) +
              "\r\n\r\n" + bytes);
    EXPECT_EQ(bodies(answer), std::vector<std::string>{end_name(got.end) + (":" + got.bytes)})
        << bytes;

    // run() returned once the first read finished, so the context must be restarted before it can
    // run the second.
    io.restart();
    auto second = asio::co_spawn(io, read(), asio::use_future);
    io.run();
    EXPECT_EQ(second.get().end, BodyRead::End::broken) << "a body is read once";
  }
}

TEST(Connection, ClosesAfterAnAnswerThatLeftTheBodyUnread) {
  auto ignored =
      serve(std::string("POST /ignore HTTP/1.1\r\ncontent-length: 3\r\n\r\nabc") + kNext);
  EXPECT_THAT(ignored, StartsWith("HTTP/1.1 204 No Content\r\n"));
  EXPECT_THAT(ignored, HasSubstr("connection: close\r\n"));
  EXPECT_EQ(bodies(ignored).size(), 1u);

  // The refusal reaches a client that goes on sending a large body.
  std::string large(3 * kBodyLimit / 2, 'x');
  auto refused = serve("POST /guarded HTTP/1.1\r\ncontent-length: " + std::to_string(large.size()) +
                       "\r\n\r\n" + large);
  EXPECT_THAT(refused, StartsWith("HTTP/1.1 401 Unauthorized\r\n"));
  EXPECT_TRUE(refused.ends_with("connection: close\r\n\r\n"));
}

TEST(Connection, SendsContinueOnlyWhenTheBodyIsRead) {
  const std::string expecting =
      "POST /echo HTTP/1.1\r\nexpect: 100-continue\r\ncontent-length: 2\r\n"
      "connection: close\r\n\r\nhi";
  // "100 Continue" goes out only once /echo starts reading, ahead of the final 200.
  EXPECT_THAT(serve(expecting), StartsWith("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n"));
  EXPECT_TRUE(serve(expecting).ends_with("complete:hi"));
  // /guarded is refused before any read, so no "100 Continue" is sent.
  auto refused =
      serve("POST /guarded HTTP/1.1\r\nexpect: 100-continue\r\ncontent-length: 2\r\n\r\nhi");
  EXPECT_THAT(refused, StartsWith("HTTP/1.1 401 Unauthorized\r\n"));
  EXPECT_THAT(refused, Not(HasSubstr("100 Continue")));
}

TEST(Connection, ClosesSilentlyOnHttp2AndMalformedRequests) {
  const std::string preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  // Each of these gets no bytes back: the HTTP/2 preface, alone or with a request after it, a
  // request line with no method, target and version, a header without a colon, HTTP/3.0, a
  // duplicated content-length, non-text bytes, and a handler that throws.
  const char* silent[] = {
      "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n",
      "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\nGET / HTTP/1.1\r\n\r\n",
      "GARBAGE\r\n\r\n",
      "GET / HTTP/1.1\r\nno colon here\r\n\r\n",
      "GET / HTTP/3.0\r\n\r\n",
      "GET / HTTP/1.1\r\ncontent-length: 1\r\ncontent-length: 2\r\n\r\nab",
      "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03",
      "GET /throw HTTP/1.1\r\n\r\n",
  };
  for (const char* raw : silent) EXPECT_EQ(serve(raw), "") << raw;

  // Close to the preface is not the preface.
  EXPECT_THAT(serve("PRI * HTTP/1.1\r\n\r\n"), StartsWith("HTTP/1.1 404 Not Found\r\n"));
  // A request before the garbage is still answered.
  EXPECT_EQ(bodies(serve(std::string(kNext) + "GARBAGE\r\n\r\n")),
            std::vector<std::string>{"complete:next"});
}

// Sixty exchanges share one io_context run by four threads, cycling by i % 3. An unread 5000-byte
// body gets 204 and nothing more, a header of control bytes gets silence, and kNext is echoed.
TEST(Connection, ServesManyConnectionsOnSeveralThreads) {
  asio::io_context io;
  auto router = make_router();
  const std::string unread =
      "POST /ignore HTTP/1.1\r\ncontent-length: 5000\r\n\r\n" + std::string(5000, 'x') + kNext;
  const std::string garbage = "GET / HTTP/1.1\r\n\x01\x02\r\n\r\n";
  std::vector<std::future<std::string>> answers;
  for (int i = 0; i < 60; ++i) {
    const std::string& raw = i % 3 == 0 ? unread : i % 3 == 1 ? garbage : kNext;
    answers.push_back(asio::co_spawn(io, testing::exchange(router, raw), asio::use_future));
  }
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&io] { io.run(); });
  for (auto& thread : threads) thread.join();
  for (std::size_t i = 0; i < answers.size(); ++i) {
    auto answer = answers[i].get();
    if (i % 3 == 0) EXPECT_THAT(answer, StartsWith("HTTP/1.1 204 No Content\r\n"));
    if (i % 3 == 1) EXPECT_EQ(answer, "");
    if (i % 3 == 2) EXPECT_EQ(bodies(answer), std::vector<std::string>{"complete:next"});
  }
}

// One client sends half a header line and then waits. A second exchange on the same router must
// still be answered in full.
TEST(Connection, OneStalledClientDoesNotHoldUpAnother) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
  auto router = make_router();
  asio::ip::tcp::socket stalled(io);
  stalled.connect(acceptor.local_endpoint());
  asio::co_spawn(io, serve_connection(acceptor.accept(), router), asio::detached);
  asio::write(stalled, asio::buffer(std::string("POST /echo HTTP/1.1\r\ncontent-len")));

  std::string answer = testing::serve_raw(router, kNext);
  EXPECT_EQ(bodies(answer), std::vector<std::string>{"complete:next"});
  // Closing the stalled client ends its connection, so io.run() has no more work and returns.
  stalled.close();
  io.run();
}

}  // namespace
}  // namespace tallowmere
