// HnswIndex against hnswlib (M 16, ef_construction 64), one thread each, on
// two data sets: low-rank vectors, where both graphs stay connected, and
// Gaussian clusters, where the closest-first neighbour rule of ours strands
// many nodes. hnswlib runs twice: built with the project's instruction-set
// flags (as our library is; ours picks AVX-512/AVX2 at run time) and with
// -march=native (the goal line). Every speed figure has its recall@10 against
// exact search beside it; builds and query passes run several rounds and print
// the median and [range]. The matched-recall line sweeps hnswlib's ef up to
// the smallest one reaching our recall at ef 32. Then a recall check on 778
// real sentence embeddings, each a query against the rest. Times are the
// thread's CPU time, which a shared machine disturbs less than wall time.
// Usage: hnsw_bench [--quick]
//   TALLOWMERE_HNSW_BENCH_COUNT sets the vectors per data set (default 20,000;
//   the full run uses 100,000), TALLOWMERE_HNSW_BENCH_ROUNDS the build rounds
//   (default 3); --quick uses 5,000 vectors and one build round.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <unordered_set>

#include "bench/hnswlib_peer.h"
#include "vector_store/flat_index.h"
#include "vector_store/hnsw.h"

namespace {

using namespace tallowmere;
// The calling thread's CPU time.
struct Clock {
  using time_point = double;
  static double now() {
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
  }
};
using Labels = std::vector<std::vector<std::uint32_t>>;
constexpr std::size_t kDimension = 384;
constexpr std::size_t kK = 10;
constexpr std::size_t kQueries = 1000;
constexpr int kQueryRounds = 5;

struct Settings {
  std::size_t count = 20'000;
  int build_rounds = 3;
};

double seconds_since(Clock::time_point start) { return Clock::now() - start; }

// Median and range of a set of figures.
struct Spread {
  double median, low, high;
};
Spread spread(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v.front(), v.back()};
}
std::string show(const Spread& s, const char* format) {
  char buffer[128];
  std::string f = std::string(format) + " [" + format + "-" + format + "]";
  std::snprintf(buffer, sizeof buffer, f.c_str(), s.median, s.low, s.high);
  return buffer;
}

void normalise_rows(std::vector<float>& data) {
  for (std::size_t i = 0; i < data.size(); i += kDimension) {
    float sum = 0;
    for (std::size_t d = 0; d < kDimension; ++d) sum += data[i + d] * data[i + d];
    for (std::size_t d = 0; d < kDimension; ++d) data[i + d] /= std::sqrt(sum);
  }
}

// Unit vectors in a random 24-dimensional subspace plus a little isotropic
// noise: neighbourhoods overlap smoothly, so both graphs stay connected.
std::vector<float> low_rank(std::size_t count, unsigned seed) {
  constexpr std::size_t kRank = 24;
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal;
  std::vector<float> basis(kRank * kDimension);
  for (float& x : basis) x = normal(rng);
  std::vector<float> out(count * kDimension);
  std::vector<float> z(kRank);
  for (std::size_t i = 0; i < count; ++i) {
    for (float& x : z) x = normal(rng);
    float* v = out.data() + i * kDimension;
    for (std::size_t d = 0; d < kDimension; ++d) {
      float sum = 0.05f * normal(rng);
      for (std::size_t r = 0; r < kRank; ++r) sum += z[r] * basis[r * kDimension + d];
      v[d] = sum;
    }
  }
  normalise_rows(out);
  return out;
}

// Unit vectors around 200 random centres.
std::vector<float> gaussian_clusters(std::size_t count, unsigned seed) {
  constexpr std::size_t kClusters = 200;
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal;
  std::vector<float> centres(kClusters * kDimension);
  for (float& x : centres) x = normal(rng);
  std::uniform_int_distribution<std::size_t> pick(0, kClusters - 1);
  std::vector<float> out(count * kDimension);
  for (std::size_t i = 0; i < count; ++i) {
    const float* centre = centres.data() + pick(rng) * kDimension;
    for (std::size_t d = 0; d < kDimension; ++d)
      out[i * kDimension + d] = centre[d] + 0.6f * normal(rng);
  }
  normalise_rows(out);
  return out;
}

std::vector<float> row(const std::vector<float>& data, std::size_t i) {
  return {data.begin() + static_cast<long>(i * kDimension),
          data.begin() + static_cast<long>((i + 1) * kDimension)};
}

std::vector<std::uint32_t> labels(const std::vector<SearchHit>& hits) {
  std::vector<std::uint32_t> out;
  for (const auto& hit : hits) out.push_back(static_cast<std::uint32_t>(std::stoul(hit.chunk_id)));
  return out;
}

double recall(const Labels& found, const Labels& exact) {
  std::size_t hits = 0, wanted = 0;
  for (std::size_t q = 0; q < exact.size(); ++q) {
    std::unordered_set<std::uint32_t> truth(exact[q].begin(), exact[q].end());
    wanted += truth.size();
    for (std::uint32_t id : found[q]) hits += truth.count(id);
  }
  return static_cast<double>(hits) / static_cast<double>(wanted);
}

