/*
 * Exercises the request-body readers: the JSON content-type test and read_json_body's refusals,
 * multipart boundary parsing, and MultipartReader's walk over parts and faults. It also covers
 * charset decoding and percent-decoding of path segments. Bodies come from in-memory
 * StringBodySource objects, and the read awaitables are driven through testing::run.
 */
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "src/server/customer_json.h"
#include "src/server/handler_test_support.h"
#include "src/server/json_body.h"
#include "src/server/multipart.h"
#include "src/server/path_segment.h"

namespace tallowmere {
namespace {

using testing::StringBodySource;
using namespace std::string_literals;

TEST(JsonContentType, AcceptsJsonMediaTypesOnly) {
  for (const char* accepted :
       {"application/json", "application/json; charset=utf-8", "Application/JSON",
        "application/vnd.api+json", "application/ld+json;profile=x", " application/json "}) {
    EXPECT_TRUE(is_json_content_type(accepted)) << accepted;
  }
  for (const char* refused :
       {"", "text/plain", "text/json", "application/jsonx", "application/json-patch",
        "application/", "json", "application/json x", "multipart/form-data"}) {
    EXPECT_FALSE(is_json_content_type(refused)) << refused;
  }
}

// One refusal row, whose status and whole text are checked along with the content type that every
// refusal shares.
struct BodyCase {
  std::string content_type;
  std::string body;
  http::status status;
  std::string text;  // the whole answer
};

// Can hand the body source back to the caller, so a test can count how many reads the reader made.
std::variant<NotePayload, Response> read_note(std::string content_type, std::string body,
                                              std::shared_ptr<StringBodySource>* source = nullptr) {
  auto body_source = std::make_shared<StringBodySource>(std::move(body));
  if (source) *source = body_source;
  return testing::run(read_json_body<NotePayload>(body_source, std::move(content_type)));
}

TEST(JsonBody, RefusalsCarryTheFrameworkTexts) {
  const std::string parse = "Failed to parse the request body as JSON: ";
  const std::string shape = "Failed to deserialize the JSON body into the target type: ";
  // The status follows the stage that failed: a wrong content type gives 415, text that is not
  // JSON gives 400, JSON of the wrong shape gives 422, and a body over kBodyLimit gives 413. The
  // parse and shape texts carry the line and column of the error.
  const std::vector<BodyCase> cases = {
      {"text/plain", R"({"author":"a","note":"b"})", http::status::unsupported_media_type,
       "Expected request with `Content-Type: application/json`"},
      {"", R"({"author":"a","note":"b"})", http::status::unsupported_media_type,
       "Expected request with `Content-Type: application/json`"},
      {"application/json", "", http::status::bad_request,
       parse + "EOF while parsing a value at line 1 column 0"},
      {"application/json", "{}", http::status::unprocessable_entity,
       shape + "missing field `author` at line 1 column 2"},
      {"application/json", R"({"author":1,"note":"b"})", http::status::unprocessable_entity,
       shape + "author: invalid type: integer `1`, expected a string at line 1 column 11"},
      {"application/json", R"(["a"])", http::status::unprocessable_entity,
       shape + "invalid length 1, expected struct NotePayload with 2 elements at line 1 column 5"},
      {"application/json", std::string(kBodyLimit + 1, ' '), http::status::payload_too_large,
       "Failed to buffer the request body: length limit exceeded"},
  };
  for (const BodyCase& c : cases) {
    auto result = read_note(c.content_type, c.body);
    ASSERT_TRUE(std::holds_alternative<Response>(result)) << c.content_type << " " << c.body;
    const Response& response = std::get<Response>(result);
    EXPECT_EQ(response.result(), c.status) << c.body.substr(0, 40);
    EXPECT_EQ(response.body(), c.text);
    EXPECT_EQ(testing::content_type(response), "text/plain; charset=utf-8");
  }
}

TEST(JsonBody, ContentTypeIsCheckedBeforeTheBodyIsRead) {
  std::shared_ptr<StringBodySource> source;
  auto result = read_note("text/plain", "{}", &source);
  ASSERT_TRUE(std::holds_alternative<Response>(result));
  // A wrong content type is refused before a single read, so the body is never pulled off the
  // connection.
  EXPECT_EQ(source->reads(), 0);
}

TEST(JsonBody, ReadsABodyOfExactlyTheLimitAndTrailingGarbageIsBadJson) {
  std::string json = R"({"author":"a","note":"b"})";
  // Whitespace pads the body to exactly kBodyLimit bytes, which shows the limit is inclusive.
  // Trailing whitespace is valid JSON, but a trailing " x" is not.
  std::string full = json + std::string(kBodyLimit - json.size(), ' ');
  auto result = read_note("application/json", full);
  ASSERT_TRUE(std::holds_alternative<NotePayload>(result));
  EXPECT_EQ(std::get<NotePayload>(result).note, "b");

  auto trailing = read_note("application/json", json + " x");
  ASSERT_TRUE(std::holds_alternative<Response>(trailing));
  EXPECT_EQ(std::get<Response>(trailing).result(), http::status::bad_request);
}

TEST(JsonBody, AnUnknownKeyMayNestAsDeepAsTheLimitAllows) {
  const std::string head = R"({"author":"a","note":"b","x":)";
  // The depth fills the limit with matched brackets. The head is 29 bytes and one byte goes to the
  // closing brace, so a 1,000-byte limit would give (1000 - 29 - 1) / 2 = 485. resize then pads
  // any odd byte with a space. Nesting this deep inside an unknown key is still accepted.
  const std::size_t depth = (kBodyLimit - head.size() - 1) / 2;
  std::string body = head + std::string(depth, '[') + std::string(depth, ']') + "}";
  body.resize(kBodyLimit, ' ');
  auto result = read_note("application/json", body);
  ASSERT_TRUE(std::holds_alternative<NotePayload>(result));
  EXPECT_EQ(std::get<NotePayload>(result).note, "b");

  // One ']' short, so the parser meets the final '}' while still inside an array. That brace is
  // the last byte, so the reported column equals the body's length, and the error text is prefixed
  // with the path "x".
  std::string unbalanced = head + std::string(depth, '[') + std::string(depth - 1, ']') + "}";
  auto refused = read_note("application/json", unbalanced);
  ASSERT_TRUE(std::holds_alternative<Response>(refused));
  EXPECT_EQ(std::get<Response>(refused).result(), http::status::bad_request);
  EXPECT_EQ(std::get<Response>(refused).body(),
            "Failed to parse the request body as JSON: x: expected `,` or `]` at line 1 column " +
                std::to_string(unbalanced.size()));
}

TEST(JsonBody, ABrokenBodyIsA400) {
  // The source ends broken after a few bytes. This is a buffering failure like the too-large case,
  // but it answers 400.
  auto source = std::make_shared<StringBodySource>("{\"au", StringBodySource::Ending::broken);
  auto result = testing::run(read_json_body<NotePayload>(source, "application/json"));
  ASSERT_TRUE(std::holds_alternative<Response>(result));
  const Response& response = std::get<Response>(result);
  EXPECT_EQ(response.result(), http::status::bad_request);
  EXPECT_TRUE(response.body().starts_with("Failed to buffer the request body: "));
}

TEST(MultipartBoundary, NeedsFormDataWithABoundary) {
  // The media type and the parameter name match in any case, and a quoted boundary is unquoted and
  // may hold spaces and ';'.
  EXPECT_EQ(multipart_boundary("multipart/form-data; boundary=abc"), "abc");
  EXPECT_EQ(multipart_boundary("Multipart/Form-Data;BOUNDARY=\"a b;c\""), "a b;c");
  // Refused: no boundary, an empty boundary, a multipart subtype other than form-data, and types
  // that are not multipart.
  for (const char* refused : {"multipart/form-data", "multipart/form-data; boundary=",
                              "multipart/mixed; boundary=x", "application/json", ""}) {
    EXPECT_EQ(multipart_boundary(refused), std::nullopt) << refused;
  }
}

TEST(Multipart, ReadsPartsInOrderWithNamesAndFileNames) {
  // The preamble before the first delimiter and the epilogue after the close delimiter are
  // skipped, and a delimiter line may end in blanks before its CRLF.
  std::string body =
      "preamble\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"file\"; filename=\"a \\\"b\\\".txt\"\r\n"
      "Content-Type: text/plain\r\n\r\n"
      "line one\r\nline two\r\n"
      "--XyZ  \r\n"
      "content-disposition: form-data; name=skipped\r\n\r\n"
      "never read\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"empty\"; filename=\"\"\r\n\r\n"
      "\r\n"
      "--XyZ\r\n\r\n"
      "no disposition\r\n"
      "--XyZ--\r\nepilogue";
  MultipartReader reader("XyZ", body);
  auto first = reader.next_part();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->name, "file");
  // Backslash escapes in a quoted filename are removed.
  EXPECT_EQ(first->file_name, "a \"b\".txt");
  // The part's content stops before the CRLF that precedes the next delimiter.
  EXPECT_EQ(reader.read_bytes(), "line one\r\nline two");
  EXPECT_EQ(reader.read_bytes(), std::nullopt);  // read once only

