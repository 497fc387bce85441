// render_csv on arbitrary bytes, and on their lossy decoding, which must never
// fail; then the rendered text cut inside a character (a truncated sequence at
// its end), which the white-space trimmer must read without passing the end.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "common/unicode.h"
#include "text_parser/render_csv.h"
#include "text_parser/white_space.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)tallowmere::render_csv(bytes);

  auto rendered = tallowmere::render_csv(tallowmere::decode_utf8_lossy(bytes));
  if (!rendered) std::abort();
  std::string_view text = *rendered;
  // Every line starts a row, unless a quoted value carried a line break into it.
  if (!text.empty() && !text.starts_with("Row ")) std::abort();

  if (text.empty()) return 0;
  const std::size_t cut = (size == 0 ? 0 : data[0]) % text.size() + 1;
  auto exact = std::make_unique<char[]>(cut);
  std::memcpy(exact.get(), text.data(), cut);
  const std::string_view truncated(exact.get(), cut);
  const std::string_view trimmed = tallowmere::trim_white_space(truncated);
  const std::string decoded = tallowmere::decode_utf8_lossy(truncated);
  if (tallowmere::decode_utf8_lossy(trimmed) != tallowmere::trim_white_space(decoded)) {
    std::abort();
  }
  return 0;
}
