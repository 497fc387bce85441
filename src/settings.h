// The settings of one run: the parsed command line (`Args`, with the two
// environment fallbacks) and the resolved API key. Parsing runs once on the
// main thread after the `.env` file is loaded; `Args` is read-only afterwards.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <variant>

namespace tallowmere {

inline constexpr char kCommandName[] = "tallowmere_engine";
inline constexpr char kVersion[] = "0.1.0";

struct Args {
  std::uint16_t port = 8080;
  std::string host = "127.0.0.1";
  bool allow_external = false;
  std::optional<std::string> api_key;  // as given, before resolve_api_key
  std::filesystem::path models_dir = "C:/AI_Models";
  std::filesystem::path db_path = "rag_vault.db";
  std::filesystem::path storage_dir = "D:/ragapp";
  std::uint64_t watcher_interval_secs = 3;
};

// Help or version printed (code 0), or a command-line error reported (code 2).
struct ExitRequest {
  int code = 0;
};

// Parses `argv` (with RAG_STORAGE_DIR and RAG_WATCHER_INTERVAL_SECS, when set,
// even to the empty text, as fallbacks checked like command-line values). Help
// and version go to `out`; an error and the usage line go to `err`. Never throws.
std::variant<Args, ExitRequest> parse_command_line(int argc, const char* const* argv,
                                                   std::ostream& out, std::ostream& err);

// parse_command_line on the process's own streams; ends the process itself on
// help, version and errors.
Args parse_args(int argc, const char* const* argv);

// `api_key` unless absent or only white space, else RAG_API_KEY unless unset,
// not valid text or only white space, else none. The text is kept exactly.
std::optional<std::string> resolve_api_key(const std::optional<std::string>& api_key);

}  // namespace tallowmere
