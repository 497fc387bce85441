// The customer records, kept in memory for the life of the process and seeded
// with two demonstration customers. Every operation but construction waits for
// the store's fair asynchronous reader-writer lock and releases it before it
// returns; none fails. Thread-safe.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/async_rw_lock.h"

namespace tallowmere {

struct CustomerNote {
  std::string timestamp;
  std::string author;
  std::string note;

  bool operator==(const CustomerNote&) const = default;
};

struct CustomerRecord {
  std::string id;
  std::string name;
  std::string company;
  std::string email;
  std::string phone;
  double deal_value = 0.0;
  std::vector<std::string> tags;
  std::vector<std::string> associated_docs;  // linking order
  std::vector<CustomerNote> notes;           // oldest first
  std::string created_at;
  std::string updated_at;

  bool operator==(const CustomerRecord&) const = default;
};

class CustomerStore {
 public:
  // Holds the two seed records, stamped with one reading of the clock.
  CustomerStore();
  CustomerStore(const CustomerStore&) = delete;
  CustomerStore& operator=(const CustomerStore&) = delete;

  // Copies of every record, newest `updated_at` first (byte order, stable).
  boost::asio::awaitable<std::vector<CustomerRecord>> list_customers();

  // Stores `record` under its id, replacing any record there whole. Stamps
  // `updated_at`, and `created_at` too when it is empty.
  boost::asio::awaitable<void> upsert_customer(CustomerRecord record);

  // Appends `doc_id` to the customer's documents unless already there; an
  // unknown customer changes nothing.
  boost::asio::awaitable<void> link_document_to_customer(std::string customer_id,
                                                         std::string doc_id);

  // Appends a dated note; false when no record has that id.
  boost::asio::awaitable<bool> add_customer_note(std::string customer_id, std::string author,
                                                 std::string note);

 private:
  // Keyed with fresh random keys each run, so clients cannot choose ids that collide.
  struct KeyedHash {
    using is_transparent = void;
    KeyedHash();
    std::size_t operator()(std::string_view key) const;
    std::uint64_t k0, k1;
  };
  struct KeyEqual {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const { return a == b; }
  };

  AsyncRwLock lock_;
  // Guarded by lock_.
  std::unordered_map<std::string, CustomerRecord, KeyedHash, KeyEqual> records_;
};

}  // namespace tallowmere
