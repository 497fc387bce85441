#include "src/server/connection.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <array>
#include <chrono>
#include <optional>
#include <string_view>
#include <utility>

#include "common/logging.h"

namespace tallowmere {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kHttp2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr std::size_t kHeaderLimit = 64 * 1024;
constexpr std::size_t kReadChunk = 16 * 1024;
// How long, and how much, a closing connection still reads of what the client
// sends, so that the answer is not lost to a reset (see close_after_answer).
constexpr auto kLingerTime = std::chrono::seconds(1);
constexpr std::size_t kLingerBytes = 16 * 1024 * 1024;

template <typename Socket>
struct Connection {
  explicit Connection(Socket connected) : socket(std::move(connected)) {}
  Socket socket;
  boost::beast::flat_buffer buffer;
  std::optional<http::request_parser<http::buffer_body>> parser;  // the current request
};

// The body of the current request, read from the connection through its parser.
template <typename Socket>
class ConnectionBody final : public BodySource {
 public:
  ConnectionBody(std::shared_ptr<Connection<Socket>> connection, bool expects_continue)
      : connection_(std::move(connection)), expects_continue_(expects_continue) {}

  // After the handler has answered, the connection belongs to the next request.
  void detach() { connection_.reset(); }

  // A body cut at the limit counts as unread, however much of it the last
  // read happened to take off the connection.
  bool cut() const { return cut_; }

  boost::asio::awaitable<BodyRead> read(std::size_t limit) override {
    BodyRead result;
    if (read_ || !connection_) {
      result.end = BodyRead::End::broken;
      co_return result;
    }
    read_ = true;
    auto connection = connection_;
    auto& parser = *connection->parser;
    if (expects_continue_ && !parser.is_done()) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      auto [error, written] =
          co_await asio::async_write(connection->socket, asio::buffer(kContinue), kNoThrow);
      if (error) {
        result.end = BodyRead::End::broken;
        co_return result;
      }
    }
    std::array<char, kReadChunk> chunk;
    while (!parser.is_done()) {
      auto& body = parser.get().body();
      body.data = chunk.data();
      body.size = chunk.size();
      auto [error, read] =
          co_await http::async_read_some(connection->socket, connection->buffer, parser, kNoThrow);
      std::size_t got = chunk.size() - body.size;
      if (result.bytes.size() + got > limit) {
        result.bytes.append(chunk.data(), limit - result.bytes.size());
        result.end = BodyRead::End::too_large;
        cut_ = true;
        co_return result;
      }
      result.bytes.append(chunk.data(), got);
      if (error && error != http::error::need_buffer) {
        result.end = BodyRead::End::broken;
        co_return result;
      }
    }
    co_return result;
  }

 private:
  std::shared_ptr<Connection<Socket>> connection_;
  bool expects_continue_;
  bool read_ = false;
  bool cut_ = false;
};

// Reads until the first bytes tell the protocol. False when the client sent
// the HTTP/2 preface or closed before saying anything.
template <typename Socket>
asio::awaitable<bool> opens_with_http1(std::shared_ptr<Connection<Socket>> connection) {
  auto& buffer = connection->buffer;
  while (buffer.size() < kHttp2Preface.size()) {
    std::string_view seen(static_cast<const char*>(buffer.data().data()), buffer.size());
    if (!kHttp2Preface.starts_with(seen)) co_return true;
    auto [error, read] =
        co_await connection->socket.async_read_some(buffer.prepare(kReadChunk), kNoThrow);
    if (error) co_return false;
    buffer.commit(read);
  }
  std::string_view seen(static_cast<const char*>(buffer.data().data()), kHttp2Preface.size());
  if (seen != kHttp2Preface) co_return true;
  logger_for("server")->debug("connection closed: HTTP/2 is not supported");
  co_return false;
}

// Closing a socket with unread input makes the kernel send a reset, and a
// reset can destroy the answer before the client read it. So the sending side
// is shut first and what the client still sends is read and dropped for a
// while.
template <typename Socket>
asio::awaitable<void> read_and_drop(std::shared_ptr<Connection<Socket>> connection) {
  std::array<char, kReadChunk> sink;
  std::size_t total = 0;
  while (total < kLingerBytes) {
    auto [error, read] = co_await connection->socket.async_read_some(asio::buffer(sink), kNoThrow);
    if (error) co_return;
    total += read;
  }
}

template <typename Socket>
asio::awaitable<void> close_after_answer(std::shared_ptr<Connection<Socket>> connection) {
  boost::system::error_code ignored;
  connection->socket.shutdown(Socket::shutdown_send, ignored);
  asio::steady_timer timer(co_await asio::this_coro::executor, kLingerTime);
  co_await (read_and_drop(connection) || timer.async_wait(kNoThrow));
  connection->socket.close(ignored);
}

void set_persistence(Response& response, unsigned version, bool keep_alive) {
  if (version >= 11 && !keep_alive) response.set("connection", "close");
  if (version < 11 && keep_alive) response.set("connection", "keep-alive");
}

template <typename Socket>
asio::awaitable<void> serve(std::shared_ptr<Connection<Socket>> connection,
                            std::shared_ptr<const Router> router) {
  if (!co_await opens_with_http1(connection)) co_return;
  while (true) {
    auto& parser = connection->parser.emplace();
    parser.header_limit(kHeaderLimit);
    parser.body_limit(boost::none);  // handlers read with limits of their own
    auto [error, read] =
        co_await http::async_read_header(connection->socket, connection->buffer, parser, kNoThrow);
    if (error) co_return;

    const auto& message = parser.get();
    unsigned version = message.version();
    bool keep_alive = message.keep_alive();
    bool expects_continue =
        version >= 11 && boost::beast::iequals(message[http::field::expect], "100-continue");
    auto body = std::make_shared<ConnectionBody<Socket>>(connection, expects_continue);
    Request request{RequestHeader(message), body, {}};
    Response response = co_await router->handle(std::move(request));
    body->detach();

    // Unread body bytes would be taken for the next request.
    keep_alive = keep_alive && parser.is_done() && !body->cut();
    response.version(version);
    set_persistence(response, version, keep_alive);
    auto [write_error, written] =
        co_await http::async_write(connection->socket, response, kNoThrow);
    if (write_error) co_return;
    if (!keep_alive) {
      co_await close_after_answer(connection);
      co_return;
    }
  }
}

template <typename Socket>
asio::awaitable<void> serve_socket(Socket socket, std::shared_ptr<const Router> router) {
  try {
    co_await serve(std::make_shared<Connection<Socket>>(std::move(socket)), std::move(router));
  } catch (...) {
    // A failing handler ends its own connection only; the socket closes with it.
  }
}

}  // namespace

asio::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<const Router> router) {
  return serve_socket(std::move(socket), std::move(router));
}

asio::awaitable<void> serve_connection(asio::local::stream_protocol::socket socket,
                                       std::shared_ptr<const Router> router) {
  return serve_socket(std::move(socket), std::move(router));
}

}  // namespace tallowmere
