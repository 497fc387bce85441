/*
 * Tests PDF extraction on fixture files and on an in-memory page source. Fixture pages hold
 * numbered words such as p1w000, so numbered rebuilds the exact text a chunk must contain. extract
 * runs extract_pdf_chunks with the standard config while capturing standard error, so each test
 * checks both chunks and printed warnings. Further cases cover documents that fail to load, first
 * extractions on several threads at once, and the page loop driven by FakePages, which lets a page
 * fail without a broken file.
 */
#include "text_parser/pdf_extract.h"

#include <gtest/gtest.h>

#include <latch>
#include <map>
#include <sstream>
#include <thread>

#include "text_parser/test_files.h"

namespace tallowmere {
namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

std::string fixture(const std::string& name) {
  return testing::read_file(std::string(TEXT_PARSER_FIXTURES) + "/" + name);
}

// The words prefix000 .. prefix{first+count-1} joined by single spaces.
std::string numbered(const std::string& prefix, int first, int count) {
  std::string out;
  // %03d pads to three digits, so numbered("w", 7, 2) gives "w007 w008".
  char buffer[8];
  for (int i = first; i < first + count; ++i) {
    if (!out.empty()) out += ' ';
    std::snprintf(buffer, sizeof buffer, "%03d", i);
    out += prefix + buffer;
  }
  return out;
}

struct Extracted {
  Result<PdfExtraction> result;
  std::string stderr_text;
};

Extracted extract(std::string_view bytes) {
  // Capture starts before the call so warnings printed during extraction are collected;
  // GetCapturedStderr ends the capture.
  CaptureStderr();
  auto result = extract_pdf_chunks(ChunkConfig::standard(), "DOC-x", bytes, "General");
  return {std::move(result), GetCapturedStderr()};
}

TEST(ExtractPdfChunks, EmptyMiddlePageGivesNoChunksAndNoWarning) {
  auto [result, err] = extract(fixture("three_pages_empty_middle.pdf"));
  ASSERT_TRUE(result.has_value()) << result.error().outermost();
  // Page 2 holds no text, so only pages 1 and 3 give a chunk each, and their indices run 0 and 1
  // with no gap.
  ASSERT_EQ(result->chunks.size(), 2u);
  EXPECT_TRUE(result->failed_pages.empty());
  EXPECT_EQ(err, "");
  for (std::size_t i = 0; i < 2; ++i) EXPECT_EQ(result->chunks[i].chunk_index, i);
  EXPECT_EQ(result->chunks[0].page_number, 1u);
  EXPECT_EQ(result->chunks[1].page_number, 3u);
  EXPECT_EQ(result->chunks[0].content, numbered("p1w", 0, 100));
  EXPECT_EQ(result->chunks[1].content, numbered("p3w", 0, 100));
  EXPECT_EQ(result->chunks[1].word_count, 100u);
  EXPECT_EQ(result->chunks[1].doc_id, "DOC-x");
  EXPECT_EQ(result->chunks[1].category, "General");
}

TEST(ExtractPdfChunks, IndexRunsOverDocumentWhileIdsKeepPageWindows) {
  auto [result, err] = extract(fixture("two_pages_600_words.pdf"));
  ASSERT_TRUE(result.has_value()) << result.error().outermost();
  ASSERT_EQ(result->chunks.size(), 4u);
  const struct {
    std::uint32_t page;
    std::uint64_t window;
    int first, count;
  } expected[] = {{1, 0, 0, 400}, {1, 1, 350, 250}, {2, 0, 0, 400}, {2, 1, 350, 250}};
  for (std::size_t i = 0; i < 4; ++i) {
    const auto& chunk = result->chunks[i];
    const auto& e = expected[i];
    std::string content = numbered("p" + std::to_string(e.page) + "w", e.first, e.count);
    EXPECT_EQ(chunk.chunk_index, i);
    EXPECT_EQ(chunk.page_number, e.page);
    EXPECT_EQ(chunk.content, content);
    // The id is built from the window number within the page, not from the document-wide index.
    EXPECT_EQ(chunk.chunk_id, make_chunk_id("DOC-x", e.window, content)) << i;
  }
}

TEST(ExtractPdfChunks, IdenticalPagesKeepBothChunksWithEqualIds) {
  auto [result, err] = extract(fixture("identical_pages.pdf"));
  ASSERT_TRUE(result.has_value()) << result.error().outermost();
  ASSERT_EQ(result->chunks.size(), 2u);
  // Equal content at the same window number gives equal ids; both chunks are kept and differ only
  // in chunk_index and page_number.
  EXPECT_EQ(result->chunks[0].chunk_id, result->chunks[1].chunk_id);
  EXPECT_EQ(result->chunks[0].content, result->chunks[1].content);
  EXPECT_EQ(result->chunks[1].chunk_index, 1u);
  EXPECT_EQ(result->chunks[1].page_number, 2u);
}

TEST(ExtractPdfChunks, WordsComeInReadingOrderAcrossFontsAndColumns) {
  auto [result, err] = extract(fixture("two_fonts.pdf"));
  ASSERT_TRUE(result.has_value()) << result.error().outermost();
  // The expected file has one line per page, and each page must come out as exactly one chunk
  // equal to its line.
  std::istringstream expected(fixture("two_fonts.expected.txt"));
  std::string line;
  std::uint32_t page = 0;
  while (std::getline(expected, line)) {
    ++page;
    ASSERT_LT(page - 1, result->chunks.size());
    EXPECT_EQ(result->chunks[page - 1].content, line) << "page " << page;
    EXPECT_EQ(result->chunks[page - 1].page_number, page);
  }
  EXPECT_EQ(page, 3u);
  EXPECT_EQ(result->chunks.size(), 3u);
}

TEST(ExtractPdfChunks, PagesTheReaderCannotOpenAreWarnedAndListed) {
  auto [result, err] = extract(fixture("two_broken_kids.pdf"));
  ASSERT_TRUE(result.has_value()) << result.error().outermost();
  // The reader skips the two broken page-tree entries and numbers the pages
  // after them lower, so its last two pages are the ones it cannot open.
  EXPECT_EQ(result->failed_pages, (std::vector<std::uint32_t>{5, 6}));
  // Both warnings carry the fallback reason because no poppler message was collected while those
  // pages were read.
  EXPECT_EQ(err,
            "[PDF PARSER WARNING] Document 'DOC-x', Page 5 text extraction failed: the page is "
            "missing from the page tree\n"
            "[PDF PARSER WARNING] Document 'DOC-x', Page 6 text extraction failed: the page is "
            "missing from the page tree\n");
  ASSERT_EQ(result->chunks.size(), 4u);
  const char* prefixes[] = {"p1w", "p3w", "p5w", "p6w"};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(result->chunks[i].content, numbered(prefixes[i], 0, 30));
    // Page numbers 1 to 4 are the reader's renumbered pages, while the word prefixes still name
    // the pages of the source file.
    EXPECT_EQ(result->chunks[i].page_number, i + 1);
    EXPECT_EQ(result->chunks[i].chunk_index, i);
  }
}

