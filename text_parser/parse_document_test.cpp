/*
 * Exercises parse_document end to end, mostly with the standard settings. It covers which parser a
 * file name picks, lossy decoding of text and CSV, and inputs without text. It also reads real PDF
 * fixtures from TEXT_PARSER_FIXTURES, captures the failed-page summary from standard error and
 * checks that CSV uses its own window configuration.
 */
#include "text_parser/parse_document.h"

#include <gtest/gtest.h>

#include "text_parser/test_files.h"

namespace tallowmere {
namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// The outermost message parse_document returns when the bytes are not a loadable PDF.
constexpr const char* kLoadFailure = "Failed to load the PDF document into the native PDF parser";

// Uses the fixed doc id DOC-p, which the captured warnings and summary name.
Result<std::vector<DocumentChunk>> parse(std::string_view name, std::string_view bytes) {
  return parse_document(ParserSettings::standard(), "DOC-p", name, bytes, "General");
}

// What each parser makes of the bytes "name\nx": CSV renders a row, text keeps
// the words, PDF cannot load them.
TEST(ParseDocument, FileNameChoosesTheParser) {
  // As CSV, name is the header and x the only row, rendered as Row 1: name: x; as text, the two
  // lines give the two words name x. The cases cover case differences, non-ASCII letters before
  // the suffix, the empty name, and suffixes hidden by a trailing space or a later extension.
  const struct {
    std::string_view name;
    const char* content;  // nullptr: the PDF load error
  } cases[] = {
      {"REPORT.PDF", nullptr},
      {"report.pdf", nullptr},
      {".pdf", nullptr},
      {"R\xC3\xA9SUM\xC3\x89.Pdf", nullptr},
      {"pdf", "name x"},
      {"report.pdf.txt", "name x"},
      {"notes.md", "name x"},
      {"report.pdf ", "name x"},
      {"", "name x"},
      {"data.CSV", "Row 1: name: x"},
      {"data.csv", "Row 1: name: x"},
      {".csv", "Row 1: name: x"},
      {"csv", "name x"},
      {"uploaded_file.bin", "name x"},
  };
  for (const auto& c : cases) {
    auto chunks = parse(c.name, "name\nx");
    if (c.content == nullptr) {
      ASSERT_FALSE(chunks.has_value()) << c.name;
      EXPECT_EQ(chunks.error().outermost(), kLoadFailure) << c.name;
      continue;
    }
    ASSERT_TRUE(chunks.has_value()) << c.name;
    ASSERT_EQ(chunks->size(), 1u) << c.name;
    EXPECT_EQ(chunks->front().content, c.content) << c.name;
    // Only PDF chunks carry a page number.
    EXPECT_EQ(chunks->front().page_number, std::nullopt);
  }
}

TEST(ParseDocument, TextIsDecodedLossilyAndKeepsItsByteOrderMark) {
  // The byte-order mark is not White_Space, so it stays attached to head, and each ill-formed byte
  // run is replaced with U+FFFD, leaving four words.
  auto chunks = parse("photo.jpg", "\xEF\xBB\xBFhead \xFF\xD8x \xE2\x82 tail");
  ASSERT_TRUE(chunks.has_value());
  ASSERT_EQ(chunks->size(), 1u);
  EXPECT_EQ(chunks->front().content,
            "\xEF\xBB\xBFhead \xEF\xBF\xBD\xEF\xBF\xBDx \xEF\xBF\xBD tail");
  EXPECT_EQ(chunks->front().word_count, 4u);

  // In CSV the mark stays part of the first header name, and the ill-formed value is replaced
  // before rendering.
  auto csv = parse("t.csv", "\xEF\xBB\xBFid,v\n1,\xC0\xAF");
  ASSERT_TRUE(csv.has_value());
  EXPECT_EQ(csv->front().content, "Row 1: \xEF\xBB\xBFid: 1 | v: \xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(ParseDocument, DocumentsWithoutTextGiveNoChunks) {
  // Empty and blank texts give no words. A CSV with only a header has no rows, and rows holding
  // only blanks also yield no chunks.
  for (auto [name, bytes] : {std::pair{"empty.txt", ""},
                             {"empty.csv", ""},
                             {"noext", " \n "},
                             {"header.csv", "a,b,c\r\n"},
                             {"blank.csv", "a\n \n\t\n"}}) {
    auto chunks = parse(name, bytes);
    ASSERT_TRUE(chunks.has_value()) << name;
    EXPECT_TRUE(chunks->empty()) << name;
  }
  // Unlike text and CSV, an empty PDF is an error because nothing can be loaded.
  auto pdf = parse("empty.pdf", "");
  ASSERT_FALSE(pdf.has_value());
  EXPECT_EQ(pdf.error().outermost(), kLoadFailure);
}

TEST(ParseDocument, NameDecidesNotContent) {
  const std::string pdf =
      testing::read_file(std::string(TEXT_PARSER_FIXTURES) + "/three_pages_empty_middle.pdf");
  // Named as text, the PDF's raw bytes are cut into windows as words, starting with its header.
  auto as_text = parse("paper.txt", pdf);
  ASSERT_TRUE(as_text.has_value());
  EXPECT_FALSE(as_text->empty());
  EXPECT_EQ(as_text->front().content.substr(0, 5), "%PDF-");

  // Parsed as a PDF, the empty middle page adds no chunk, so two chunks remain and the last
  // carries page 3.
  auto as_pdf = parse("paper.PDF", pdf);
  ASSERT_TRUE(as_pdf.has_value());
  EXPECT_EQ(as_pdf->size(), 2u);
  EXPECT_EQ(as_pdf->back().page_number, 3u);
}

TEST(ParseDocument, FailedPagesAreSummarisedAfterTheirWarnings) {
  const std::string pdf =
      testing::read_file(std::string(TEXT_PARSER_FIXTURES) + "/two_broken_kids.pdf");
  // Capture starts before parsing so that the extractor's page warnings and the summary land in
  // one string.
  CaptureStderr();
  auto chunks = parse("broken.pdf", pdf);
  const std::string err = GetCapturedStderr();
  ASSERT_TRUE(chunks.has_value());
  // The failed pages 5 and 6 drop out without failing the document.
  EXPECT_EQ(chunks->size(), 4u);
  const std::string summary =
      "[PDF PARSER] Document 'DOC-p' completed with 2 skipped/failed page(s): [5, 6]\n";
  ASSERT_GE(err.size(), summary.size());
  // The summary is the last thing written, after the warning lines.
  EXPECT_EQ(err.substr(err.size() - summary.size()), summary);
  EXPECT_EQ(err.find("[PDF PARSER WARNING] Document 'DOC-p', Page 5 "), 0u);
  EXPECT_NE(err.find("[PDF PARSER WARNING] Document 'DOC-p', Page 6 "), std::string::npos);
}

TEST(ParseDocument, CsvRowsCountAsWordsAndUseCsvConfig) {
  auto small = ChunkConfig::create(2, 4, 1).value();
  // The third member serves as the CSV configuration here: CSV gives three windows, while the text
  // run below, using the standard window, gives one chunk.
  ParserSettings settings{ChunkConfig::standard(), ChunkConfig::standard(), small};
  auto chunks = parse_document(settings, "D", "t.csv", "a,b\n1,2", "C");
  ASSERT_TRUE(chunks.has_value());
  // "Row 1: a: 1 | b: 2" is 7 words: windows of 3 words, step 2.
  ASSERT_EQ(chunks->size(), 3u);
  // The windows hold words 0..2, 2..4 and 4..6, each sharing one word with the next.
  EXPECT_EQ((*chunks)[0].content, "Row 1: a:");
  EXPECT_EQ((*chunks)[2].content, "| b: 2");
  auto text = parse_document(settings, "D", "t.txt", "a,b\n1,2", "C");
  ASSERT_TRUE(text.has_value());
  // As text, the same bytes are only two words, a,b and 1,2, which fit one standard window.
  EXPECT_EQ(text->size(), 1u);
}

}  // namespace
}  // namespace tallowmere
