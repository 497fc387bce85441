/*
 * Tests CustomerStore through its coroutine API, finishing each call on its own io_context before
 * the next assertion. The first test checks the seed data: two customers, one note each, and equal
 * timestamps. It then checks that a note or a document link moves a record to the front of
 * list_customers. The other tests check that upsert stamps the times and replaces the whole
 * record. They also check that linking a document twice keeps one entry, and that unknown ids
 * never create records.
 */
#include "src/crm/customer_store.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace tallowmere {
namespace {

namespace asio = boost::asio;

// Runs the awaitable on a private io_context until no work is left. future.get() returns its value
// or rethrows any exception the coroutine threw.
template <typename T>
T run(asio::awaitable<T> task) {
  asio::io_context io;
  auto future = asio::co_spawn(io, std::move(task), asio::use_future);
  io.run();
  return future.get();
}

// Collects the ids in list order, so that an ordering can be compared as one vector.
std::vector<std::string> ids(const std::vector<CustomerRecord>& list) {
  std::vector<std::string> out;
  for (const auto& r : list) out.push_back(r.id);
  return out;
}

// Only id and name are set, so the tests can see which fields upsert fills in or overwrites.
CustomerRecord record(std::string id) {
  CustomerRecord r;
  r.id = std::move(id);
  r.name = "N";
  return r;
}

TEST(CustomerStore, SeedRecordsAndNewestFirst) {
  CustomerStore store;
  auto list = run(store.list_customers());
  ASSERT_EQ(list.size(), 2u);
  // The two seeds share one updated_at, so their order relative to each other is not asserted
  // here.
  EXPECT_EQ(list[0].updated_at, list[1].updated_at);
  for (const auto& r : list) {
    EXPECT_EQ(r.created_at, r.updated_at);
    ASSERT_EQ(r.notes.size(), 1u);
    EXPECT_EQ(r.notes[0].timestamp, r.updated_at);
  }

  // An empty author and an empty note are still accepted; the call returns true because the id
  // exists.
  EXPECT_TRUE(run(store.add_customer_note("CUST-002", "", "")));
  list = run(store.list_customers());
  EXPECT_EQ(ids(list), (std::vector<std::string>{"CUST-002", "CUST-001"}));
  const auto& note = list[0].notes.back();
  EXPECT_EQ(note.author, "");
  EXPECT_EQ(note.note, "");
  EXPECT_GE(list[0].updated_at, note.timestamp);

  // Linking a document also refreshes updated_at, so CUST-001 moves back ahead of CUST-002.
  run(store.link_document_to_customer("CUST-001", "DOC-9"));
  EXPECT_EQ(ids(run(store.list_customers())), (std::vector<std::string>{"CUST-001", "CUST-002"}));
}

TEST(CustomerStore, UpsertStampsAndReplacesWhole) {
  CustomerStore store;
  CustomerRecord fresh = record("CUST-001");
  // The store overwrites a client-supplied updated_at with its own stamp.
  fresh.updated_at = "client value";
  run(store.upsert_customer(fresh));
  auto list = run(store.list_customers());
  const auto& saved = list[0];
  EXPECT_EQ(saved.id, "CUST-001");
  EXPECT_EQ(saved.created_at, saved.updated_at);
  EXPECT_NE(saved.updated_at, "client value");
  EXPECT_TRUE(saved.notes.empty());  // the seed notes are gone
  EXPECT_TRUE(saved.associated_docs.empty());

  // A client-supplied created_at is kept, unlike updated_at. The newly upserted record then leads
  // the list as the third entry.
  CustomerRecord dated = record("");  // the empty id is a valid key
  dated.created_at = "03/02/2026";
  run(store.upsert_customer(dated));
  list = run(store.list_customers());
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].id, "");
  EXPECT_EQ(list[0].created_at, "03/02/2026");
}

TEST(CustomerStore, LinkingAndNotesOnKnownAndUnknownIds) {
  CustomerStore store;
  run(store.link_document_to_customer("CUST-002", "DOC-A"));
  auto before = run(store.list_customers())[0];
  // Linking the same document a second time is expected to add nothing and leave updated_at
  // unchanged.
  run(store.link_document_to_customer("CUST-002", "DOC-A"));
  auto after = run(store.list_customers())[0];
  EXPECT_EQ(after.associated_docs, (std::vector<std::string>{"DOC-SLA-KCS", "DOC-A"}));
  EXPECT_EQ(after.updated_at, before.updated_at);

  // For an unknown id, linking is silently ignored and adding a note returns false. Neither call
  // creates a record.
  run(store.link_document_to_customer("NOPE", "DOC-A"));
  EXPECT_FALSE(run(store.add_customer_note("NOPE", "a", "b")));
  EXPECT_EQ(run(store.list_customers()).size(), 2u);
}

}  // namespace
}  // namespace tallowmere
