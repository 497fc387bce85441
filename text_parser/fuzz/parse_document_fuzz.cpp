// parse_document on arbitrary bytes; the first byte picks the kind of file name.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "text_parser/parse_document.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static constexpr std::string_view kNames[] = {"f.pdf", "f.csv", "f.txt"};
  std::string_view name = kNames[data[0] % 3];
  std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  static const auto settings = tallowmere::ParserSettings::standard();

  auto chunks = tallowmere::parse_document(settings, "DOC-fuzz", name, bytes, "General");
  if (!chunks) return 0;
  std::uint32_t last_page = 0;
  for (std::size_t i = 0; i < chunks->size(); ++i) {
    const auto& chunk = (*chunks)[i];
    if (chunk.chunk_index != i || chunk.word_count == 0 || chunk.chunk_id.size() != 16) {
      std::abort();
    }
    if (chunk.page_number) {
      if (*chunk.page_number < last_page) std::abort();
      last_page = *chunk.page_number;
    }
  }
  return 0;
}
