// Single-thread hybrid queries over 10,000 and then 100,000 ingested chunks of
// the State of the Union corpus, repeated under distinct document ids (and
// file names, so the repeats embed apart), with the hashed fallback, template
// answers and the vault on tmpfs. Prints questions per second, the p50 and p99
// of each question's wall time and of the query's own traced work, and the
// share of each step.
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/sotu_corpus.h"
#include "core_engine/generation_service.h"
#include "src/engine/ingestion.h"
#include "src/engine/query.h"
#include "src/engine/test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace tallowmere;
using Clock = std::chrono::steady_clock;
using Corpus = std::vector<std::pair<std::string, std::string>>;

// Questions of ordinary words, as a user of the corpus would ask them.
const char* const kQuestions[] = {
    "What did the president say about the economy?",
    "How will the government reduce the national debt?",
    "What is the plan for health care reform?",
    "Which countries are our allies in the war?",
    "How much money goes to public schools and education?",
    "What are the priorities for the armed forces?",
    "What was said about taxes on working families?",
    "How does the administration protect the environment?",
    "What about trade agreements and foreign markets?",
    "Who pays for social security and medicare?",
    "What happened to unemployment and new jobs last year?",
    "How should congress reform immigration laws?",
    "What is the state of the union?",
    "How can we lower the price of energy and oil?",
    "What did he propose for veterans returning home?",
    "Why must we invest in roads, bridges and railways?",
    "What is the budget for scientific research?",
    "How are farmers and agriculture supported?",
    "What does the treaty with Mexico say?",
    "What is our policy on nuclear weapons and the Soviet Union?",
};

// Cursor over repeated walks of the corpus, kept across calls to ingest_until so that reaching
// 100,000 chunks continues from where 10,000 stopped instead of ingesting everything again.
struct Ingestion {
  std::size_t copy = 0;  // how many times the corpus has been walked
  std::size_t next = 0;  // the next file of the current walk
  // Chunks created so far, summed over every walk.
  std::uint64_t chunks = 0;
};

// Ingests whole speeches until `target` chunks are indexed.
void ingest_until(const Corpus& corpus, const std::shared_ptr<AppState>& state, Ingestion& progress,
                  std::uint64_t target) {
  boost::asio::io_context io;
  // The target is checked only between whole documents, so the count can overshoot it by up to one
  // document's chunks.
  while (progress.chunks < target) {
    const auto& [name, bytes] = corpus[progress.next];
    // Example: walk 2 over "x.txt" gives the file name "2-x.txt" and the id "DOC-2-x.txt", so no
    // repeat shares a name or id with an earlier walk.
    const std::string copy_name = std::to_string(progress.copy) + "-" + name;
    auto result = testing::run(
        io, ingest_document(state, "DOC-" + copy_name, copy_name, bytes, "General", std::nullopt));
    if (!result) {
      std::fprintf(stderr, "ingestion failed: %s\n", result.error().outermost().c_str());
      std::exit(1);
    }
    progress.chunks += result->chunks_created;
    // At the end of the corpus the cursor wraps to the first file and the next walk uses a new
    // copy prefix.
    if (++progress.next == corpus.size()) {
      progress.next = 0;
      ++progress.copy;
    }
  }
}

// Nanoseconds to microseconds: 2,500 ns gives 2.5.
double micros(std::chrono::nanoseconds d) { return static_cast<double>(d.count()) / 1e3; }

// `values` is taken by value, so nth_element reorders a copy. The index rounds down: with 3,000
// values, p 0.99 gives 2969 and p 0.5 gives 1499.
double percentile(std::vector<double> values, double p) {
  const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1));
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(at), values.end());
  return values[at];
}

