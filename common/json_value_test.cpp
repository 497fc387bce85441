/*
 * Tests parse_json through the JsonValue accessors. A mixed document checks key order, the three
 * number forms, escapes and a surrogate pair. A table of malformed inputs checks each message with
 * its line and column, and 100000 open brackets check that the depth limit stops parsing with an
 * error.
 */
#include "common/json_value.h"

#include <gtest/gtest.h>

namespace tallowmere {
namespace {

TEST(JsonValue, ParsesATreeKeepingKeyOrderAndNumberForms) {
  auto parsed = parse_json(R"( {"z": [1, -2, 18446744073709551615, 1.5e3, true, null],
                               "a": {"s": "x\u00e9\ud83d\ude00\n"}} )");
  ASSERT_TRUE(parsed) << parsed.error().outermost();
  const auto& object = parsed->as_object();
  ASSERT_EQ(object.size(), 2u);
  EXPECT_EQ(object[0].first, "z");
  EXPECT_EQ(object[1].first, "a");
  const auto& list = parsed->find("z")->as_array();
  EXPECT_EQ(list[0].as_i64(), 1);
  EXPECT_EQ(list[1].as_i64(), -2);
  EXPECT_FALSE(list[1].fits_u64());
  // 18446744073709551615 is above INT64_MAX, so it is the only item held in the unsigned form.
  EXPECT_TRUE(list[2].fits_u64());
  EXPECT_FALSE(list[2].fits_i64());
  EXPECT_EQ(list[2].as_u64(), 18446744073709551615ull);
  EXPECT_FALSE(list[3].is_integer());
  EXPECT_DOUBLE_EQ(list[3].as_double(), 1500.0);
  EXPECT_TRUE(list[4].as_bool());
  EXPECT_TRUE(list[5].is_null());
  EXPECT_EQ(parsed->find("a")->find("s")->as_string(), "x\xC3\xA9\xF0\x9F\x98\x80\n");
  EXPECT_EQ(parsed->find("missing"), nullptr);
}

TEST(JsonValue, MalformedTextFailsWithItsPlace) {
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 1"},
      {"{\"a\": 1,\n \"b\" 2}", "expected `:` at line 2 column 6"},
      {"[1, 2", "EOF while parsing a list at line 1 column 6"},
      {"\"\\ud800\"", "lone leading surrogate in hex escape at line 1 column 8"},
      {"\"a\tb\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"01", "trailing characters at line 1 column 2"},
      {"-", "invalid number at line 1 column 2"},
      {"tru", "expected value at line 1 column 1"},
      {"{} x", "trailing characters at line 1 column 4"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_json(c.text);
    // The input is streamed with each failure so a failing case is easy to find.
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error().outermost(), c.message) << c.text;
  }
}

TEST(JsonValue, DeepNestingFailsInsteadOfOverflowingTheStack) {
  // Far beyond kMaxDepth. Without the limit, each bracket would add another recursion level.
  std::string deep(100000, '[');
  auto parsed = parse_json(deep);
  ASSERT_FALSE(parsed);
  EXPECT_NE(parsed.error().outermost().find("recursion limit exceeded"), std::string::npos);
}

}  // namespace
}  // namespace tallowmere
