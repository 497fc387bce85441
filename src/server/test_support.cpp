/*
 * Serves a Router over a connected pair of local stream sockets so that tests pass raw request
 * bytes and get raw answer bytes back. `serve_raw` runs `exchange` on its own io_context until all
 * work ends. `exchange` starts the server on one socket and a writer and a reader on the other.
 * `StringBodySource` gives a body from a string in a single read.
 */
#include "src/server/test_support.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <utility>

#include "src/server/connection.h"

namespace tallowmere::testing {
namespace {

namespace asio = boost::asio;
using Socket = asio::local::stream_protocol::socket;
// Errors come back as tuple values instead of exceptions.
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

asio::awaitable<void> send_all(std::shared_ptr<Socket> client, std::string bytes) {
  // The server may close before taking everything; what it answered still counts.
  co_await asio::async_write(*client, asio::buffer(bytes), kNoThrow);
  boost::system::error_code ignored;
  // Shutting down the send side gives the server end-of-stream after the request bytes.
  client->shutdown(Socket::shutdown_send, ignored);
}

asio::awaitable<std::string> read_all(std::shared_ptr<Socket> client) {
  std::string answer;
  std::array<char, 16 * 1024> chunk;
  while (true) {
    auto [error, read] = co_await client->async_read_some(asio::buffer(chunk), kNoThrow);
    // The bytes are appended before the error check. Any error, including end-of-stream once the
    // server closes, ends the answer.
    answer.append(chunk.data(), read);
    if (error) co_return answer;
  }
}

}  // namespace

asio::awaitable<std::string> exchange(std::shared_ptr<const Router> router, std::string raw) {
  // The client's reader and writer share a socket, so they share a strand too.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto client = std::make_shared<Socket>(strand);
  Socket served(co_await asio::this_coro::executor);
  asio::local::connect_pair(*client, served);
  // The server task is detached; its end shows only as the client's read hitting end-of-stream.
  asio::co_spawn(served.get_executor(), serve_connection(std::move(served), std::move(router)),
                 asio::detached);
  asio::co_spawn(strand, send_all(client, std::move(raw)), asio::detached);
  // The answer is complete only when the server closes, so each request must lead to a close.
  co_return co_await asio::co_spawn(strand, read_all(client), asio::use_awaitable);
}

std::string serve_raw(std::shared_ptr<const Router> router, std::string raw_request) {
  asio::io_context io;
  auto answer =
      asio::co_spawn(io, exchange(std::move(router), std::move(raw_request)), asio::use_future);
  // `run` returns once the server, writer and reader have all finished; `get` then yields the
  // answer or rethrows.
  io.run();
  return answer.get();
}

asio::awaitable<BodyRead> StringBodySource::read(std::size_t limit) {
  BodyRead result;
  // Only the first read yields bytes; any later read reports a broken body.
  if (reads_++ > 0) {
    result.end = BodyRead::End::broken;
    co_return result;
  }
  // For 10 bytes with a limit of 4, the first 4 bytes are returned with `too_large`.
  if (bytes_.size() > limit) {
    result.bytes = bytes_.substr(0, limit);
    result.end = BodyRead::End::too_large;
  } else {
    result.bytes = std::move(bytes_);
    if (ending_ == Ending::broken) result.end = BodyRead::End::broken;
  }
  co_return result;
}

}  // namespace tallowmere::testing
