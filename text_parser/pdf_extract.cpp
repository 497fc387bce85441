/*
 * Extracts the text of PDF pages through poppler and turns each page that has text into chunks.
 * load_document first runs a one-time warm-up that installs poppler's message callback and reads a
 * built-in page, then loads the caller's bytes. PopplerPages serves each page's text as UTF-8.
 * extract_page_chunks walks the pages from 1, chunks each one and warns on standard error for
 * pages that fail. While a load or a page read runs, DiagnosticsScope points a thread-local
 * pointer at its own vector, so poppler's messages become failure reasons instead of console
 * output.
 */
#include "text_parser/pdf_extract.h"

#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>

#include <climits>
#include <cstdio>
#include <exception>
#include <memory>

#include "common/unicode.h"
#include "text_parser/white_space.h"

namespace tallowmere {

namespace {

// Poppler reports through one process-wide callback. Messages go to the
// collector of the calling thread while it loads or reads a page, else nowhere.
constexpr std::size_t kMaxDiagnostics = 8;
// Null outside any DiagnosticsScope, and thread_local, so concurrent extractions on other threads
// never see each other's messages.
thread_local std::vector<std::string>* t_diagnostics = nullptr;

void collect_poppler_message(const std::string& message, void*) {
  // Once kMaxDiagnostics messages are held, later ones are dropped, which bounds the length of the
  // joined reason.
  if (t_diagnostics == nullptr || t_diagnostics->size() >= kMaxDiagnostics) return;
  std::string_view text = message;
  // Poppler writes a line feed of its format string as "<0a>".
  while (text.ends_with("<0a>")) text.remove_suffix(4);
  // Messages are decoded lossily and trimmed, so reports that differ only in surrounding space
  // count once: "x <0a>" loses its suffix, leaving "x ", and trimming then gives "x".
  std::string clean(trim_white_space(decode_utf8_lossy(text)));
  for (const auto& seen : *t_diagnostics) {
    if (seen == clean) return;
  }
  t_diagnostics->push_back(std::move(clean));
}

// Collects poppler's diagnostics on this thread for as long as it lives.
class DiagnosticsScope {
 public:
  // Saves whatever collector this thread already had and installs its own; the destructor restores
  // it, so nested scopes unwind in stack order.
  DiagnosticsScope() : previous_(t_diagnostics) { t_diagnostics = &messages_; }
  ~DiagnosticsScope() { t_diagnostics = previous_; }
  // Copies are deleted because t_diagnostics points at this object's own messages_.
  DiagnosticsScope(const DiagnosticsScope&) = delete;
  DiagnosticsScope& operator=(const DiagnosticsScope&) = delete;

  // The distinct messages joined by "; ", or `fallback` when there were none.
  std::string reason(std::string_view fallback) const {
    if (messages_.empty()) return std::string(fallback);
    std::string joined;
    for (const auto& m : messages_) {
      if (!joined.empty()) joined += "; ";
      joined += m;
    }
    return joined;
  }

 private:
  std::vector<std::string>* previous_;
  std::vector<std::string> messages_;
};

// UTF-16 from poppler to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string utf16_to_utf8(const poppler::ustring& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    // A high surrogate followed by a low one combines: 0xD801 then 0xDC02 gives 0x10000 + (0x1 <<
    // 10) + 0x2 = 0x10402, and both units are consumed.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    append_utf8(out, c);
  }
  return out;
}

class PopplerPages final : public PdfPageSource {
 public:
  explicit PopplerPages(std::unique_ptr<poppler::document> document)
      : document_(std::move(document)) {}

  std::uint32_t page_count() const override {
    // Poppler counts pages as an int; a count that is not positive gives no pages.
    int pages = document_->pages();
    return pages > 0 ? static_cast<std::uint32_t>(pages) : 0;
  }

  Result<std::string> page_text(std::uint32_t page_number) override {
    // The scope covers both create_page and text, so diagnostics from either become this page's
    // failure reason.
    DiagnosticsScope diagnostics;
    try {
      std::unique_ptr<poppler::page> page(
          document_->create_page(static_cast<int>(page_number - 1)));
      if (!page) return AppError(diagnostics.reason("the page is missing from the page tree"));
      return utf16_to_utf8(
          page->text(poppler::rectf(), poppler::page::non_raw_non_physical_layout));
    } catch (const std::exception& e) {
      // An exception from poppler becomes this page's error, so the loop moves on to the next
      // page.
      return AppError(e.what());
    }
  }

 private:
  std::unique_ptr<poppler::document> document_;
};

