// The stored JSON form of a DocumentChunk: compact, its eight keys in
// declaration order, `page_number` null when absent. Reading accepts the
// object form (any key order, unknown keys skipped, `page_number` missing or
// null) or the array of the eight values. Pure and thread-safe.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "common/app_error.h"
#include "common/json_reader.h"
#include "text_parser/chunker.h"

namespace tallowmere {

template <>
struct JsonRecord<DocumentChunk> {
  static constexpr std::string_view kName = "DocumentChunk";
  static constexpr auto kFields = std::array{
      json_field<&DocumentChunk::chunk_id>("chunk_id"),
      json_field<&DocumentChunk::doc_id>("doc_id"),
      json_field<&DocumentChunk::chunk_index>("chunk_index"),
      json_field<&DocumentChunk::content>("content"),
      json_field<&DocumentChunk::word_count>("word_count"),
      json_field<&DocumentChunk::page_number>("page_number"),
      json_field<&DocumentChunk::category>("category"),
      json_field<&DocumentChunk::metadata_tags>("metadata_tags"),
  };
};

// Never fails: every DocumentChunk has a JSON form.
std::string write_chunk_json(const DocumentChunk& chunk);

// Fails with the JSON reader's message ("missing field `content` at line 1 column 60").
Result<DocumentChunk> parse_chunk_json(std::string_view bytes);

}  // namespace tallowmere
