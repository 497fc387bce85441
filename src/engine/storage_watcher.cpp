#include "src/engine/storage_watcher.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <vector>

#include "common/quoted_path.h"
#include "common/run_blocking.h"
#include "common/unicode.h"
#include "src/engine/ingestion.h"

namespace tallowmere {

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

struct Listing {
  std::vector<std::string> names;  // raw bytes, in the listing's order
  bool ended_with_error = false;   // the entries before the error are still handled
};

// Reads the names of the whole listing in one trip to the blocking pool. Their
// metadata is read only when each one's turn comes, so that a file removed or
// grown while an earlier one is ingested is judged as it then stands.
Listing list_folder(const fs::path& folder) {
  Listing listing;
  std::error_code error;
  fs::directory_iterator it(folder, error);
  if (error) {
    listing.ended_with_error = true;
    return listing;
  }
  for (; it != fs::directory_iterator(); it.increment(error)) {
    if (error) {
      listing.ended_with_error = true;
      return listing;
    }
    listing.names.push_back(it->path().filename().native());
  }
  if (error) listing.ended_with_error = true;
  return listing;
}

// The whole file, or the operating system's error text. A link in the path's
// last place was swapped in since the check.
Result<std::string> read_whole_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return AppError::from_os(errno);
  std::string bytes;
  struct stat info;
  if (::fstat(fd, &info) == 0 && info.st_size > 0) {
    bytes.reserve(static_cast<std::size_t>(info.st_size));
  }
  char buffer[1 << 16];
  while (true) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      int saved = errno;
      ::close(fd);
      return AppError::from_os(saved);
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return bytes;
}

bool is_supported_extension(const std::string& extension) {
  return extension == "md" || extension == "pdf" || extension == "txt" || extension == "csv";
}

// A link's path with every link resolved, when it lies below the resolved
// folder. Compared by components: /data/storage2/x is not below /data/storage.
// Without this check a link would ingest any file the process can read, even
// /proc/self/environ with its keys.
std::optional<fs::path> resolve_within(const fs::path& path, const fs::path& folder) {
  std::error_code error;
  const fs::path resolved_folder = fs::canonical(folder, error);
  if (error) return std::nullopt;
  fs::path target = fs::canonical(path, error);
  if (error) return std::nullopt;
  const auto [folder_end, target_at] =
      std::mismatch(resolved_folder.begin(), resolved_folder.end(), target.begin(), target.end());
  if (folder_end != resolved_folder.end() || target_at == target.end()) return std::nullopt;
  return target;
}

// The next entry, from `from` on, that is to be ingested, with its contents.
struct NextFile {
  enum class Outcome {
    kNone,         // no entry left to ingest
    kSizeUnknown,  // ends the scan
    kRead,         // `bytes` holds the contents or the read error
  };
  Outcome outcome = Outcome::kNone;
  std::size_t index = 0;  // the entry's place in the listing
  std::string name;       // as recorded and reported
  std::uint64_t size = 0;
  Result<std::string> bytes;
};

// Judges entries in listing order until one is to be ingested, and reads it:
// one trip to the blocking pool covers every entry skipped on the way, which
// nothing can change in between. The regular-file test follows links, but
// only to targets inside the folder, and a link is read through the target
// that was tested; the size is the entry's own, as the listing reports it.
NextFile find_next_file(const fs::path& folder, const std::vector<std::string>& names,
                        std::size_t from, const ProcessedFiles& processed_files) {
  NextFile next;
  for (std::size_t i = from; i < names.size(); ++i) {
    const std::string& name_bytes = names[i];
    if (!is_supported_extension(lower_case_extension(name_bytes))) continue;
    fs::path path = folder / name_bytes;
    struct stat followed;
    if (::stat(path.c_str(), &followed) != 0 || !S_ISREG(followed.st_mode)) continue;
    struct stat own;
    if (::lstat(path.c_str(), &own) != 0) {
      // Removed since the test above: as if it had gone before it.
      if (errno == ENOENT) continue;
      next.outcome = NextFile::Outcome::kSizeUnknown;
      return next;
    }
    // Any other entry lies in the folder by itself; only a link is resolved.
    if (S_ISLNK(own.st_mode)) {
      std::optional<fs::path> target = resolve_within(path, folder);
      if (!target) continue;
      path = std::move(*target);
    }
    std::string name = is_valid_utf8(name_bytes) ? name_bytes : "unknown";
    const auto size = static_cast<std::uint64_t>(own.st_size);
    if (processed_files.size_of(name) == size) continue;
    next.outcome = NextFile::Outcome::kRead;
    next.index = i;
    next.name = std::move(name);
    next.size = size;
    next.bytes = read_whole_file(path);
    return next;
  }
  return next;
}

}  // namespace

