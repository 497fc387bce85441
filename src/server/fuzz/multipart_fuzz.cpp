// The multipart reader on arbitrary bodies. The first input byte picks how
// each part is read (bytes, text or skipped) and the charset used for text;
// every text must come out as valid UTF-8, and reading must end.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "common/unicode.h"
#include "src/server/multipart.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const unsigned mode = data[0];
  std::string body(reinterpret_cast<const char*>(data + 1), size - 1);

  tallowmere::MultipartReader reader("fz", body);
  std::size_t parts = 0;
  while (std::optional<tallowmere::MultipartPart> part = reader.next_part()) {
    if (++parts > body.size() + 1) std::abort();  // every part consumes input
    if (part->name && !tallowmere::is_valid_utf8(*part->name)) std::abort();
    if (part->file_name && !tallowmere::is_valid_utf8(*part->file_name)) std::abort();
    switch ((mode + parts) % 3) {
      case 0: {
        std::optional<std::string> bytes = reader.read_bytes();
        if (bytes && bytes->size() > body.size()) std::abort();
        break;
      }
      case 1: {
        std::optional<std::string> text = reader.read_text();
        if (text && !tallowmere::is_valid_utf8(*text)) std::abort();
        break;
      }
      default:
        break;
    }
  }

  static const char* const kCharsets[] = {"UTF-16LE", "UTF-32",  "SHIFT_JIS",    "ISO-2022-JP",
                                          "EUC-KR",   "GB18030", "windows-1252", "UTF-8"};
  std::string text = tallowmere::decode_text(body, kCharsets[mode % 8]);
  if (!tallowmere::is_valid_utf8(text)) std::abort();
  (void)tallowmere::multipart_boundary(body);
  return 0;
}
