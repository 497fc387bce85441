// parse_document on arbitrary bytes; the first byte picks the kind of file name.
// The same bytes, truncated and ill-formed UTF-8 included, are also cut into
// windows as they stand: the words must be those of their lossy decoding.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/unicode.h"
#include "text_parser/parse_document.h"

namespace {

void check_raw_windows(const tallowmere::ChunkConfig& config, std::string_view bytes) {
  const auto raw = tallowmere::chunk_text(config, "DOC-fuzz", bytes, std::nullopt, "General");
  const auto decoded = tallowmere::chunk_text(
      config, "DOC-fuzz", tallowmere::decode_utf8_lossy(bytes), std::nullopt, "General");
  if (raw.size() != decoded.size()) std::abort();
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i].word_count != decoded[i].word_count ||
        tallowmere::decode_utf8_lossy(raw[i].content) != decoded[i].content) {
      std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static constexpr std::string_view kNames[] = {"f.pdf", "f.csv", "f.txt"};
  std::string_view name = kNames[data[0] % 3];
  // Ends where the fuzzer's buffer ends, so a read past it is caught.
  std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  static const auto settings = tallowmere::ParserSettings::standard();

  check_raw_windows(settings.text_config, bytes);

  auto chunks = tallowmere::parse_document(settings, "DOC-fuzz", name, bytes, "General");
  if (!chunks) return 0;
  std::uint32_t last_page = 0;
  for (std::size_t i = 0; i < chunks->size(); ++i) {
    const auto& chunk = (*chunks)[i];
    if (chunk.chunk_index != i || chunk.word_count == 0 || chunk.chunk_id.size() != 16) {
      std::abort();
    }
    if (!tallowmere::is_valid_utf8(chunk.content)) std::abort();
    if (chunk.page_number) {
      if (*chunk.page_number < last_page) std::abort();
      last_page = *chunk.page_number;
    }
  }
  return 0;
}
