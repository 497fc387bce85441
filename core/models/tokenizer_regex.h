// Regex: an Oniguruma pattern compiled for UTF-8 in the default syntax, used by
// the tokenizer's pattern-based splitting. Immutable after compilation; any
// number of threads may search one Regex at once. Movable, not copyable.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/app_error.h"

namespace tallowmere {

class Regex {
 public:
  // Fails with Oniguruma's own text for a pattern it rejects.
  static Result<Regex> compile(std::string_view pattern);

  // Non-overlapping matches, left to right, as [begin, end) byte ranges. After an
  // empty match the search goes on one character further.
  std::vector<std::pair<std::size_t, std::size_t>> find_all(std::string_view text) const;

 private:
  struct Impl;
  explicit Regex(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

}  // namespace tallowmere
