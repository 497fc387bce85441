// Documents written by other producers, fetched from the Debian archive by the
// real_documents CTest fixture.
#include <gtest/gtest.h>

#include <set>

#include "text_parser/parse_document.h"
#include "text_parser/render_csv.h"
#include "text_parser/test_files.h"

namespace tallowmere {
namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// Paths are relative to the REAL_DOCUMENTS directory; read_file throws when a document is absent,
// which fails the test.
std::string real_document(const std::string& path) {
  return testing::read_file(std::string(REAL_DOCUMENTS) + "/" + path);
}

TEST(RealDocuments, PdfsParseWithoutFailedPagesAndKeepSentencesOnTheirPage) {
  const struct {
    const char* path;
    std::uint32_t page;
    const char* sentence;
  } cases[] = {
      {"debian-policy/usr/share/doc/debian-policy/policy.pdf", 41,
       "The stanzas are separated by empty lines. Parsers may accept lines consisting solely of "
       "spaces and tabs as stanza separators, but control files should use empty lines."},
      {"debian-policy/usr/share/doc/debian-policy/fhs/fhs-3.0.pdf", 21,
       "The minor restrictions on distributions using /opt are necessary because conflicts are "
       "possible between distribution-installed and locally-installed software,"},
      {"python-reportlab-doc/usr/share/doc/python-reportlab-doc/reportlab-userguide.pdf", 31,
       "and she made 50 million when Hugh Hefner bought up the rights now"},
  };
  for (const auto& c : cases) {
    const std::string bytes = real_document(c.path);
    CaptureStderr();
    auto chunks =
        parse_document(ParserSettings::standard(), "DOC-real", "doc.pdf", bytes, "General");
    // Standard error must stay empty, so no page may produce a warning.
    EXPECT_EQ(GetCapturedStderr(), "") << c.path;
    ASSERT_TRUE(chunks.has_value()) << c.path << ": " << chunks.error().outermost();
    ASSERT_FALSE(chunks->empty());
    bool found = false;
    std::uint32_t last_page = 0;
    for (std::size_t i = 0; i < chunks->size(); ++i) {
      const auto& chunk = (*chunks)[i];
      ASSERT_TRUE(chunk.page_number.has_value());
      // Page numbers never fall and chunk_index equals the position, so chunks come in page order
      // under one running index.
      ASSERT_GE(*chunk.page_number, last_page);
      last_page = *chunk.page_number;
      ASSERT_EQ(chunk.chunk_index, i);
      // It is enough for any one chunk on the given page to contain the whole sentence.
      if (chunk.page_number == c.page && chunk.content.find(c.sentence) != std::string::npos) {
        found = true;
      }
    }
    EXPECT_TRUE(found) << c.path << " page " << c.page;
  }
}

TEST(RealDocuments, CsvsRenderEveryRecord) {
  const std::string vega =
      "python3-vega-datasets/usr/lib/python3/dist-packages/vega_datasets/_data/";
  const struct {
    std::string path;
    std::size_t rows;
    const char* known_row;
  } cases[] = {
      {vega + "airports.csv", 3376,
       "Row 1252: iata: DBN | name: W. H. \"Bud\" Barron | city: Dublin | state: GA | country: "
       "USA | latitude: 32.56445806 | longitude: -82.98525556"},
      {vega + "iowa-electricity.csv", 51,
       "Row 1: year: 2001-01-01 | source: Fossil Fuels | "
       "net_generation: 35361"},
      {vega + "seattle-temps.csv", 8759, "Row 1: date: 2010/01/01 00:00 | temp: 39.4"},
      {vega + "seattle-weather.csv", 1461,
       "Row 1: date: 2012/01/01 | precipitation: 0.0 | "
       "temp_max: 12.8 | temp_min: 5.0 | wind: 4.7 | "
       "weather: drizzle"},
      {vega + "sf-temps.csv", 8759, "Row 1: temp: 47.8 | date: 2010/01/01 00:00:00"},
      {vega + "stocks.csv", 560, "Row 1: symbol: MSFT | date: Jan 1 2000 | price: 39.81"},
      {vega + "us-employment.csv", 120, "Row 120: month: 2015-12-01"},
      {"r-cran-readr/usr/lib/R/site-library/readr/extdata/challenge.csv", 2000,
       "Row 1001: x: 0.23837975086644292 | y: 2015-01-16"},
  };
  for (const auto& c : cases) {
    const std::string bytes = real_document(c.path);
    auto rendered = render_csv(bytes);
    ASSERT_TRUE(rendered.has_value()) << c.path;
    // render_csv puts "\n" only between lines, so the line count is the newlines plus one. rows
    // then equals the data records only while no record is wholly empty and no value holds a line
    // break.
    EXPECT_EQ(static_cast<std::size_t>(std::count(rendered->begin(), rendered->end(), '\n')) + 1,
              c.rows)
        << c.path;
    // known_row pins one record's full rendering, including quotes kept inside a value and columns
    // in header order.
    EXPECT_NE(rendered->find(std::string(c.known_row)), std::string::npos) << c.path;

    auto chunks =
        parse_document(ParserSettings::standard(), "DOC-csv", "data.csv", bytes, "General");
    ASSERT_TRUE(chunks.has_value()) << c.path;
    EXPECT_FALSE(chunks->empty()) << c.path;
    // The first chunk must start with the first rendered row.
    EXPECT_EQ(chunks->front().content.substr(0, 7), "Row 1: ") << c.path;
  }
}

}  // namespace
}  // namespace tallowmere
