/*
 * Keeps sealed document chunks in one SQLite table behind a single connection guarded by the
 * vault's mutex. open_vault checks the path, opens the connection, turns on extended result codes
 * and a busy timeout, then creates the schema. store_chunk validates, serialises and seals a chunk
 * outside the lock, then inserts it under the lock. fetch_chunk reuses a kept prepared statement
 * that is reset after each use, while counting, listing and the key probe prepare a statement per
 * call. Failures travel as AppError values, each step adding its own context over the SQLite,
 * sealing or parsing cause.
 */
#include "vector_store/document_vault.h"

#include <openssl/crypto.h>

#include <span>
#include <unordered_set>
#include <utility>

#include "common/unicode.h"
#include "vector_store/chunk_json.h"
#include "vector_store/chunk_sealing.h"

namespace tallowmere {
namespace {

// Read-write, create, URI file names, no SQLite-internal mutex: 0x8046.
constexpr int kOpenFlags =
    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
static_assert(kOpenFlags == 0x8046);

// chunk_id is the primary key, so there is one row per chunk id; document ids are stored only as
// their digest, which is indexed.
constexpr std::string_view kSchema = R"(
            CREATE TABLE IF NOT EXISTS encrypted_chunks (
                chunk_id TEXT PRIMARY KEY,
                doc_id_hash TEXT NOT NULL,
                nonce BLOB NOT NULL,
                ciphertext BLOB NOT NULL
            );
            CREATE INDEX IF NOT EXISTS idx_doc_id_hash ON encrypted_chunks(doc_id_hash);
            )";
static_assert(kSchema.size() == 339);

// REPLACE on a duplicate chunk_id deletes the old row and inserts a new one with a new rowid,
// which is why a stored-again chunk moves to the end of rowid order.
constexpr std::string_view kStore = R"(
            INSERT OR REPLACE INTO encrypted_chunks
            (chunk_id, doc_id_hash, nonce, ciphertext)
            VALUES (?1, ?2, ?3, ?4)
            )";
static_assert(kStore.size() == 156);

constexpr std::string_view kFetch =
    "SELECT nonce, ciphertext FROM encrypted_chunks WHERE chunk_id = ?1";
constexpr std::string_view kCount = "SELECT COUNT(*) FROM encrypted_chunks";
constexpr std::string_view kList = "SELECT nonce, ciphertext FROM encrypted_chunks";
// Highest rowids first: the eight rows most recently inserted or replaced.
constexpr std::string_view kNewest =
    "SELECT nonce, ciphertext FROM encrypted_chunks ORDER BY rowid DESC LIMIT 8";

// Takes the connection's message for its most recent failure, so it must be called before any
// other call on that connection.
AppError sqlite_error(sqlite3* connection) { return AppError(sqlite3_errmsg(connection)); }

// A prepared statement, finalised when it goes out of scope.
class Statement {
 public:
  // The byte length is passed, so `sql` need not end in NUL; on failure the error text comes from
  // the connection.
  static Result<Statement> prepare(sqlite3* connection, std::string_view sql) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(connection, sql.data(), static_cast<int>(sql.size()), &statement,
                           nullptr) != SQLITE_OK) {
      return sqlite_error(connection);
    }
    return Statement(statement);
  }
  // The moved-from object holds null, and finalising null does nothing, so each statement is
  // finalised once; declaring this move constructor also deletes copying.
  Statement(Statement&& other) noexcept : statement_(std::exchange(other.statement_, nullptr)) {}
  Statement& operator=(Statement&&) = delete;
  ~Statement() { sqlite3_finalize(statement_); }
  sqlite3_stmt* get() const { return statement_; }
  // Hands ownership to the caller, who must finalise the statement; fetch_chunk uses it to keep
  // its statement.
  sqlite3_stmt* release() { return std::exchange(statement_, nullptr); }

 private:
  explicit Statement(sqlite3_stmt* statement) : statement_(statement) {}
  sqlite3_stmt* statement_;
};

// Type names for the column-type error, such as "Text" for a text cell.
const char* type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "Integer";
    case SQLITE_FLOAT:
      return "Real";
    case SQLITE_TEXT:
      return "Text";
    case SQLITE_NULL:
      return "Null";
    default:
      return "Blob";
  }
}

// Column `index` of the current row, which must hold a blob.
Result<std::span<const std::uint8_t>> blob_column(sqlite3_stmt* statement, int index) {
  int type = sqlite3_column_type(statement, index);
  if (type != SQLITE_BLOB) {
    return AppError(std::string("Invalid column type ") + type_name(type) + " at index: " +
                    std::to_string(index) + ", name: " + sqlite3_column_name(statement, index));
  }
  const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(statement, index));
  return std::span<const std::uint8_t>(data, sqlite3_column_bytes(statement, index));
}

