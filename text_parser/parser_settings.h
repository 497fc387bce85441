// The chunker configuration of each kind of document. Built once at start-up and
// shared read-only afterwards.
#pragma once

#include "text_parser/chunker.h"

namespace tallowmere {

struct ParserSettings {
  ChunkConfig text_config;  // documents that are neither PDF nor CSV
  ChunkConfig pdf_config;   // the text of each PDF page
  ChunkConfig csv_config;   // the rendered text of a CSV document

  // (300, 500, 50) for every kind.
  static ParserSettings standard() {
    return {ChunkConfig::standard(), ChunkConfig::standard(), ChunkConfig::standard()};
  }
};

}  // namespace tallowmere
