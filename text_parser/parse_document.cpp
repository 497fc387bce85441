/*
 * Routes a document's bytes by the suffix of its file name. PDFs go to the page extractor with
 * pdf_config. CSVs are decoded lossily, rendered to text and chunked with csv_config. Everything
 * else is decoded lossily and chunked with text_config. PDF load errors and CSV render errors are
 * passed up unchanged, while pages the extractor reports as failed only add one summary line on
 * standard error and the chunks it did produce are still returned.
 */
#include "text_parser/parse_document.h"

#include <cstdio>
#include <string>

#include "common/unicode.h"
#include "text_parser/pdf_extract.h"
#include "text_parser/render_csv.h"

namespace tallowmere {

namespace {

enum class DocumentKind { kPdf, kCsv, kText };

DocumentKind document_kind(std::string_view file_name) {
  // Names arrive as text, but a lossy decode first keeps ICU's input well-formed.
  const std::string lower = to_lower_full(decode_utf8_lossy(file_name));
  // After lower-casing, names shorter than four bytes cannot hold a suffix and count as text, so
  // .pdf is a PDF but pdf is not.
  if (lower.size() < 4) return DocumentKind::kText;
  // Lower-casing comes first so .PDF and .Pdf match; a trailing space or a later extension makes
  // the name text.
  std::string_view suffix = std::string_view(lower).substr(lower.size() - 4);
  if (suffix == ".pdf") return DocumentKind::kPdf;
  if (suffix == ".csv") return DocumentKind::kCsv;
  return DocumentKind::kText;
}

// The line is built whole, written with one fwrite and then flushed, so it appears after any page
// warnings already written.
void write_failed_pages_summary(std::string_view doc_id, const std::vector<std::uint32_t>& pages) {
  std::string line = "[PDF PARSER] Document '" + std::string(doc_id) + "' completed with " +
                     std::to_string(pages.size()) + " skipped/failed page(s): [";
  for (std::size_t i = 0; i < pages.size(); ++i) {
    if (i != 0) line += ", ";
    line += std::to_string(pages[i]);
  }
  line += "]\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

Result<std::vector<DocumentChunk>> parse_document(const ParserSettings& settings,
                                                  std::string_view doc_id,
                                                  std::string_view file_name,
                                                  std::string_view bytes,
                                                  std::string_view category) {
  switch (document_kind(file_name)) {
    case DocumentKind::kPdf: {
      auto extraction = extract_pdf_chunks(settings.pdf_config, doc_id, bytes, category);
      // A PDF that cannot be loaded fails the whole call.
      if (!extraction) return std::move(extraction).error();
      if (!extraction->failed_pages.empty()) {
        write_failed_pages_summary(doc_id, extraction->failed_pages);
      }
      return std::move(extraction->chunks);
    }
    case DocumentKind::kCsv: {
      // Decoding first gives render_csv well-formed UTF-8, and the rendered rows are then cut into
      // windows with csv_config.
      auto rendered = render_csv(decode_utf8_lossy(bytes));
      if (!rendered) return std::move(rendered).error();
      return chunk_text(settings.csv_config, doc_id, *rendered, std::nullopt, category);
    }
    case DocumentKind::kText:
      break;
  }
  // Reached only for kText. Lossy decoding turns ill-formed bytes into U+FFFD and keeps a
  // byte-order mark.
  return chunk_text(settings.text_config, doc_id, decode_utf8_lossy(bytes), std::nullopt, category);
}

}  // namespace tallowmere
