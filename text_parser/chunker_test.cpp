/*
 * Tests the chunker only through its public functions. Numbered word texts make each window's
 * first and last word visible, so expected contents are rebuilt with words_range and ids with
 * make_chunk_id instead of being written out. The boundary tables use the standard configuration,
 * with a window of 400 and a step of 350, and a small configuration covers the step-1 case. Tag
 * tests pass word spans straight to classify_tags, and a scan of all of Unicode checks the
 * ASCII-only premise of the tag matcher.
 */
#include "text_parser/chunker.h"

#include <gtest/gtest.h>

#include "common/unicode.h"

namespace tallowmere {
namespace {

// Builds w0 to w(n-1), each followed by a space, so every word is distinct and its number is its
// position in the text.
std::string numbered_words(std::size_t n) {
  std::string text;
  for (std::size_t i = 0; i < n; ++i) {
    text += 'w';
    text += std::to_string(i);
    text += ' ';
  }
  return text;
}

// Joins w<first> to w<last> inclusive with single spaces and no trailing space, which is the exact
// form of a chunk's content.
std::string words_range(std::size_t first, std::size_t last) {
  std::string text;
  for (std::size_t i = first; i <= last; ++i) {
    if (i != first) text += ' ';
    text += 'w';
    text += std::to_string(i);
  }
  return text;
}

// Uses the standard configuration, doc id DOC-1 and category General; the id and field checks
// below rely on these values.
std::vector<DocumentChunk> chunk(std::string_view text,
                                 std::optional<std::uint32_t> page = std::nullopt) {
  return chunk_text(ChunkConfig::standard(), "DOC-1", text, page, "General");
}

TEST(ChunkText, EmptyAndBlankGiveNothing) {
  EXPECT_TRUE(chunk("").empty());
  // Every character here is White_Space, including the no-break, ideographic and line separators,
  // so no word exists and no chunk is made.
  EXPECT_TRUE(chunk(" \t\n\r\v\f\u00a0\u3000\u2028").empty());
}

TEST(ChunkText, SingleChunkJoinsWithSingleSpaces) {
  // The line feed, the tab and the trailing spaces all act as separators and vanish, leaving
  // single spaces between words.
  auto chunks = chunk("a\nb\tc  ");
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].content, "a b c");
  EXPECT_EQ(chunks[0].word_count, 3u);
  EXPECT_EQ(chunks[0].chunk_index, 0u);
  EXPECT_EQ(chunks[0].chunk_id, make_chunk_id("DOC-1", 0, "a b c"));
  EXPECT_EQ(chunks[0].doc_id, "DOC-1");
  EXPECT_EQ(chunks[0].category, "General");
  EXPECT_FALSE(chunks[0].page_number);
}

TEST(ChunkText, WindowBoundaries) {
  struct Case {
    std::size_t words;
    std::vector<std::pair<std::size_t, std::size_t>> windows;  // first, last word
  };
  // Each window takes 400 words and starts 350 words after the previous one, and a text of up to
  // 500 words stays one chunk. At 750 words the second window 350..749 already ends on the last
  // word; at 751 it misses word 750, so a third window starts at 700 and holds 51 words.
  const Case cases[] = {
      {500, {{0, 499}}},
      {501, {{0, 399}, {350, 500}}},
      {750, {{0, 399}, {350, 749}}},
      {751, {{0, 399}, {350, 749}, {700, 750}}},
      {1000, {{0, 399}, {350, 749}, {700, 999}}},
  };
  for (const auto& c : cases) {
    auto chunks = chunk(numbered_words(c.words));
    ASSERT_EQ(chunks.size(), c.windows.size()) << c.words;
    for (std::size_t k = 0; k < chunks.size(); ++k) {
      auto [first, last] = c.windows[k];
      EXPECT_EQ(chunks[k].content, words_range(first, last)) << c.words << " window " << k;
      EXPECT_EQ(chunks[k].word_count, last - first + 1);
      EXPECT_EQ(chunks[k].chunk_index, k);
      EXPECT_EQ(chunks[k].chunk_id, make_chunk_id("DOC-1", k, chunks[k].content));
    }
  }
}

TEST(ChunkText, OverlapEqualToWindowAdvancesOneWord) {
  // (2+4)/2 gives a window of 3. The overlap of 3 equals it, so step() returns 1 instead of 0, and
  // the last window ends on e.
  auto config = ChunkConfig::create(2, 4, 3);  // window 3, step 1
  ASSERT_TRUE(config);
  EXPECT_EQ(config->step(), 1u);
  auto chunks = chunk_text(*config, "d", "a b c d e", std::nullopt, "c");
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[0].content, "a b c");
  EXPECT_EQ(chunks[1].content, "b c d");
  EXPECT_EQ(chunks[2].content, "c d e");
}

