// hnswlib behind a small interface. hnswlib picks its SIMD kernels at compile
// time, so its wrapper is compiled twice: once with the project's own
// instruction-set flags and once with -march=native (the best it can be on the
// machine). Each copy renames hnswlib's namespace, so the two never share an
// inline function at link time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace tallowmere::bench {

class HnswlibPeer {
 public:
  virtual ~HnswlibPeer() = default;
  virtual void add(const float* vector, std::uint32_t label) = 0;
  virtual void set_ef(std::size_t ef) = 0;
  // Labels of the k nearest by inner product, closest first.
  virtual std::vector<std::uint32_t> search(const float* query, std::size_t k) const = 0;
  // Bytes of neighbour links (all layers) and of everything the graph holds
  // per element (links, vector, label), averaged over the elements added.
  virtual double link_bytes_per_vector() const = 0;
  virtual double total_bytes_per_vector() const = 0;
};

// Built with the project's flags.
std::unique_ptr<HnswlibPeer> make_hnswlib_peer_baseline(std::size_t dimension, std::size_t capacity,
                                                        std::size_t m, std::size_t ef_construction);
// Built with -march=native.
std::unique_ptr<HnswlibPeer> make_hnswlib_peer_native(std::size_t dimension, std::size_t capacity,
                                                      std::size_t m, std::size_t ef_construction);

}  // namespace tallowmere::bench
