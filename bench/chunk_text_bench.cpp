// Chunking throughput over a few megabytes of text shaped like prose: words of
// mixed lengths, punctuation, line breaks and some non-ASCII words.
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "text_parser/chunker.h"

namespace {

// Appends random words until at least `bytes` bytes; the last word and separator may overshoot,
// which the extra 64 reserved covers. Non-ASCII words are multi-byte UTF-8, so the size counts
// bytes, not characters.
std::string make_corpus(std::size_t bytes) {
  static const char* const kWords[] = {
      "the",    "invoice", "of",      "a",        "customer", "agreement", "shall",
      "be",     "paid",    "within",  "thirty",   "days",     "naïve",     "façade",
      "Zürich", "東京",    "und",     "données",  "report,",  "quarterly", "revenue.",
      "growth", "(net)",   "2024",    "—",        "résumé",   "delivery",  "schedule",
      "и",      "налог",   "patient", "records;", "system",   "ΟΔΟΣ",      "x"};
  // A fixed seed makes every run chunk the same text.
  std::mt19937 rng(42);
  std::uniform_int_distribution<std::size_t> pick(0, std::size(kWords) - 1);
  std::uniform_int_distribution<int> gap(0, 29);
  std::string text;
  text.reserve(bytes + 64);
  while (text.size() < bytes) {
    text += kWords[pick(rng)];
    int g = gap(rng);
    // With g in 0-29, newline, double space and tab each come 1 time in 30, a single space 27
    // times in 30.
    text += g == 0 ? "\n" : g == 1 ? "  " : g == 2 ? "\t" : " ";
  }
  return text;
}

void BM_ChunkText(benchmark::State& state) {
  // Built once outside the timed loop; 4 << 20 is 4,194,304 bytes.
  const std::string corpus = make_corpus(static_cast<std::size_t>(state.range(0)));
  const auto config = tallowmere::ChunkConfig::standard();
  std::size_t chunks = 0;
  for (auto _ : state) {
    auto result = tallowmere::chunk_text(config, "DOC-bench", corpus, std::nullopt, "General");
    // Every iteration chunks the same input, so the last count stands for all.
    chunks = result.size();
    benchmark::DoNotOptimize(result.data());
  }
  // Bytes per iteration times iterations lets the report show throughput in bytes per second.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * corpus.size()));
  state.counters["chunks"] = static_cast<double>(chunks);
}
BENCHMARK(BM_ChunkText)->Arg(4 << 20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
