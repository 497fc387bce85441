/*
 * Tests the document routes through the handler test support. Each fixture gets a fresh vault in a
 * temporary folder, and multipart bodies are built by hand around the fixed boundary BOUND.
 * Answers are compared after `masked` replaces the generated id digits and the duration with N.
 * The cases cover part order, trimming and defaults, the 400 refusals, keeping what was read
 * before a fault, customer linking, JSON refusals in plain text, and the order of the vault
 * listing.
 */
#include "src/server/document_routes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/server/handler_test_support.h"

namespace tallowmere {
namespace {

using testing::call;
using testing::json_request;
using testing::make_request;

// Ten words, so every successful ingest of it expects total_words 10 and one chunk.
const std::string kWords = "Invoice totals for the quarter were reconciled with the ledger.";

struct FormPart {
  // Begins with "; " so it joins the disposition, as in "; name=\"file\"; filename=\"a.txt\"". An
  // empty string gives a part with no name.
  std::string name_attributes;  // what follows "form-data" in the disposition
  std::string content;
};

// With closed false the terminating "--BOUND--" is left off, so the reader meets a fault after the
// last part instead of a clean end.
std::string form_body(const std::vector<FormPart>& parts, bool closed = true) {
  std::string body;
  for (const FormPart& part : parts) {
    body += "--BOUND\r\nContent-Disposition: form-data" + part.name_attributes + "\r\n\r\n" +
            part.content + "\r\n";
  }
  if (closed) body += "--BOUND--\r\n";
  return body;
}

Request upload_request(std::string body) {
  // The boundary must match the "--BOUND" lines that form_body writes.
  return make_request(std::move(body), {{"Content-Type", "multipart/form-data; boundary=BOUND"}});
}

// folder_ is declared before state_ so the folder exists when state_ opens its vault, because
// members are initialised in declaration order.
class DocumentRoutes : public ::testing::Test {
 protected:
  testing::TempFolder folder_;
  std::shared_ptr<AppState> state_ = testing::make_state(folder_.path() / "vault.db");

  // Sends a closed form, so every part reaches the handler.
  Response upload(const std::vector<FormPart>& parts) {
    return call(upload_document_handler, state_, upload_request(form_body(parts)));
  }
};

// The answer with the generated time and the duration replaced.
std::string masked(std::string body) {
  for (std::string prefix : {"\"doc_id\":\"DOC-", "\"doc_id\":\"TXT-", "\"duration_ms\":"}) {
    std::size_t at = body.find(prefix);
    if (at == std::string::npos) continue;
    at += prefix.size();
    std::size_t end = at;
    while (end < body.size() && body[end] >= '0' && body[end] <= '9') ++end;
    EXPECT_GT(end, at) << body;
    body.replace(at, end - at, "N");
  }
  return body;
}

TEST_F(DocumentRoutes, UploadsAFileWithTheDefaults) {
  // No doc_id or category part is sent, so the answer shows the generated DOC id and "General".
  Response response = upload({{"; name=\"file\"; filename=\"notes.txt\"", kWords}});
  EXPECT_EQ(response.result(), http::status::ok);
  EXPECT_EQ(testing::content_type(response), "application/json");
  EXPECT_EQ(masked(response.body()),
            R"({"result":{"category":"General","chunks_created":1,"doc_id":"DOC-N",)"
            R"("duration_ms":N,"filename":"notes.txt","total_words":10},"success":true})");

  // The one-word PDF shows that an upload's bytes go through PDF text extraction as well:
  // total_words is 1.
  Response pdf = upload({{"; name=\"file\"; filename=\"scan.pdf\"", testing::tiny_pdf("Hello")}});
  EXPECT_EQ(masked(pdf.body()),
            R"({"result":{"category":"General","chunks_created":1,"doc_id":"DOC-N",)"
            R"("duration_ms":N,"filename":"scan.pdf","total_words":1},"success":true})");
}

TEST_F(DocumentRoutes, AppliesFormPartsInOrder) {
  struct Case {
    std::vector<FormPart> parts;
    std::string expected;  // the `result` object, masked
  };
  const FormPart file{"; name=\"file\"; filename=\"a.txt\"", kWords};
  auto result = [](std::string category, std::string doc_id, std::string filename) {
    return R"({"category":")" + category + R"(","chunks_created":1,"doc_id":")" + doc_id +
           R"(","duration_ms":N,"filename":")" + filename + R"(","total_words":10})";
  };
  // In order: a doc_id part trimmed of mixed spaces; a blank doc_id that keeps the generated id;
  // an empty category kept as sent; a category not trimmed; no filename, giving the default name;
  // an empty filename; a second nameless file part that replaces only the bytes; a second named
  // file part that replaces both; and a wrong-case name plus a nameless part, both ignored.
  const std::vector<Case> cases = {
      {{{"; name=\"doc_id\"", " \t X-1\u3000 "}, file}, result("General", "X-1", "a.txt")},
      {{{"; name=\"doc_id\"", "   "}, file}, result("General", "DOC-N", "a.txt")},
      {{file, {"; name=\"category\"", ""}}, result("", "DOC-N", "a.txt")},
      {{file, {"; name=\"category\"", " Invoice "}}, result(" Invoice ", "DOC-N", "a.txt")},
      {{{"; name=\"file\"", kWords}}, result("General", "DOC-N", "uploaded_file.bin")},
      {{{"; name=\"file\"; filename=\"\"", kWords}}, result("General", "DOC-N", "")},
      {{{"; name=\"file\"; filename=\"first.txt\"", "replaced"}, {"; name=\"file\"", kWords}},
       result("General", "DOC-N", "first.txt")},
      {{{"; name=\"file\"; filename=\"x.txt\"", "ignored"},
        {"; name=\"file\"; filename=\"b.md\"", kWords}},
       result("General", "DOC-N", "b.md")},
      {{{"; name=\"Doc_Id\"", "IGNORED"}, {"; filename=\"n.txt\"", "x"}, file},
       result("General", "DOC-N", "a.txt")},
  };
  for (const Case& c : cases) {
    Response response = upload(c.parts);
    EXPECT_EQ(response.result(), http::status::ok);
    EXPECT_EQ(masked(response.body()), R"({"result":)" + c.expected + R"(,"success":true})");
  }
}

