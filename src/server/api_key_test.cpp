/*
 * Table-driven checks of the token forms require_api_key accepts, the shape of its refusal, and
 * how key_equals compares length and content.
 */
#include "src/server/api_key.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace tallowmere {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// Builds a header from the fields in order, so repeated names keep their order for the first-field
// rule. Any refusal is checked to be a bare 401 with no body and no headers.
bool passes(const std::optional<std::string>& key, const Fields& fields) {
  RequestHeader header;
  for (const auto& [name, value] : fields) header.insert(name, value);
  auto refusal = require_api_key(key, header);
  if (refusal) {
    EXPECT_EQ(refusal->result(), http::status::unauthorized);
    EXPECT_TRUE(refusal->body().empty());
    EXPECT_EQ(refusal->begin(), refusal->end()) << "the refusal has no headers of its own";
  }
  return !refusal;
}

TEST(ApiKey, AcceptsOnlyTheDocumentedTokenForms) {
  const std::string key = "s3cret";
  struct Case {
    Fields fields;
    bool passes;
  };
  // The scheme must be exactly "Bearer " or "bearer ", so "BEARER", a doubled space or a tab after
  // the scheme all fail. Field names, by contrast, match in any case. A non-ASCII bearer is
  // ignored, and the header field can still pass the request.
  const Case cases[] = {
      {{}, false},
      {{{"authorization", "Bearer s3cret"}}, true},
      {{{"Authorization", "bearer s3cret"}}, true},
      {{{"authorization", "BEARER s3cret"}}, false},
      {{{"authorization", "Bearer  s3cret"}}, false},
      {{{"authorization", "Bearer\ts3cret"}}, false},
      {{{"authorization", "Basic s3cret"}}, false},
      {{{"authorization", "s3cret"}}, false},
      {{{"authorization", "Bearer "}}, false},
      {{{"authorization", "Bearer"}}, false},
      {{{"x-rag-api-key", "s3cret"}}, true},
      {{{"X-RAG-API-KEY", "s3cret"}}, true},
      {{{"x-rag-api-key", "Bearer s3cret"}}, false},
      {{{"x-rag-api-key", ""}}, false},
      // One byte short, one byte long, one byte changed.
      {{{"authorization", "Bearer s3cre"}}, false},
      {{{"authorization", "Bearer s3crett"}}, false},
      {{{"x-rag-api-key", "s3cre"}}, false},
      {{{"x-rag-api-key", "s3creT"}}, false},
      {{{"x-rag-api-key", "r3cret"}}, false},
      // A wrong bearer does not stop a right header, nor the other way round.
      {{{"authorization", "Bearer wrong"}, {"x-rag-api-key", "s3cret"}}, true},
      {{{"authorization", "Bearer s3cret"}, {"x-rag-api-key", "wrong"}}, true},
      {{{"authorization", "Bearer s3cret\x80"}, {"x-rag-api-key", "s3cret"}}, true},
      // Only the first field of each name counts.
      {{{"x-rag-api-key", "wrong"}, {"x-rag-api-key", "s3cret"}}, false},
      {{{"authorization", "Bearer wrong"}, {"authorization", "Bearer s3cret"}}, false},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& [name, value] : c.fields) shown += name + ": " + value + "; ";
    EXPECT_EQ(passes(key, c.fields), c.passes) << shown;
  }
}

TEST(ApiKey, TokensMustBeVisibleAsciiOrTab) {
  // Tab is the only control byte accepted, in both the bearer token and the x-rag-api-key value.
  // Byte 0x7F lies outside the visible range and is refused.
  EXPECT_TRUE(passes("a\tb", {{"x-rag-api-key", "a\tb"}}));
  EXPECT_TRUE(passes("a\tb", {{"authorization", "Bearer a\tb"}}));
  // A key outside ASCII can never be matched.
  EXPECT_FALSE(passes("cl\xc3\xa9", {{"x-rag-api-key", "cl\xc3\xa9"}}));
  EXPECT_FALSE(passes("cl\xc3\xa9", {{"authorization", "Bearer cl\xc3\xa9"}}));
  EXPECT_FALSE(passes("a\x7f", {{"x-rag-api-key", "a\x7f"}}));
}

TEST(ApiKey, WithoutAKeyEverythingPasses) {
  EXPECT_TRUE(passes(std::nullopt, {}));
  // With no key configured the header is never inspected, so even non-ASCII fields pass.
  EXPECT_TRUE(passes(std::nullopt, {{"authorization", "Bearer \xff"}, {"x-rag-api-key", "x"}}));
}

TEST(ApiKey, ComparesLengthThenEveryByte) {
  EXPECT_TRUE(key_equals("", ""));
  EXPECT_TRUE(key_equals("abc", "abc"));
  EXPECT_FALSE(key_equals("ab", "abc"));
  EXPECT_FALSE(key_equals("abcd", "abc"));
  EXPECT_FALSE(key_equals("abd", "abc"));
  EXPECT_FALSE(key_equals("xbc", "abc"));
  // The string_view keeps its length of three, so the embedded NUL is compared as a byte and
  // differs from 'b'.
  EXPECT_FALSE(key_equals(std::string_view("a\0c", 3), "abc"));
}

}  // namespace
}  // namespace tallowmere
