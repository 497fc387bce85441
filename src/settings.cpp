/*
 * Turns the command line and two environment variables into Args, and resolves the API key. Each
 * numeric option is held as text, checked by unsigned_check while CLI11 parses, and converted by
 * parse_unsigned only after parsing succeeded, so the later dereferences never meet an empty
 * result. Help, version and errors come back as an ExitRequest instead of ending the process, and
 * parse_args is the wrapper that exits. The help text is rendered before empty environment values
 * become defaults, so it keeps showing the built-in defaults.
 */
#include "src/settings.h"

#include <CLI/CLI.hpp>

#include <charconv>
#include <cstdlib>
#include <iostream>
#include <limits>

#include "common/unicode.h"

namespace tallowmere {
namespace {

// Plain decimal digits only: no sign, no base prefix, no blanks.
template <typename Unsigned>
std::optional<Unsigned> parse_unsigned(std::string_view text) {
  // Example: "0x10" stops here at 'x', while "65536" passes the digit test and then fails in
  // from_chars as out of range for std::uint16_t; leading zeros pass, so "007" gives 7.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  Unsigned value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end test makes the whole text one number, and a range error covers values above the type's
  // maximum.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A CLI11 validator returns the empty string when the value passes and the message otherwise; for
// std::uint16_t and "65536" it reads "invalid value '65536': expected a whole number from 0 to
// 65535".
template <typename Unsigned>
CLI::Validator unsigned_check() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        if (parse_unsigned<Unsigned>(text)) return {};
        return "invalid value '" + text + "': expected a whole number from 0 to " +
               std::to_string(std::numeric_limits<Unsigned>::max());
      },
      "");
}

// Every option on its own line: forms, value name, then the help text with
// its default and environment variable.
class HelpFormatter : public CLI::Formatter {
 public:
  // Flags have type size 0 and get no value name, so "--allow-external" stands alone while
  // "-p,--port" is followed by " PORT".
  std::string make_option_opts(const CLI::Option* option) const override {
    if (option->get_type_size() == 0) return {};
    return " " + option->get_type_name();
  }
  // The default and the environment name follow the description in brackets, for example
  // "[default: 8080]".
  std::string make_option_desc(const CLI::Option* option) const override {
    std::string text = option->get_description();
    if (!option->get_default_str().empty()) text += " [default: " + option->get_default_str() + "]";
    if (!option->get_envname().empty()) text += " [env: " + option->get_envname() + "]";
    return text;
  }
};

// Empty text counts as blank because the loop never runs, and text that is not valid UTF-8 is
// never blank; the loop relies on next_code_point moving pos past each code point it reads.
bool is_blank_text(std::string_view text) {
  if (!is_valid_utf8(text)) return false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (!is_white_space(next_code_point(text, pos))) return false;
  }
  return true;
}

}  // namespace