TEST(ExtractPdfChunks, PageWarningsCarryTheReadersReason) {
  auto [result, err] = extract(fixture("broken_middle_page.pdf"));
  ASSERT_TRUE(result.has_value()) << result.error().outermost();
  // Once page 2 cannot be created the reader cannot reach page 3 either.
  EXPECT_EQ(result->failed_pages, (std::vector<std::uint32_t>{2, 3}));
  // The reason is two poppler messages joined by "; "; the final line feed belongs to the warning
  // line.
  const std::string reason =
      "error: Page contents object (page 2) is wrong type (integer); error: Failed to create "
      "page (page 2)\n";
  EXPECT_EQ(err,
            "[PDF PARSER WARNING] Document 'DOC-x', Page 2 text extraction failed: " + reason +
                "[PDF PARSER WARNING] Document 'DOC-x', Page 3 text extraction failed: " + reason);
  ASSERT_EQ(result->chunks.size(), 1u);
  EXPECT_EQ(result->chunks[0].content, numbered("p1w", 0, 30));
}

TEST(ExtractPdfChunks, DocumentsThatCannotBeLoadedFailQuietly) {
  const std::string good = fixture("three_pages_empty_middle.pdf");
  const struct {
    const char* name;
    std::string bytes;
    const char* cause;  // empty: any text from the reader
  } cases[] = {
      {"empty", "", "the file is empty"},
      {"not a PDF", "hello, this is plain text\n", ""},
      {"truncated", good.substr(0, good.size() / 3), ""},
      {"header only", "%PDF-1.4\n", ""},
      {"encrypted", fixture("encrypted.pdf"), "the document is encrypted and needs a password"},
  };
  for (const auto& c : cases) {
    auto [result, err] = extract(c.bytes);
    ASSERT_FALSE(result.has_value()) << c.name;
    auto messages = result.error().messages();
    // Each failure has exactly two messages, the load context first and the cause second; an empty
    // cause accepts any non-empty text from the reader.
    ASSERT_EQ(messages.size(), 2u) << c.name;
    EXPECT_EQ(messages[0], "Failed to load the PDF document into the native PDF parser");
    if (*c.cause != '\0') {
      EXPECT_EQ(messages[1], c.cause) << c.name;
    } else {
      EXPECT_FALSE(messages[1].empty()) << c.name;
    }
    // Poppler's messages go to the collector, so nothing may reach standard error.
    EXPECT_EQ(err, "") << c.name;
  }
}

