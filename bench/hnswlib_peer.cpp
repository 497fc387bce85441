/*
 * Wraps hnswlib's HierarchicalNSW over an inner-product space behind the HnswlibPeer interface.
 * The whole library is included inside a namespace named by HNSWLIB_PEER_NAMESPACE, and the
 * factory's name comes from HNSWLIB_PEER_FACTORY, so several copies can sit in one program without
 * clashing. A Peer owns both its space and its graph: callers add labelled vectors up to the
 * capacity given at construction, set ef, then search.
 */
#include "bench/hnswlib_peer.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

// HNSWLIB_PEER_NAMESPACE and HNSWLIB_PEER_FACTORY name this copy; the
// helpers hnswlib defines outside its namespace are renamed with it.
#define HNSWLIB_PEER_JOIN2(a, b) a##b
// The second level makes the arguments expand before `##` pastes them, so the namespace macro's
// value is pasted and not its name.
#define HNSWLIB_PEER_JOIN(a, b) HNSWLIB_PEER_JOIN2(a, b)
#define hnswlib HNSWLIB_PEER_NAMESPACE
// hnswlib defines these CPU-feature helpers outside its namespace, so each is given a per-copy
// prefix here and undefined right after the include.
#define cpuid HNSWLIB_PEER_JOIN(HNSWLIB_PEER_NAMESPACE, _cpuid)
#define xgetbv HNSWLIB_PEER_JOIN(HNSWLIB_PEER_NAMESPACE, _xgetbv)
#define AVXCapable HNSWLIB_PEER_JOIN(HNSWLIB_PEER_NAMESPACE, _AVXCapable)
#define AVX512Capable HNSWLIB_PEER_JOIN(HNSWLIB_PEER_NAMESPACE, _AVX512Capable)
#include <hnswlib/hnswlib.h>
#undef AVX512Capable
#undef AVXCapable
#undef xgetbv
#undef cpuid
#undef hnswlib

namespace tallowmere::bench {

namespace {

namespace peer = HNSWLIB_PEER_NAMESPACE;

class Peer final : public HnswlibPeer {
 public:
  // The final 100 is hnswlib's random seed for level assignment, so repeated builds of the same
  // data draw the same levels.
  Peer(std::size_t dimension, std::size_t capacity, std::size_t m, std::size_t ef_construction)
      : space_(dimension),
        graph_(std::make_unique<peer::HierarchicalNSW<float>>(&space_, capacity, m, ef_construction,
                                                              100)) {}

  void add(const float* vector, std::uint32_t label) override { graph_->addPoint(vector, label); }
  void set_ef(std::size_t ef) override { graph_->setEf(ef); }

  std::vector<std::uint32_t> search(const float* query, std::size_t k) const override {
    auto queue = graph_->searchKnn(query, k);
    std::vector<std::uint32_t> labels(queue.size());
    // searchKnn returns a max-heap with the farthest hit on top, so filling from the last slot
    // down leaves the closest label first.
    for (std::size_t i = labels.size(); i-- > 0; queue.pop()) {
      labels[i] = static_cast<std::uint32_t>(queue.top().second);
    }
    return labels;
  }

  // Per element, the layer-0 link block plus one upper-layer block per level above 0, averaged
  // over the elements added; 0 when the graph is empty.
  double link_bytes_per_vector() const override {
    const std::size_t count = graph_->cur_element_count;
    double bytes = 0;
    for (std::size_t i = 0; i < count; ++i) {
      bytes += static_cast<double>(graph_->size_links_level0_ +
                                   graph_->size_links_per_element_ *
                                       static_cast<std::size_t>(graph_->element_levels_[i]));
    }
    return count == 0 ? 0 : bytes / static_cast<double>(count);
  }

  double total_bytes_per_vector() const override {
    // Adds the stored vector bytes (data_size_) and the label stored beside each element.
    return link_bytes_per_vector() +
           static_cast<double>(graph_->data_size_ + sizeof(peer::labeltype));
  }

 private:
  // Declared before graph_ so it is built first: the graph keeps a pointer to it.
  peer::InnerProductSpace space_;
  std::unique_ptr<peer::HierarchicalNSW<float>> graph_;
};

}  // namespace

std::unique_ptr<HnswlibPeer> HNSWLIB_PEER_FACTORY(std::size_t dimension, std::size_t capacity,
                                                  std::size_t m, std::size_t ef_construction) {
  return std::make_unique<Peer>(dimension, capacity, m, ef_construction);
}

}  // namespace tallowmere::bench
