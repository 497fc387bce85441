// A document's bytes into chunks, the parser chosen by the file name: PDF page
// by page, CSV rendered row by row, anything else as UTF-8 text. Synchronous;
// safe to call from several threads at once with the same settings.
#pragma once

#include <string_view>
#include <vector>

#include "common/app_error.h"
#include "text_parser/chunker.h"
#include "text_parser/parser_settings.h"

namespace tallowmere {

// Only the last four bytes of the fully lower-cased file name decide: ".pdf"
// or ".csv", else text. Text and CSV are decoded as UTF-8 with U+FFFD for
// ill-formed bytes; a byte-order mark stays. An empty list is no error here.
// Fails when a PDF cannot be loaded or a CSV cannot be read. A PDF with failed
// pages also writes one summary line to standard error.
Result<std::vector<DocumentChunk>> parse_document(const ParserSettings& settings,
                                                  std::string_view doc_id,
                                                  std::string_view file_name,
                                                  std::string_view bytes,
                                                  std::string_view category);

}  // namespace tallowmere
