// Serving one client connection: HTTP/1.0 and HTTP/1.1 requests in sequence,
// persistent as the client asks, each handed to the router and its answer
// written back. The request header is read first; the body only when the
// handler reads it through `Request::body`.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <memory>

#include "src/server/router.h"

namespace tallowmere {

// Owns the socket until the connection ends. A client opening with the HTTP/2
// preface, a malformed request, a closed socket or a failing handler end this
// connection silently and nothing else. A request whose body the handler did
// not read to its end is answered and the connection closed. Never throws.
boost::asio::awaitable<void> serve_connection(boost::asio::ip::tcp::socket socket,
                                              std::shared_ptr<const Router> router);

// The same serving on a local stream socket: for serving in process, where a
// socket pair stands in for a TCP connection without taking a port.
boost::asio::awaitable<void> serve_connection(boost::asio::local::stream_protocol::socket socket,
                                              std::shared_ptr<const Router> router);

}  // namespace tallowmere
