// tallowmere_engine: settles the settings, builds the application state,
// then serves HTTP on the main thread until the process is stopped. One
// io_context runs the connection tasks, the storage watcher and the
// generation tasks on one worker per logical processor; a thread pool takes
// the watcher's file work.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <csignal>
#include <exception>
#include <iostream>
#include <memory>
#include <thread>
#include <vector>

#include "common/app_error.h"
#include "src/env_file.h"
#include "src/log_setup.h"
#include "src/serve.h"
#include "src/server/connection.h"
#include "src/server/router.h"
#include "src/settings.h"
#include "src/startup.h"

namespace {

using namespace tallowmere;
using boost::asio::ip::tcp;

// Returns only with the error that ended start-up.
AppError start_and_serve(const Args& args, boost::asio::io_context& io, const Runtime& runtime) {
  auto api_key = apply_bind_rules(args, std::cerr);
  if (!api_key) return std::move(api_key).error();
  auto state = build_app_state(args, runtime);
  if (!state) return std::move(state).error();
  const HostRule host_rule = is_loopback_host(args.host) ? HostRule::loopback_only : HostRule::any;
  auto router =
      std::make_shared<const Router>(build_router(*state, std::move(*api_key), host_rule));
  auto address = socket_address(args.host, args.port);
  if (!address) return std::move(address).error();
  std::cout << trailer(*address, args.db_path) << std::flush;
  auto listener = open_listener(io, *address);
  if (!listener) return std::move(listener).error();
  run_accept_loop(*listener, [router](tcp::socket socket) {
    auto executor = socket.get_executor();
    // A connection that fails in an unexpected way ends alone.
    boost::asio::co_spawn(executor, serve_connection(std::move(socket), router),
                          [](const std::exception_ptr&) {});
  });
}

}  // namespace

int main(int argc, char** argv) {
  // A console or client that goes away must not end the server.
  std::signal(SIGPIPE, SIG_IGN);
  load_env_file();
  init_logging();
  const Args args = parse_args(argc, argv);

  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  boost::asio::thread_pool blocking_pool;
  std::vector<std::thread> workers;
  const unsigned worker_count = std::max(1u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < worker_count; ++i) {
    workers.emplace_back([&io] {
      // A task that throws ends alone; the worker goes on.
      while (true) {
        try {
          io.run();
          return;
        } catch (...) {
        }
      }
    });
  }

  const AppError error =
      start_and_serve(args, io, Runtime{io.get_executor(), blocking_pool.get_executor()});
  std::cout.flush();
  std::cerr << error.report() << std::flush;
  io.stop();
  blocking_pool.stop();
  for (auto& worker : workers) worker.join();
  blocking_pool.join();
  return 1;
}
