/*
 * Resolves and loads the vault key: vault_key_source_from_env picks hex text from the environment
 * or a key file path, and load_vault_key parses that text or reads the file, creating it when
 * missing. Creation writes random hex to a synced temporary and hard-links it into place, so
 * racing processes settle on one file and a lost race loops back to read the winner's. Every
 * buffer that held key digits is zeroed once parsed or abandoned.
 */
#include "vector_store/vault_key_source.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "common/quoted_path.h"
#include "common/secure_random.h"

namespace tallowmere {
namespace {

constexpr std::string_view kLoadContext = "Failed to load vault key";

std::string_view trim(std::string_view text) {
  constexpr std::string_view kBlank = " \t\r\n\v\f";
  std::size_t first = text.find_first_not_of(kBlank);
  // When any non-blank exists, so does a last one, so the length is never computed from npos.
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlank) - first + 1);
}

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  // Blank values count as unset, but a set value is kept untrimmed; key_from_text trims it later.
  if (value == nullptr || trim(value).empty()) return std::nullopt;
  return std::string(value);
}

AppError file_error(std::string_view what, const std::string& path, int error_number) {
  return AppError::from_os(error_number).context(std::string(what) + " " + quoted_text(path));
}

// Reads the whole file; nullopt with errno ENOENT when it does not exist.
Result<std::optional<std::string>> read_key_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return file_error("Failed to read vault key file", path, errno);
  }
  std::string text;
  char buffer[512];
  while (true) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    // An interrupted read is retried rather than failing the load.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int error_number = errno;
      ::close(fd);
      OPENSSL_cleanse(text.data(), text.size());
      return file_error("Failed to read vault key file", path, error_number);
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  // The stack buffer held key digits, so it is zeroed before returning.
  OPENSSL_cleanse(buffer, sizeof buffer);
  ::close(fd);
  return std::optional<std::string>(std::move(text));
}

// 0 once all of `text` is written, else the errno.
int write_all(int fd, std::string_view text) {
  std::size_t written = 0;
  while (written < text.size()) {
    // write may accept only part of the text, so the loop resumes at the first unwritten byte.
    ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    written += static_cast<std::size_t>(n);
  }
  return 0;
}

// Makes a new link in the folder of `path` survive a crash.
int sync_folder_of(const std::string& path) {
  std::string folder = std::filesystem::path(path).parent_path().string();
  // A bare file name has an empty parent, so the current folder is synced instead.
  int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  int error_number = ::fsync(fd) == 0 ? 0 : errno;
  ::close(fd);
  return error_number;
}

// Creates the file owner-only with fresh key digits; nullopt when another
// process created it first. The key must survive a crash whole, or every row
// sealed under it is lost: the digits go to a unique temporary file beside it,
// synced, which is then linked into place. link() never replaces a file, so a
// crash leaves no key file or a whole one, at worst with a stray temporary.
Result<std::optional<std::string>> create_key_file(const std::string& path) {
  std::string temporary = path + ".new-XXXXXX";
  // mkostemp replaces the six Xs with a unique suffix and creates the file owner-only, which the
  // linked name shares.
  int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return file_error("Failed to create vault key file", path, errno);
  std::array<std::uint8_t, SessionKey::kSize> bytes;
  fill_secure_random(bytes);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (std::uint8_t b : bytes) {
    text += kHex[b >> 4];
    text += kHex[b & 0xF];
  }
  OPENSSL_cleanse(bytes.data(), bytes.size());
  int error_number = write_all(fd, text);
  if (error_number == 0 && ::fsync(fd) != 0) error_number = errno;
  ::close(fd);
  int link_error = 0;
  if (error_number == 0 && ::link(temporary.c_str(), path.c_str()) != 0) link_error = errno;
  ::unlink(temporary.c_str());
  if (error_number != 0 || link_error != 0) OPENSSL_cleanse(text.data(), text.size());
  if (error_number != 0) return file_error("Failed to write vault key file", path, error_number);
  // EEXIST means another process linked its key first; nullopt sends load_vault_key back to read
  // that file.
  if (link_error == EEXIST) return std::optional<std::string>();
  if (link_error != 0) return file_error("Failed to create vault key file", path, link_error);
  if (int synced = sync_folder_of(path); synced != 0) {
    OPENSSL_cleanse(text.data(), text.size());
    return file_error("Failed to sync the folder of vault key file", path, synced);
  }
  return std::optional<std::string>(std::move(text));
}

Result<SessionKey> key_from_text(std::string& text) {
  // Trimming accepts surrounding whitespace such as a trailing newline; the text is zeroed whether
  // or not it parsed.
  auto key = SessionKey::from_hex(trim(text));
  OPENSSL_cleanse(text.data(), text.size());
  if (!key) return std::move(key).error().context(std::string(kLoadContext));
  return key;
}

}  // namespace

VaultKeySource vault_key_source_from_env(std::string_view database_path) {
  VaultKeySource source;
  source.key_text = env_text("RAG_VAULT_KEY");
  source.key_file = env_text("RAG_VAULT_KEY_FILE").value_or(std::string(database_path) + ".key");
  return source;
}

Result<SessionKey> load_vault_key(const VaultKeySource& source, std::ostream& console) {
  if (source.key_text) {
    // The text is copied so that key_from_text can zero the copy without touching the caller's
    // source.
    std::string text = *source.key_text;
    return key_from_text(text);
  }
  // Two passes cover one race: if creation finds a file another process just linked, the second
  // pass reads it. The error below is reached only when both passes find no file yet both
  // creations hit EEXIST.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto existing = read_key_file(source.key_file);
    if (!existing) return std::move(existing).error().context(std::string(kLoadContext));
    if (*existing) return key_from_text(**existing);
    auto created = create_key_file(source.key_file);
    if (!created) return std::move(created).error().context(std::string(kLoadContext));
    if (*created) {
      console << "\xF0\x9F\x94\x91 [VAULT KEY] Created a new vault key file "
              << quoted_text(source.key_file) << " (keep it: sealed chunks need it)" << std::endl;
      return key_from_text(**created);
    }
  }
  return AppError("the vault key file appeared and vanished while it was read")
      .context(std::string(kLoadContext));
}

std::string key_source_name(const VaultKeySource& source) {
  if (source.key_text) return "RAG_VAULT_KEY";
  return "the key file " + quoted_text(source.key_file);
}

}  // namespace tallowmere
