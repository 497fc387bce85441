// Test support for the HTTP layer: a raw request text served by a router over
// a real connection (a local socket pair) in this process, returning the raw
// bytes the server wrote, and a BodySource over a string for calling handlers
// directly.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

#include "src/server/http_types.h"
#include "src/server/router.h"

namespace tallowmere::testing {

// Sends `raw_request` (any bytes: one request, several, or garbage) on a
// fresh connection served by `router`, closes the sending side, and returns
// everything the server wrote until it closed the connection. Runs its own
// event loop to completion on the calling thread.
std::string serve_raw(std::shared_ptr<const Router> router, std::string raw_request);

// The same exchange as a task on the caller's executor.
boost::asio::awaitable<std::string> exchange(std::shared_ptr<const Router> router,
                                             std::string raw_request);

// A body that holds `bytes`, read as the connection would hand it over; it
// can end as a broken connection would, and counts how often it was read.
class StringBodySource final : public BodySource {
 public:
  enum class Ending { complete, broken };
  explicit StringBodySource(std::string bytes, Ending ending = Ending::complete)
      : bytes_(std::move(bytes)), ending_(ending) {}
  boost::asio::awaitable<BodyRead> read(std::size_t limit) override;
  int reads() const { return reads_; }

 private:
  std::string bytes_;
  Ending ending_;
  int reads_ = 0;
};

}  // namespace tallowmere::testing
