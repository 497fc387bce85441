// Greedy decoding on the fixture decoder (28 cache pairs of [1, 2, L, 128],
// 151,936 logits per position): steps per second of whole generations through
// the token stream, and, step by step, the share of time spent outside the
// model run (embedding lookup and input tensors before it; the logits scan and
// the cache copy after it). That share grows with L, because the cache is
// copied out of the outputs and fed back in at every step.
#include <benchmark/benchmark.h>

#include <chrono>
#include <optional>

#include "core/models/generation.h"
#include "core/models/qwen_test_support.h"

namespace tallowmere {
namespace {

using Clock = std::chrono::steady_clock;
using testing::QwenFiles;
using testing::QwenModelDir;

// One adapter for the whole run; its table makes every generation last 100 steps.
const QwenVlAdapter& adapter() {
  static QwenModelDir* dir = [] {
    QwenFiles files;
    files.table = "cycle";
    return new QwenModelDir(files);
  }();
  static auto loaded = testing::load_quietly(*dir);
  return *loaded;
}

void BM_GenerateStream(benchmark::State& state) {
  auto shared = std::make_shared<const QwenVlAdapter>(adapter());
  std::ostringstream err;
  std::size_t pieces = 0;
  for (auto _ : state) pieces += testing::generate_pieces(shared, err).size();
  state.counters["steps/s"] =
      benchmark::Counter(static_cast<double>(pieces), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_GenerateStream)->Unit(benchmark::kMillisecond);

struct Cache {
  std::vector<std::vector<std::int64_t>> shapes;
  std::vector<std::vector<float>> data;
};

// The inputs of a step at cache length `seen` - 1, borrowing `cache`.
RunInputs step_inputs(std::int64_t token, std::int64_t seen, Cache& cache) {
  RunInputs inputs;
  inputs.emplace_back("inputs_embeds",
                      make_tensor({1, 1, 1536}, lookup_embedding(*adapter().embed_table(),
                                                                 static_cast<std::uint64_t>(token)))
                          .value());
  inputs.emplace_back("attention_mask",
                      make_tensor({1, seen}, std::vector<std::int64_t>(seen, 1)).value());
  inputs.emplace_back("position_ids",
                      make_tensor({3, 1, 1}, std::vector<std::int64_t>(3, seen - 1)).value());
  for (int i = 0; i < 2 * kDecoderLayers; ++i) {
    inputs.emplace_back("past_key_values." + std::to_string(i / 2) + (i % 2 ? ".value" : ".key"),
                        make_tensor_view(cache.shapes[i], cache.data[i]).value());
  }
  return inputs;
}

// Copies the present outputs into `cache`, reusing its buffers.
void copy_present(const RunOutputs& outputs, Cache& cache) {
  cache.shapes.resize(2 * kDecoderLayers);
  cache.data.resize(2 * kDecoderLayers);
  for (int i = 0; i < 2 * kDecoderLayers; ++i) {
    auto view =
        read_f32_output(outputs, "present." + std::to_string(i / 2) + (i % 2 ? ".value" : ".key"))
            .value();
    cache.shapes[i] = view.shape;
    cache.data[i].assign(view.data.begin(), view.data.end());
  }
}

// A cache of `length` positions, as left by a prompt of that length.
Cache prefill(std::int64_t length) {
  Cache empty;
  for (int i = 0; i < 2 * kDecoderLayers; ++i) {
    empty.shapes.push_back({1, 2, 0, 128});
    empty.data.emplace_back();
  }
  RunInputs inputs;
  std::vector<float> embeds;
  for (std::int64_t p = 0; p < length; ++p) {
    auto row = lookup_embedding(*adapter().embed_table(), 7 + p % 2);
    embeds.insert(embeds.end(), row.begin(), row.end());
  }
  std::vector<std::int64_t> positions;
  for (int r = 0; r < 3; ++r)
    for (std::int64_t p = 0; p < length; ++p) positions.push_back(p);
  inputs.emplace_back("inputs_embeds", make_tensor({1, length, 1536}, embeds).value());
  inputs.emplace_back("attention_mask",
                      make_tensor({1, length}, std::vector<std::int64_t>(length, 1)).value());
  inputs.emplace_back("position_ids", make_tensor({3, 1, length}, positions).value());
  for (int i = 0; i < 2 * kDecoderLayers; ++i) {
    inputs.emplace_back("past_key_values." + std::to_string(i / 2) + (i % 2 ? ".value" : ".key"),
                        make_tensor(empty.shapes[i], std::vector<float>{}).value());
  }
  SessionGuard guard = adapter().llm()->lock();
  Cache cache;
  copy_present(run_session(guard.session(), std::move(inputs)).value(), cache);
  return cache;
}

// One decoding step at cache length L = range(0), split into the model run
// and the work around it.
void BM_DecodeStepShare(benchmark::State& state) {
  const std::int64_t length = state.range(0);
  Cache start = prefill(length), next;
  double outside = 0, run = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    RunInputs inputs = step_inputs(7, length + 1, start);
    SessionGuard guard = adapter().llm()->lock();
    const auto t1 = Clock::now();
    auto outputs = run_session(guard.session(), std::move(inputs)).value();
    const auto t2 = Clock::now();
    const auto logits = read_f32_output(outputs, "logits").value();
    benchmark::DoNotOptimize(greedy_choice(logits.data.last(151936)));
    copy_present(outputs, next);
    const auto t3 = Clock::now();
    benchmark::DoNotOptimize(next.data.data());
    outside += std::chrono::duration<double>((t1 - t0) + (t3 - t2)).count();
    run += std::chrono::duration<double>(t2 - t1).count();
  }
  state.counters["steps/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) / (outside + run));
  state.counters["outside_share"] = outside / (outside + run);
}
BENCHMARK(BM_DecodeStepShare)->Arg(16)->Arg(128)->Arg(512)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tallowmere

BENCHMARK_MAIN();
