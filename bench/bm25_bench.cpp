// Bm25Index against SQLite FTS5's bm25() ranking on the same generated chunks
// (300-400 words from a Zipf-distributed vocabulary) and the same queries of
// 2-6 words: queries per second and the overlap of the top-10 lists. FTS5's
// idf has no +1 inside the logarithm, so the rankings differ a little.
// Usage: bm25_bench [--quick]   (--quick: 10,000 chunks instead of 100,000)
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <unordered_set>

#include "vector_store/bm25.h"

namespace {

using namespace tallowmere;
using Clock = std::chrono::steady_clock;

// Uses the steady clock, which never goes back, so a system clock change cannot distort a timing.
double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Accepts SQLITE_DONE and SQLITE_ROW besides SQLITE_OK, so one helper wraps exec, prepare and step
// results; any other code prints the connection's last error under `what` and exits with status 1.
void check(int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    std::fprintf(stderr, "%s: %s\n", what, sqlite3_errmsg(db));
    std::exit(1);
  }
}

// Chunk i is indexed as id "i" in ours and as rowid i in FTS5, so the two top lists can be
// compared id by id.
struct Corpus {
  std::vector<std::string> chunks;
  std::vector<std::string> queries;
};

Corpus generate(std::size_t chunk_count, std::size_t query_count) {
  // A fixed seed gives every run the same vocabulary, chunks and queries.
  std::mt19937 rng(2024);
  // 50,000 distinct words of 2-10 lower-case letters, rank r drawn with weight 1/r.
  std::vector<std::string> vocabulary;
  std::unordered_set<std::string> seen;
  std::uniform_int_distribution<int> letter('a', 'z'), word_length(2, 10);
  // Draws until 50,000 distinct words exist; `seen` drops duplicates so each rank holds one word.
  while (vocabulary.size() < 50'000) {
    std::string w(static_cast<std::size_t>(word_length(rng)), ' ');
    for (char& c : w) c = static_cast<char>(letter(rng));
    if (seen.insert(w).second) vocabulary.push_back(w);
  }
  std::vector<double> weights(vocabulary.size());
  // Weights 1, 0.5, 0.333, ... sum to about 11.4, so word 0 is about 8.8% of all draws and word 9
  // about 0.9%.
  for (std::size_t r = 0; r < weights.size(); ++r) weights[r] = 1.0 / static_cast<double>(r + 1);
  std::discrete_distribution<std::size_t> zipf(weights.begin(), weights.end());
  std::uniform_int_distribution<int> chunk_words(300, 400), query_words(2, 6);
  Corpus corpus;
  for (std::size_t i = 0; i < chunk_count; ++i) {
    std::string text;
    // Each word is followed by a space, so a chunk ends in one; queries only put spaces between
    // words.
    for (int w = chunk_words(rng); w > 0; --w) (text += vocabulary[zipf(rng)]) += ' ';
    corpus.chunks.push_back(std::move(text));
  }
  for (std::size_t i = 0; i < query_count; ++i) {
    std::string text;
    for (int w = query_words(rng); w > 0; --w) {
      if (!text.empty()) text += ' ';
      text += vocabulary[zipf(rng)];
    }
    corpus.queries.push_back(std::move(text));
  }
  return corpus;
}

