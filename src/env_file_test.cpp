/*
 * Tests the .env parser through apply_env_text and the real process environment, and the upward
 * search of find_env_file in a temporary folder tree. Each text case unsets its variables first,
 * since apply_env_text never overrides one already set.
 */
#include "src/env_file.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "src/engine/test_support.h"

namespace tallowmere {
namespace {

namespace fs = std::filesystem;

// Unlike valid_env in the parser, this keeps unset apart from empty, so a case can expect either.
std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// Each case starts with TM_A, TM_B and TM_C unset.
class EnvText : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"TM_A", "TM_B", "TM_C", "TM_SET", "export"}) ::unsetenv(name);
  }
  // Unsets again afterwards so these variables do not leak into other tests.
  void TearDown() override { SetUp(); }
};

TEST_F(EnvText, ReadsValuesByTheLineRules) {
  struct Case {
    std::string text;
    std::optional<std::string> a;
  };
  // Each text is applied alone and TM_A compared; nullopt means the text was rejected. A '#'
  // starts a comment only after a blank, as value#x shows.
  const std::vector<Case> cases = {
      {"TM_A=value", "value"},
      {"  TM_A = value   # a comment", "value"},
      {"TM_A=value#x", "value#x"},
      {"export TM_A=value", "value"},
      {"export\tTM_A=value", "value"},
      {"TM_A=", ""},
      {"TM_A=#not a value", ""},
      {"\xEF\xBB\xBFTM_A=bom", "bom"},
      {"TM_A=value\r\n", "value"},
      {"TM_A='a $TM_B \\n b'", "a $TM_B \\n b"},
      {R"(TM_A="say \"hi\"\n\$5 \\ it's")", "say \"hi\"\n$5 \\ it's"},
      {R"(TM_A=a\ b)", "a b"},
      {"TM_A=\"first\nsecond\"", "first\nsecond"},
      {"TM_A='one\n\ntwo' # done", "one\n\ntwo"},
      {"TM_A=a\"b c\"d", "ab cd"},
      {"TM_A=cost$", "cost$"},
      {"TM_A=$NOT_SET_ANYWHERE_42/x", "/x"},
      // Blank lines and comments between assignments are skipped.
      {"\n   \n# TM_A=no\nTM_A=yes", "yes"},
      // Malformed lines: nothing is set.
      {"TM_A=a b", std::nullopt},
      {"TM_A value", std::nullopt},
      {"1TM=x\nTM_A=after", std::nullopt},
      {"TM_A=\"open", std::nullopt},
      {"TM_A=${TM_B", std::nullopt},
      {"TM_A=\\q", std::nullopt},
      {"TM_A=ok\xFF", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ::unsetenv("TM_A");
    apply_env_text(c.text);
    EXPECT_EQ(env("TM_A"), c.a);
  }
}

TEST_F(EnvText, ExportIsAPrefixOnlyBeforeAName) {
  struct Case {
    std::string line;
    std::optional<std::string> exported;  // the variable named export
  };
  const std::vector<Case> cases = {
      {"export = on", "on"},
      {"export=1", "1"},
      {"export\t=\tx # note", "x"},
      {"export =", ""},
      // Blanks and a NAME after it: a prefix.
      {"export export=2", "2"},
      {"export TM_B=b", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    SetUp();
    // TM_A=after follows each line, so a rejected line would leave TM_A unset; checking it shows
    // the line was accepted.
    apply_env_text(c.line + "\nTM_A=after\n");
    EXPECT_EQ(env("export"), c.exported);
    EXPECT_EQ(env("TM_A"), "after");
  }
}

TEST_F(EnvText, SubstitutesFromTheEnvironmentThenEarlierLines) {
  ::setenv("TM_SET", "from-env", 1);
  apply_env_text(
      "TM_B=from-file\n"
      "TM_SET=ignored\n"
      "TM_A=\"$TM_SET/${TM_B}-x\"\n"
      "TM_C=pre${TM_B}post '$TM_B'\n");
  // TM_SET comes from the environment even though the file assigned it earlier, while TM_B comes
  // from the file.
  EXPECT_EQ(env("TM_A"), "from-env/from-file-x");
  EXPECT_EQ(env("TM_SET"), "from-env");
  // The last line is malformed (two words), so it is not applied.
  EXPECT_EQ(env("TM_C"), std::nullopt);
}

TEST_F(EnvText, StopsAtTheFirstBadLineKeepingEarlierOnes) {
  ::setenv("TM_SET", "kept", 1);
  // The third line fails, so TM_C after it is never read, and TM_SET keeps its environment value.
  apply_env_text("TM_SET=file\nTM_A=1\nTM_B = two words\nTM_C=3\n");
  EXPECT_EQ(env("TM_SET"), "kept");
  EXPECT_EQ(env("TM_A"), "1");
  EXPECT_EQ(env("TM_B"), std::nullopt);
  EXPECT_EQ(env("TM_C"), std::nullopt);
}

TEST(FindEnvFile, TakesTheNearestRegularFileUpwards) {
  testing::TempFolder root;
  const fs::path inner = root.path() / "a" / "b";
  // A folder named .env is passed over, and with no file above it nothing is found.
  fs::create_directories(inner / ".env");  // a folder: passed over
  EXPECT_EQ(find_env_file(inner), std::nullopt);

  std::ofstream(root.path() / "a" / ".env") << "X=1\n";
  EXPECT_EQ(find_env_file(inner), root.path() / "a" / ".env");
  std::ofstream(root.path() / ".env") << "X=2\n";
  // A .env at the root does not replace the nearer one.
  EXPECT_EQ(find_env_file(inner), root.path() / "a" / ".env");
}

}  // namespace
}  // namespace tallowmere
