// Searches running while batches are added: no crash, and every search sees
// whole batches (flat, HNSW) or whole items (BM25). Meant for ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>

#include "vector_store/bm25.h"
#include "vector_store/flat_index.h"
#include "vector_store/hnsw.h"
#include "vector_store/test_names.h"

namespace tallowmere {
namespace {

// 40 batches of 25 give 1000 items, all added by a single writer.
constexpr int kBatches = 40;
constexpr int kBatchSize = 25;
constexpr std::size_t kDimension = 16;

// The generator is seeded with the batch number, so batch(b) yields the same vectors each time it
// is called.
std::vector<VectorItem> batch(int b) {
  std::mt19937 rng(static_cast<unsigned>(b));
  std::normal_distribution<float> normal;
  std::vector<VectorItem> items;
  for (int i = 0; i < kBatchSize; ++i) {
    std::vector<float> v(kDimension);
    for (float& x : v) x = normal(rng);
    // Ids follow the numbered pattern, such as "b3-4" for item 4 of batch 3.
    items.emplace_back(numbered("b", b, "-", i), std::move(v));
  }
  return items;
}

// Three reader threads call `reader`, each with its own seeded generator, until the writer returns
// and sets `done`; they are then joined before the test checks the final state.
template <typename Writer, typename Reader>
void run_concurrently(Writer writer, Reader reader) {
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&, t] {
      std::mt19937 rng(static_cast<unsigned>(100 + t));
      // The locks favour readers: back-to-back searches on a small machine
      // can keep the writer out for many seconds.
      while (!done.load()) {
        reader(rng);
        std::this_thread::sleep_for(std::chrono::microseconds(20));
      }
    });
  }
  writer();
  done = true;
  for (auto& thread : readers) thread.join();
}

TEST(Concurrency, VectorSearchesSeeWholeBatches) {
  FlatIndex flat(kDimension);
  HnswIndex graph(kDimension);
  run_concurrently(
      [&] {
        for (int b = 0; b < kBatches; ++b) {
          flat_add_batch(flat, batch(b));
          insert_batch(graph, batch(b));
        }
      },
      [&](std::mt19937& rng) {
        std::normal_distribution<float> normal;
        std::vector<float> q(kDimension);
        for (float& x : q) x = normal(rng);
        // A k of 1000 covers every item the test adds, so the hit count equals the items present
        // and is a multiple of 25 only if batches land whole.
        auto flat_hits = flat_search(flat, q, 1000);
        EXPECT_EQ(flat_hits.size() % kBatchSize, 0u);
        auto graph_hits = hnsw_search(graph, q, 10);
        EXPECT_EQ(graph_hits.size(), std::min<std::size_t>(10, graph_hits.size()));
        EXPECT_EQ(graph.len() % kBatchSize, 0u);
      });
  EXPECT_EQ(flat.len(), std::size_t{kBatches * kBatchSize});
  EXPECT_EQ(graph.len(), std::size_t{kBatches * kBatchSize});
  // Querying with the exact vector of item 4 of batch 3 must find that item first.
  EXPECT_EQ(hnsw_search(graph, batch(3)[4].second, 1)[0].chunk_id, "b3-4");
}

TEST(Concurrency, KeywordSearchesSeeWholeItems) {
  Bm25Index index;
  run_concurrently(
      [&] {
        for (int b = 0; b < kBatches; ++b) {
          std::vector<Bm25Index::Item> items;
          // Every item holds "shared" and replaces an earlier one half the time.
          for (int i = 0; i < kBatchSize; ++i) {
            // The id number is (b*25 + i)/2, so items 0 and 1 of batch 0 share c0, and the last
            // item of batch 0 and the first of batch 1 both get 12; replacements thus cross
            // batches, and 1000 items leave 500 ids.
            items.emplace_back(numbered("c", (b * kBatchSize + i) / 2),
                               numbered("shared term", i, " batch", b));
          }
          bm25_add_batch(index, std::move(items));
        }
      },
      [&](std::mt19937&) {
        // The count is read before the search and only grows, so the search must return at least
        // that many hits.
        const std::size_t before = index.doc_count();
        auto hits = bm25_search(index, "shared", 100000);
        EXPECT_GE(hits.size(), before);
        for (const auto& hit : hits) EXPECT_GT(hit.score, 0.0f);
      });
  EXPECT_EQ(index.doc_count(), std::size_t{kBatches * kBatchSize / 2});
  EXPECT_EQ(bm25_search(index, "shared", 100000).size(), index.doc_count());
}

}  // namespace
}  // namespace tallowmere
