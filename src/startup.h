// The start-up sequence between the parsed command line and the listener:
// the bind-address and API-key rules, the console banner, the vault key, the
// customer store, the models, the vault, the search structures, AppState and
// the storage watcher; then the socket address and the trailer. Runs once on
// the main thread; console lines go to the given streams. Every failure is an
// AppError that ends start-up.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/app_error.h"
#include "src/engine/app_state.h"
#include "src/settings.h"

namespace tallowmere {

// "127.0.0.1", "localhost" and "::1", compared exactly; nothing else.
bool is_loopback_host(std::string_view host);

// The numeric socket address of `host` and `port`: an IPv4 address, or an
// IPv6 address in square brackets; "localhost" and "::1" stand for the
// loopback addresses 127.0.0.1 and [::1]. Names are not resolved.
Result<boost::asio::ip::tcp::endpoint> socket_address(std::string_view host, std::uint16_t port);

// Steps of the bind rules: refuses a host that is not loopback without
// --allow-external, then without a key; returns the resolved key.
Result<std::optional<std::string>> apply_bind_rules(const Args& args, std::ostream& err);

std::string banner();
std::string trailer(const boost::asio::ip::tcp::endpoint& address,
                    const std::filesystem::path& db_path);

struct Runtime {
  boost::asio::any_io_executor executor;       // worker threads: tasks and I/O
  boost::asio::any_io_executor blocking_pool;  // file work of the watcher
};

// From the banner to the running storage watcher. The runtime must already be
// running: the vault key is set through its executor.
Result<std::shared_ptr<const AppState>> build_app_state(const Args& args, const Runtime& runtime,
                                                        std::ostream& out = std::cout,
                                                        std::ostream& err = std::cerr);

}  // namespace tallowmere
