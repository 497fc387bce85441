/*
 * Tests the JSON writer: double formatting through a helper that calls append_json_double
 * directly, the exact widening of floats, the minimal string escapes, and objects in declared and
 * sorted key order. The sorted objects are checked at two depths, with values whose text looks
 * like JSON punctuation.
 */
#include "common/json_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tallowmere {
namespace {

// Formats into an empty string, so each case compares the whole output.
std::string number(double value, ExponentSign sign = ExponentSign::kAlways) {
  std::string out;
  append_json_double(out, value, sign);
  return out;
}

TEST(JsonWriter, DoubleForms) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {2500000.0, "2500000.0"},
      {1200000.0, "1200000.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {1e16, "1e+16"},
      {9999999999999998.0, "9999999999999998.0"},
      {1.5e-7, "1.5e-7"},
      {1e-5, "0.00001"},
      {9.9e-6, "9.9e-6"},
      {123456.789, "123456.789"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
      {static_cast<double>(1.0f / 61.0f), "0.016393441706895828"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  // The expected text is also the failure message, so a failing row names itself. The rows 1e-5
  // and 9.9e-6 fix the lower end of the plain range, and 9999999999999998.0 and 1e16 fix the upper
  // end.
  for (const Case& c : cases) EXPECT_EQ(number(c.value), c.text) << c.text;
  // kOnlyNegative drops the plus sign of a positive exponent, so 1e16 becomes "1e16" rather than
  // "1e+16".
  EXPECT_EQ(number(1e16, ExponentSign::kOnlyNegative), "1e16");
  EXPECT_EQ(number(1.8446744073709552e19, ExponentSign::kOnlyNegative), "1.8446744073709552e19");
}

TEST(JsonWriter, F32IsWidenedExactly) {
  JsonWriter writer;
  writer.f32(1.0f / 61.0f);
  EXPECT_EQ(writer.text(), "0.016393441706895828");
}

TEST(JsonWriter, StringEscapes) {
  std::string out;
  // Only bytes below 0x20 are escaped. The slash, DEL (0x7F), the two-byte é and the three-byte
  // U+2028 all pass through as their own bytes.
  append_json_string(out, "a\"b\\c/\b\f\n\r\t\x01\x1f\x7f\xc3\xa9\xe2\x80\xa8");
  EXPECT_EQ(out, "\"a\\\"b\\\\c/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\xc3\xa9\xe2\x80\xa8\"");
  out.clear();
  append_json_string(out, std::string_view("\0", 1));
  EXPECT_EQ(out, "\"\\u0000\"");
}

TEST(JsonWriter, DeclaredAndSortedObjects) {
  JsonWriter declared;
  declared.begin_object();
  declared.key("b").u64(1);
  declared.key("a").begin_array();
  declared.string("x");
  declared.null();
  declared.boolean(true);
  declared.i64(-3);
  declared.end_array();
  declared.key("c").begin_object();
  declared.end_object();
  declared.end_object();
  EXPECT_EQ(declared.text(), R"({"b":1,"a":["x",null,true,-3],"c":{}})");

  // Sorted at every depth, by bytes: "Z" < "a" < "ab" < "b" < "é".
  JsonWriter sorted(JsonWriter::KeyOrder::kSorted);
  sorted.begin_object();
  sorted.key("\xc3\xa9").u64(5);
  sorted.key("b").begin_array();
  sorted.begin_object();
  sorted.key("y").u64(1);
  // The values contain braces, a comma and a quoted key, so the expected text shows that
  // reordering moves each member as a whole.
  sorted.key("x").string("}{,");
  sorted.end_object();
  sorted.end_array();
  sorted.key("ab").f64(0.5);
  sorted.key("a").string("\"a\":");
  sorted.key("Z").null();
  sorted.end_object();
  EXPECT_EQ(sorted.text(), R"({"Z":null,"a":"\"a\":","ab":0.5,"b":[{"x":"}{,","y":1}],")"
                           "\xc3\xa9\":5}");

  // A sorted object with a single member comes out exactly as written.
  JsonWriter one(JsonWriter::KeyOrder::kSorted);
  one.begin_object();
  one.key("success").boolean(true);
  one.end_object();
  EXPECT_EQ(one.text(), R"({"success":true})");
}

}  // namespace
}  // namespace tallowmere