using PeerFactory = std::unique_ptr<bench::HnswlibPeer> (*)(std::size_t, std::size_t, std::size_t,
                                                            std::size_t);
struct PeerKind {
  const char* name;
  PeerFactory make;
};
const PeerKind kPeers[] = {{"hnswlib/project-flags", bench::make_hnswlib_peer_baseline},
                           {"hnswlib/native", bench::make_hnswlib_peer_native}};

// Queries per second of `run` over every query, one round each.
std::vector<double> query_rounds(const std::function<void(std::size_t)>& run) {
  std::vector<double> qps;
  for (int round = 0; round < kQueryRounds; ++round) {
    auto start = Clock::now();
    for (std::size_t q = 0; q < kQueries; ++q) run(q);
    qps.push_back(static_cast<double>(kQueries) / seconds_since(start));
  }
  return qps;
}

std::vector<double> ratios(const std::vector<double>& a, const std::vector<double>& b) {
  std::vector<double> out;
  for (std::size_t i = 0; i < a.size(); ++i) out.push_back(a[i] / b[i]);
  return out;
}

// Link bytes per vector of ours: a layer-0 list of 32 links plus a count and
// a list of 16 plus a count per upper layer, each link with its cached
// distance (4 bytes).
double our_link_bytes(const HnswIndex& graph) {
  double bytes = 0;
  for (std::uint32_t node = 0; node < graph.len(); ++node) {
    bytes += 4.0 * (2 * HnswIndex::kM0 + 1) +
             4.0 * (2 * HnswIndex::kM + 1) * static_cast<double>(graph.level_of(node));
  }
  return bytes / static_cast<double>(graph.len());
}
// The vector and the layer-0 list share one block rounded up to 64 bytes.
constexpr double kOurPadding = 1728.0 - 1536.0 - 4.0 * (HnswIndex::kM0 + 1);

