/*
 * Calls the customer handlers directly against an AppState opened on a vault.db in a temporary
 * folder, so every test starts from the store's seeded records. The fixture's save, note and
 * list_body helpers build JSON requests, and list_body also checks for a 200 JSON answer. Stamps
 * the store writes differ run to run, so mask_stamps turns every stamp other than kClientStamp
 * into "T" before byte-for-byte comparison.
 */
#include "src/server/customer_routes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/server/handler_test_support.h"

namespace tallowmere {
namespace {

using testing::call;
using testing::json_request;
using testing::make_request;

class CustomerRoutes : public ::testing::Test {
 protected:
  // Declared before state_, so the folder exists when state_ is built from its path.
  testing::TempFolder folder_;
  std::shared_ptr<AppState> state_ = testing::make_state(folder_.path() / "vault.db");

  Response save(std::string body) {
    return call(upsert_customer_handler, state_, json_request(std::move(body)));
  }
  Response note(std::string id, std::string body) {
    return call(add_note_handler, state_, json_request(std::move(body), {std::move(id)}));
  }
  std::string list_body() {
    Response response = call(list_customers_handler, state_, make_request(""));
    EXPECT_EQ(response.result(), http::status::ok);
    EXPECT_EQ(testing::content_type(response), "application/json");
    return response.body();
  }
};

// The store stamps `updated_at` (and an empty `created_at`) with the clock;
// tests compare everything else byte for byte.
const std::string kClientStamp = "2020-01-01T00:00:00+00:00";
std::string mask_stamps(std::string text) {
  for (std::string key : {"\"created_at\":\"", "\"updated_at\":\""}) {
    // Each match moves `at` past the key to the value's start, and the next find continues from
    // there.
    for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at)) {
      at += key.size();
      std::size_t length = text.find('"', at) - at;
      // The client's own stamp is left in place, so a test can see that it survived the save.
      if (text.compare(at, length, kClientStamp) != 0) text.replace(at, length, "T");
    }
  }
  return text;
}

const std::string kSavedAnswer = R"({"message":"Customer record saved.","success":true})";

TEST_F(CustomerRoutes, ListsTheSeedsWithSortedKeys) {
  std::string body = list_body();
  EXPECT_TRUE(body.starts_with(R"({"customers":[{"associated_docs":[)")) << body;
  EXPECT_TRUE(body.ends_with(R"(}],"success":true})")) << body;
  EXPECT_NE(body.find(R"("deal_value":2500000.0,"email":)"), std::string::npos);
  EXPECT_NE(body.find(R"("notes":[{"author":)"), std::string::npos);
}

TEST_F(CustomerRoutes, SavesObjectAndArrayFormsAndListsThemNewestFirst) {
  // Keys in any order, an unknown "extra" field, and deal_value 1e16. The listing shows "extra"
  // dropped, deal_value written as 1e+16, the client's created_at kept and "x" replaced by the
  // store's updated_at.
  Response saved = save(
      R"({"updated_at":"x","id":"C-9","name":"N","company":"Co","email":"e","phone":"p",)"
      R"("deal_value":1e16,"tags":["t"],"associated_docs":["D1"],"extra":{"a":[1]},)"
      R"("notes":[{"timestamp":"ts","author":"a","note":"n"}],"created_at":"2020-01-01T00:00:00+00:00"})");
  EXPECT_EQ(saved.result(), http::status::ok);
  EXPECT_EQ(saved.body(), kSavedAnswer);
  // The array form fills fields by position in JsonRecord<CustomerRecord> order, id through
  // updated_at, with empty stamps here.
  EXPECT_EQ(save(R"(["C-10","M","","","",0,[],[],[],"",""])").body(), kSavedAnswer);

  std::string body = mask_stamps(list_body());
  EXPECT_TRUE(body.starts_with(
      R"({"customers":[{"associated_docs":[],"company":"","created_at":"T","deal_value":0.0,)"
      R"("email":"","id":"C-10","name":"M","notes":[],"phone":"","tags":[],"updated_at":"T"},)"
      R"({"associated_docs":["D1"],"company":"Co","created_at":"2020-01-01T00:00:00+00:00",)"
      R"("deal_value":1e+16,"email":"e","id":"C-9","name":"N",)"
      R"("notes":[{"author":"a","note":"n","timestamp":"ts"}],"phone":"p","tags":["t"],)"
      R"("updated_at":"T"},)"))
      << body;
  // An empty created_at takes the store's stamp, the same text as updated_at.
  std::string raw = list_body();
  // 14 is the length of `"created_at":"`, and also of `"updated_at":"`. The first match is C-10,
  // listed newest, whose empty created_at was stamped.
  std::size_t created = raw.find(R"("created_at":")") + 14;
  std::size_t updated = raw.find(R"("updated_at":")") + 14;
  EXPECT_EQ(raw.substr(created, raw.find('"', created) - created),
            raw.substr(updated, raw.find('"', updated) - updated));
}

