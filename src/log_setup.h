// The process-wide logging filter, installed once at start-up from the
// RAG_LOG variable: comma-separated `target=level` directives (a bare level
// sets every other target). Unset or unusable: the default filter; empty:
// nothing is logged. NO_COLOR set to a non-empty text turns colours off.
#pragma once

#include <spdlog/common.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tallowmere {

inline constexpr char kLogFilterVariable[] = "RAG_LOG";
// The target under which the HTTP layer writes its diagnostics.
inline constexpr char kHttpLogTarget[] = "server";
// The target of the accept loop's events; not shown by the default filter.
inline constexpr char kServeLogTarget[] = "tallowmere_serve";

struct LogFilter {
  std::map<std::string, spdlog::level::level_enum, std::less<>> targets;
  spdlog::level::level_enum others = spdlog::level::off;
};

LogFilter default_log_filter();

// Empty text: a filter that lets nothing through; a directive that does not
// parse: none.
std::optional<LogFilter> parse_log_filter(std::string_view text);

// Reads RAG_LOG and NO_COLOR and installs the filter. Call once, before any
// other thread logs.
void init_logging();

}  // namespace tallowmere
