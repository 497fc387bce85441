/*
 * Turns the RAG_LOG and NO_COLOR environment variables into spdlog's per-logger levels and the
 * colour switch. parse_log_filter splits the text into comma-separated directives, trims each with
 * trim_blanks and reads level words through parse_level. init_logging falls back to
 * default_log_filter when RAG_LOG is unset, not UTF-8 or refused. It then hands the target map and
 * the level for all other loggers to spdlog's registry in a single call.
 */
#include "src/log_setup.h"

#include <spdlog/spdlog.h>

#include <array>
#include <cstdlib>
#include <utility>

#include "common/logging.h"
#include "common/unicode.h"

namespace tallowmere {
namespace {

// Strips spaces and tabs from both ends, and all-blank text gives an empty view. For example, "
// \tab c " gives first 2 and last 5, so substr(2, 4) is "ab c".
std::string_view trim_blanks(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

std::optional<spdlog::level::level_enum> parse_level(std::string_view text) {
  using spdlog::level::level_enum;
  static constexpr std::array<std::pair<std::string_view, level_enum>, 8> kLevels = {{
      {"trace", level_enum::trace},
      {"debug", level_enum::debug},
      {"info", level_enum::info},
      {"warn", level_enum::warn},
      {"warning", level_enum::warn},
      {"error", level_enum::err},
      {"critical", level_enum::critical},
      {"off", level_enum::off},
  }};
  for (const auto& [name, level] : kLevels) {
    // Matches without regard to case: ORing 0x20 lowers ASCII capitals, so "WARN" equals "warn".
    // Only the text side is folded, because the table's names are lower-case. Both "warn" and
    // "warning" give warn.
    if (text.size() == name.size() && std::equal(text.begin(), text.end(), name.begin(),
                                                 [](char a, char b) { return (a | 0x20) == b; })) {
      return level;
    }
  }
  return std::nullopt;
}

}  // namespace

LogFilter default_log_filter() {
  LogFilter filter;
  filter.targets.emplace("tallowmere_engine", spdlog::level::info);
  filter.targets.emplace(kHttpLogTarget, spdlog::level::info);
  return filter;
}

std::optional<LogFilter> parse_log_filter(std::string_view text) {
  LogFilter filter;
  // Each pass takes the text up to the next comma, so a trailing or doubled comma yields an empty
  // directive, which is skipped. A bare level sets others, and a later bare level wins. A repeated
  // target keeps its last level. One failing directive refuses the whole filter, so "a=info,b="
  // gives nothing.
  while (!text.empty()) {
    const auto comma = text.find(',');
    const std::string_view directive = trim_blanks(text.substr(0, comma));
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    if (directive.empty()) continue;
    const auto equals = directive.find('=');
    if (equals == std::string_view::npos) {
      auto level = parse_level(directive);
      if (!level) return std::nullopt;
      filter.others = *level;
      continue;
    }
    const std::string_view target = trim_blanks(directive.substr(0, equals));
    auto level = parse_level(trim_blanks(directive.substr(equals + 1)));
    if (target.empty() || !level) return std::nullopt;
    filter.targets.insert_or_assign(std::string(target), *level);
  }
  return filter;
}

void init_logging() {
  const char* no_colour = std::getenv("NO_COLOR");
  // Colours stay on unless NO_COLOR holds non-empty UTF-8 text.
  set_log_colours(no_colour == nullptr || *no_colour == '\0' || !is_valid_utf8(no_colour));

  LogFilter filter = default_log_filter();
  const char* text = std::getenv(kLogFilterVariable);
  if (text != nullptr && is_valid_utf8(text)) {
    // A refused RAG_LOG keeps the default filter rather than silencing everything, while an empty
    // one parses to a filter that logs nothing.
    if (auto parsed = parse_log_filter(text)) filter = std::move(*parsed);
  }
  spdlog::details::registry::log_levels levels;
  for (const auto& [target, level] : filter.targets) levels.emplace(target, level);
  // The map and the level for every other logger are installed together.
  spdlog::details::registry::instance().set_levels(std::move(levels), &filter.others);
}

}  // namespace tallowmere