// SQLITE_STATIC makes SQLite use the caller's bytes without copying, so `text` must live until the
// statement is stepped or its bindings are cleared.
Result<void> bind_text(sqlite3* connection, sqlite3_stmt* statement, int index,
                       std::string_view text) {
  if (sqlite3_bind_text(statement, index, text.data(), static_cast<int>(text.size()),
                        SQLITE_STATIC) != SQLITE_OK) {
    return sqlite_error(connection);
  }
  return ok();
}

Result<void> bind_blob(sqlite3* connection, sqlite3_stmt* statement, int index,
                       std::span<const std::uint8_t> bytes) {
  // The 64-bit variant takes the size_t length without narrowing it to int.
  if (sqlite3_bind_blob64(statement, index, bytes.data(), bytes.size(), SQLITE_STATIC) !=
      SQLITE_OK) {
    return sqlite_error(connection);
  }
  return ok();
}

Result<void> run_store(sqlite3* connection, std::string_view chunk_id, std::string_view doc_id_hash,
                       const SealedChunk& sealed) {
  // Prepared on each store and finalised on return, unlike the kept fetch statement.
  auto statement = Statement::prepare(connection, kStore);
  if (!statement) return std::move(statement).error();
  sqlite3_stmt* s = statement->get();
  // All four binds run while the list is built, before any result is checked; the first failure in
  // parameter order is the one returned.
  for (auto bound :
       {bind_text(connection, s, 1, chunk_id), bind_text(connection, s, 2, doc_id_hash),
        bind_blob(connection, s, 3, sealed.nonce), bind_blob(connection, s, 4, sealed.sealed)}) {
    if (!bound) return std::move(bound).error();
  }
  int step = sqlite3_step(s);
  if (step == SQLITE_ROW) return AppError("Execute returned results - did you mean to call query?");
  if (step != SQLITE_DONE) return sqlite_error(connection);
  return ok();
}

// The rows' cells as the vault reads them back.
struct SealedRow {
  std::span<const std::uint8_t> nonce;
  std::span<const std::uint8_t> sealed;
};

// The nonce length is checked first because first<kNonceSize>() needs at least that many bytes. A
// tag failure gets the decrypt context over the sealing cause, and `chunk_id` appears only in the
// nonce message, so listings pass it empty.
Result<DocumentChunk> unseal(const SessionKey& key, const SealedRow& row,
                             std::string_view chunk_id) {
  if (row.nonce.size() != kNonceSize) {
    return AppError("Corrupted nonce in SQLite database for chunk '" + std::string(chunk_id) + "'");
  }
  auto plaintext = decrypt_chunk(key, row.sealed, row.nonce.first<kNonceSize>());
  if (!plaintext) {
    return std::move(plaintext).error().context(
        "Failed to decrypt chunk with current session key (invalid key or tampered record)");
  }
  return parse_chunk_json(*plaintext).context("Failed to deserialize decrypted DocumentChunk");
}

// Resets a kept statement and clears its bindings when the use ends, so it
// holds no read transaction and no pointer into the caller's text.
class ResetOnExit {
 public:
  explicit ResetOnExit(sqlite3_stmt* statement) : statement_(statement) {}
  ResetOnExit(const ResetOnExit&) = delete;
  ResetOnExit& operator=(const ResetOnExit&) = delete;
  ~ResetOnExit() {
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
  }

 private:
  sqlite3_stmt* statement_;
};

// One fetch on `s`; `step_failed` tells that SQLite refused the step itself.
Result<DocumentChunk> run_fetch(sqlite3* connection, sqlite3_stmt* s, const SessionKey& key,
                                std::string_view chunk_id, bool& step_failed) {
  // Declared first, so the reset runs after the return value is built, once unseal has read the
  // row's spans.
  ResetOnExit reset(s);
  auto not_found = [&] {
    return "Encrypted chunk with ID '" + std::string(chunk_id) + "' not found";
  };
  if (auto bound = bind_text(connection, s, 1, chunk_id); !bound) {
    return std::move(bound).error().context(not_found());
  }
  int step = sqlite3_step(s);
  // No row: the cause reads "Query returned no rows" under the not-found message, and step_failed
  // stays false.
  if (step == SQLITE_DONE) return AppError("Query returned no rows").context(not_found());
  if (step != SQLITE_ROW) {
    // Only a refused step sets the flag; bind, column-type and unsealing failures leave it clear,
    // so fetch_chunk keeps the statement after them.
    step_failed = true;
    return sqlite_error(connection).context(not_found());
  }
  auto nonce = blob_column(s, 0);
  if (!nonce) return std::move(nonce).error().context(not_found());
  auto sealed = blob_column(s, 1);
  if (!sealed) return std::move(sealed).error().context(not_found());
  return unseal(key, SealedRow{*nonce, *sealed}, chunk_id);
}

}  // namespace

