// Flat search over 10,000 normalised 384-dimension vectors, k 10, printed
// beside two bounds on reading those 15.4 MB once: `read_us`, one pass of the
// dot-product kernel over the same array (as hot in the caches as the search finds it), and
// `dram_us`, the array's size over the main-memory read bandwidth measured by
// one pass over 1 GiB.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>

#include "vector_store/flat_index.h"
#include "vector_store/vector_math.h"

namespace {

using Clock = std::chrono::steady_clock;

// Seconds of the fastest of `rounds` passes reading `data` once (the widest
// dot-product kernel with both operands the same array).
double read_seconds(const std::vector<float>& data, int rounds) {
  double best = 1e9;
  for (int round = 0; round < rounds; ++round) {
    auto start = Clock::now();
    float sum = tallowmere::dot_product(data.data(), data.data(), data.size());
    benchmark::DoNotOptimize(sum);
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
  }
  return best;
}

void BM_FlatSearch(benchmark::State& state) {
  const std::size_t dimension = 384, count = static_cast<std::size_t>(state.range(0));
  std::mt19937 rng(9);
  std::normal_distribution<float> normal;
  auto random_vector = [&] {
    std::vector<float> v(dimension);
    for (float& x : v) x = normal(rng);
    return v;
  };
  tallowmere::FlatIndex index(dimension);
  std::vector<tallowmere::VectorItem> items;
  std::vector<float> copy;
  for (std::size_t i = 0; i < count; ++i) {
    items.emplace_back(std::to_string(i), random_vector());
    copy.insert(copy.end(), items.back().second.begin(), items.back().second.end());
  }
  tallowmere::flat_add_batch(index, std::move(items));
  std::vector<std::vector<float>> queries;
  for (int q = 0; q < 64; ++q) queries.push_back(random_vector());

  const double bytes = static_cast<double>(copy.size() * sizeof(float));
  const double read_us = read_seconds(copy, 50) * 1e6;
  std::vector<float> large((std::size_t{1} << 30) / sizeof(float));
  std::memset(large.data(), 1, large.size() * sizeof(float));
  const double dram_us =
      bytes / (static_cast<double>(large.size() * sizeof(float)) / read_seconds(large, 3)) * 1e6;

  std::size_t q = 0;
  for (auto _ : state) {
    auto hits = tallowmere::flat_search(index, queries[q++ % queries.size()], 10);
    benchmark::DoNotOptimize(hits.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  state.counters["read_us"] = read_us;
  state.counters["dram_us"] = dram_us;
}
BENCHMARK(BM_FlatSearch)->Arg(10'000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