// Poppler sets up shared state on the first page it reads. ctest runs every
// case in a process of its own, so these threads are the first to read one.
TEST(ExtractPdfChunks, FirstExtractionsOnSeveralThreadsAtOnce) {
  const std::string bytes = fixture("three_pages_empty_middle.pdf");
  constexpr int kThreads = 8;
  // The latch releases all eight threads together so their first loads overlap as closely as
  // possible.
  std::latch start(kThreads);
  std::vector<Result<PdfExtraction>> results(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      // Each thread writes only its own slot, so results needs no lock.
      results[i] = extract_pdf_chunks(ChunkConfig::standard(), "DOC-x", bytes, "General");
    });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& result : results) {
    ASSERT_TRUE(result.has_value()) << result.error().outermost();
    ASSERT_EQ(result->chunks.size(), 2u);
    EXPECT_EQ(result->chunks[1].content, numbered("p3w", 0, 100));
  }
}

// Pages from a map: text, or an error when the text is absent.
class FakePages final : public PdfPageSource {
 public:
  explicit FakePages(std::map<std::uint32_t, std::optional<std::string>> pages)
      : pages_(std::move(pages)) {}
  // The map size is the page count, so keys must be exactly 1 to n; at throws on any other number.
  std::uint32_t page_count() const override { return static_cast<std::uint32_t>(pages_.size()); }
  Result<std::string> page_text(std::uint32_t number) override {
    const auto& text = pages_.at(number);
    if (!text) return AppError("broken content stream");
    return *text;
  }

 private:
  std::map<std::uint32_t, std::optional<std::string>> pages_;
};

TEST(ExtractPageChunks, FailedPageBetweenGoodPagesIsSkipped) {
  // Page 2 fails and page 3 is only white space, so only pages 1 and 4 give chunks; page 4's chunk
  // has index 1 but window 0 in its id.
  FakePages pages({{1, "one two"}, {2, std::nullopt}, {3, " \n\t"}, {4, "three"}});
  CaptureStderr();
  auto result = extract_page_chunks(ChunkConfig::standard(), "DOC-f", pages, "Cat");
  EXPECT_EQ(GetCapturedStderr(),
            "[PDF PARSER WARNING] Document 'DOC-f', Page 2 text extraction failed: broken "
            "content stream\n");
  EXPECT_EQ(result.failed_pages, (std::vector<std::uint32_t>{2}));
  ASSERT_EQ(result.chunks.size(), 2u);
  EXPECT_EQ(result.chunks[0].page_number, 1u);
  EXPECT_EQ(result.chunks[1].page_number, 4u);
  EXPECT_EQ(result.chunks[1].chunk_index, 1u);
  EXPECT_EQ(result.chunks[1].chunk_id, make_chunk_id("DOC-f", 0, "three"));
}

}  // namespace
}  // namespace tallowmere
