#include "bench/hnswlib_peer.h"

#include <hnswlib/hnswlib.h>

#include <algorithm>

namespace tallowmere::bench {

struct HnswlibPeer::State {
  explicit State(std::size_t dimension) : space(dimension) {}
  hnswlib::InnerProductSpace space;
  std::unique_ptr<hnswlib::HierarchicalNSW<float>> graph;
};

HnswlibPeer::HnswlibPeer(std::size_t dimension, std::size_t capacity, std::size_t m,
                         std::size_t ef_construction)
    : state_(std::make_unique<State>(dimension)) {
  state_->graph = std::make_unique<hnswlib::HierarchicalNSW<float>>(&state_->space, capacity, m,
                                                                    ef_construction, 100);
}

HnswlibPeer::~HnswlibPeer() = default;

void HnswlibPeer::add(const float* vector, std::uint32_t label) {
  state_->graph->addPoint(vector, label);
}

void HnswlibPeer::set_ef(std::size_t ef) { state_->graph->setEf(ef); }

std::vector<std::uint32_t> HnswlibPeer::search(const float* query, std::size_t k) const {
  auto queue = state_->graph->searchKnn(query, k);
  std::vector<std::uint32_t> labels(queue.size());
  for (std::size_t i = labels.size(); i-- > 0; queue.pop()) {
    labels[i] = static_cast<std::uint32_t>(queue.top().second);
  }
  return labels;
}

}  // namespace tallowmere::bench
