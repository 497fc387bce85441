// The cost of replacing entries against adding new ones: re-adding 1,000
// existing chunk ids to a 100,000-entry index versus adding 1,000 new ids, for
// FlatIndex (384 dimensions) and Bm25Index, over several rounds. Prints the
// median time of each and the median and range of the ratio; the goal is a
// ratio within 2x. Usage: replace_bench
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "vector_store/bm25.h"
#include "vector_store/flat_index.h"

namespace {

using namespace tallowmere;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kEntries = 100'000;
constexpr std::size_t kBatch = 1'000;
constexpr int kRounds = 9;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double time_ms(const std::function<void()>& run) {
  auto start = Clock::now();
  run();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// `make(ids)` builds a batch under the given ids (untimed) and `add(batch)`
// adds it: new ids never seen before, then existing ids picked at random, in
// alternating rounds.
template <typename Make, typename Add>
void measure(const char* name, const Make& make, const Add& add) {
  std::vector<std::string> initial;
  for (std::size_t i = 0; i < kEntries; ++i) initial.push_back("id" + std::to_string(i));
  add(make(std::move(initial)));
  std::mt19937 rng(3);
  std::uniform_int_distribution<std::size_t> existing(0, kEntries - 1);
  std::vector<double> fresh_ms, replace_ms, ratios;
  std::size_t next_new = kEntries;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::string> fresh, again;
    for (std::size_t i = 0; i < kBatch; ++i) {
      fresh.push_back("id" + std::to_string(next_new++));
      again.push_back("id" + std::to_string(existing(rng)));
    }
    auto fresh_batch = make(std::move(fresh));
    auto again_batch = make(std::move(again));
    fresh_ms.push_back(time_ms([&] { add(std::move(fresh_batch)); }));
    replace_ms.push_back(time_ms([&] { add(std::move(again_batch)); }));
    ratios.push_back(replace_ms.back() / fresh_ms.back());
  }
  std::printf(
      "%-6s %zu entries: add %zu new %.3f ms, re-add %zu existing %.3f ms (medians of %d); "
      "ratio re-add/new median %.2f range %.2f-%.2f (goal <= 2)\n",
      name, kEntries, kBatch, median(fresh_ms), kBatch, median(replace_ms), kRounds, median(ratios),
      *std::min_element(ratios.begin(), ratios.end()),
      *std::max_element(ratios.begin(), ratios.end()));
}

}  // namespace

int main() {
  constexpr std::size_t kDimension = 384;
  std::mt19937 rng(1);
  std::normal_distribution<float> normal;
  FlatIndex flat(kDimension);
  measure(
      "flat",
      [&](std::vector<std::string> ids) {
        std::vector<VectorItem> items;
        items.reserve(ids.size());
        for (auto& id : ids) {
          std::vector<float> v(kDimension);
          for (float& x : v) x = normal(rng);
          items.emplace_back(std::move(id), std::move(v));
        }
        return items;
      },
      [&](std::vector<VectorItem> items) { flat_add_batch(flat, std::move(items)); });

  const char* words[] = {"ledger", "invoice", "customer", "refund", "shipping", "warehouse",
                         "order",  "payment", "account",  "credit", "balance",  "report"};
  std::uniform_int_distribution<std::size_t> pick(0, std::size(words) - 1);
  Bm25Index bm25;
  measure(
      "bm25",
      [&](std::vector<std::string> ids) {
        std::vector<Bm25Index::Item> items;
        items.reserve(ids.size());
        for (auto& id : ids) {
          std::string text;
          for (int w = 0; w < 20; ++w) (text += words[pick(rng)]) += ' ';
          items.emplace_back(std::move(id), std::move(text));
        }
        return items;
      },
      [&](std::vector<Bm25Index::Item> items) { bm25_add_batch(bm25, std::move(items)); });
}
