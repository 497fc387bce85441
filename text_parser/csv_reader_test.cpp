/*
 * Checks the reader by collecting every record as vectors of strings through read_all. A table of
 * texts pins down line ends, blank lines, quoting, and the absence of trimming, comments and
 * escapes. A second test checks that an invalid field is reported by its number and its record's
 * starting line, and that reading goes on past it.
 */
#include "text_parser/csv_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tallowmere {
namespace {

using Records = std::vector<std::vector<std::string>>;

// Any failure is flagged and ends the collection, so a table case that hits invalid UTF-8 shows up
// as a failed expectation.
Records read_all(std::string_view text) {
  CsvReader reader(text);
  CsvRecord record;
  Records records;
  for (;;) {
    auto more = reader.read_record(record);
    EXPECT_TRUE(more.has_value()) << more.error().outermost();
    if (!more || !*more) return records;
    auto& fields = records.emplace_back();
    // The fields are copied out because the next read reuses the record's buffer.
    for (std::size_t i = 0; i < record.size(); ++i) fields.emplace_back(record[i]);
  }
}

struct ReaderCase {
  const char* name;
  std::string_view text;
  Records records;
};

TEST(CsvReader, ReadsRecords) {
  // A line of only spaces is a record because nothing is trimmed, while a line with nothing before
  // its end is skipped. In the non-ASCII case the byte-order mark stays part of the first field.
  const ReaderCase cases[] = {
      {"empty text", "", {}},
      {"only line ends", "\n\r\n\r", {}},
      {"lf", "a,b\nc,d\n", {{"a", "b"}, {"c", "d"}}},
      {"crlf", "a,b\r\nc,d\r\n", {{"a", "b"}, {"c", "d"}}},
      {"cr alone", "a,b\rc,d", {{"a", "b"}, {"c", "d"}}},
      {"blank lines are no records", "a\n\n\r\n\nb\n", {{"a"}, {"b"}}},
      {"no final line end", "a,b", {{"a", "b"}}},
      {"lengths vary", "a\nb,c,d\n\ne,f", {{"a"}, {"b", "c", "d"}, {"e", "f"}}},
      {"empty fields", ",\n,,x", {{"", ""}, {"", "", "x"}}},
      {"nothing trimmed", " a , b\t\n", {{" a ", " b\t"}}},
      {"white space line is a record", "  \n", {{"  "}}},
      {"hash line is data", "#x,y\n# z", {{"#x", "y"}, {"# z"}}},
      {"quoted comma", "\"a,b\",c", {{"a,b", "c"}}},
      {"doubled quote", "\"say \"\"hi\"\"\",x", {{"say \"hi\"", "x"}}},
      {"line breaks in quotes",
       "\"l1\nl2\r\nl3\rl4\",z\nnext",
       {{"l1\nl2\r\nl3\rl4", "z"}, {"next"}}},
      {"empty quoted field", "\"\",\"\"\"\"", {{"", "\""}}},
      {"quote inside unquoted field", "ab\"c,d\"", {{"ab\"c", "d\""}}},
      {"text after closing quote", "\"ab\"cd,e", {{"abcd", "e"}}},
      {"unclosed quote runs to the end", "\"a,b\nc", {{"a,b\nc"}}},
      {"backslash is no escape", "\"a\\\",b\"", {{"a\\", "b\""}}},
      {"trailing comma", "a,\n", {{"a", ""}}},
      {"non-ASCII kept",
       "\xEF\xBB\xBFn\xC3\xA4me,\xE2\x80\x83x",
       {{"\xEF\xBB\xBFn\xC3\xA4me", "\xE2\x80\x83x"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_all(c.text), c.records) << c.name;
  }
}

TEST(CsvReader, RejectsInvalidUtf8NamingField) {
  CsvReader reader("a,b\n\"x\ny\",ok,\xC3(\n");
  CsvRecord record;
  ASSERT_TRUE(reader.read_record(record).value());
  auto failed = reader.read_record(record);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().outermost(), "CSV field 3 of the record on line 2 is not valid UTF-8");
  // The failed record was consumed: the trailing line feed is skipped and the text is exhausted.
  EXPECT_FALSE(reader.read_record(record).value());
}

}  // namespace
}  // namespace tallowmere
