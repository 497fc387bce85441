/*
 * Tests parse_command_line and resolve_api_key through string streams, so help, version and error
 * text can be compared and no case ends the process. Every test starts and finishes with the three
 * environment variables unset and sets only the ones it exercises. Cases cover the defaults, every
 * option, the environment falling behind the command line, empty environment values, rejected
 * inputs and which stream each output goes to.
 */
#include "src/settings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace tallowmere {
namespace {

// One call's outcome together with everything it wrote to out and to err.
struct Parsed {
  std::variant<Args, ExitRequest> outcome;
  std::string out;
  std::string err;
};

// Prepends the program name as argv[0], which the parser skips; the count is passed explicitly, so
// the array needs no null terminator.
Parsed parse(std::vector<const char*> arguments) {
  arguments.insert(arguments.begin(), "tallowmere_engine");
  std::ostringstream out, err;
  auto outcome = parse_command_line(static_cast<int>(arguments.size()), arguments.data(), out, err);
  return {std::move(outcome), out.str(), err.str()};
}

class ParseArgs : public ::testing::Test {
 protected:
  // Unsetting here keeps variables from the shell that runs the tests out of every case, and
  // TearDown repeats it so one test's setenv does not reach the next.
  void SetUp() override {
    for (const char* name : {"RAG_STORAGE_DIR", "RAG_WATCHER_INTERVAL_SECS", "RAG_API_KEY"}) {
      ::unsetenv(name);
    }
  }
  void TearDown() override { SetUp(); }
};

TEST_F(ParseArgs, DefaultsAndEveryOption) {
  // With no arguments the result must equal the initial values of Args.
  const Args defaults = std::get<Args>(parse({}).outcome);
  EXPECT_EQ(defaults.port, 8080);
  EXPECT_EQ(defaults.host, "127.0.0.1");
  EXPECT_FALSE(defaults.allow_external);
  EXPECT_EQ(defaults.api_key, std::nullopt);
  EXPECT_EQ(defaults.models_dir, "C:/AI_Models");
  EXPECT_EQ(defaults.db_path, "rag_vault.db");
  EXPECT_EQ(defaults.storage_dir, "D:/ragapp");
  EXPECT_EQ(defaults.watcher_interval_secs, 3u);

  // Port 0 and the largest std::uint64_t are in range, and " k " shows the key is stored untouched
  // before resolve_api_key.
  const Args given = std::get<Args>(
      parse({"-p", "0", "--host", "0.0.0.0", "--allow-external", "--api-key", " k ", "-m", "m",
             "-d", "v.db", "-s", "store", "--watcher-interval-secs", "18446744073709551615"})
          .outcome);
  EXPECT_EQ(given.port, 0);
  EXPECT_EQ(given.host, "0.0.0.0");
  EXPECT_TRUE(given.allow_external);
  EXPECT_EQ(given.api_key, " k ");
  EXPECT_EQ(given.models_dir, "m");
  EXPECT_EQ(given.db_path, "v.db");
  EXPECT_EQ(given.storage_dir, "store");
  EXPECT_EQ(given.watcher_interval_secs, 18446744073709551615u);
  // The equals form of a long option.
  EXPECT_EQ(std::get<Args>(parse({"--port=65535"}).outcome).port, 65535);
}

TEST_F(ParseArgs, EnvironmentFallsBehindTheCommandLine) {
  ::setenv("RAG_STORAGE_DIR", "/from/env", 1);
  ::setenv("RAG_WATCHER_INTERVAL_SECS", "7", 1);
  // With no options both variables supply the values; options given afterwards win over them.
  Args args = std::get<Args>(parse({}).outcome);
  EXPECT_EQ(args.storage_dir, "/from/env");
  EXPECT_EQ(args.watcher_interval_secs, 7u);
  args = std::get<Args>(parse({"-s", "cli", "--watcher-interval-secs", "1"}).outcome);
  EXPECT_EQ(args.storage_dir, "cli");
  EXPECT_EQ(args.watcher_interval_secs, 1u);
}

TEST_F(ParseArgs, AnEmptyEnvironmentValueIsStillAValue) {
  // The same empty interval on the command line gives the reference error text.
  const Parsed from_command_line = parse({"--watcher-interval-secs", ""});
  ASSERT_TRUE(std::holds_alternative<ExitRequest>(from_command_line.outcome));
  ::setenv("RAG_WATCHER_INTERVAL_SECS", "", 1);
  const Parsed from_env = parse({});
  ASSERT_TRUE(std::holds_alternative<ExitRequest>(from_env.outcome));
  EXPECT_EQ(std::get<ExitRequest>(from_env.outcome).code, 2);
  // The empty environment value fails with exactly the text a command-line value gives.
  EXPECT_EQ(from_env.err, from_command_line.err);
  EXPECT_NE(from_env.err.find("Usage: tallowmere_engine [OPTIONS]"), std::string::npos);
  EXPECT_EQ(std::get<Args>(parse({"--watcher-interval-secs", "4"}).outcome).watcher_interval_secs,
            4u);
  ::unsetenv("RAG_WATCHER_INTERVAL_SECS");

  ::setenv("RAG_STORAGE_DIR", "", 1);
  // An empty RAG_STORAGE_DIR is taken as an empty path, not passed over.
  EXPECT_EQ(std::get<Args>(parse({}).outcome).storage_dir, "");
  EXPECT_EQ(std::get<Args>(parse({"-s", "cli"}).outcome).storage_dir, "cli");
  // The help still shows the built-in default.
  EXPECT_NE(parse({"--help"}).out.find("[default: D:/ragapp]"), std::string::npos);
}

TEST_F(ParseArgs, MistakesExitWithTwoAndTheUsage) {
  // Each must end with code 2: out-of-range, signed, prefixed or trailing-text numbers, an unknown
  // option, a positional argument, a missing value, a value given to the flag, and repeated
  // options under either spelling.
  const std::vector<std::vector<const char*>> mistakes = {
      {"--port", "65536"},
      {"--port", "-1"},
      {"--port", "0x10"},
      {"--port", "80a"},
      {"--watcher-interval-secs", "-5"},
      {"--watcher-interval-secs", "18446744073709551616"},
      {"--unknown"},
      {"positional"},
      {"--port"},
      {"--allow-external=true"},
      {"--allow-external", "--allow-external"},
      {"--port", "1", "--port", "2"},
      {"-d", "a", "--db-path", "b"},
  };
  for (const auto& arguments : mistakes) {
    SCOPED_TRACE(::testing::PrintToString(arguments));
    const Parsed parsed = parse(arguments);
    ASSERT_TRUE(std::holds_alternative<ExitRequest>(parsed.outcome));
    EXPECT_EQ(std::get<ExitRequest>(parsed.outcome).code, 2);
    EXPECT_NE(parsed.err.find("Usage: tallowmere_engine [OPTIONS]"), std::string::npos);
    EXPECT_EQ(parsed.out, "");
  }
  ::setenv("RAG_WATCHER_INTERVAL_SECS", "soon", 1);
  // A non-numeric environment value fails its check the same way as a command-line one.
  EXPECT_EQ(std::get<ExitRequest>(parse({}).outcome).code, 2);
}

TEST_F(ParseArgs, HelpAndVersionGoToStandardOutput) {
  for (const char* flag : {"-V", "--version"}) {
    const Parsed parsed = parse({flag});
    EXPECT_EQ(std::get<ExitRequest>(parsed.outcome).code, 0);
    // The version text is kCommandName, a space and kVersion.
    EXPECT_EQ(parsed.out, "tallowmere_engine 0.1.0\n");
  }
  const Parsed help = parse({"--help"});
  EXPECT_EQ(std::get<ExitRequest>(help.outcome).code, 0);
  // Pieces produced by HelpFormatter: option forms with value names, a default, and the
  // environment names.
  for (const char* piece :
       {"-p,--port PORT", "8080", "--allow-external", "--api-key API_KEY", "C:/AI_Models",
        "-d,--db-path DB_PATH", "RAG_STORAGE_DIR", "RAG_WATCHER_INTERVAL_SECS",
        "Watcher scan interval in seconds", "-h,--help", "-V,--version"}) {
    EXPECT_NE(help.out.find(piece), std::string::npos) << piece;
  }
  EXPECT_EQ(help.err, "");
}

TEST_F(ParseArgs, ApiKeyFromTheCommandLineThenTheEnvironment) {
  // With RAG_API_KEY unset, absent and white-space-only keys give none, while " key " keeps its
  // spaces.
  EXPECT_EQ(resolve_api_key(std::nullopt), std::nullopt);
  EXPECT_EQ(resolve_api_key(" \t"), std::nullopt);
  EXPECT_EQ(resolve_api_key(" key "), " key ");
  ::setenv("RAG_API_KEY", "\xC2\xA0 ", 1);  // only White_Space
  // A blank command-line key falls through to an environment value that is itself blank, so there
  // is none.
  EXPECT_EQ(resolve_api_key(" "), std::nullopt);
  ::setenv("RAG_API_KEY", " env-key", 1);
  EXPECT_EQ(resolve_api_key(" "), " env-key");
  EXPECT_EQ(resolve_api_key(std::nullopt), " env-key");
  // A non-blank command-line key wins over the environment.
  EXPECT_EQ(resolve_api_key("cli"), "cli");
  ::setenv("RAG_API_KEY", "\xFF", 1);
  // An environment value that is not valid UTF-8 gives none.
  EXPECT_EQ(resolve_api_key(std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace tallowmere
