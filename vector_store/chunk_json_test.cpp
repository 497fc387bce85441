/*
 * Pins the exact compact JSON text of a chunk, checks that other accepted layouts read back to the
 * same chunk, and checks the exact error message for each rejected input, including field paths
 * and line and column positions.
 */
#include "vector_store/chunk_json.h"

#include <gtest/gtest.h>

namespace tallowmere {
namespace {

DocumentChunk sample() {
  return DocumentChunk{"0123456789abcdef", "DOC-a.txt", 0, "a\tb", 2, std::nullopt, "General", {}};
}

TEST(ChunkJson, WrittenExactly) {
  std::string text = write_chunk_json(sample());
  EXPECT_EQ(text, R"({"chunk_id":"0123456789abcdef","doc_id":"DOC-a.txt","chunk_index":0,)"
                  R"("content":"a\tb","word_count":2,"page_number":null,"category":"General",)"
                  R"("metadata_tags":[]})");
  // The length fixes the output as compact, with no whitespace between tokens.
  EXPECT_EQ(text.size(), 159u);

  DocumentChunk chunk = sample();
  chunk.content =
      "l\nt\tq\"b\\c\x01"
      "d\x7f"
      "e\xc3\xa9/";
  // These are the largest u32 and u64 values, which must come out as plain integers and read back
  // exactly.
  chunk.page_number = 4294967295u;
  chunk.chunk_index = 18446744073709551615u;
  chunk.metadata_tags = {"finance", "legal"};
  EXPECT_EQ(write_chunk_json(chunk),
            R"({"chunk_id":"0123456789abcdef","doc_id":"DOC-a.txt",)"
            R"("chunk_index":18446744073709551615,"content":"l\nt\tq\"b\\c\u0001d)"
            "\x7f"
            "e\xc3\xa9/"
            R"(","word_count":2,"page_number":4294967295,"category":"General",)"
            R"("metadata_tags":["finance","legal"]})");
  // Reading the written form must give back an equal chunk.
  EXPECT_EQ(*parse_chunk_json(write_chunk_json(chunk)), chunk);
}

TEST(ChunkJson, ReadsOtherForms) {
  const DocumentChunk expected = sample();
  // The forms tried are reordered keys without page_number, an unknown key with a nested value,
  // the array form with whitespace around it, and a 1000-deep unknown array that must be skipped.
  const std::string same[] = {
      R"({"metadata_tags":[],"category":"General","content":"a\tb","word_count":2,)"
      R"("chunk_index":0,"doc_id":"DOC-a.txt","chunk_id":"0123456789abcdef"})",
      R"({"chunk_id":"0123456789abcdef","doc_id":"DOC-a.txt","chunk_index":0,"extra":[{"x":1}],)"
      R"("content":"a\tb","word_count":2,"page_number":null,"category":"General","metadata_tags":[]})",
      R"( ["0123456789abcdef","DOC-a.txt",0,"a\tb",2,null,"General",[]] )",
      R"({"chunk_id":"0123456789abcdef","doc_id":"DOC-a.txt","chunk_index":0,"extra":)" +
          std::string(1000, '[') + std::string(1000, ']') +
          R"(,"content":"a\tb","word_count":2,"category":"General","metadata_tags":[]})",
  };
  for (const std::string& text : same) {
    auto chunk = parse_chunk_json(text);
    ASSERT_TRUE(chunk) << chunk.error().outermost();
    EXPECT_EQ(*chunk, expected);
  }
}

TEST(ChunkJson, RefusesBadForms) {
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {R"({"chunk_id":"0123456789abcdef","doc_id":"D","chunk_index":0,"word_count":2,)"
       R"("category":"G","metadata_tags":[]})",
       "missing field `content` at line 1 column 109"},
      {R"(["0123456789abcdef","D",0])",
       "invalid length 3, expected struct DocumentChunk with 8 elements at line 1 column 26"},
      {R"(["a","D",0,"c",1,null,"G",[],1])", "trailing characters at line 1 column 30"},
      {"null", "invalid type: null, expected struct DocumentChunk at line 1 column 4"},
      {R"({"chunk_index":-1})",
       "chunk_index: invalid value: integer `-1`, expected u64 at line 1 column 17"},
      {R"({"page_number":0.5})",
       "page_number: invalid type: floating point `0.5`, expected u32 at line 1 column 18"},
      {R"({"metadata_tags":["a",null]})",
       "metadata_tags[1]: invalid type: null, expected a string at line 1 column 26"},
  };
  for (const Case& c : cases) {
    auto chunk = parse_chunk_json(c.text);
    ASSERT_FALSE(chunk) << c.text;
    EXPECT_EQ(chunk.error().outermost(), c.message);
  }
}

}  // namespace
}  // namespace tallowmere
