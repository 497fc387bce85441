// HnswIndex against hnswlib on the same data with M 16, ef_construction 64 and
// ef 32: build time, single-thread queries per second at k 10, and recall@10
// of both against exact search. Then the same recall check on 778 real
// 384-dimension sentence embeddings, each used as a query against the rest.
// Usage: hnsw_bench [--quick]   (--quick: 10,000 vectors instead of 100,000)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <unordered_set>

#include "bench/hnswlib_peer.h"
#include "vector_store/flat_index.h"
#include "vector_store/hnsw.h"

namespace {

using namespace tallowmere;
using Clock = std::chrono::steady_clock;
constexpr std::size_t kDimension = 384;
constexpr std::size_t kK = 10;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Unit vectors around `clusters` random centres, flattened row by row.
std::vector<float> gaussian_clusters(std::size_t count, std::size_t clusters, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal;
  std::vector<float> centres(clusters * kDimension);
  for (float& x : centres) x = normal(rng);
  std::mt19937 draw(seed + 1);
  std::uniform_int_distribution<std::size_t> pick(0, clusters - 1);
  std::vector<float> out(count * kDimension);
  for (std::size_t i = 0; i < count; ++i) {
    const float* centre = centres.data() + pick(draw) * kDimension;
    float* v = out.data() + i * kDimension;
    float sum = 0;
    for (std::size_t d = 0; d < kDimension; ++d) {
      v[d] = centre[d] + 0.6f * normal(draw);
      sum += v[d] * v[d];
    }
    for (std::size_t d = 0; d < kDimension; ++d) v[d] /= std::sqrt(sum);
  }
  return out;
}

std::vector<float> row(const std::vector<float>& data, std::size_t i) {
  return {data.begin() + static_cast<long>(i * kDimension),
          data.begin() + static_cast<long>((i + 1) * kDimension)};
}

struct Graphs {
  HnswIndex ours{kDimension};
  bench::HnswlibPeer peer;
  double ours_build = 0, peer_build = 0;
  Graphs(const std::vector<float>& data, std::size_t count)
      : peer(kDimension, count, HnswIndex::kM, HnswIndex::kEfConstruction) {
    std::vector<HnswIndex::Item> items;
    items.reserve(count);
    for (std::size_t i = 0; i < count; ++i) items.emplace_back(std::to_string(i), row(data, i));
    auto start = Clock::now();
    insert_batch(ours, std::move(items));
    ours_build = seconds_since(start);
    start = Clock::now();
    for (std::size_t i = 0; i < count; ++i) {
      peer.add(data.data() + i * kDimension, static_cast<std::uint32_t>(i));
    }
    peer_build = seconds_since(start);
    peer.set_ef(HnswIndex::kEfSearch);
  }
};

double recall(const std::vector<std::vector<std::uint32_t>>& found,
              const std::vector<std::vector<std::uint32_t>>& exact) {
  std::size_t hits = 0, wanted = 0;
  for (std::size_t q = 0; q < exact.size(); ++q) {
    std::unordered_set<std::uint32_t> truth(exact[q].begin(), exact[q].end());
    wanted += truth.size();
    for (std::uint32_t id : found[q]) hits += truth.count(id);
  }
  return static_cast<double>(hits) / static_cast<double>(wanted);
}

std::vector<std::uint32_t> labels(const std::vector<SearchHit>& hits) {
  std::vector<std::uint32_t> out;
  for (const auto& hit : hits) out.push_back(static_cast<std::uint32_t>(std::stoul(hit.chunk_id)));
  return out;
}

void synthetic(std::size_t count) {
  const std::size_t queries = 1000;
  std::printf("synthetic: %zu unit vectors of %zu dimensions in 200 Gaussian clusters\n", count,
              kDimension);
  // The queries are drawn with the data and kept out of the graphs.
  const auto all = gaussian_clusters(count + queries, 200, 42);
  const std::vector<float> data(all.begin(), all.begin() + static_cast<long>(count * kDimension));
  const std::vector<float> query_data(all.begin() + static_cast<long>(count * kDimension),
                                      all.end());
  Graphs graphs(data, count);
  std::printf("build      ours %.2f s   hnswlib %.2f s   ratio ours/hnswlib %.3f\n",
              graphs.ours_build, graphs.peer_build, graphs.ours_build / graphs.peer_build);

  std::vector<std::vector<float>> qs;
  for (std::size_t q = 0; q < queries; ++q) qs.push_back(row(query_data, q));
  std::vector<std::vector<std::uint32_t>> ours(queries), peer(queries), exact(queries);
  double ours_best = 1e9, peer_best = 1e9;
  for (int round = 0; round < 3; ++round) {
    auto start = Clock::now();
    for (std::size_t q = 0; q < queries; ++q) ours[q] = labels(hnsw_search(graphs.ours, qs[q], kK));
    ours_best = std::min(ours_best, seconds_since(start));
    start = Clock::now();
    for (std::size_t q = 0; q < queries; ++q) peer[q] = graphs.peer.search(qs[q].data(), kK);
    peer_best = std::min(peer_best, seconds_since(start));
  }
  const double ours_qps = queries / ours_best, peer_qps = queries / peer_best;
  std::printf("queries    ours %.0f/s   hnswlib %.0f/s   ratio ours/hnswlib %.3f\n", ours_qps,
              peer_qps, ours_qps / peer_qps);

  FlatIndex flat(kDimension);
  std::vector<VectorItem> items;
  for (std::size_t i = 0; i < count; ++i) items.emplace_back(std::to_string(i), row(data, i));
  flat_add_batch(flat, std::move(items));
  for (std::size_t q = 0; q < queries; ++q) exact[q] = labels(flat_search(flat, qs[q], kK));
  std::printf("recall@10  ours %.4f   hnswlib %.4f\n", recall(ours, exact), recall(peer, exact));
}

// Fetches the npm package into the build tree once; returns the vectors.
std::vector<float> real_embeddings() {
  namespace fs = std::filesystem;
  const fs::path dir = fs::path(TALLOWMERE_BENCH_DATA_DIR) / "fiori-docs-embeddings";
  const fs::path file = dir / "package/data/embeddings/embeddings.bin";
  if (!fs::exists(file)) {
    fs::create_directories(dir);
    const std::string command = "cd '" + dir.string() +
                                "' && npm pack --silent @sap-ux/fiori-docs-embeddings >/dev/null"
                                " && tar -xzf sap-ux-fiori-docs-embeddings-*.tgz";
    if (std::system(command.c_str()) != 0 || !fs::exists(file)) {
      std::fprintf(stderr, "could not fetch @sap-ux/fiori-docs-embeddings with npm pack\n");
      std::exit(1);
    }
  }
  std::ifstream in(file, std::ios::binary);
  std::vector<float> data(fs::file_size(file) / sizeof(float));
  in.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(data.size() * 4));
  return data;
}