TEST_F(DocumentRoutes, UploadsWithoutFileBytesAre400) {
  const std::string no_file = R"({"error":"No file uploaded or file empty.","success":false})";
  const FormPart file{"; name=\"file\"; filename=\"a.txt\"", kWords};
  // In order: no parts; no file part; a wrong-case "File"; a later empty file part; a file larger
  // than the body limit; a body cut off inside the file; and text with no boundary at all.
  const std::vector<std::string> bodies = {
      form_body({}),
      form_body({{"; name=\"doc_id\"", "D"}}),
      form_body({{"; name=\"File\"; filename=\"a.txt\"", kWords}}),
      form_body({file, {"; name=\"file\"; filename=\"b.txt\"", ""}}),
      // The body limit passed while the file part is read.
      form_body({{"; name=\"file\"; filename=\"big.txt\"", std::string(kBodyLimit, 'a')}}),
      // Broken off inside the file part.
      form_body({file}, false).substr(0, 120),
      "garbage",
  };
  for (const std::string& body : bodies) {
    Response response = call(upload_document_handler, state_, upload_request(body));
    EXPECT_EQ(response.result(), http::status::bad_request) << body.substr(0, 80);
    EXPECT_EQ(response.body(), no_file);
  }
}

TEST_F(DocumentRoutes, UploadKeepsWhatWasReadBeforeAFault) {
  // The doc_id part is cut off mid-value. The file and category read before it are kept, and the
  // generated id stays.
  std::string body = form_body({{"; name=\"file\"; filename=\"a.txt\"", kWords},
                                {"; name=\"category\"", "Invoice"}},
                               false) +
                     "--BOUND\r\nContent-Disposition: form-data; name=\"doc_id\"\r\n\r\ncut";
  Response response = call(upload_document_handler, state_, upload_request(body));
  EXPECT_EQ(response.result(), http::status::ok);
  EXPECT_NE(response.body().find(R"("category":"Invoice")"), std::string::npos);
  EXPECT_NE(response.body().find(R"("doc_id":"DOC-)"), std::string::npos);
}

TEST_F(DocumentRoutes, UploadRefusesContentTypesWithoutBoundary) {
  // Covers a multipart type without its boundary parameter, another type, and an empty header.
  for (const char* type : {"multipart/form-data", "application/json", ""}) {
    Response response = call(upload_document_handler, state_,
                             make_request(form_body({}), {{"Content-Type", type}}));
    EXPECT_EQ(response.result(), http::status::bad_request);
    EXPECT_EQ(response.body(), "Invalid `boundary` for `multipart/form-data` request");
    EXPECT_EQ(testing::content_type(response), "text/plain; charset=utf-8");
  }
}

TEST_F(DocumentRoutes, UploadLinksTheTrimmedCustomerAndIngestionFailuresAre500) {
  // The customer part comes first, yet it links the final doc id, because the form is complete
  // before ingestion starts.
  Response linked = upload({{"; name=\"customer_id\"", " CUST-001 "},
                            {"; name=\"doc_id\"", "LINKED"},
                            {"; name=\"file\"; filename=\"a.txt\"", kWords}});
  EXPECT_EQ(linked.result(), http::status::ok);
  auto customers = testing::run(state_->customer_store->list_customers());
  ASSERT_FALSE(customers.empty());
  EXPECT_EQ(customers.front().id, "CUST-001");
  EXPECT_EQ(customers.front().associated_docs.back(), "LINKED");

  // Three spaces are non-empty bytes, so they pass the 400 check, but ingestion fails and the
  // answer is 500 with some error message.
  Response blank = upload({{"; name=\"file\"; filename=\"a.txt\"", "   "}});
  EXPECT_EQ(blank.result(), http::status::internal_server_error);
  EXPECT_TRUE(blank.body().starts_with(R"({"error":")")) << blank.body();
  EXPECT_TRUE(blank.body().ends_with(R"(","success":false})"));
}

TEST_F(DocumentRoutes, IngestsPostedText) {
  struct Case {
    std::string body;
    std::string expected;
  };
  auto result = [](std::string category, std::string doc_id) {
    return R"({"result":{"category":")" + category + R"(","chunks_created":1,"doc_id":")" + doc_id +
           R"(","duration_ms":N,"filename":"direct_input.txt","total_words":10},)" +
           R"("success":true})";
  };
  // A null counts as absent, and an empty doc_id is kept. An unknown key and an unlinked
  // customer_id do not stop the ingest. The array form fills the fields in declared order: doc_id,
  // text, category, customer_id. The filename is "direct_input.txt" in every case.
  const std::vector<Case> cases = {
      {R"({"text":")" + kWords + R"("})", result("General", "TXT-N")},
      {R"({"doc_id":null,"text":")" + kWords + R"(","category":null})", result("General", "TXT-N")},
      {R"({"doc_id":"","text":")" + kWords + R"(","customer_id":"NOPE","x":1})",
       result("General", "")},
      {R"([" id ",")" + kWords + R"(","Invoice",null])", result("Invoice", " id ")},
  };
  for (const Case& c : cases) {
    Response response = call(ingest_text_handler, state_, json_request(c.body));
    EXPECT_EQ(response.result(), http::status::ok) << c.body;
    EXPECT_EQ(masked(response.body()), c.expected);
  }
}

