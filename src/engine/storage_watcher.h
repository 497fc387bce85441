// The storage watcher: every interval it lists the storage folder (one level)
// and ingests each md, pdf, txt or csv file whose name has no recorded size or
// another size than the listing reports. A link counts only when it leads to a
// file inside the folder; any other is passed over. It reports on the console
// only and runs until the process ends. The listing runs on the blocking pool; so does
// the judging of each entry by its metadata when its turn comes (after the
// ingestions before it), together with the read of a file to ingest: one trip
// covers the entries up to and including the next file to ingest.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>

#include "common/app_error.h"
#include "src/engine/app_state.h"

namespace tallowmere {

struct WatcherContext {
  std::filesystem::path storage_dir;
  std::shared_ptr<const AppState> state;
  boost::asio::any_io_executor blocking_pool;
  std::ostream* out = &std::cout;
  std::ostream* err = &std::cerr;
};

// Spawns the watcher as a detached task on `executor` and returns at once. An
// interval of 0 seconds runs as 1 second, one beyond a century as a century.
void start_storage_watcher(boost::asio::any_io_executor executor, WatcherContext context,
                           std::uint64_t interval_secs);

// The task body: ticks due at creation and every `period` after it; ticks
// missed during a long scan are delivered back to back without moving the
// schedule. Never returns.
boost::asio::awaitable<void> run_storage_watcher(WatcherContext context,
                                                 std::chrono::steady_clock::duration period);

// One scan. An error (folder not creatable, listing or size unreadable) ends
// the scan early; the caller drops it silently.
boost::asio::awaitable<Result<void>> scan_storage_dir(WatcherContext context);

// The lower-cased extension of a file name: the part after its last '.', none
// when that dot is the first character.
std::string lower_case_extension(const std::string& file_name);

}  // namespace tallowmere
