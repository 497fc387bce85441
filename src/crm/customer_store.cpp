/*
 * Keeps customer records in a hash map under an asynchronous reader-writer lock. Listing takes the
 * read side and copies every record; the three mutators take the write side. Timestamps are
 * `now_rfc3339` strings, and listing orders them by plain string comparison. The map's hasher
 * draws two random 64-bit keys when constructed.
 */
#include "src/crm/customer_store.h"

#include <algorithm>

#include "common/clock.h"
#include "common/secure_random.h"
#include "common/siphash.h"

namespace tallowmere {

// Fresh random keys change bucket placement from run to run.
CustomerStore::KeyedHash::KeyedHash() : k0(secure_random_u64()), k1(secure_random_u64()) {}

// Along with the transparent KeyEqual, this allows heterogeneous lookup by string_view.
std::size_t CustomerStore::KeyedHash::operator()(std::string_view key) const {
  SipHasher13 hasher(k0, k1);
  hasher.write_str(key);
  return static_cast<std::size_t>(hasher.finish());
}

CustomerStore::CustomerStore() {
  // A single clock reading gives both seeds identical creation and update stamps.
  const std::string now = now_rfc3339();
  CustomerRecord first{
      .id = "CUST-001",
      .name = "Tarun Bhalerao",
      .company = "Bhalerao Engineering Works",
      .email = "tarun.bhalerao@example.com",
      .phone = "+91 00000 10001",
      .deal_value = 2500000.0,
      .tags = {"Enterprise", "High-Value", "GST-Compliant"},
      .associated_docs = {"DOC-INV-2026-001", "DOC-CONTRACT-BEW"},
      .notes = {{now, "Sales Lead",
                 "Annual manufacturing contract finalized. Awaiting final Q1 invoice "
                 "reconciliation."}},
      .created_at = now,
      .updated_at = now,
  };
  CustomerRecord second{
      .id = "CUST-002",
      .name = "Nisha Kuttappan",
      .company = "Kuttappan Cloud Solutions",
      .email = "nisha.kuttappan@example.com",
      .phone = "+91 00000 10002",
      .deal_value = 1200000.0,
      .tags = {"SME", "Cloud-Services", "Active-Client"},
      .associated_docs = {"DOC-SLA-KCS"},
      .notes = {{now, "Account Manager",
                 "Migrating on-premise inventory to local encrypted database node."}},
      .created_at = now,
      .updated_at = now,
  };
  records_.emplace(first.id, std::move(first));
  records_.emplace(second.id, std::move(second));
}

boost::asio::awaitable<std::vector<CustomerRecord>> CustomerStore::list_customers() {
  auto guard = co_await lock_.read();
  std::vector<CustomerRecord> list;
  list.reserve(records_.size());
  for (const auto& [id, record] : records_) list.push_back(record);
  // Sorts newest first by string comparison. Equal stamps, such as those of the two seeds, keep
  // the map's iteration order, which is unspecified.
  std::stable_sort(list.begin(), list.end(),
                   [](const auto& a, const auto& b) { return a.updated_at > b.updated_at; });
  co_return list;
}

boost::asio::awaitable<void> CustomerStore::upsert_customer(CustomerRecord record) {
  // Stamping happens before the lock is awaited, so `updated_at` is the time of the call, not of
  // the write. A caller's non-empty `created_at` is kept.
  record.updated_at = now_rfc3339();
  if (record.created_at.empty()) record.created_at = record.updated_at;
  // The id is copied before `record` is moved, so the key never comes from a moved-from record.
  std::string key = record.id;
  auto guard = co_await lock_.write();
  records_.insert_or_assign(std::move(key), std::move(record));
}

boost::asio::awaitable<void> CustomerStore::link_document_to_customer(std::string customer_id,
                                                                      std::string doc_id) {
  auto guard = co_await lock_.write();
  auto found = records_.find(customer_id);
  if (found == records_.end()) co_return;
  auto& docs = found->second.associated_docs;
  // A duplicate link changes nothing, not even `updated_at`.
  if (std::find(docs.begin(), docs.end(), doc_id) != docs.end()) co_return;
  docs.push_back(std::move(doc_id));
  found->second.updated_at = now_rfc3339();
}

boost::asio::awaitable<bool> CustomerStore::add_customer_note(std::string customer_id,
                                                              std::string author,
                                                              std::string note) {
  auto guard = co_await lock_.write();
  auto found = records_.find(customer_id);
  if (found == records_.end()) co_return false;
  // The note stamp and `updated_at` come from two clock reads, so they can differ.
  found->second.notes.push_back(
      {.timestamp = now_rfc3339(), .author = std::move(author), .note = std::move(note)});
  found->second.updated_at = now_rfc3339();
  co_return true;
}

}  // namespace tallowmere