TEST_F(DocumentRoutes, TextRefusalsAndFailures) {
  // A missing field gives 422 in plain text, naming the line and column where the object ended.
  Response missing = call(ingest_text_handler, state_, json_request(R"({"doc_id":"D"})"));
  EXPECT_EQ(missing.result(), http::status::unprocessable_entity);
  EXPECT_EQ(missing.body(),
            "Failed to deserialize the JSON body into the target type: missing field `text` at "
            "line 1 column 14");
  Response short_array = call(ingest_text_handler, state_, json_request(R"(["D","t"])"));
  EXPECT_EQ(short_array.body(),
            "Failed to deserialize the JSON body into the target type: invalid length 2, "
            "expected struct TextIngestRequest with 4 elements at line 1 column 9");

  // The second value is JSON for spaces around an escaped newline. Empty or blank text passes the
  // JSON reader but fails in ingestion with 500.
  for (std::string escaped_text : {"", "  \\n "}) {
    Response empty =
        call(ingest_text_handler, state_, json_request(R"({"text":")" + escaped_text + "\"}"));
    EXPECT_EQ(empty.result(), http::status::internal_server_error) << escaped_text;
    EXPECT_TRUE(empty.body().ends_with(R"(","success":false})"));
  }
}

TEST_F(DocumentRoutes, ListsDocumentIdsFromTheVault) {
  Response empty = call(list_documents_handler, state_, make_request(""));
  EXPECT_EQ(empty.result(), http::status::ok);
  EXPECT_EQ(empty.body(), R"({"documents":[],"success":true})");

  call(ingest_text_handler, state_, json_request(R"({"doc_id":"B","text":")" + kWords + "\"}"));
  call(ingest_text_handler, state_, json_request(R"({"doc_id":"A","text":")" + kWords + "\"}"));
  Response listed = call(list_documents_handler, state_, make_request(""));
  // Ids are listed in the order they were ingested, B before A, not sorted.
  EXPECT_EQ(listed.body(), R"({"documents":["B","A"],"success":true})");

  testing::TempFolder other;
  // The false argument gives a state with no current key, the locked case.
  auto locked = testing::make_state(other.path() / "vault.db", EmbeddingService(), false);
  Response refused = call(list_documents_handler, locked, make_request(""));
  EXPECT_EQ(refused.result(), http::status::internal_server_error);
  EXPECT_EQ(refused.body(), R"({"error":"Document vault is locked.","success":false})");
}

}  // namespace
}  // namespace tallowmere
