// PDF documents into chunks, page by page, on poppler. Poppler's own
// diagnostics never reach the console: they are swallowed, or kept as the
// cause of a load failure. Safe to call from several threads at once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/app_error.h"
#include "text_parser/chunker.h"

namespace tallowmere {

struct PdfExtraction {
  // All pages' chunks in page order, each page's in window order; chunk_index
  // counts over the whole list while chunk_id keeps the window number within
  // the page.
  std::vector<DocumentChunk> chunks;
  std::vector<std::uint32_t> failed_pages;  // ascending
};

// Loads the document from `bytes` and chunks every page with text. A page whose
// text cannot be extracted is written to standard error as a warning and listed
// in failed_pages. Fails only when the document cannot be loaded (including an
// encrypted one that needs a password); the reader's reason is the cause.
Result<PdfExtraction> extract_pdf_chunks(const ChunkConfig& config, std::string_view doc_id,
                                         std::string_view bytes, std::string_view category);

// The pages of a loaded document, numbered from 1. The seam between the page
// loop and the PDF reader.
class PdfPageSource {
 public:
  virtual ~PdfPageSource() = default;
  virtual std::uint32_t page_count() const = 0;
  // The page's text as valid UTF-8, or the reader's failure.
  virtual Result<std::string> page_text(std::uint32_t page_number) = 0;
};

// The page loop of extract_pdf_chunks over any page source.
PdfExtraction extract_page_chunks(const ChunkConfig& config, std::string_view doc_id,
                                  PdfPageSource& pages, std::string_view category);

}  // namespace tallowmere
