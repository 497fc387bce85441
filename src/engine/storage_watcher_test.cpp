/*
 * Exercises the storage watcher against real files in a fresh temporary folder. Each fixture test
 * builds a WatcherContext over a one-thread pool and its own io_context, runs single scans through
 * scan_storage_dir, and compares the console text each scan writes to the captured out and err
 * streams. It then reads back the sizes recorded in the state's processed_files. Some tests swap
 * state_ for one with a scripted embedder so they can watch or disturb a scan from inside an
 * ingestion, and two tests drive the periodic task itself to check its timing.
 */
#include "src/engine/storage_watcher.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "src/engine/test_support.h"

namespace tallowmere {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using testing::make_state;
using testing::run;
using testing::TempFolder;
using testing::tiny_pdf;

// Binary mode writes the bytes as given. The temporary stream is flushed and closed at the end of
// the statement, so the file is complete before the next line scans it.
void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

class StorageWatcher : public ::testing::Test {
 protected:
  // Clears both streams first so the returned text is this scan's output alone. The scan's Result
  // is discarded; tests that need it call scan_storage_dir directly.
  std::string scan() {
    out_.str("");
    err_.str("");
    auto result = run(io_, scan_storage_dir(context()));
    (void)result;
    return out_.str() + err_.str();
  }

  // Built afresh on each call, so a test that replaces state_ or storage_ changes every later
  // scan.
  WatcherContext context() {
    return {.storage_dir = storage_,
            .state = state_,
            .blocking_pool = pool_.get_executor(),
            .out = &out_,
            .err = &err_};
  }