TEST_F(CustomerRoutes, RefusesRecordsOfTheWrongShape) {
  const std::string shape = "Failed to deserialize the JSON body into the target type: ";
  struct Case {
    std::string body;
    std::string text;
  };
  // Each refusal names the missing, mistyped or duplicated field, with its path such as
  // notes[0].timestamp and the line and column where parsing stopped.
  const std::vector<Case> cases = {
      {"{}", shape + "missing field `id` at line 1 column 2"},
      {R"({"id":"C","name":"N","company":"","email":"","phone":"","deal_value":0,"tags":[],)"
       R"("associated_docs":[],"notes":[],"created_at":""})",
       shape + "missing field `updated_at` at line 1 column 129"},
      {R"({"id":"C","name":5})",
       shape + "name: invalid type: integer `5`, expected a string at line 1 column 18"},
      {R"({"id":"C","id":"D"})", shape + "duplicate field `id` at line 1 column 14"},
      {R"({"id":"C","notes":[{"timestamp":null}]})",
       shape + "notes[0].timestamp: invalid type: null, expected a string at line 1 column 36"},
  };
  for (const Case& c : cases) {
    Response response = save(c.body);
    EXPECT_EQ(response.result(), http::status::unprocessable_entity) << c.body;
    EXPECT_EQ(response.body(), c.text);
  }
  // None of the refused bodies reached the store.
  EXPECT_EQ(list_body().find("\"id\":\"C\""), std::string::npos);
}

TEST_F(CustomerRoutes, AddsNotesAndAnswers404ForUnknownCustomers) {
  // "%2D" decodes to "-", so the note goes to CUST-001. An empty author and an empty note are
  // accepted.
  Response added = note("CUST%2D001", R"({"author":"","note":""})");
  EXPECT_EQ(added.result(), http::status::ok);
  EXPECT_EQ(added.body(), R"({"success":true})");
  EXPECT_NE(list_body().find(R"({"author":"","note":"","timestamp":)"), std::string::npos);

  Response unknown = note("NOPE", R"({"author":"a","note":"n"})");
  EXPECT_EQ(unknown.result(), http::status::not_found);
  EXPECT_EQ(unknown.body(), R"({"error":"Customer not found.","success":false})");
  EXPECT_EQ(testing::content_type(unknown), "application/json");
}

TEST_F(CustomerRoutes, PathThenBodyThenStore) {
  // An unreadable body for an unknown customer gets the body's refusal.
  Response bad_body = note("NOPE", "{}");
  EXPECT_EQ(bad_body.result(), http::status::unprocessable_entity);
  EXPECT_EQ(bad_body.body(),
            "Failed to deserialize the JSON body into the target type: missing field `author` "
            "at line 1 column 2");
  // A text/plain content type is refused with 415 before the JSON is parsed.
  Response plain = call(
      add_note_handler, state_,
      make_request(R"({"author":"a","note":"n"})", {{"Content-Type", "text/plain"}}, {"CUST-001"}));
  EXPECT_EQ(plain.result(), http::status::unsupported_media_type);

  // A bad id is refused before the body is read.
  Request request = json_request("{}", {"%FF"});
  // The pointer is kept before the request is moved, so the read count can be checked after the
  // call.
  auto body = std::static_pointer_cast<testing::StringBodySource>(request.body);
  Response bad_id = call(add_note_handler, state_, std::move(request));
  EXPECT_EQ(bad_id.result(), http::status::bad_request);
  EXPECT_TRUE(bad_id.body().starts_with("Invalid URL: "));
  EXPECT_EQ(body->reads(), 0);
}

}  // namespace
}  // namespace tallowmere