std::variant<Args, ExitRequest> parse_command_line(int argc, const char* const* argv,
                                                   std::ostream& out, std::ostream& err) {
  const Args defaults;
  CLI::App app(
      "Tallowmere Engine: a local document search and question-answering server "
      "with a small CRM, on encrypted storage and local models.",
      kCommandName);
  app.formatter(std::make_shared<HelpFormatter>());
  // With Throw as the default policy, repeating an option, even under its other spelling as in "-d
  // a --db-path b", is a parse error instead of the last value winning.
  app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::Throw);

  // Port and interval are held as text like the paths, so the validators see exactly what was
  // typed; they are converted only after parsing.
  std::string port = "8080";
  std::string host = defaults.host;
  bool allow_external = false;
  std::string api_key;
  std::string models_dir = defaults.models_dir.string();
  std::string db_path = defaults.db_path.string();
  std::string storage_dir = defaults.storage_dir.string();
  std::string interval = "3";

  app.add_option("-p,--port", port, "Port to listen on")
      ->type_name("PORT")
      ->default_str(port)
      ->check(unsigned_check<std::uint16_t>());
  app.add_option("--host", host, "Bind IP address (default 127.0.0.1 loopback)")
      ->type_name("HOST")
      ->default_str(host);
  app.add_flag("--allow-external", allow_external,
               "Explicit authorization flag required to bind to non-loopback network addresses")
      ->default_str("false")
      ->disable_flag_override()
      ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  // Kept to tell afterwards whether --api-key appeared at all; it has no default, so an absent key
  // stays distinct from an empty one.
  auto* api_key_option =
      app.add_option("--api-key", api_key,
                     "Master API Key for REST endpoints (or auto-read from RAG_API_KEY env var)")
          ->type_name("API_KEY");
  app.add_option("-m,--models-dir", models_dir,
                 "Directory containing local ONNX models (bge_small_embedding, qwen2-vl-2b)")
      ->type_name("MODELS_DIR")
      ->default_str(models_dir);
  app.add_option("-d,--db-path", db_path, "Path to encrypted SQLite document vault database file")
      ->type_name("DB_PATH")
      ->default_str(db_path);
  app.add_option("-s,--storage-dir", storage_dir,
                 "Local document storage directory to auto-scan & index (Configurable via "
                 "RAG_STORAGE_DIR in .env or --storage-dir)")
      ->type_name("STORAGE_DIR")
      ->default_str(storage_dir)
      ->envname("RAG_STORAGE_DIR");
  app.add_option("--watcher-interval-secs", interval,
                 "Watcher scan interval in seconds (Configurable via RAG_WATCHER_INTERVAL_SECS "
                 "in .env or --watcher-interval-secs)")
      ->type_name("WATCHER_INTERVAL_SECS")
      ->default_str(interval)
      ->envname("RAG_WATCHER_INTERVAL_SECS")
      ->check(unsigned_check<std::uint64_t>());

  // Set last, so that they close the option list.
  app.set_help_flag("-h,--help", "Print help");
  app.set_version_flag("-V,--version", std::string(kCommandName) + " " + kVersion, "Print version");

  // Rendered now: an empty environment value below replaces a shown default.
  const std::string help = app.help();
  // CLI11 passes over a variable set to the empty text, yet it is set: make
  // the empty text the option's fallback, checked at the same point and in
  // the same way as a value from the command line.
  for (const char* name : {"--storage-dir", "--watcher-interval-secs"}) {
    CLI::Option* option = app.get_option(name);
    const char* value = std::getenv(option->get_envname().c_str());
    // Only an empty value is handled here, since CLI11 reads a non-empty one through envname
    // itself; force_callback sends the empty default through the option's check, so an empty
    // RAG_WATCHER_INTERVAL_SECS fails like "--watcher-interval-secs ''" and an empty
    // RAG_STORAGE_DIR gives an empty storage_dir.
    if (value != nullptr && *value == '\0') option->default_str("")->force_callback();
  }

  // The scan stops at "--", after which arguments are not options; the thrown ArgumentMismatch is
  // a ParseError and so ends with code 2 like every other mistake.
  try {
    // CLI11 lets a flag take "=true"; this flag takes no value at all.
    for (int i = 1; i < argc && std::string_view(argv[i]) != "--"; ++i) {
      if (std::string_view(argv[i]).starts_with("--allow-external=")) {
        throw CLI::ArgumentMismatch("--allow-external takes no value");
      }
    }
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    // The text rendered before the environment fallbacks, so a default replaced by an empty
    // variable still shows.
    out << help;
    return ExitRequest{0};
  } catch (const CLI::CallForVersion& version) {
    out << version.what() << "\n";
    return ExitRequest{0};
  } catch (const CLI::ParseError& error) {
    err << "error: " << error.what() << "\n\nUsage: " << kCommandName
        << " [OPTIONS]\n\nFor more information, try '--help'.\n";
    // Code 2 for every command-line mistake, with nothing written to out.
    return ExitRequest{2};
  }

  Args args;
  // The dereference relies on the check that already passed for this text, or on the initial
  // "8080" when no port was given.
  args.port = *parse_unsigned<std::uint16_t>(port);
  args.host = std::move(host);
  args.allow_external = allow_external;
  // Set only when --api-key appeared; "--api-key ''" stores an empty key, which resolve_api_key
  // then treats as blank.
  if (api_key_option->count() > 0) args.api_key = std::move(api_key);
  args.models_dir = std::move(models_dir);
  args.db_path = std::move(db_path);
  args.storage_dir = std::move(storage_dir);
  args.watcher_interval_secs = *parse_unsigned<std::uint64_t>(interval);
  return args;
}

Args parse_args(int argc, const char* const* argv) {
  auto outcome = parse_command_line(argc, argv, std::cout, std::cerr);
  if (auto* exit_request = std::get_if<ExitRequest>(&outcome)) {
    // out is flushed before exiting so printed help or version text is written out ahead of the
    // end of the process.
    std::cout.flush();
    std::exit(exit_request->code);
  }
  return std::get<Args>(std::move(outcome));
}

std::optional<std::string> resolve_api_key(const std::optional<std::string>& api_key) {
  // A non-blank key is returned exactly as given, so " k " keeps its spaces; only empty or
  // white-space-only text falls through to RAG_API_KEY.
  if (api_key && !is_blank_text(*api_key)) return api_key;
  const char* from_env = std::getenv("RAG_API_KEY");
  // The environment value must be valid UTF-8 and not blank, otherwise there is no key at all.
  if (from_env == nullptr || !is_valid_utf8(from_env) || is_blank_text(from_env)) {
    return std::nullopt;
  }
  return std::string(from_env);
}

}  // namespace tallowmere