TEST(ChunkConfig, BrokenInvariantsAreRefused) {
  // Overlap 4 exceeds the window (2+4)/2 = 3; UINT64_MAX + 1 would overflow the sum; and (0, 1)
  // gives a window of 0, which is also refused.
  EXPECT_FALSE(ChunkConfig::create(2, 4, 4));
  EXPECT_FALSE(ChunkConfig::create(UINT64_MAX, 1, 0));
  EXPECT_FALSE(ChunkConfig::create(0, 1, 0));
  auto standard = ChunkConfig::standard();
  // (300 + 500) / 2 = 400 words per window, and 400 - 50 = 350 words between window starts.
  EXPECT_EQ(standard.window(), 400u);
  EXPECT_EQ(standard.step(), 350u);
}

TEST(ChunkText, OnlyWhiteSpaceSeparatesWords) {
  // U+00A0 is White_Space and splits words, but U+200B and U+FEFF are not, so they stay inside the
  // second word. The comma stays attached as well, which gives 3 words.
  auto chunks = chunk("one\u00a0two\u200bthree\ufefffour, five");
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].content, "one two\u200bthree\ufefffour, five");
  EXPECT_EQ(chunks[0].word_count, 3u);
}

TEST(ChunkText, PageNumberIsCopied) {
  // 900 words give the windows 0..399, 350..749 and 700..899, and each carries page 7.
  auto chunks = chunk(numbered_words(900), 7u);
  ASSERT_EQ(chunks.size(), 3u);
  for (const auto& c : chunks) EXPECT_EQ(c.page_number, 7u);
}

TEST(ChunkText, TagsDescribeEachWindowOnly) {
  // The text has 602 words: invoice is word 0 and patient is word 601. The first window 0..399
  // sees only invoice and the second, 350..601, sees only patient.
  std::string text = "invoice " + numbered_words(600) + " patient";
  auto chunks = chunk(text);
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].metadata_tags, std::vector<std::string>{"Financial_Invoice"});
  EXPECT_EQ(chunks[1].metadata_tags, std::vector<std::string>{"Medical_Health"});
}

TEST(MakeChunkId, KnownValuesAndStability) {
  // The ids are fixed values, so any change in the hashing shows up here; changing only the window
  // number changes the id.
  EXPECT_EQ(make_chunk_id("abc", 0, "abc"), "854ee7b72faaad41");
  EXPECT_EQ(make_chunk_id("abc", 1, "abc"), "c919d77fce90c922");
  EXPECT_EQ(make_chunk_id("abc", 0, "abc"), make_chunk_id("abc", 0, "abc"));
  // The separator byte keeps the boundary between id and content.
  EXPECT_NE(make_chunk_id("ab", 0, "c"), make_chunk_id("a", 0, "bc"));
}

TEST(ClassifyTags, Groups) {
  struct Case {
    std::vector<std::string_view> words;
    std::vector<std::string> tags;
  };
  // Case is ignored and trailing punctuation does not stop a match, and taxi shows that a keyword
  // need not be the whole word. Tags keep the group order whatever the order of the words, and two
  // tax words still give one tag. Words are matched one at a time, so ta and x never join, and
  // non-ASCII letters that merely look like ASCII match nothing.
  const Case cases[] = {
      {{"Bills,", "BILLING"}, {"Financial_Invoice"}},
      {{"taxi"}, {"Tax_Compliance"}},
      {{"Rx:"}, {"Medical_Health"}},
      {{"proxy"}, {}},  // r and x are not adjacent
      {{"GSTIN", "tax"}, {"Tax_Compliance"}},
      {{"patient", "invoice"}, {"Financial_Invoice", "Medical_Health"}},
      {{"AGREEMENT", "Diagnosis", "Challan", "gst"},
       {"Financial_Invoice", "Tax_Compliance", "Legal_Contract", "Medical_Health"}},
      {{"hello", "world", "ta", "x"}, {}},
      {{"ÉCOLE", "\u0130NVOICE"}, {}},  // U+0130 lower-cases to i + U+0307
      {{"ΤΑΧ", "invoİce"}, {}},
      {{"contrACT\u00e9"}, {"Legal_Contract"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify_tags(c.words), c.tags) << c.words.front();
  }
}

}  // namespace
}  // namespace tallowmere

namespace tallowmere {
namespace {

// The tag scan compares ASCII only; that is exact only while no other
// non-ASCII character lower-cases to something holding ASCII.
TEST(ClassifyTags, OnlyKnownNonAsciiCharactersLowerToAscii) {
  std::vector<char32_t> found;
  // Surrogates are skipped because they are not scalar values and have no UTF-8 form.
  for (char32_t c = 0x80; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    std::string s;
    append_utf8(s, c);
    // Full lower-casing can turn one character into several, and an ASCII byte anywhere in the
    // result counts.
    for (char b : to_lower_full(s)) {
      if (static_cast<unsigned char>(b) < 0x80) {
        found.push_back(c);
        break;
      }
    }
  }
  // Only these two may appear; the Groups cases above show that the first of them does not produce
  // a match.
  EXPECT_EQ(found, (std::vector<char32_t>{0x130, 0x212A}));
}

}  // namespace
}  // namespace tallowmere
