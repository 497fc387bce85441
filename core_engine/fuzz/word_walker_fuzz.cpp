// The code-point readers, the word walker and the hashed embedding on
// arbitrary bytes (truncated and ill-formed UTF-8 above all): each must see
// exactly what it sees in the lossy decoding of those bytes.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "common/unicode.h"
#include "common/words.h"
#include "core_engine/hashed_embedding.h"

namespace {

std::vector<char32_t> forward(std::string_view text) {
  std::vector<char32_t> out;
  for (std::size_t pos = 0; pos < text.size();)
    out.push_back(tallowmere::next_code_point(text, pos));
  return out;
}

std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  tallowmere::for_each_word(
      text, [&](std::string_view word) { out.push_back(tallowmere::decode_utf8_lossy(word)); });
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Ends where the fuzzer's buffer ends, so a read past it is caught.
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::string decoded = tallowmere::decode_utf8_lossy(bytes);
  if (!tallowmere::is_valid_utf8(decoded)) std::abort();
  if (tallowmere::is_valid_utf8(bytes) != (decoded == bytes)) std::abort();

  const std::vector<char32_t> code_points = forward(bytes);
  if (code_points != forward(decoded)) std::abort();
  std::vector<char32_t> backward;
  for (std::size_t pos = bytes.size(); pos > 0;) {
    backward.push_back(tallowmere::previous_code_point(bytes, pos));
  }
  if (!std::equal(backward.rbegin(), backward.rend(), code_points.begin(), code_points.end())) {
    std::abort();
  }

  if (words(bytes) != words(decoded)) std::abort();
  if (tallowmere::hashed_embedding(bytes) != tallowmere::hashed_embedding(decoded)) std::abort();
  return 0;
}
