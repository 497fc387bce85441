// The route table served over a real connection: raw request bytes in, raw
// answer bytes out.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/engine/test_support.h"
#include "src/server/router.h"
#include "src/server/test_support.h"

namespace tallowmere {
namespace {

using testing::serve_raw;

// Every answer through the router carries this line.
const std::string kVary =
    "vary: origin, access-control-request-method, access-control-request-headers\r\n";

std::string request(const std::string& method, const std::string& target,
                    const std::string& headers = "", const std::string& body = "") {
  // Each request names "localhost" as Host, so a loopback-only router would also serve it.
  std::string text = method + " " + target + " HTTP/1.1\r\nhost: localhost\r\n" + headers;
  // POST always gets a content-length, even 0, and other methods get one only with a body.
  if (!body.empty() || method == "POST")
    text += "content-length: " + std::to_string(body.size()) + "\r\n";
  return text + "connection: close\r\n\r\n" + body;
}

std::string answer(const std::string& status, const std::string& content_type,
                   const std::string& body) {
  std::string text = "HTTP/1.1 " + status + "\r\n";
  if (!content_type.empty()) text += "content-type: " + content_type + "\r\n";
  // The content-length is computed from the expected body's size, so any framing difference fails
  // the comparison.
  return text + kVary + "content-length: " + std::to_string(body.size()) +
         "\r\nconnection: close\r\n\r\n" + body;
}

std::string status_line(const std::string& text) { return text.substr(0, text.find('\r')); }
// Takes everything after the first blank line; the answer must contain one.
std::string body_of(const std::string& text) { return text.substr(text.find("\r\n\r\n") + 4); }

// Both routers share one state in a temporary database, so an upload through one is listed through
// the other.
class Routes : public ::testing::Test {
 protected:
  testing::TempFolder folder_;
  std::shared_ptr<AppState> state_ = testing::make_state(folder_.path() / "vault.db");
  // `build_router` returns by value, so the router is moved into shared ownership for `serve_raw`.
  std::shared_ptr<const Router> open_ =
      std::make_shared<Router>(build_router(state_, std::nullopt, HostRule::any));
  std::shared_ptr<const Router> keyed_ =
      std::make_shared<Router>(build_router(state_, "s3cret", HostRule::any));
};

TEST_F(Routes, PublicRoutesAnswerWithoutTheKey) {
  // A fresh state reports zero indexed chunks.
  EXPECT_EQ(serve_raw(keyed_, request("GET", "/api/health")),
            answer("200 OK", "application/json",
                   R"({"indexed_chunks":0,"service":"tallowmere_engine","status":"healthy"})"));
  std::string page = serve_raw(keyed_, request("GET", "/"));
  EXPECT_EQ(status_line(page), "HTTP/1.1 200 OK");
  EXPECT_NE(page.find("content-type: text/html; charset=utf-8\r\n"), std::string::npos);
  // A key refusal has no body and no content-type.
  EXPECT_EQ(serve_raw(keyed_, request("GET", "/api/stats")), answer("401 Unauthorized", "", ""));
  // The key is also accepted as a bearer token.
  EXPECT_EQ(
      serve_raw(keyed_, request("GET", "/api/stats", "authorization: Bearer s3cret\r\n")),
      answer("200 OK", "application/json",
             R"({"total_encrypted_chunks":0,"indexed_vectors_in_ram":0,"indexed_bm25_docs":0})"));
}

TEST_F(Routes, EveryTableRouteIsReachable) {
  struct Case {
    std::string method;
    std::string target;
    std::string status;
  };
  // The expected statuses come from handlers refusing an empty or untyped body. Such a status
  // shows the route was reached rather than answered 404 or 405.
  const std::vector<Case> cases = {
      {"POST", "/api/documents/upload", "HTTP/1.1 400 Bad Request"},
      {"POST", "/api/documents/text", "HTTP/1.1 415 Unsupported Media Type"},
      {"GET", "/api/documents/list", "HTTP/1.1 200 OK"},
      {"POST", "/api/rag/query", "HTTP/1.1 415 Unsupported Media Type"},
      {"GET", "/api/crm/customers", "HTTP/1.1 200 OK"},
      {"POST", "/api/crm/customers", "HTTP/1.1 415 Unsupported Media Type"},
      {"POST", "/api/crm/customers/CUST-001/notes", "HTTP/1.1 415 Unsupported Media Type"},
      {"GET", "/api/stats", "HTTP/1.1 200 OK"},
      {"GET", "/api/stats/", "HTTP/1.1 404 Not Found"},
      {"DELETE", "/api/stats", "HTTP/1.1 405 Method Not Allowed"},
      {"DELETE", "/nowhere", "HTTP/1.1 404 Not Found"},
      {"OPTIONS", "/nowhere", "HTTP/1.1 200 OK"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(status_line(serve_raw(open_, request(c.method, c.target))), c.status) << c.target;
    // Only paths that match a route are expected to ask for the key. "/nowhere", OPTIONS and
    // "/api/stats/" are answered before any key check.
    if (c.target.starts_with("/api/") && c.target != "/nowhere" && c.method != "OPTIONS" &&
        c.target != "/api/stats/") {
      EXPECT_EQ(status_line(serve_raw(keyed_, request(c.method, c.target))),
                "HTTP/1.1 401 Unauthorized")
          << c.method << " " << c.target;
    }
  }
}

TEST_F(Routes, JsonBodiesAtAndOverTheLimit) {
  const std::string json = "application/json";
  std::string note = R"({"author":"a","note":"n"})";
  // The note is padded with blanks to exactly `kBodyLimit` bytes, which is accepted; one byte more
  // gives 413.
  std::string at_limit = note + std::string(kBodyLimit - note.size(), ' ');
  EXPECT_EQ(serve_raw(open_, request("POST", "/api/crm/customers/CUST-001/notes",
                                     "content-type: " + json + "\r\n", at_limit)),
            answer("200 OK", json, R"({"success":true})"));
  std::string over = serve_raw(open_, request("POST", "/api/crm/customers/CUST-001/notes",
                                              "content-type: " + json + "\r\n", at_limit + " "));
  EXPECT_EQ(status_line(over), "HTTP/1.1 413 Payload Too Large");
  // The 413 body names the length limit that was exceeded.
  EXPECT_EQ(body_of(over), "Failed to buffer the request body: length limit exceeded");

  // An empty JSON body fails to parse, reported at column 0.
  EXPECT_EQ(serve_raw(open_, request("POST", "/api/crm/customers",
                                     "content-type: application/json\r\n", "")),
            answer("400 Bad Request", "text/plain; charset=utf-8",
                   "Failed to parse the request body as JSON: EOF while parsing a value at line 1 "
                   "column 0"));
  // Valid JSON of the wrong shape gives 422 rather than 400.
  EXPECT_EQ(serve_raw(open_, request("POST", "/api/crm/customers/NOPE/notes",
                                     "content-type: application/json\r\n", "[]")),
            answer("422 Unprocessable Entity", "text/plain; charset=utf-8",
                   "Failed to deserialize the JSON body into the target type: invalid length 0, "
                   "expected struct NotePayload with 2 elements at line 1 column 2"));
  // A well-formed note for an unknown customer gets the handler's own JSON 404, unlike the
  // router's empty 404.
  EXPECT_EQ(serve_raw(open_, request("POST", "/api/crm/customers/NOPE/notes",
                                     "content-type: application/json\r\n", note)),
            answer("404 Not Found", json, R"({"error":"Customer not found.","success":false})"));
  // The router passes this parameter on undecoded, and the handler's decoding rejects it with 400.
  std::string bad_id = serve_raw(open_, request("POST", "/api/crm/customers/%C3%28/notes",
                                                "content-type: application/json\r\n", note));
  EXPECT_EQ(status_line(bad_id), "HTTP/1.1 400 Bad Request");
  EXPECT_TRUE(body_of(bad_id).starts_with("Invalid URL: "));
}

TEST_F(Routes, UploadsAndListsOverTheWire) {
  // The doc_id value is sent padded with blanks and comes back as "MEMO-1", so it is trimmed.
  std::string form =
      "--XX\r\nContent-Disposition: form-data; name=\"doc_id\"\r\n\r\n  MEMO-1 \r\n"
      "--XX\r\nContent-Disposition: form-data; name=\"file\"; filename=\"memo.txt\"\r\n"
      "Content-Type: text/plain\r\n\r\nQuarterly memo about the audit schedule.\r\n--XX--\r\n";
  std::string uploaded = serve_raw(
      keyed_,
      request("POST", "/api/documents/upload",
              "x-rag-api-key: s3cret\r\ncontent-type: multipart/form-data; boundary=XX\r\n", form));
  EXPECT_EQ(status_line(uploaded), "HTTP/1.1 200 OK");
  EXPECT_TRUE(body_of(uploaded).starts_with(
      R"({"result":{"category":"General","chunks_created":1,"doc_id":"MEMO-1","duration_ms":)"))
      << uploaded;
  // Listed through the keyless router because both share one state.
  EXPECT_EQ(serve_raw(open_, request("GET", "/api/documents/list")),
            answer("200 OK", "application/json", R"({"documents":["MEMO-1"],"success":true})"));

  // A file part of `kBodyLimit` bytes plus its multipart framing is answered 400 "No file uploaded
  // or file empty.", not 413.
  std::string big =
      "--XX\r\nContent-Disposition: form-data; name=\"file\"; filename=\"b.txt\"\r\n\r\n" +
      std::string(kBodyLimit, 'w') + "\r\n--XX--\r\n";
  EXPECT_EQ(serve_raw(open_, request("POST", "/api/documents/upload",
                                     "content-type: multipart/form-data; boundary=XX\r\n", big)),
            answer("400 Bad Request", "application/json",
                   R"({"error":"No file uploaded or file empty.","success":false})"));

  // A multipart type without a boundary parameter is refused before any part is read.
  std::string refused = serve_raw(open_, request("POST", "/api/documents/upload",
                                                 "content-type: multipart/form-data\r\n", form));
  EXPECT_EQ(refused, answer("400 Bad Request", "text/plain; charset=utf-8",
                            "Invalid `boundary` for `multipart/form-data` request"));
}

TEST_F(Routes, HostRuleReachesTheRouter) {
  // The host rule given to `build_router` reaches the router it returns.
  auto loopback =
      std::make_shared<Router>(build_router(state_, std::nullopt, HostRule::loopback_only));
  std::string text =
      "GET /api/health HTTP/1.1\r\nhost: attacker.example\r\nconnection: close\r\n\r\n";
  EXPECT_EQ(status_line(serve_raw(loopback, text)), "HTTP/1.1 403 Forbidden");
  EXPECT_EQ(status_line(serve_raw(open_, text)), "HTTP/1.1 200 OK");
}

}  // namespace
}  // namespace tallowmere