void compare(const char* name, const std::vector<float>& all, const Settings& settings) {
  const std::size_t count = settings.count;
  std::printf("\n%s: %zu unit vectors of %zu dimensions, %zu held-out queries, k %zu\n", name,
              count, kDimension, kQueries, kK);
  const std::vector<float> data(all.begin(), all.begin() + static_cast<long>(count * kDimension));
  std::vector<std::vector<float>> qs;
  for (std::size_t q = 0; q < kQueries; ++q) qs.push_back(row(all, count + q));

  Labels exact(kQueries);
  {
    FlatIndex flat(kDimension);
    std::vector<VectorItem> items;
    for (std::size_t i = 0; i < count; ++i) items.emplace_back(std::to_string(i), row(data, i));
    flat_add_batch(flat, std::move(items));
    for (std::size_t q = 0; q < kQueries; ++q) exact[q] = labels(flat_search(flat, qs[q], kK));
  }

  // Build rounds; the last round's graphs answer the queries.
  std::unique_ptr<HnswIndex> ours;
  std::unique_ptr<bench::HnswlibPeer> peers[2];
  std::vector<double> ours_build, peer_build[2];
  for (int round = 0; round < settings.build_rounds; ++round) {
    std::vector<HnswIndex::Item> items;
    items.reserve(count);
    for (std::size_t i = 0; i < count; ++i) items.emplace_back(std::to_string(i), row(data, i));
    ours = std::make_unique<HnswIndex>(kDimension);
    auto start = Clock::now();
    insert_batch(*ours, std::move(items));
    ours_build.push_back(seconds_since(start));
    for (int p = 0; p < 2; ++p) {
      peers[p] = kPeers[p].make(kDimension, count, HnswIndex::kM, HnswIndex::kEfConstruction);
      start = Clock::now();
      for (std::size_t i = 0; i < count; ++i)
        peers[p]->add(data.data() + i * kDimension, static_cast<std::uint32_t>(i));
      peer_build[p].push_back(seconds_since(start));
    }
  }
  std::printf("build s (%d rounds)    ours %s   %s %s   %s %s\n", settings.build_rounds,
              show(spread(ours_build), "%.2f").c_str(), kPeers[0].name,
              show(spread(peer_build[0]), "%.2f").c_str(), kPeers[1].name,
              show(spread(peer_build[1]), "%.2f").c_str());
  for (int p = 0; p < 2; ++p) {
    std::printf("  build time ratio ours/%s %s%s\n", kPeers[p].name,
                show(spread(ratios(ours_build, peer_build[p])), "%.3f").c_str(),
                p == 1 ? "   (goal <= 1.0)" : "");
  }

  Labels found(kQueries);
  std::vector<std::vector<SearchHit>> hits(kQueries);
  const auto ours_qps =
      query_rounds([&](std::size_t q) { hits[q] = hnsw_search(*ours, qs[q], kK); });
  for (std::size_t q = 0; q < kQueries; ++q) found[q] = labels(hits[q]);
  const double ours_recall = recall(found, exact);
  std::printf("queries/s at ef 32     ours %s recall %.4f\n",
              show(spread(ours_qps), "%.0f").c_str(), ours_recall);

  for (int p = 0; p < 2; ++p) {
    bench::HnswlibPeer& peer = *peers[p];
    auto peer_pass = [&](std::size_t ef) {
      peer.set_ef(ef);
      return query_rounds([&](std::size_t q) { found[q] = peer.search(qs[q].data(), kK); });
    };
    const auto same_ef = peer_pass(HnswIndex::kEfSearch);
    std::printf("  %-21s %s recall %.4f at ef 32\n", kPeers[p].name,
                show(spread(same_ef), "%.0f").c_str(), recall(found, exact));
    // The smallest ef whose recall reaches ours.
    std::size_t matched = 0;
    double matched_recall = 0;
    for (std::size_t ef :
         {10, 12, 14, 16, 20, 24, 28, 32, 40, 48, 64, 80, 96, 128, 192, 256, 400}) {
      peer.set_ef(ef);
      for (std::size_t q = 0; q < kQueries; ++q) found[q] = peer.search(qs[q].data(), kK);
      matched_recall = recall(found, exact);
      matched = ef;
      if (matched_recall >= ours_recall) break;
    }
    const auto at_match = peer_pass(matched);
    // hnswlib never searches with ef below k: when even that beats our
    // recall by a wide margin, the figure is not at matched recall.
    const bool unmatched = matched == 10 && matched_recall > ours_recall + 0.02;
    std::printf("  %-21s %s recall %.4f at ef %zu (%s)\n", kPeers[p].name,
                show(spread(at_match), "%.0f").c_str(), matched_recall, matched,
                unmatched ? "its lowest ef, far above our recall: NOT matched" : "matched recall");
    std::printf("  queries/s ratio ours/%s at matched recall %s%s\n", kPeers[p].name,
                show(spread(ratios(ours_qps, at_match)), "%.3f").c_str(),
                p == 1 ? "   (goal >= 1.0)" : "");
  }
  std::printf(
      "graph bytes per vector ours links %.1f + vector %zu + padding %.0f   hnswlib links %.1f + "
      "vector and label %.0f\n",
      our_link_bytes(*ours), kDimension * sizeof(float), kOurPadding,
      peers[1]->link_bytes_per_vector(),
      peers[1]->total_bytes_per_vector() - peers[1]->link_bytes_per_vector());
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
  std::printf("\nreal: %zu sentence embeddings, each a query against the rest\n", count);
  HnswIndex ours(kDimension);
  auto peer =
      bench::make_hnswlib_peer_native(kDimension, count, HnswIndex::kM, HnswIndex::kEfConstruction);
  FlatIndex flat(kDimension);
  std::vector<VectorItem> items;
  for (std::size_t i = 0; i < count; ++i) {
    items.emplace_back(std::to_string(i), row(data, i));
    peer->add(data.data() + i * kDimension, static_cast<std::uint32_t>(i));
  }
  insert_batch(ours, items);
  flat_add_batch(flat, std::move(items));
  peer->set_ef(HnswIndex::kEfSearch);
  auto without = [](std::vector<std::uint32_t> ids, std::uint32_t self) {
    std::erase(ids, self);
    ids.resize(std::min(ids.size(), kK));
    return ids;
  };
  Labels found(count), peer_found(count), exact(count);
  for (std::size_t i = 0; i < count; ++i) {
    const auto q = row(data, i);
    const auto self = static_cast<std::uint32_t>(i);
    exact[i] = without(labels(flat_search(flat, q, kK + 1)), self);
    found[i] = without(labels(hnsw_search(ours, q, kK + 1)), self);
    peer_found[i] = without(peer->search(q.data(), kK + 1), self);
  }
  std::printf("recall@10 at ef 32  ours %.4f   hnswlib/native %.4f\n", recall(found, exact),
              recall(peer_found, exact));
}

}  // namespace

int main(int argc, char** argv) {
  Settings settings;
  if (const char* count = std::getenv("TALLOWMERE_HNSW_BENCH_COUNT")) {
    settings.count = std::strtoul(count, nullptr, 10);
  }
  if (const char* rounds = std::getenv("TALLOWMERE_HNSW_BENCH_ROUNDS")) {
    settings.build_rounds = std::max(1, std::atoi(rounds));
  }
  if (argc > 1 && std::strcmp(argv[1], "--quick") == 0) settings = {5'000, 1};
  std::printf(
      "one thread each; M 16, ef_construction 64; ours dispatches its dot product at run "
      "time\n");
  compare("connected (low-rank, rank 24)", low_rank(settings.count + kQueries, 42), settings);
  compare("clustered (200 Gaussian clusters)", gaussian_clusters(settings.count + kQueries, 43),
          settings);
  real();
}
