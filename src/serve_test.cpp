/*
 * Opens real listeners on the loopback interface and checks the socket flags and the bind failures
 * that open_listener reports.
 */
#include "src/serve.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

namespace tallowmere {
namespace {

namespace ip = boost::asio::ip;

// Reads an int SOL_SOCKET option; the value stays -1 if getsockopt fails, and the EXPECT flags
// that failure too.
int socket_option(int fd, int name) {
  int value = -1;
  socklen_t size = sizeof value;
  EXPECT_EQ(::getsockopt(fd, SOL_SOCKET, name, &value, &size), 0);
  return value;
}

TEST(Listener, IsCloseOnExecWithAddressReuseButNoPortSharing) {
  boost::asio::io_context io;
  // Port 0 lets the OS pick a free port, which local_endpoint then reports for the second bind.
  auto listener = open_listener(io, ip::tcp::endpoint(ip::address_v4::loopback(), 0));
  ASSERT_TRUE(listener);
  const int fd = listener->native_handle();
  EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
  EXPECT_NE(socket_option(fd, SO_REUSEADDR), 0);
  EXPECT_EQ(socket_option(fd, SO_REUSEPORT), 0);

  // Address reuse does not let a second listener onto a live one's port.
  auto second = open_listener(io, listener->local_endpoint());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().outermost(), "Address already in use (os error 98)");
}

TEST(Listener, RefusesAnAddressThatIsNotLocal) {
  boost::asio::io_context io;
  // Binding to an address that no local interface owns fails at bind, and the OS error number
  // appears in the outermost text.
  auto listener = open_listener(io, ip::tcp::endpoint(ip::make_address("192.0.2.1"), 0));
  ASSERT_FALSE(listener);
  EXPECT_NE(listener.error().outermost().find("(os error 99)"), std::string::npos);
}

}  // namespace
}  // namespace tallowmere
