/*
 * Checks render_csv on small hand-written inputs and on reader failures. Each case pairs an input
 * with its exact rendering, covering record numbering, trimming, extra and missing fields,
 * quoting, line endings and characters that do or do not count as white space.
 */
#include "text_parser/render_csv.h"

#include <gtest/gtest.h>

namespace tallowmere {
namespace {

struct RenderCase {
  const char* name;
  std::string_view csv;
  std::string_view rendered;
};

TEST(RenderCsv, RendersRows) {
  const RenderCase cases[] = {
      {"three lines", "name,city\nAlice,Paris\n,Berlin\n",
       "Row 1: name: Alice | city: Paris\nRow 2: city: Berlin"},
      {"extra fields take Column", "a\n1,2,3", "Row 1: a: 1 | Column: 2 | Column: 3"},
      {"missing fields", "a,b,c\n1\n,,3", "Row 1: a: 1\nRow 2: c: 3"},
      {"empty records still count", "a,b\n1,2\n, \t\n\xC2\xA0,\xE3\x80\x80\n3,4",
       "Row 1: a: 1 | b: 2\nRow 4: a: 3 | b: 4"},
      {"empty header name", "a, \n1,2", "Row 1: a: 1 | : 2"},
      {"names and values trimmed", "  na me \t,\xE2\x80\x83x\n  v 1  ,\xC2\xA0w\xC2\xA0",
       "Row 1: na me: v 1 | x: w"},
      {"header only", "a,b,c\n", ""},
      {"empty text", "", ""},
      {"quoted commas, quotes and line breaks", "k,v\n\"x, y\",\"say \"\"hi\"\"\nnow\"",
       "Row 1: k: x, y | v: say \"hi\"\nnow"},
      {"crlf", "a,b\r\n1,2\r\n3,4\r\n", "Row 1: a: 1 | b: 2\nRow 2: a: 3 | b: 4"},
      {"byte-order mark stays in the first name", "\xEF\xBB\xBFid\n7", "Row 1: \xEF\xBB\xBFid: 7"},
      {"zero-width space is no white space", "a\n\xE2\x80\x8B", "Row 1: a: \xE2\x80\x8B"},
  };
  for (const auto& c : cases) {
    auto rendered = render_csv(c.csv);
    ASSERT_TRUE(rendered.has_value()) << c.name;
    EXPECT_EQ(*rendered, c.rendered) << c.name;
  }
}

TEST(RenderCsv, ReaderFailuresCarryTheirContext) {
  auto header = render_csv("a,\xFF\n1,2");
  ASSERT_FALSE(header.has_value());
  EXPECT_EQ(header.error().outermost(), "Failed to read CSV headers");
  // The reader's own message sits beneath the context and gives the field and line where decoding
  // failed.
  EXPECT_EQ(header.error().messages().at(1),
            "CSV field 2 of the record on line 1 is not valid UTF-8");

  auto record = render_csv("a,b\n1,2\n3,\xED\xA0\x80");
  ASSERT_FALSE(record.has_value());
  EXPECT_EQ(record.error().messages(),
            (std::vector<std::string>{"Failed to parse CSV record line",
                                      "CSV field 2 of the record on line 3 is not valid UTF-8"}));
}

}  // namespace
}  // namespace tallowmere