  // Moving on without reading a part is allowed; its content is passed over.
  auto second = reader.next_part();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->name, "skipped");
  EXPECT_EQ(second->file_name, std::nullopt);

  auto third = reader.next_part();
  ASSERT_TRUE(third);
  // An empty filename is kept as present and empty, unlike the second part's absent one.
  EXPECT_EQ(third->file_name, "");
  EXPECT_EQ(reader.read_bytes(), "");

  auto fourth = reader.next_part();
  ASSERT_TRUE(fourth);
  // A part with no header lines still counts as a part, but it has no name.
  EXPECT_EQ(fourth->name, std::nullopt);

  EXPECT_EQ(reader.next_part(), std::nullopt);
  EXPECT_FALSE(reader.faulted());
}

TEST(Multipart, FaultsEndTheReadingAndKeepWhatCameBefore) {
  // Each case appends a broken tail after a good first part, and that first part still reads in
  // full.
  const std::string good = "--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nfirst\r\n";
  struct Case {
    std::string rest;
    bool second_part_header;  // the second part's header still reads
  };
  // The faults, in order: content with no closing delimiter, a header block with no blank line, a
  // header line without a colon, junk right after the boundary, and input that ends just after a
  // delimiter. Only the first case leaves a readable header, and its content then reads as
  // nothing.
  const std::vector<Case> cases = {
      {"--b\r\nContent-Disposition: form-data; name=\"file\"\r\n\r\ncut in the middle", true},
      {"--b\r\nContent-Disposition: form-data; name=\"file\"\r\n", false},
      {"--b\r\nno colon here\r\n\r\nx\r\n--b--", false},
      {"--bjunk\r\n", false},
      {"--b", false},
  };
  for (const Case& c : cases) {
    MultipartReader reader("b", good + c.rest);
    ASSERT_TRUE(reader.next_part()) << c.rest;
    EXPECT_EQ(reader.read_text(), "first");
    auto second = reader.next_part();
    EXPECT_EQ(second.has_value(), c.second_part_header) << c.rest;
    if (second) EXPECT_EQ(reader.read_bytes(), std::nullopt);
    EXPECT_EQ(reader.next_part(), std::nullopt);
    EXPECT_TRUE(reader.faulted()) << c.rest;
  }
  // Input with no delimiter at all faults at once rather than reporting zero parts.
  MultipartReader no_delimiter("b", "nothing here");
  EXPECT_EQ(no_delimiter.next_part(), std::nullopt);
  EXPECT_TRUE(no_delimiter.faulted());
}

