/*
 * Returns the named spdlog logger, creating it on first use under a mutex so that two threads
 * cannot both register the same target. The colour flag is read only when a logger is created, so
 * earlier loggers keep their mode.
 */
#include "common/logging.h"

#include <spdlog/sinks/stdout_color_sinks.h>

#include <atomic>
#include <mutex>

namespace tallowmere {
namespace {

std::atomic<bool> colours{true};

}  // namespace

void set_log_colours(bool enabled) { colours.store(enabled); }

std::shared_ptr<spdlog::logger> logger_for(const std::string& target) {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  if (auto existing = spdlog::get(target)) return existing;
  auto logger = spdlog::stderr_color_mt(
      target, colours.load() ? spdlog::color_mode::automatic : spdlog::color_mode::never);
  return logger;
}

}  // namespace tallowmere
