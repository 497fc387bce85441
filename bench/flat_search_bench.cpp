// Flat search over 10,000 normalised 384-dimension vectors, k 10.
#include <benchmark/benchmark.h>

#include <random>

#include "vector_store/flat_index.h"

namespace {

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
  for (std::size_t i = 0; i < count; ++i) items.emplace_back(std::to_string(i), random_vector());
  tallowmere::flat_add_batch(index, std::move(items));
  std::vector<std::vector<float>> queries;
  for (int q = 0; q < 64; ++q) queries.push_back(random_vector());
  std::size_t q = 0;
  for (auto _ : state) {
    auto hits = tallowmere::flat_search(index, queries[q++ % queries.size()], 10);
    benchmark::DoNotOptimize(hits.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_FlatSearch)->Arg(10'000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
