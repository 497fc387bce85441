// DocumentVault: the SQLite file of sealed chunks (table encrypted_chunks:
// chunk_id, doc_id_hash, nonce, ciphertext). One connection, opened without
// SQLite's own mutex, guarded by `mutex_`: stores hold it only for the insert,
// fetches and listings for their whole run, unsealing included. The fetch
// statement is prepared once and kept for the connection's life, reset and
// cleared after every use. Thread-safe;
// the calls are synchronous and block on that mutex, never across an
// asynchronous wait. Errors are values whose outermost message names the
// failed step, the SQLite or sealing error as the cause.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/app_error.h"
#include "text_parser/chunker.h"
#include "vector_store/session_key.h"

namespace tallowmere {

class DocumentVault {
 public:
  DocumentVault(const DocumentVault&) = delete;
  DocumentVault& operator=(const DocumentVault&) = delete;
  ~DocumentVault();

  // Seals the chunk's JSON under `key` and inserts or replaces its row. A
  // chunk with a text field that is not valid UTF-8 is refused, nothing written.
  Result<void> store_chunk(const SessionKey& key, const DocumentChunk& chunk);
  // Unseals the row of `chunk_id`; a missing row, a nonce other than 12 bytes,
  // a failed tag or unreadable JSON each fail with their own message.
  Result<DocumentChunk> fetch_chunk(const SessionKey& key, std::string_view chunk_id);
  Result<std::int64_t> count_chunks();
  // Document ids of the rows that unseal under `key`, first-seen order, each
  // once; rows that do not unseal or parse are skipped silently.
  Result<std::vector<std::string>> list_document_ids(const SessionKey& key);
  // Whether `key` is this vault's key: true for a vault without rows, or when
  // any of its newest rows (up to 8, by rowid) unseals under it. Reads only
  // those rows, so a damaged row or two among them do not count against it.
  Result<bool> key_opens_newest_rows(const SessionKey& key);

 private:
  friend Result<std::unique_ptr<DocumentVault>> open_vault(std::string_view path);
  explicit DocumentVault(sqlite3* connection) : connection_(connection) {}

  std::mutex mutex_;
  sqlite3* connection_;                      // owned; used only under mutex_
  sqlite3_stmt* fetch_statement_ = nullptr;  // owned; lazily prepared; used only under mutex_
};

// Opens or creates the database at `path` (UTF-8 without NUL; "file:" paths
// are SQLite URIs) and creates the table and index when missing.
Result<std::unique_ptr<DocumentVault>> open_vault(std::string_view path);

}  // namespace tallowmere
