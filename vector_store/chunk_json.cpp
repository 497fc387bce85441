/*
 * Writes and reads a DocumentChunk as JSON through the generic record reader and writer.
 */
#include "vector_store/chunk_json.h"

namespace tallowmere {

std::string write_chunk_json(const DocumentChunk& chunk) {
  JsonWriter writer;
  write_json_value(writer, chunk);
  return writer.take();
}

Result<DocumentChunk> parse_chunk_json(std::string_view bytes) {
  return parse_json<DocumentChunk>(bytes);
}

}  // namespace tallowmere
