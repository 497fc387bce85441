#include "src/serve.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "common/logging.h"
#include "src/log_setup.h"

namespace tallowmere {

namespace ip = boost::asio::ip;

Result<ip::tcp::acceptor> open_listener(boost::asio::io_context& io,
                                        const ip::tcp::endpoint& address) {
  const ip::tcp protocol = address.protocol();
  // Created close-on-exec in one call, so no child process can inherit it.
  const int fd =
      ::socket(protocol.family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, protocol.protocol());
  if (fd < 0) return AppError::from_os(errno);
  ip::tcp::acceptor listener(io);
  boost::system::error_code error;
  listener.assign(protocol, fd, error);
  if (error) {
    ::close(fd);
    return AppError::from_os(error.value());
  }
  // Lets a restart bind over the previous run's connections in TIME_WAIT; on
  // Linux a live listener on the port still refuses the bind. SO_REUSEPORT,
  // which would let two servers share the port, is never set.
  listener.set_option(ip::tcp::acceptor::reuse_address(true), error);
  if (!error) listener.bind(address, error);
  if (!error) listener.listen(kListenBacklog, error);
  if (error) return AppError::from_os(error.value());
  return listener;
}

void run_accept_loop(ip::tcp::acceptor& listener, const ConnectionStarter& serve) {
  auto logger = logger_for(kServeLogTarget);
  while (true) {
    boost::system::error_code error;
    ip::tcp::socket socket = listener.accept(error);
    if (error == boost::asio::error::connection_refused ||
        error == boost::asio::error::connection_reset ||
        error == boost::asio::error::connection_aborted) {
      continue;
    }
    if (error) {
      logger->error("accept error: {}", AppError::from_os(error.value()).outermost());
      std::this_thread::sleep_for(std::chrono::seconds(1));
      continue;
    }
    socket.set_option(ip::tcp::no_delay(true), error);
    if (error) {
      logger->trace("failed to set TCP_NODELAY on incoming connection: {}",
                    AppError::from_os(error.value()).outermost());
    }
    serve(std::move(socket));
  }
}

}  // namespace tallowmere