TEST(Multipart, TextPartsAreDecodedByTheirCharset) {
  std::string body =
      "--b\r\nContent-Disposition: form-data; name=\"category\"\r\n"
      "Content-Type: text/plain; charset=ISO-8859-1\r\n\r\ncaf\xE9\r\n--b--";
  MultipartReader reader("b", body);
  ASSERT_TRUE(reader.next_part());
  // The part's ISO-8859-1 charset decides how its byte is turned into the UTF-8 text expected
  // here.
  EXPECT_EQ(reader.read_text(), "caf\u00e9");
}

TEST(DecodeText, ReplacesInvalidSequencesAndFallsBackToUtf8) {
  struct Case {
    std::string bytes;
    std::optional<std::string> charset;
    std::string text;
  };
  // Bad input becomes U+FFFD rather than an error: a bad UTF-8 byte, a byte outside US-ASCII,
  // UTF-16LE cut to an odd length, or a lone surrogate. An unknown charset, or a name with a "//"
  // suffix, falls back to UTF-8.
  const std::vector<Case> cases = {
      {"a\xFF"
       "b",
       std::nullopt, "a\uFFFDb"},
      {"caf\xC3\xA9", "UTF-8", "caf\u00e9"},
      {"\x80", "windows-1252", "\u20ac"},
      {"h\0i\0"s, "UTF-16LE", "hi"},
      {"h\0i"s, "UTF-16LE", "h\uFFFD"},              // cut short
      {"\x00\xD8\x41\x00"s, "UTF-16LE", "\uFFFDA"},  // lone surrogate
      {"a\x80"
       "b",
       "US-ASCII", "a\uFFFDb"},
      {"a\xFF"
       "b",
       "no-such-charset", "a\uFFFDb"},
      {"a\xFF"
       "b",
       "UTF-16//IGNORE", "a\uFFFDb"},  // not a plain name: read as UTF-8
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decode_text(c.bytes, c.charset), c.text) << c.charset.value_or("none");
  }
}

TEST(PathSegment, PercentDecodesAndRefusesBytesThatAreNotUtf8) {
  // Hex digits match in any case. A '%' not followed by two hex digits is kept literally, as in
  // "%zz", "50%" and "%4".
  const std::vector<std::pair<std::string, std::string>> decoded = {
      {"CUST-001", "CUST-001"}, {"a%20b", "a b"}, {"%E2%82%ac", "\u20ac"},
      {"%zz", "%zz"},           {"50%", "50%"},   {"%4", "%4"},
  };
  for (const auto& [segment, text] : decoded) {
    auto result = decode_path_segment(segment);
    ASSERT_TRUE(std::holds_alternative<std::string>(result)) << segment;
    EXPECT_EQ(std::get<std::string>(result), text);
  }
  // The decoded bytes must form valid UTF-8. None of these do, so each is refused with 400 and an
  // "Invalid URL: " text.
  for (const char* refused : {"%FF", "a%C3", "%ED%A0%80"}) {
    auto result = decode_path_segment(refused);
    ASSERT_TRUE(std::holds_alternative<Response>(result)) << refused;
    const Response& response = std::get<Response>(result);
    EXPECT_EQ(response.result(), http::status::bad_request);
    EXPECT_TRUE(response.body().starts_with("Invalid URL: "));
    EXPECT_EQ(testing::content_type(response), "text/plain; charset=utf-8");
  }
}

}  // namespace
}  // namespace tallowmere