// Three passes cycle through the 20 questions: a warm-up, an untraced pass timed per question and
// as a whole, and a traced pass that splits each question's time into seven steps.
void bench_queries(const std::shared_ptr<AppState>& state, std::uint64_t chunks) {
  constexpr std::size_t kWarmUp = 3000;
  constexpr std::size_t kRuns = 3000;
  constexpr std::size_t kQuestionCount = std::size(kQuestions);
  boost::asio::io_context io;
  // Question i is i modulo 20. The trace pointer is passed through the observer; the warm-up and
  // untraced passes pass nullptr.
  auto ask = [&](std::size_t i, QueryTrace* trace) {
    auto result = testing::run(
        io, hybrid_query(state, QueryRequest{kQuestions[i % kQuestionCount], std::nullopt},
                         QueryObserver{nullptr, trace}));
    // An error or an answer with no citations ends the process, so every timed question retrieved
    // something.
    if (!result || result->citations.empty()) {
      std::fprintf(stderr, "query failed or found nothing\n");
      std::exit(1);
    }
  };
  for (std::size_t i = 0; i < kWarmUp; ++i) ask(i, nullptr);

  // Untraced wall time per question, then the traced split on a second pass.
  std::vector<double> wall;
  wall.reserve(kRuns);
  // This start covers all 3,000 questions including the push_back calls, and questions/s is 3,000
  // divided by the result.
  const auto start = Clock::now();
  for (std::size_t i = 0; i < kRuns; ++i) {
    const auto t = Clock::now();
    ask(i, nullptr);
    wall.push_back(micros(Clock::now() - t));
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();

  QueryTrace total;
  std::vector<double> own;
  own.reserve(kRuns);
  for (std::size_t i = 0; i < kRuns; ++i) {
    QueryTrace trace;
    ask(i, &trace);
    // A question's own work is the sum of its seven traced steps, so it leaves out any time spent
    // outside those steps.
    const auto sum = trace.key_copy + trace.embedding + trace.dense_search + trace.keyword_search +
                     trace.fusion + trace.unsealing + trace.answer;
    own.push_back(micros(sum));
    total.key_copy += trace.key_copy;
    total.embedding += trace.embedding;
    total.dense_search += trace.dense_search;
    total.keyword_search += trace.keyword_search;
    total.fusion += trace.fusion;
    total.unsealing += trace.unsealing;
    total.answer += trace.answer;
  }
  const auto all = total.key_copy + total.embedding + total.dense_search + total.keyword_search +
                   total.fusion + total.unsealing + total.answer;
  const double n = static_cast<double>(kRuns);
  // Mean per question and percentage of the seven-step total. Example: 300,000 us summed over
  // 3,000 runs prints 100.0 us, and against a total of 1,500,000 us it prints 20.0%.
  auto share = [&](std::chrono::nanoseconds part) {
    char text[48];
    std::snprintf(text, sizeof text, "%.1f us (%.1f%%)", micros(part) / n,
                  100.0 * micros(part) / micros(all));
    return std::string(text);
  };

  std::printf(
      "%llu chunks (%s index), top_k 5: %.0f questions/s single-thread; wall p50 %.1f us, p99 "
      "%.1f us; own work p50 %.1f us, p99 %.1f us\n",
      static_cast<unsigned long long>(chunks), state->hnsw_index->len() > 0 ? "graph" : "flat",
      n / seconds, percentile(wall, 0.5), percentile(wall, 0.99), percentile(own, 0.5),
      percentile(own, 0.99));
  std::printf(
      "  mean split: key copy %s, embedding %s, dense search %s, keyword search %s, fusion %s, "
      "unsealing %s, answer %s\n",
      share(total.key_copy).c_str(), share(total.embedding).c_str(),
      share(total.dense_search).c_str(), share(total.keyword_search).c_str(),
      share(total.fusion).c_str(), share(total.unsealing).c_str(), share(total.answer).c_str());
  // Flushed so the results appear before the next, longer round of ingestion starts.
  std::fflush(stdout);
}

}  // namespace

int main() {
  const Corpus corpus = bench::load_sotu_corpus(TALLOWMERE_BENCH_DATA_DIR);
  const fs::path folder = bench::scratch_folder();
  auto state = testing::make_state(folder / "vault.db");
  // The state's generator is replaced before any query is asked.
  state->generator = std::make_shared<GenerationService>(nullptr);

  Ingestion progress;
  // Both sizes are measured on the same state and cursor, so the second round only adds the extra
  // 90,000 chunks or so.
  for (std::uint64_t target : {10'000u, 100'000u}) {
    const auto start = Clock::now();
    ingest_until(corpus, state, progress, target);
    std::printf("ingested up to %llu chunks in %.1f s\n",
                static_cast<unsigned long long>(progress.chunks),
                std::chrono::duration<double>(Clock::now() - start).count());
    bench_queries(state, progress.chunks);
  }
  fs::remove_all(folder);
}
