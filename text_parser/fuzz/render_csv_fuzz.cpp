// render_csv on arbitrary bytes, and on their lossy decoding, which must never fail.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/unicode.h"
#include "text_parser/render_csv.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)tallowmere::render_csv(bytes);

  auto rendered = tallowmere::render_csv(tallowmere::decode_utf8_lossy(bytes));
  if (!rendered) std::abort();
  std::string_view text = *rendered;
  // Every line starts a row, unless a quoted value carried a line break into it.
  if (!text.empty() && !text.starts_with("Row ")) std::abort();
  return 0;
}