void real() {
  const auto data = real_embeddings();
  const std::size_t count = data.size() / kDimension;
  std::printf("real: %zu sentence embeddings, each a query against the rest\n", count);
  Graphs graphs(data, count);
  FlatIndex flat(kDimension);
  std::vector<VectorItem> items;
  for (std::size_t i = 0; i < count; ++i) items.emplace_back(std::to_string(i), row(data, i));
  flat_add_batch(flat, std::move(items));
  auto without = [](std::vector<std::uint32_t> ids, std::uint32_t self) {
    std::erase(ids, self);
    ids.resize(std::min(ids.size(), kK));
    return ids;
  };
  std::vector<std::vector<std::uint32_t>> ours(count), peer(count), exact(count);
  for (std::size_t i = 0; i < count; ++i) {
    const auto q = row(data, i);
    const auto self = static_cast<std::uint32_t>(i);
    exact[i] = without(labels(flat_search(flat, q, kK + 1)), self);
    ours[i] = without(labels(hnsw_search(graphs.ours, q, kK + 1)), self);
    peer[i] = without(graphs.peer.search(q.data(), kK + 1), self);
  }
  std::printf("recall@10  ours %.4f   hnswlib %.4f\n", recall(ours, exact), recall(peer, exact));
}

}  // namespace

int main(int argc, char** argv) {
  const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
  synthetic(quick ? 10'000 : 100'000);
  real();
}
