// The TCP listener and the accept loop. The listener is created for the
// address's family, close-on-exec and non-blocking, with SO_REUSEADDR (so a
// restart is not refused by the last run's closed connections) and without
// SO_REUSEPORT, with a backlog of 128. The accept loop runs on the calling
// thread forever: refused, reset or aborted connections are skipped silently,
// other accept errors are logged and retried after a second, and each
// accepted socket (TCP_NODELAY set) is handed to `serve` without waiting for
// it.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <functional>

#include "common/app_error.h"

namespace tallowmere {

inline constexpr int kListenBacklog = 128;

// Fails with the operating system's error of the step that failed.
Result<boost::asio::ip::tcp::acceptor> open_listener(boost::asio::io_context& io,
                                                     const boost::asio::ip::tcp::endpoint& address);

using ConnectionStarter = std::function<void(boost::asio::ip::tcp::socket)>;

// Never returns. `serve` must start the connection's task and return at once.
[[noreturn]] void run_accept_loop(boost::asio::ip::tcp::acceptor& listener,
                                  const ConnectionStarter& serve);

}  // namespace tallowmere