Result<std::unique_ptr<DocumentVault>> open_vault(std::string_view path) {
  constexpr const char* kOpenContext = "Failed to open or create SQLite document database";
  // A NUL would cut the path short once it is passed as a C string.
  if (path.find('\0') != std::string_view::npos) {
    return AppError("path contains a NUL character").context(kOpenContext);
  }
  // Lossy decoding replaces invalid bytes, so any change means the path is not valid UTF-8.
  if (decode_utf8_lossy(path) != path) {
    return AppError("path is not valid UTF-8").context(kOpenContext);
  }
  const std::string path_text(path);
  sqlite3* connection = nullptr;
  // SQLite may hand back a connection even when opening fails, so it is closed below either way; a
  // null connection is reported as out of memory.
  int opened = sqlite3_open_v2(path_text.c_str(), &connection, kOpenFlags, nullptr);
  if (opened != SQLITE_OK) {
    std::string message = connection != nullptr ? sqlite3_errmsg(connection) : "out of memory";
    // The low byte is the primary result code, so every extended cannot-open code appends the path
    // to the message.
    if ((opened & 0xFF) == SQLITE_CANTOPEN) message += ": " + path_text;
    sqlite3_close(connection);
    return AppError(std::move(message)).context(kOpenContext);
  }
  if (sqlite3_extended_result_codes(connection, 1) != SQLITE_OK ||
      sqlite3_busy_timeout(connection, 5000) != SQLITE_OK) {
    AppError error = sqlite_error(connection);
    sqlite3_close(connection);
    return std::move(error).context(kOpenContext);
  }
  // The vault takes ownership before the schema step, so a failure there closes the connection
  // through the destructor.
  std::unique_ptr<DocumentVault> vault(new DocumentVault(connection));
  char* message = nullptr;
  // Opening does not read the file, so a file that is not a database first fails here, with "file
  // is not a database".
  if (sqlite3_exec(connection, std::string(kSchema).c_str(), nullptr, nullptr, &message) !=
      SQLITE_OK) {
    AppError error(message != nullptr ? message : sqlite3_errmsg(connection));
    sqlite3_free(message);
    return std::move(error).context("Failed to initialize encrypted_chunks schema");
  }
  return vault;
}

DocumentVault::~DocumentVault() {
  // The kept statement is finalised first, because a connection with unfinalised statements does
  // not close.
  sqlite3_finalize(fetch_statement_);
  sqlite3_close(connection_);
}

namespace {

// Checks the four text fields in a fixed order, then each metadata tag; the first invalid one
// names the failure.
Result<void> check_text_fields(const DocumentChunk& chunk) {
  const std::pair<std::string_view, std::string_view> fields[] = {
      {"chunk_id", chunk.chunk_id},
      {"doc_id", chunk.doc_id},
      {"content", chunk.content},
      {"category", chunk.category},
  };
  for (const auto& [name, value] : fields) {
    if (!is_valid_utf8(value))
      return AppError("chunk " + std::string(name) + " is not valid UTF-8");
  }
  for (const std::string& tag : chunk.metadata_tags) {
    if (!is_valid_utf8(tag)) return AppError("chunk metadata tag is not valid UTF-8");
  }
  return ok();
}

}  // namespace

Result<void> DocumentVault::store_chunk(const SessionKey& key, const DocumentChunk& chunk) {
  // The reader refuses text that is not UTF-8, so such a row could never be
  // fetched or listed again: refuse it here, before anything is written.
  if (auto readable = check_text_fields(chunk); !readable) {
    return std::move(readable).error().context(
        "Failed to insert encrypted chunk into SQLite vault");
  }
  // Serialising and sealing run before the lock is taken, and the JSON copy is wiped as soon as it
  // is sealed, before the result is even checked.
  std::string json = write_chunk_json(chunk);
  auto sealed = encrypt_chunk(key, json);
  OPENSSL_cleanse(json.data(), json.size());
  if (!sealed) {
    return std::move(sealed).error().context("Failed to encrypt DocumentChunk with AES-256-GCM");
  }
  const std::string doc_id_hash = hash_doc_id(chunk.doc_id);
  // Held only for the insert, which binds pointers into chunk_id, the digest and the sealed bytes,
  // all of which live until it returns.
  std::lock_guard lock(mutex_);
  return run_store(connection_, chunk.chunk_id, doc_id_hash, *sealed)
      .context("Failed to insert encrypted chunk into SQLite vault");
}