// The same words as an FTS5 query that matches any of them.
std::string fts_query(const std::string& query) {
  std::string out;
  std::size_t start = 0;
  while (start < query.size()) {
    std::size_t end = query.find(' ', start);
    if (end == std::string::npos) end = query.size();
    if (!out.empty()) out += " OR ";
    out += query.substr(start, end - start);
    // At the last word `end` is the size, so `start` passes it and the loop ends.
    start = end + 1;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
  const std::size_t chunk_count = quick ? 10'000 : 100'000, query_count = 1000;
  const Corpus corpus = generate(chunk_count, query_count);
  std::printf("%zu chunks of 300-400 Zipf words, %zu queries of 2-6 words\n", chunk_count,
              query_count);

  Bm25Index ours;
  auto start = Clock::now();
  // Batches of 100 ids; min shortens the last batch when the count is not a multiple of 100.
  for (std::size_t i = 0; i < chunk_count; i += 100) {
    std::vector<Bm25Index::Item> items;
    for (std::size_t j = i; j < std::min(chunk_count, i + 100); ++j) {
      items.emplace_back(std::to_string(j), corpus.chunks[j]);
    }
    bm25_add_batch(ours, std::move(items));
  }
  const double ours_build = seconds_since(start);

  sqlite3* db = nullptr;
  // An in-memory database keeps disk I/O out of the FTS5 build time.
  check(sqlite3_open(":memory:", &db), db, "open");
  check(sqlite3_exec(db, "CREATE VIRTUAL TABLE chunks USING fts5(body)", nullptr, nullptr, nullptr),
        db, "create");
  start = Clock::now();
  // One transaction around all inserts, so the time is not one commit per row.
  check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db, "begin");
  sqlite3_stmt* insert = nullptr;
  check(
      sqlite3_prepare_v2(db, "INSERT INTO chunks(rowid, body) VALUES (?, ?)", -1, &insert, nullptr),
      db, "prepare insert");
  for (std::size_t i = 0; i < chunk_count; ++i) {
    sqlite3_bind_int64(insert, 1, static_cast<sqlite3_int64>(i));
    // SQLITE_STATIC works because the corpus is const and lives until main returns, so SQLite need
    // not copy the text.
    sqlite3_bind_text(insert, 2, corpus.chunks[i].c_str(), -1, SQLITE_STATIC);
    check(sqlite3_step(insert), db, "insert");
    // Reset lets the prepared statement run again; the next binds replace both parameters.
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "commit");
  const double fts_build = seconds_since(start);
  std::printf("build      ours %.2f s   FTS5 %.2f s\n", ours_build, fts_build);

  sqlite3_stmt* select = nullptr;
  // FTS5's bm25() is lower for better matches, so ascending order puts the best first.
  check(sqlite3_prepare_v2(db,
                           "SELECT rowid FROM chunks WHERE chunks MATCH ? "
                           "ORDER BY bm25(chunks) LIMIT 10",
                           -1, &select, nullptr),
        db, "prepare select");
  std::vector<std::vector<std::string>> ours_top(query_count), fts_top(query_count);
  std::vector<std::string> fts_queries;
  // The FTS5 query strings are built before timing starts, so only the searches are timed.
  for (const auto& q : corpus.queries) fts_queries.push_back(fts_query(q));

  start = Clock::now();
  for (std::size_t q = 0; q < query_count; ++q) {
    ours_top[q].clear();
    for (const auto& hit : bm25_search(ours, corpus.queries[q], 10)) {
      ours_top[q].push_back(hit.chunk_id);
    }
  }
  const double ours_time = seconds_since(start);
  start = Clock::now();
  for (std::size_t q = 0; q < query_count; ++q) {
    sqlite3_bind_text(select, 1, fts_queries[q].c_str(), -1, SQLITE_STATIC);
    while (sqlite3_step(select) == SQLITE_ROW) {
      // Rowids become decimal strings to match the ids given to ours.
      fts_top[q].push_back(std::to_string(sqlite3_column_int64(select, 0)));
    }
    sqlite3_reset(select);
  }
  const double fts_time = seconds_since(start);
  sqlite3_finalize(select);
  sqlite3_close(db);

  // `listed` adds the longer list per query, so a short list counts against overlap: ours 10 ids,
  // FTS5 7 with 6 shared adds 6 of 10.
  std::size_t shared = 0, listed = 0;
  for (std::size_t q = 0; q < query_count; ++q) {
    std::unordered_set<std::string> theirs(fts_top[q].begin(), fts_top[q].end());
    listed += std::max(ours_top[q].size(), fts_top[q].size());
    for (const auto& id : ours_top[q]) shared += theirs.count(id);
  }
  // Queries per second: 1000 queries over the loop's seconds.
  const double ours_qps = query_count / ours_time, fts_qps = query_count / fts_time;
  std::printf("queries    ours %.0f/s   FTS5 %.0f/s   ratio ours/FTS5 %.2f\n", ours_qps, fts_qps,
              ours_qps / fts_qps);
  std::printf("top-10 overlap %.4f\n", static_cast<double>(shared) / static_cast<double>(listed));
}
