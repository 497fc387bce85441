// Document parsing on real documents from the Debian archive (fetched into the
// build tree when the benchmarks are built). Each benchmark also times a peer in
// the same iterations and reports the ratio ours/peer:
// - PDF: poppler alone (load, then every page's text), i.e. what our page loop,
//   UTF-8 conversion and chunking add on top of the reader;
// - CSV: one lossy UTF-8 decoding pass over the same bytes, a floor for any
//   pass that reads and writes every byte.
#include <benchmark/benchmark.h>
#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "common/unicode.h"
#include "text_parser/parse_document.h"
#include "text_parser/pdf_extract.h"
#include "text_parser/render_csv.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string read_real(const std::string& path) {
  std::ifstream in(std::string(REAL_DOCUMENTS) + "/" + path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void quiet(const std::string&, void*) {}

std::size_t poppler_only(const std::string& bytes) {
  std::unique_ptr<poppler::document> doc(
      poppler::document::load_from_raw_data(bytes.data(), static_cast<int>(bytes.size())));
  std::size_t units = 0;
  for (int i = 0; i < doc->pages(); ++i) {
    std::unique_ptr<poppler::page> page(doc->create_page(i));
    units += page->text(poppler::rectf(), poppler::page::non_raw_non_physical_layout).size();
  }
  return units;
}

const char* const kPdfs[] = {
    "debian-policy/usr/share/doc/debian-policy/policy.pdf",
    "debian-policy/usr/share/doc/debian-policy/fhs/fhs-3.0.pdf",
    "python-reportlab-doc/usr/share/doc/python-reportlab-doc/reportlab-userguide.pdf",
};

void BM_ExtractPdfChunks(benchmark::State& state) {
  poppler::set_debug_error_function(quiet, nullptr);
  const std::string bytes = read_real(kPdfs[state.range(0)]);
  state.SetLabel(kPdfs[state.range(0)]);
  const auto config = tallowmere::ChunkConfig::standard();
  std::size_t pages = 0;
  Clock::duration ours{}, peer{};
  for (auto _ : state) {
    auto start = Clock::now();
    auto result = tallowmere::extract_pdf_chunks(config, "DOC-bench", bytes, "General");
    if (!result) {
      state.SkipWithError(result.error().outermost().c_str());
      return;
    }
    pages = result->chunks.empty() ? 0 : *result->chunks.back().page_number;
    ours += Clock::now() - start;
    state.PauseTiming();
    start = Clock::now();
    benchmark::DoNotOptimize(poppler_only(bytes));
    peer += Clock::now() - start;
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
  state.counters["pages/s"] = benchmark::Counter(static_cast<double>(pages * state.iterations()),
                                                 benchmark::Counter::kIsRate);
  state.counters["ratio_vs_poppler"] =
      std::chrono::duration<double>(ours) / std::chrono::duration<double>(peer);
}
BENCHMARK(BM_ExtractPdfChunks)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

// About 10 MB of CSV: the airports table (quoted names among them) repeated.
const std::string& ten_megabyte_csv() {
  static const std::string csv = [] {
    const std::string table = read_real(
        "python3-vega-datasets/usr/lib/python3/dist-packages/vega_datasets/_data/airports.csv");
    const std::size_t body = table.find('\n') + 1;
    std::string out = table;
    while (out.size() < 10'000'000) out.append(table, body);
    return out;
  }();
  return csv;
}

template <typename Work>
void csv_benchmark(benchmark::State& state, Work work) {
  const std::string& csv = ten_megabyte_csv();
  Clock::duration ours{}, peer{};
  for (auto _ : state) {
    auto start = Clock::now();
    work(csv);
    ours += Clock::now() - start;
    state.PauseTiming();
    start = Clock::now();
    benchmark::DoNotOptimize(tallowmere::decode_utf8_lossy(csv));
    peer += Clock::now() - start;
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * csv.size()));
  state.counters["ratio_vs_decode"] =
      std::chrono::duration<double>(ours) / std::chrono::duration<double>(peer);
}

void BM_RenderCsv10MB(benchmark::State& state) {
  csv_benchmark(state, [](const std::string& csv) {
    auto rendered = tallowmere::render_csv(csv);
    benchmark::DoNotOptimize(rendered->data());
  });
}
BENCHMARK(BM_RenderCsv10MB)->Unit(benchmark::kMillisecond);

void BM_ParseDocumentCsv10MB(benchmark::State& state) {
  const auto settings = tallowmere::ParserSettings::standard();
  csv_benchmark(state, [&](const std::string& csv) {
    auto chunks = tallowmere::parse_document(settings, "DOC-bench", "data.csv", csv, "General");
    benchmark::DoNotOptimize(chunks->data());
  });
}
BENCHMARK(BM_ParseDocumentCsv10MB)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