  // Declared first because storage_ and state_ are initialized from its path, and members
  // initialize in declaration order.
  TempFolder folder_;
  fs::path storage_ = folder_.path() / "storage";
  std::shared_ptr<AppState> state_ = make_state(folder_.path() / "vault.db");
  asio::io_context io_;  // outlives the pool, whose threads post back into it
  asio::thread_pool pool_{1};
  std::ostringstream out_, err_;
};

TEST_F(StorageWatcher, FirstScanIngestsSupportedFilesThenStaysSilent) {
  EXPECT_EQ(scan(), "");  // a missing folder is created, silently
  ASSERT_TRUE(fs::is_directory(storage_));

  write_file(storage_ / "a.md", "alpha words");
  write_file(storage_ / "b.PDF", tiny_pdf("bravo words"));
  write_file(storage_ / "c.txt", "charlie");
  write_file(storage_ / "d.csv", "name,value\nx,1\n");
  write_file(storage_ / "README.TXT", "read me");
  // Each of these is passed over: '.md' has its dot first and so no extension, 'notes' has none,
  // and 'notes.md.bak' ends in bak. The folder docs.md is not a file.
  for (const char* skipped : {".md", "notes", "notes.md.bak"}) write_file(storage_ / skipped, "x");
  fs::create_directory(storage_ / "docs.md");

  scan();
  const std::string out = out_.str();
  EXPECT_EQ(err_.str(), "");
  for (const char* name : {"a.md", "b.PDF", "c.txt", "d.csv", "README.TXT"}) {
    EXPECT_NE(out.find(std::string("🔍 [STORAGE DETECTED] New file found: ") + name + " ("),
              std::string::npos)
        << name;
    EXPECT_NE(out.find(std::string("✅ [AUTO-INGEST SUCCESS] Indexed '") + name + "' | Chunks: 1"),
              std::string::npos)
        << name;
  }
  // The quotes keep '.md' from matching inside the reported name a.md.
  for (const char* name : {"'.md'", "'notes'", "notes.md.bak", "docs.md"}) {
    EXPECT_EQ(out.find(name), std::string::npos) << name;
  }
  EXPECT_NE(out.find("New file found: c.txt (7 bytes). Reading & Contextualizing...\n"),
            std::string::npos);
  // The recorded size is the listed size, 7 bytes for 'charlie', and the next scan compares
  // against it.
  EXPECT_EQ(state_->processed_files->size_of("c.txt"), 7u);
  // Every name now has a recorded size equal to its listing, so nothing is reported.
  EXPECT_EQ(scan(), "");
}

// Links are judged on resolved paths, the storage path itself being a link.
TEST_F(StorageWatcher, LinksAreFollowedOnlyToFilesInsideTheFolder) {
  const fs::path data = folder_.path() / "data";
  fs::create_directories(data / "storage" / "sub");
  fs::create_directory(data / "storage2");
  // storage_ itself is a link to data/storage, so any inside check must compare resolved paths,
  // not the path as configured.
  fs::create_directory_symlink(data / "storage", storage_);
  write_file(folder_.path() / "outside.txt", "outside words");
  write_file(data / "storage2" / "sibling.txt", "sibling words");
  write_file(storage_ / "plain.txt", "plain words");
  write_file(storage_ / "sub" / "inner.txt", "inner words");
  fs::create_symlink("inner.txt", storage_ / "sub" / "hop");
  fs::create_symlink(folder_.path() / "outside.txt", storage_ / "sub" / "hop-out");
  // Relative targets resolve from the link's own folder: 'sub/hop' reaches sub/inner.txt through a
  // second link, while 'sub/hop-out' leaves the folder. storage2 begins with the text of storage,
  // so a plain string prefix test would let sibling.txt in.
  const struct {
    const char* name;
    fs::path target;
    bool followed;
  } cases[] = {
      {"outside.txt", folder_.path() / "outside.txt", false},
      {"environ.txt", "/proc/self/environ", false},
      {"sibling.txt", data / "storage2" / "sibling.txt", false},  // shares the folder's prefix
      {"dangling.txt", "missing.txt", false},
      {"chain-out.txt", "sub/hop-out", false},
      {"same.txt", "plain.txt", true},
      {"via-link.txt", storage_ / "plain.txt", true},
      {"nested.txt", "sub/inner.txt", true},
      {"chain.txt", "sub/hop", true},
  };
  for (const auto& link : cases) fs::create_symlink(link.target, storage_ / link.name);

  const std::string out = scan();
  EXPECT_EQ(err_.str(), "");
  // plain.txt is ingested on its own even though several links lead to it.
  EXPECT_NE(out.find("Indexed 'plain.txt'"), std::string::npos);
  for (const auto& link : cases) {
    SCOPED_TRACE(link.name);
    const auto recorded = state_->processed_files->size_of(link.name);
    if (link.followed) {
      EXPECT_NE(out.find(std::string("Indexed '") + link.name + "'"), std::string::npos) << out;
      // On POSIX the size reported for a symbolic link itself is the length of its target path, so
      // a followed link is recorded with that number and not its target file's size.
      EXPECT_EQ(recorded, link.target.native().size());  // the link's own size
    } else {
      EXPECT_EQ(out.find(link.name), std::string::npos) << out;
      EXPECT_EQ(recorded, std::nullopt);
    }
  }
  // A second scan is silent: passed-over links stay unreported, and followed ones match their
  // recorded sizes.
  EXPECT_EQ(scan(), "");
}

TEST_F(StorageWatcher, SizeDecidesWhetherAFileIsIngestedAgain) {
  fs::create_directory(storage_);
  write_file(storage_ / "c.txt", "charlie");
  scan();
  // Same length, different content. Only the size is compared, so this edit goes unnoticed.
  write_file(storage_ / "c.txt", "Charlie");  // same size
  EXPECT_EQ(scan(), "");
  // Appending five bytes makes 12, which differs from the recorded 7 and triggers a new ingestion.
  std::ofstream(storage_ / "c.txt", std::ios::app) << " more";
  const std::string output = scan();
  EXPECT_NE(output.find("New file found: c.txt (12 bytes)"), std::string::npos);
  EXPECT_NE(output.find("Indexed 'c.txt'"), std::string::npos);
}

TEST_F(StorageWatcher, FailuresAreReportedEveryTick) {
  fs::create_directory(storage_);
  write_file(storage_ / "notes.txt", "");
  const std::string expected =
      "🔍 [STORAGE DETECTED] New file found: notes.txt (0 bytes). Reading & Contextualizing...\n"
      "❌ [AUTO-INGEST ERROR] Failed indexing 'notes.txt': No parseable text extracted from "
      "document 'notes.txt'\n";
  EXPECT_EQ(scan(), expected);
  // A failed ingestion records no size, so the same file is reported again on the next scan.
  EXPECT_EQ(scan(), expected);

  if (::geteuid() != 0) {  // root reads anything
    write_file(storage_ / "secret.txt", "x");
    // Removing every permission makes the file's read fail, and that failure is reported under its
    // own read-error tag.
    fs::permissions(storage_ / "secret.txt", fs::perms::none);
    EXPECT_NE(scan().find("❌ [READ ERROR] Could not read file 'secret.txt': Permission denied "
                          "(os error 13)\n"),
              std::string::npos);
  }
}

// Each entry is judged when its turn comes: while the first file found is
// being ingested, one of the others is removed and the other grows.
TEST_F(StorageWatcher, EntriesChangedDuringAnEarlierIngestionAreJudgedAsTheyStand) {
  fs::create_directory(storage_);
  const std::vector<std::string> names = {"a.txt", "b.txt", "c.txt"};
  for (const auto& name : names) write_file(storage_ / name, "words of " + name);
  std::string first, removed, grown;
  // state_ is replaced before any scan, and context() reads it at each scan, so this embedder is
  // the one used. It acts on its first call only, which happens during the first file's ingestion.
  state_ = make_state(folder_.path() / "racing.db",
                      EmbeddingService::from_function([&](std::string_view text) {
                        if (first.empty()) {
                          // The contextual text starts "[Document: x.txt |".
                          first = std::string(text.substr(11, 5));
                          std::vector<std::string> others;
                          for (const auto& name : names) {
                            if (name != first) others.push_back(name);
                          }
                          removed = others[0];
                          grown = others[1];
                          fs::remove(storage_ / removed);
                          std::ofstream(storage_ / grown, std::ios::app) << " and more";
                        }
                        return Result<std::vector<float>>(std::vector<float>(384, 0.0f));
                      }));
  scan();
  EXPECT_EQ(err_.str(), "");
  const std::string out = out_.str();
  // The removed file is never mentioned, not even as a read error, because it is judged only after
  // the removal.
  EXPECT_EQ(out.find(removed), std::string::npos) << out;
  // 'words of x.txt' is 14 bytes and ' and more' adds 9, giving 23. The grown file is judged by
  // its size at its turn, not at listing time.
  EXPECT_NE(out.find("New file found: " + grown + " (23 bytes)"), std::string::npos) << out;
  EXPECT_NE(out.find("Indexed '" + grown + "'"), std::string::npos) << out;
  EXPECT_EQ(state_->processed_files->size_of(grown), 23u);
  EXPECT_EQ(state_->processed_files->size_of(removed), std::nullopt);
  EXPECT_EQ(scan(), "");
}

TEST_F(StorageWatcher, LockedVaultIsRetriedUntilTheKeyArrives) {
  // Passing false leaves the key unset, so ingestion fails with the vault locked.
  state_ = make_state(folder_.path() / "locked.db", EmbeddingService(), false);
  fs::create_directory(storage_);
  write_file(storage_ / "a.md", "alpha");
  EXPECT_NE(scan().find("Failed indexing 'a.md': Document vault is locked.\n"), std::string::npos);
  // Setting a key unlocks the vault. The failed attempt recorded nothing, so the next scan retries
  // the file.
  run(state_->key_holder->set_key(*SessionKey::from_hex(std::string(64, 'b'))));
  EXPECT_NE(scan().find("Indexed 'a.md'"), std::string::npos);
}

TEST_F(StorageWatcher, AStoragePathThatIsAFileEndsEveryScanSilently) {
  // A regular file sits at the storage path, so creating the folder fails and the scan ends with
  // an error while printing nothing.
  write_file(storage_, "not a folder");
  EXPECT_EQ(scan(), "");
  EXPECT_FALSE(run(io_, scan_storage_dir(context())));

  storage_ = storage_ / "sub";  // a folder that cannot be created
  EXPECT_EQ(scan(), "");
  EXPECT_FALSE(run(io_, scan_storage_dir(context())));
}

TEST_F(StorageWatcher, InvalidNamesShareTheUnknownRecord) {
  fs::create_directory(storage_);
  // A lone \xE9 byte is not valid UTF-8, so the name is reported and recorded as 'unknown'. 'latin
  // one' is 9 bytes.
  write_file(storage_ / "caf\xE9.txt", "latin one");
  EXPECT_NE(scan().find("Indexed 'unknown'"), std::string::npos);
  EXPECT_EQ(state_->processed_files->size_of("unknown"), 9u);
}

// The largest interval the command line accepts scans once, then waits.
TEST_F(StorageWatcher, AHugeIntervalDoesNotScanAgainAtOnce) {
  fs::create_directory(storage_);
  write_file(storage_ / "notes.txt", "");  // reported on every scan
  // UINT64_MAX seconds runs as a century, so after the first scan the next tick is far away.
  start_storage_watcher(io_.get_executor(), context(), UINT64_MAX);
  const auto failures = [&] {
    std::size_t count = 0;
    for (std::size_t at = 0; (at = err_.str().find("Failed indexing", at)) != std::string::npos;
         ++at) {
      ++count;
    }
    return count;
  };
  // Waits up to ten seconds, in 10 ms slices, for the first scan's failure. It then gives the
  // watcher another 100 ms, in which a second scan would show up as a second failure.
  for (int i = 0; i < 1000 && failures() == 0; ++i) io_.run_for(std::chrono::milliseconds(10));
  io_.run_for(std::chrono::milliseconds(100));
  EXPECT_EQ(failures(), 1u);
}

TEST(LowerCaseExtension, Rules) {
  // In order: a leading dot gives no extension; only the part after the last dot counts and is
  // lower-cased; a trailing dot or no dot gives none; a valid multi-byte extension is lower-cased
  // whole; and an extension that is not valid UTF-8 gives none.
  EXPECT_EQ(lower_case_extension(".md"), "");
  EXPECT_EQ(lower_case_extension("archive.tar.TXT"), "txt");
  EXPECT_EQ(lower_case_extension("name."), "");
  EXPECT_EQ(lower_case_extension("notes"), "");
  EXPECT_EQ(lower_case_extension("x.\xC3\x89"), "\xC3\xA9");
  EXPECT_EQ(lower_case_extension("x.\xFF"), "");
}

// Ticks missed during a long scan run back to back at once; the schedule keeps
// its phase. A vault trigger makes every scan retry one file, and the embedder
// stamps each scan's start; the first scan takes 3.25 periods.
TEST_F(StorageWatcher, MissedTicksRunBackToBackWithoutDrift) {
  using namespace std::chrono;
  constexpr auto kPeriod = milliseconds(200);
  std::vector<steady_clock::time_point> stamps;
  std::mutex stamps_mutex;
  asio::io_context& io = io_;
  state_ = make_state(folder_.path() / "timed.db",
                      EmbeddingService::from_function([&](std::string_view) {
                        std::size_t count;
                        {
                          std::lock_guard lock(stamps_mutex);
                          stamps.push_back(steady_clock::now());
                          count = stamps.size();
                        }
                        // 13/4 of 200 ms is 650 ms, so the first scan ends after the ticks due at
                        // 200, 400 and 600 ms have passed.
                        if (count == 1) std::this_thread::sleep_for(kPeriod * 13 / 4);
                        // Stopping io from the fifth call ends io.run() below with exactly five
                        // stamps.
                        if (count == 5) io.stop();
                        return Result<std::vector<float>>(std::vector<float>(384, 0.0f));
                      }));
  // The database is opened directly, after make_state has opened the vault, to add a trigger that
  // aborts the watcher's inserts into encrypted_chunks. As a result a.md never gets a recorded
  // size.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((folder_.path() / "timed.db").c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db,
                         "CREATE TRIGGER always_fail BEFORE INSERT ON encrypted_chunks "
                         "BEGIN SELECT RAISE(ABORT, 'no'); END;",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  fs::create_directory(storage_);
  write_file(storage_ / "a.md", "alpha");

  const auto start = steady_clock::now();
  // Spawned directly on io rather than through run(), because the task never returns. io.run()
  // ends only through the stop in the embedder.
  asio::co_spawn(io, run_storage_watcher(context(), kPeriod), asio::detached);
  io.run();
  ASSERT_EQ(stamps.size(), 5u);
  // Scans 2, 3 and 4 (ticks due at 1, 2 and 3 periods) follow the long scan
  // back to back; scan 5 waits for its own tick at 4 periods. Spacings, not
  // absolute times, so that a late wake-up from the long scan cannot fail it.
  for (int i = 1; i <= 2; ++i) EXPECT_LT(stamps[i + 1] - stamps[i], kPeriod / 2) << i;
  // Scan 5 must not start before its own tick at 800 ms, less 5 ms of slack.
  EXPECT_GE(stamps[4] - start, kPeriod * 4 - milliseconds(5));
  EXPECT_NE(out_.str().find("📂 [STORAGE WATCHER ACTIVE] Monitoring configured folder: \"" +
                            storage_.string() + "\"\n"),
            std::string::npos);
}

}  // namespace
}  // namespace tallowmere