Result<DocumentChunk> DocumentVault::fetch_chunk(const SessionKey& key, std::string_view chunk_id) {
  std::lock_guard lock(mutex_);
  // Reuses the kept statement; a miss, a bad cell or a failed unsealing is returned as it is.
  if (fetch_statement_ != nullptr) {
    bool step_failed = false;
    auto fetched = run_fetch(connection_, fetch_statement_, key, chunk_id, step_failed);
    if (!step_failed) return fetched;
    // Where a fresh statement would not prepare (the table is gone, say), the
    // kept one fails at its step instead: start afresh so errors read the same.
    sqlite3_finalize(std::exchange(fetch_statement_, nullptr));
  }
  // Reached on first use or after the kept statement was dropped; a prepare failure, such as a
  // dropped table, becomes the outer message.
  auto statement = Statement::prepare(connection_, kFetch);
  if (!statement) {
    return std::move(statement).error().context("Failed to prepare chunk query statement");
  }
  fetch_statement_ = statement->release();
  bool step_failed = false;
  // A step failure here still keeps the new statement; the next fetch that fails at its step
  // finalises and prepares it again.
  return run_fetch(connection_, fetch_statement_, key, chunk_id, step_failed);
}

Result<std::int64_t> DocumentVault::count_chunks() {
  constexpr const char* kContext = "Failed to count chunks in SQLite vault";
  std::lock_guard lock(mutex_);
  auto statement = Statement::prepare(connection_, kCount);
  if (!statement) return std::move(statement).error().context(kContext);
  // COUNT(*) yields exactly one row, so any other step result is a failure.
  if (sqlite3_step(statement->get()) != SQLITE_ROW) {
    return sqlite_error(connection_).context(kContext);
  }
  return static_cast<std::int64_t>(sqlite3_column_int64(statement->get(), 0));
}

Result<std::vector<std::string>> DocumentVault::list_document_ids(const SessionKey& key) {
  std::lock_guard lock(mutex_);
  auto statement = Statement::prepare(connection_, kList);
  if (!statement) {
    return std::move(statement).error().context("Failed to prepare document listing statement");
  }
  std::vector<std::string> ids;
  std::unordered_set<std::string> seen;
  sqlite3_stmt* s = statement->get();
  // A step or column-type failure ends the listing with an error, unlike rows that fail to unseal
  // or parse, which are skipped.
  while (true) {
    int step = sqlite3_step(s);
    if (step == SQLITE_DONE) break;
    if (step != SQLITE_ROW) return sqlite_error(connection_);
    auto nonce = blob_column(s, 0);
    if (!nonce) return std::move(nonce).error();
    auto sealed = blob_column(s, 1);
    if (!sealed) return std::move(sealed).error();
    auto chunk = unseal(key, SealedRow{*nonce, *sealed}, {});
    // The set keeps each id once, while the vector keeps the order in which the scan first yields
    // them: rows of A, B, A, C give A, B, C.
    if (chunk && seen.insert(chunk->doc_id).second) ids.push_back(std::move(chunk->doc_id));
  }
  return ids;
}

Result<bool> DocumentVault::key_opens_newest_rows(const SessionKey& key) {
  constexpr const char* kContext = "Failed to read the newest chunks of the vault";
  std::lock_guard lock(mutex_);
  auto statement = Statement::prepare(connection_, kNewest);
  if (!statement) return std::move(statement).error().context(kContext);
  sqlite3_stmt* s = statement->get();
  bool any_row = false;
  while (true) {
    int step = sqlite3_step(s);
    // The loop ends here: it returns true when no row was read (an empty vault) and false when
    // rows were read but none unsealed.
    if (step == SQLITE_DONE) return !any_row;
    if (step != SQLITE_ROW) return sqlite_error(connection_).context(kContext);
    any_row = true;
    auto nonce = blob_column(s, 0);
    auto sealed = blob_column(s, 1);
    // A bad cell or a failed unsealing moves on to the next row; the first row that opens answers
    // true.
    if (nonce && sealed && unseal(key, SealedRow{*nonce, *sealed}, {})) return true;
  }
}

}  // namespace tallowmere