std::string lower_case_extension(const std::string& file_name) {
  const std::size_t dot = file_name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {};
  const std::string extension = file_name.substr(dot + 1);
  if (!is_valid_utf8(extension)) return {};
  return to_lower_full(extension);
}

asio::awaitable<Result<void>> scan_storage_dir(WatcherContext context) {
  const fs::path& folder = context.storage_dir;
  std::error_code error;
  if (!fs::exists(folder, error)) {
    fs::create_directories(folder, error);
    if (error) co_return AppError::from_os(error.value());
  }

  const Listing listing =
      co_await run_blocking(context.blocking_pool, [&folder] { return list_folder(folder); });
  for (std::size_t from = 0; from < listing.names.size();) {
    NextFile next = co_await run_blocking(context.blocking_pool, [&] {
      return find_next_file(folder, listing.names, from, *context.state->processed_files);
    });
    if (next.outcome == NextFile::Outcome::kNone) break;
    if (next.outcome == NextFile::Outcome::kSizeUnknown) {
      co_return AppError("could not read the size of a listed file");
    }
    from = next.index + 1;
    const std::string& name = next.name;
    const std::uint64_t size = next.size;

    *context.out << "🔍 [STORAGE DETECTED] New file found: " + name + " (" + std::to_string(size) +
                        " bytes). Reading & Contextualizing...\n"
                 << std::flush;
    if (!next.bytes) {
      *context.err << "❌ [READ ERROR] Could not read file '" + name +
                          "': " + next.bytes.error().outermost() + "\n"
                   << std::flush;
      continue;
    }
    std::string doc_id = "DOC-" + name;
    auto result = co_await ingest_document(context.state, std::move(doc_id), name,
                                           std::move(*next.bytes), "General", std::nullopt);
    if (!result) {
      *context.err << "❌ [AUTO-INGEST ERROR] Failed indexing '" + name +
                          "': " + result.error().outermost() + "\n"
                   << std::flush;
      continue;
    }
    *context.out << "✅ [AUTO-INGEST SUCCESS] Indexed '" + name +
                        "' | Chunks: " + std::to_string(result->chunks_created) +
                        " | Words: " + std::to_string(result->total_words) +
                        " | Latency: " + std::to_string(result->duration_ms) + "ms\n"
                 << std::flush;
    context.state->processed_files->record(name, size);
  }
  if (listing.ended_with_error) co_return AppError("could not read the storage folder's listing");
  co_return ok();
}

asio::awaitable<void> run_storage_watcher(WatcherContext context,
                                          std::chrono::steady_clock::duration period) {
  *context.out << "📂 [STORAGE WATCHER ACTIVE] Monitoring configured folder: " +
                      quoted_path(context.storage_dir) + "\n"
               << std::flush;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // Absolute deadlines: a late scan makes the missed ticks due at once, one
  // after another, and the schedule never drifts.
  auto due = std::chrono::steady_clock::now();
  while (true) {
    timer.expires_at(due);
    co_await timer.async_wait(asio::use_awaitable);
    (void)co_await scan_storage_dir(context);
    due += period;
  }
}

void start_storage_watcher(boost::asio::any_io_executor executor, WatcherContext context,
                           std::uint64_t interval_secs) {
  // A period beyond a century is never reached; the cap keeps the deadlines
  // within the clock's range (a larger count would wrap to a negative period).
  constexpr std::uint64_t kMaxIntervalSecs = 100ull * 366 * 24 * 3600;
  const auto period =
      std::chrono::seconds(std::clamp<std::uint64_t>(interval_secs, 1, kMaxIntervalSecs));
  asio::co_spawn(executor, run_storage_watcher(std::move(context), period), asio::detached);
}

}  // namespace tallowmere