// One page with a line of text, read once before any caller's document.
constexpr std::string_view kWarmUpPdf =
    "%PDF-1.4\n"
    "1 0 obj<</Type/Catalog/Pages 2 0 R>> endobj\n"
    "2 0 obj<</Type/Pages/Kids[3 0 R]/Count 1>> endobj\n"
    "3 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 200 50]\n"
    "/Contents 4 0 R/Resources<</Font<</F1 5 0 R>>>>>> endobj\n"
    "4 0 obj<</Length 37>>stream\n"
    "BT /F1 12 Tf 10 20 Td (warm up) Tj ET\n"
    "endstream endobj\n"
    "5 0 obj<</Type/Font/Subtype/Type1/BaseFont/Helvetica>> endobj\n"
    "xref\n"
    "0 6\n"
    "0000000000 65535 f \n"
    "0000000009 00000 n \n"
    "0000000053 00000 n \n"
    "0000000103 00000 n \n"
    "0000000214 00000 n \n"
    "0000000297 00000 n \n"
    "trailer<</Size 6/Root 1 0 R>>\n"
    "startxref\n"
    "359\n"
    "%%EOF\n";

// Poppler sets up process-wide state on first use without a lock: the message
// callback, and the colour profiles that the first page it reads creates.
// Reading one page here, once, keeps concurrent first extractions from racing
// on them (a double free).
void prepare_poppler() {
  // A function-local static is initialised exactly once, even when several threads arrive
  // together; the others wait until the lambda returns.
  static const bool prepared = [] {
    poppler::set_debug_error_function(collect_poppler_message, nullptr);
    std::unique_ptr<poppler::document> document(poppler::document::load_from_raw_data(
        kWarmUpPdf.data(), static_cast<int>(kWarmUpPdf.size())));
    // The warm-up text and any failure are thrown away; only the act of reading a page matters.
    // Its diagnostics die with page_text's own scope.
    if (document) (void)PopplerPages(std::move(document)).page_text(1);
    return true;
  }();
  (void)prepared;
}

constexpr const char* kLoadFailure = "Failed to load the PDF document into the native PDF parser";

Result<std::unique_ptr<poppler::document>> load_document(std::string_view bytes) {
  // load_from_raw_data takes an int length, so input over INT_MAX bytes is refused before the
  // cast.
  if (bytes.size() > static_cast<std::size_t>(INT_MAX)) {
    return AppError("the document is larger than the PDF reader accepts (2 GiB)")
        .context(kLoadFailure);
  }
  // Runs before the scope below so that the callback feeding the scope is already installed.
  prepare_poppler();
  DiagnosticsScope diagnostics;
  std::unique_ptr<poppler::document> document;
  try {
    // Poppler reads the bytes in place; they outlive the document.
    document.reset(
        poppler::document::load_from_raw_data(bytes.data(), static_cast<int>(bytes.size())));
  } catch (const std::exception& e) {
    return AppError(e.what()).context(kLoadFailure);
  }
  if (!document) {
    // With no poppler message, the fallback is chosen from the bytes: empty input, then no "%PDF-"
    // within the first 1024 bytes, else damage. For example, "hello" gives "no PDF header found".
    std::string_view fallback = bytes.empty() ? "the file is empty"
                                : bytes.substr(0, 1024).find("%PDF-") == bytes.npos
                                    ? "no PDF header found"
                                    : "the document is damaged";
    return AppError(diagnostics.reason(fallback)).context(kLoadFailure);
  }
  // A document that loads but stays locked fails as a whole instead of page by page.
  if (document->is_locked()) {
    return AppError("the document is encrypted and needs a password").context(kLoadFailure);
  }
  return document;
}

void write_to_stderr(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

PdfExtraction extract_page_chunks(const ChunkConfig& config, std::string_view doc_id,
                                  PdfPageSource& pages, std::string_view category) {
  PdfExtraction result;
  const std::uint32_t count = pages.page_count();
  for (std::uint32_t number = 1; number <= count; ++number) {
    Result<std::string> text = pages.page_text(number);
    // A failed page is reported and recorded without stopping the loop; failed_pages stays
    // ascending because page numbers only rise.
    if (!text) {
      write_to_stderr("[PDF PARSER WARNING] Document '" + std::string(doc_id) + "', Page " +
                      std::to_string(number) +
                      " text extraction failed: " + text.error().outermost() + "\n");
      result.failed_pages.push_back(number);
      continue;
    }
    // A page that is blank after trimming gives no chunk and no warning.
    if (trim_white_space(*text).empty()) continue;
    auto page_chunks = chunk_text(config, doc_id, *text, number, category);
    result.chunks.insert(result.chunks.end(), std::make_move_iterator(page_chunks.begin()),
                         std::make_move_iterator(page_chunks.end()));
  }
  // chunk_text numbers within a page; this pass renumbers across the document, so two pages of two
  // chunks each give indices 0, 1, 2, 3.
  for (std::size_t i = 0; i < result.chunks.size(); ++i) result.chunks[i].chunk_index = i;
  return result;
}

Result<PdfExtraction> extract_pdf_chunks(const ChunkConfig& config, std::string_view doc_id,
                                         std::string_view bytes, std::string_view category) {
  auto document = load_document(bytes);
  if (!document) return std::move(document).error();
  PopplerPages pages(std::move(*document));
  return extract_page_chunks(config, doc_id, pages, category);
}

}  // namespace tallowmere
