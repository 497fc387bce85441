#include "text_parser/white_space.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

namespace tallowmere {
namespace {

// Each input sits at the very end of its own allocation, so a read past the
// end is caught by AddressSanitizer.
TEST(TrimWhiteSpace, TrimsBothEndsOfAnyBytes) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\n", ""},
      {"  a b  ", "a b"},
      {"\xC2\xA0x\xE3\x80\x80", "x"},
      {"x \xF0", "x \xF0"},                        // a lead byte at the end
      {"\xE2\x80 x", "\xE2\x80 x"},                // a truncated sequence at the start
      {"a\xE2\x80\x80\x80", "a\xE2\x80\x80\x80"},  // U+2000, then a stray continuation
      {"a\x80\xE2\x80\x80", "a\x80"},              // a stray continuation, then U+2000
      {"\xED\xA0\x80\xC2\xA0", "\xED\xA0\x80"},    // an encoded surrogate is not a space
  };
  for (const auto& c : cases) {
    const auto exact = std::make_unique<char[]>(c.in.size());
    std::memcpy(exact.get(), c.in.data(), c.in.size());
    EXPECT_EQ(trim_white_space(std::string_view(exact.get(), c.in.size())), c.out) << c.in;
  }
}

}  // namespace
}  // namespace tallowmere
