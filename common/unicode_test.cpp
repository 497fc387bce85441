#include "common/unicode.h"

#include <gtest/gtest.h>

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
  };
  for (const auto& c : cases) EXPECT_EQ(decode_utf8_lossy(c.in), c.out) << c.in;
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

}  // namespace
}  // namespace tallowmere
