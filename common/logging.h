// Named loggers ("targets") on spdlog. The process-wide filter is installed at
// start-up; until then every target logs at info to standard error.
// Thread-safe.
#pragma once

#include <spdlog/spdlog.h>

#include <memory>
#include <string>

namespace tallowmere {

// The logger of `target`, created on first use.
std::shared_ptr<spdlog::logger> logger_for(const std::string& target);

// Whether loggers created from now on write colour codes (on by default).
void set_log_colours(bool enabled);

}  // namespace tallowmere
