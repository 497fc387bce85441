/*
 * Tests that load_vault_key creates, reuses and parses vault keys, and that
 * vault_key_source_from_env picks between key text and a key file. Each test gets its own
 * directory: mkdtemp makes it in SetUp and TearDown deletes it, so a key file left by one test
 * cannot reach another. The checks cover the created file's mode and contents, what is written to
 * the console stream, a process killed partway through writing the key, key text taking precedence
 * over a file, and error messages that do not echo the bad key.
 */
#include "vector_store/vault_key_source.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace tallowmere {
namespace {

namespace fs = std::filesystem;

class VaultKeySourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "vault_key_XXXXXX").string();
    // mkdtemp replaces the XXXXXX in the pattern's own buffer, so the returned name is read back
    // from `pattern`.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

std::string read_all(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST_F(VaultKeySourceTest, CreatesAnOwnerOnlyKeyFileAndReusesIt) {
  VaultKeySource source{std::nullopt, (dir_ / "rag_vault.db.key").string()};
  std::ostringstream console;
  auto first = load_vault_key(source, console);
  ASSERT_TRUE(first) << first.error().report();

  struct stat info {};
  ASSERT_EQ(stat(source.key_file.c_str(), &info), 0);
  // The mask keeps only the permission bits; 0600 means the owner may read and write, and group
  // and others get nothing.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  std::string digits = read_all(source.key_file);
  // 64 hex digits encode a 32-byte key.
  ASSERT_EQ(digits.size(), 64u);
  EXPECT_EQ(digits.find_first_not_of("0123456789abcdef"), std::string::npos);
  const std::string line = console.str();
  // The first load prints exactly one line, naming the quoted key file path, and that line must
  // not contain the key digits.
  EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
  EXPECT_EQ(line.back(), '\n');
  EXPECT_NE(line.find("\"" + source.key_file + "\""), std::string::npos);
  EXPECT_EQ(line.find(digits), std::string::npos);

  std::ostringstream quiet;
  auto second = load_vault_key(source, quiet);
  ASSERT_TRUE(second);
  EXPECT_TRUE(std::equal(first->bytes().begin(), first->bytes().end(), second->bytes().begin()));
  // The second load finds the existing file, so it prints nothing.
  EXPECT_EQ(quiet.str(), "");
}

// A start killed while it writes a new key file (here by the file size limit,
// at its first write) must leave no partial key file behind: the next start
// makes a whole key and keeps it.
TEST_F(VaultKeySourceTest, AStartKilledWhileCreatingTheKeyLeavesNoPartialKeyFile) {
  VaultKeySource source{std::nullopt, (dir_ / "rag_vault.db.key").string()};
  pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    // The core limit stops the child's death from leaving a core file. The file size limit of 0
    // makes the first write raise SIGXFSZ. Restoring the default action makes that signal kill the
    // child.
    const rlimit none{0, 0};
    setrlimit(RLIMIT_CORE, &none);
    setrlimit(RLIMIT_FSIZE, &none);
    std::signal(SIGXFSZ, SIG_DFL);
    std::ostringstream console;
    (void)load_vault_key(source, console);
    // This line runs only if the load never wrote to the file; WIFSIGNALED then fails. _exit skips
    // the test framework's exit handlers in the forked child.
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGXFSZ);
  // The kill must leave nothing at the final key path.
  EXPECT_FALSE(fs::exists(source.key_file));

  std::ostringstream console;
  auto first = load_vault_key(source, console);
  ASSERT_TRUE(first) << first.error().report();
  EXPECT_EQ(read_all(source.key_file).size(), 64u);
  struct stat info {};
  ASSERT_EQ(stat(source.key_file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  auto again = load_vault_key(source, console);
  ASSERT_TRUE(again);
  EXPECT_TRUE(std::equal(first->bytes().begin(), first->bytes().end(), again->bytes().begin()));
}

TEST_F(VaultKeySourceTest, KeyTextWinsAndBlanksAroundFileTextAreIgnored) {
  const std::string hex(64, 'A');
  const fs::path file = dir_ / "k";
  // The file holds 64 'b' digits wrapped in a newline, spaces and a CRLF.
  std::ofstream(file) << "\n  " << std::string(64, 'b') << " \r\n";
  std::ostringstream console;
  // The key text is used even though a readable file exists. Uppercase 'A' digits parse, so the
  // first byte is 0xAA.
  auto from_text = load_vault_key({hex, file.string()}, console);
  ASSERT_TRUE(from_text);
  EXPECT_EQ(from_text->bytes()[0], 0xAA);
  auto from_file = load_vault_key({std::nullopt, file.string()}, console);
  ASSERT_TRUE(from_file);
  EXPECT_EQ(from_file->bytes()[0], 0xBB);
  // Neither load creates a file, so neither prints anything.
  EXPECT_EQ(console.str(), "");
}

TEST_F(VaultKeySourceTest, MalformedKeysFailWithoutShowingThem) {
  const fs::path file = dir_ / "k";
  // An odd count of 63 digits fails to parse, and the error names the fault without the digits.
  const std::string secretish = std::string(63, 'c');
  std::ofstream(file) << secretish;
  std::ostringstream console;
  for (const VaultKeySource& source :
       {VaultKeySource{std::nullopt, file.string()}, VaultKeySource{secretish, ""}}) {
    auto key = load_vault_key(source, console);
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().messages(),
              (std::vector<std::string>{"Failed to load vault key",
                                        "Invalid key hex: Odd number of digits"}));
  }
  // The parent directory does not exist, so the read fails; only the outermost message is fixed.
  auto unreadable = load_vault_key({std::nullopt, (dir_ / "missing" / "k").string()}, console);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().outermost(), "Failed to load vault key");
}

TEST_F(VaultKeySourceTest, EnvironmentChoosesTheSource) {
  // Both variables are cleared so the results do not depend on the environment the test runs in.
  unsetenv("RAG_VAULT_KEY");
  unsetenv("RAG_VAULT_KEY_FILE");
  VaultKeySource source = vault_key_source_from_env("data/rag_vault.db");
  EXPECT_FALSE(source.key_text);
  EXPECT_EQ(source.key_file, "data/rag_vault.db.key");
  // Key text made only of blanks counts as absent, and RAG_VAULT_KEY_FILE replaces the default
  // path.
  setenv("RAG_VAULT_KEY", "  ", 1);
  setenv("RAG_VAULT_KEY_FILE", "/keys/vault.key", 1);
  source = vault_key_source_from_env("rag_vault.db");
  EXPECT_FALSE(source.key_text);
  EXPECT_EQ(source.key_file, "/keys/vault.key");
  setenv("RAG_VAULT_KEY", std::string(64, '1').c_str(), 1);
  EXPECT_EQ(vault_key_source_from_env("x").key_text, std::string(64, '1'));
  // The variables are cleared again so later tests in this process see none of them.
  unsetenv("RAG_VAULT_KEY");
  unsetenv("RAG_VAULT_KEY_FILE");
}

}  // namespace
}  // namespace tallowmere
