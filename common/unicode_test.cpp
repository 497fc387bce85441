#include "common/unicode.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/words.h"

namespace tallowmere {
namespace {

TEST(Unicode, WhiteSpaceIsTheExactSet) {
  for (char32_t c : {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x200A, 0x2028,
                     0x2029, 0x202F, 0x205F, 0x3000}) {
    EXPECT_TRUE(is_white_space(c)) << std::hex << static_cast<unsigned>(c);
  }
  for (char32_t c : {0x08, 0x0E, 0x1F, 0x41, 0x180E, 0x200B, 0x200C, 0x2060, 0xFEFF}) {
    EXPECT_FALSE(is_white_space(c)) << std::hex << static_cast<unsigned>(c);
  }
}

TEST(Unicode, AlphanumericClasses) {
  EXPECT_TRUE(is_alphanumeric(U'a'));
  EXPECT_TRUE(is_alphanumeric(U'7'));
  EXPECT_TRUE(is_alphanumeric(U'é'));
  EXPECT_TRUE(is_alphanumeric(U'中'));
  EXPECT_TRUE(is_numeric(U'Ⅻ'));  // Nl
  EXPECT_TRUE(is_numeric(U'½'));  // No
  EXPECT_TRUE(is_numeric(U'٣'));  // Nd
  EXPECT_FALSE(is_alphanumeric(U'_'));
  EXPECT_FALSE(is_alphanumeric(U'-'));
  EXPECT_FALSE(is_alphanumeric(0x1F600));  // emoji
}

TEST(Unicode, FullLowerCase) {
  EXPECT_EQ(to_lower_full("Hello WORLD"), "hello world");
  EXPECT_EQ(to_lower_full("ÉCOLE"), "école");
  EXPECT_EQ(to_lower_full("\u0130"), "i\u0307");  // grows by a byte
  EXPECT_EQ(to_lower_full("ΟΔΟΣ ΟΔΟΣ."), "οδος οδος.");
  EXPECT_EQ(to_lower_full("Σ"), "σ");  // a lone sigma is not final
  EXPECT_EQ(to_lower_full("\u212A"), "k");
}

std::vector<char32_t> code_points_of_valid(std::string_view text) {
  std::vector<char32_t> out;
  for (std::size_t pos = 0; pos < text.size();) out.push_back(next_code_point(text, pos));
  return out;
}

// The readers walk any bytes as the lossy decoder splits them, in both
// directions, and never touch a byte beyond the end (each input sits at the
// very end of its own allocation).
void expect_readers_agree_with_lossy_decoding(const std::string& in, const std::string& out) {
  const auto exact = std::make_unique<char[]>(in.size());
  std::memcpy(exact.get(), in.data(), in.size());
  const std::string_view bytes(exact.get(), in.size());
  const std::vector<char32_t> expected = code_points_of_valid(out);

  std::vector<char32_t> forward;
  std::vector<std::size_t> boundaries;
  for (std::size_t pos = 0; pos < bytes.size();) {
    boundaries.push_back(pos);
    forward.push_back(next_code_point(bytes, pos));
  }
  EXPECT_EQ(forward, expected) << in;

  std::vector<char32_t> backward;
  for (std::size_t pos = bytes.size(); pos > 0;) {
    backward.insert(backward.begin(), previous_code_point(bytes, pos));
    EXPECT_TRUE(std::find(boundaries.begin(), boundaries.end(), pos) != boundaries.end()) << in;
  }
  EXPECT_EQ(backward, expected) << in;
}

TEST(Unicode, LossyDecodingReplacesMaximalSubparts) {
  struct Case {
    std::string in, out;
  };
  const std::string r = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF"
       "b",
       "a" + r + "b"},
      {"\xE2\x82", r},  // truncated three-byte sequence: one replacement
      {"\xE2\x82"
       "A",
       r + "A"},
      {"\xC0\xAF", r + r},          // overlong lead bytes are each invalid
      {"\xED\xA0\x80", r + r + r},  // surrogate: E D then two stray continuation bytes
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xF0\x9F\x98", r},
      {"\xF4\x90\x80\x80", r + r + r + r},  // beyond U+10FFFF
      {"\x80\x80", r + r},
      {"\xF0", r},  // a lead byte at the very end
      {"ab\xC3", "ab" + r},
      {"\xE2\x80\x80\x80", "\xE2\x80\x80" + r},  // one continuation byte too many
      {"x\xF0\x9F\x98\x80\x80\x80\x80\x80", "x\xF0\x9F\x98\x80" + r + r + r + r},
      {"\xC3\xA9\xE2\x82", "\xC3\xA9" + r},
      {"\xF4\x8F\xBF\xBF\xEF", "\xF4\x8F\xBF\xBF" + r},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_utf8_lossy(c.in), c.out) << c.in;
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out) << c.in;
    expect_readers_agree_with_lossy_decoding(c.in, c.out);
  }
}

TEST(Unicode, CodePointRoundTrip) {
  for (char32_t c : {char32_t{0x41}, char32_t{0xE9}, char32_t{0x20AC}, char32_t{0x1F600}}) {
    std::string s;
    append_utf8(s, c);
    std::size_t pos = 0;
    EXPECT_EQ(next_code_point(s, pos), c);
    EXPECT_EQ(pos, s.size());
  }
}

// Word boundaries of any bytes are those of their lossy decoding.
TEST(Words, IllFormedBytesSplitAsTheirLossyDecoding) {
  const auto words_of = [](std::string_view text) {
    std::vector<std::string> words;
    for_each_word(text, [&](std::string_view word) { words.push_back(decode_utf8_lossy(word)); });
    return words;
  };
  for (std::string text :
       {std::string("abcdefghijklmnopqrs \xF0"), std::string("a\xE2\x80\xA8") + "b \xE2\x80",
        std::string("\xE2\x80\x80\x80 x\xC2"), std::string("\xC2\xA0\xC2 \xFF\xFE")}) {
    const auto exact = std::make_unique<char[]>(text.size());
    std::memcpy(exact.get(), text.data(), text.size());
    EXPECT_EQ(words_of(std::string_view(exact.get(), text.size())),
              words_of(decode_utf8_lossy(text)))
        << text;
  }
  EXPECT_EQ(words_of("a\xE2\x80\xA8"
                     "b \xF0"),
            (std::vector<std::string>{"a", "b", "\xEF\xBF\xBD"}));
}

}  // namespace
}  // namespace tallowmere
