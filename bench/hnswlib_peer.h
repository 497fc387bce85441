// hnswlib behind a small interface, so only its translation unit is built for
// the host's full instruction set (hnswlib picks AVX at compile time).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace tallowmere::bench {

class HnswlibPeer {
 public:
  HnswlibPeer(std::size_t dimension, std::size_t capacity, std::size_t m,
              std::size_t ef_construction);
  ~HnswlibPeer();
  void add(const float* vector, std::uint32_t label);
  void set_ef(std::size_t ef);
  // Labels of the k nearest by inner product, closest first.
  std::vector<std::uint32_t> search(const float* query, std::size_t k) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tallowmere::bench
