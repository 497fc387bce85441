#include "common/logging.h"

#include <spdlog/sinks/stdout_color_sinks.h>

#include <mutex>

namespace tallowmere {

std::shared_ptr<spdlog::logger> logger_for(const std::string& target) {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  if (auto existing = spdlog::get(target)) return existing;
  auto logger = spdlog::stderr_color_mt(target);
  return logger;
}

}  // namespace tallowmere
