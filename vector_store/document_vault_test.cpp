/*
 * Tests DocumentVault against real database files in a fresh temporary directory for each test.
 * The fixture opens vaults at a fixed path and can change the file through a second SQLite
 * connection. The tests cover round trips across reopenings, replacement order, refused text that
 * is not UTF-8, damaged rows, reuse of the kept fetch statement, sealed JSON that does not parse,
 * the empty vault, the key probe over the newest rows, and failures to open.
 */
#include "vector_store/document_vault.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "vector_store/chunk_json.h"
#include "vector_store/chunk_sealing.h"

namespace tallowmere {
namespace {

namespace fs = std::filesystem;

// 64 identical hex digits make a key; '3' and '4' give two different keys.
SessionKey test_key(char digit = '3') { return *SessionKey::from_hex(std::string(64, digit)); }

// Every field other than the arguments is fixed, so two calls with equal arguments build equal
// chunks.
DocumentChunk chunk(std::string id, std::string doc, std::string content = "some words") {
  return DocumentChunk{std::move(id), std::move(doc), 0,      std::move(content), 2,
                       std::nullopt,  "General",      {"tag"}};
}

class VaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, giving each test its own directory, which TearDown
    // removes whole.
    std::string pattern = (fs::temp_directory_path() / "vault_test_XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    path_ = (dir_ / "rag_vault.db").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::unique_ptr<DocumentVault> open() {
    // EXPECT rather than ASSERT because the helper returns a value; on failure the full error
    // report is printed and null is returned.
    auto vault = open_vault(path_);
    EXPECT_TRUE(vault) << vault.error().report();
    return vault ? std::move(*vault) : nullptr;
  }

  // Runs SQL on the file through a second connection, as tampering would.
  void tamper(const std::string& sql) {
    // A separate connection, so its writes succeed only when the vault holds no lock, and the
    // vault must see what it changed.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db);
    sqlite3_close(db);
  }

  fs::path dir_;
  std::string path_;
};

TEST_F(VaultTest, StoresFetchesAndKeepsRowsAcrossOpenings) {
  {
    auto vault = open();
    ASSERT_TRUE(vault->store_chunk(test_key(), chunk("a1", "A")));
    // A newline in the content and a set page number check that both survive the JSON round trip.
    DocumentChunk paged = chunk("b1", "B", "x\ny");
    paged.page_number = 3;
    ASSERT_TRUE(vault->store_chunk(test_key(), paged));
    EXPECT_EQ(*vault->fetch_chunk(test_key(), "b1"), paged);
  }
  auto vault = open();
  EXPECT_EQ(*vault->count_chunks(), 2);
  EXPECT_EQ(*vault->fetch_chunk(test_key(), "a1"), chunk("a1", "A"));

  auto missing = vault->fetch_chunk(test_key(), "zz");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().outermost(), "Encrypted chunk with ID 'zz' not found");

  // A different key fails the tag check, and the listing under that key is empty because rows that
  // fail to unseal are skipped.
  auto wrong_key = vault->fetch_chunk(test_key('4'), "a1");
  ASSERT_FALSE(wrong_key);
  EXPECT_EQ(wrong_key.error().outermost(),
            "Failed to decrypt chunk with current session key (invalid key or tampered record)");
  EXPECT_TRUE(vault->list_document_ids(test_key('4'))->empty());
}

TEST_F(VaultTest, ReplacedRowMovesToTheEndAndDocumentsListOnce) {
  auto vault = open();
  // Rows a1, b1, a2 and c1 list documents A, B and C, since a2 repeats A.
  for (const auto& [id, doc] : {std::pair{"a1", "A"}, {"b1", "B"}, {"a2", "A"}, {"c1", "C"}}) {
    ASSERT_TRUE(vault->store_chunk(test_key(), chunk(id, doc)));
  }
  EXPECT_EQ(*vault->list_document_ids(test_key()), (std::vector<std::string>{"A", "B", "C"}));

  // a1 stored again for document D: one row, now after the others.
  ASSERT_TRUE(vault->store_chunk(test_key(), chunk("a1", "D", "second")));
  EXPECT_EQ(*vault->count_chunks(), 4);
  EXPECT_EQ(vault->fetch_chunk(test_key(), "a1")->content, "second");
  // After the replacement, the row order is b1, a2, c1, a1, so documents list as B, A, C, D while
  // the count stays at 4.
  EXPECT_EQ(*vault->list_document_ids(test_key()), (std::vector<std::string>{"B", "A", "C", "D"}));
}

// Text that is not UTF-8 could be sealed but never read back; the store
// refuses it and leaves an earlier row under the same id untouched.
TEST_F(VaultTest, ChunksWithTextThatIsNotUtf8AreRefused) {
  auto vault = open();
  ASSERT_TRUE(vault->store_chunk(test_key(), chunk("a1", "A", "kept")));
  // Each case spoils one field of a chunk that would replace a1, and names the cause expected for
  // it.
  const std::pair<void (*)(DocumentChunk&), const char*> cases[] = {
      {[](DocumentChunk& c) { c.doc_id = "DOC-caf\xE9"; }, "chunk doc_id is not valid UTF-8"},
      {[](DocumentChunk& c) { c.content = "truncated \xF0\x9F"; },
       "chunk content is not valid UTF-8"},
      {[](DocumentChunk& c) { c.category = "\xC0\xAF"; }, "chunk category is not valid UTF-8"},
  };
  for (const auto& [spoil, cause] : cases) {
    DocumentChunk bad = chunk("a1", "A", "replaced");
    spoil(bad);
    auto stored = vault->store_chunk(test_key(), bad);
    ASSERT_FALSE(stored) << cause;
    // Exactly two messages: the store's context, then the field's cause.
    EXPECT_EQ(
        stored.error().messages(),
        (std::vector<std::string>{"Failed to insert encrypted chunk into SQLite vault", cause}));
  }
  EXPECT_EQ(*vault->count_chunks(), 1);
  EXPECT_EQ(vault->fetch_chunk(test_key(), "a1")->content, "kept");
  EXPECT_EQ(*vault->list_document_ids(test_key()), std::vector<std::string>{"A"});
}

TEST_F(VaultTest, DamagedRowsFailToFetchAndAreSkippedByTheListing) {
  auto vault = open();
  ASSERT_TRUE(vault->store_chunk(test_key(), chunk("n1", "N")));
  ASSERT_TRUE(vault->store_chunk(test_key(), chunk("c1", "C")));
  ASSERT_TRUE(vault->store_chunk(test_key(), chunk("ok", "K")));
  // An 11-byte nonce fails the length check, and its message stands alone because the fetch adds
  // no context to unsealing errors.
  tamper("UPDATE encrypted_chunks SET nonce = substr(nonce, 1, 11) WHERE chunk_id = 'n1'");
  // Byte 5 becomes 0xff, or 0x00 when it already was 0xff, so it always changes.
  tamper(
      "UPDATE encrypted_chunks SET ciphertext = CAST(substr(ciphertext, 1, 4) || "
      "CASE WHEN substr(ciphertext, 5, 1) = x'ff' THEN x'00' ELSE x'ff' END || "
      "substr(ciphertext, 6) AS BLOB) WHERE chunk_id = 'c1'");

  auto nonce = vault->fetch_chunk(test_key(), "n1");
  ASSERT_FALSE(nonce);
  EXPECT_EQ(nonce.error().messages(),
            std::vector<std::string>{"Corrupted nonce in SQLite database for chunk 'n1'"});
  auto changed = vault->fetch_chunk(test_key(), "c1");
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().outermost(),
            "Failed to decrypt chunk with current session key (invalid key or tampered record)");
  // The listing skips both damaged rows and keeps only K.
  EXPECT_EQ(*vault->list_document_ids(test_key()), std::vector<std::string>{"K"});
  EXPECT_EQ(*vault->count_chunks(), 3);

  // A text cell where a blob belongs is reported, not misread.
  tamper("UPDATE encrypted_chunks SET nonce = 'abcdefghijkl' WHERE chunk_id = 'ok'");
  auto text_cell = vault->fetch_chunk(test_key(), "ok");
  ASSERT_FALSE(text_cell);
  EXPECT_EQ(text_cell.error().messages(),
            (std::vector<std::string>{"Encrypted chunk with ID 'ok' not found",
                                      "Invalid column type Text at index: 0, name: nonce"}));
}

// The fetch statement outlives each fetch: it must release the file between
// fetches, see other connections' writes, and still report a vanished table
// as a statement that does not prepare.
TEST_F(VaultTest, RepeatedFetchesReleaseTheFileAndSeeChanges) {
  auto vault = open();
  ASSERT_TRUE(vault->store_chunk(test_key(), chunk("a1", "A")));
  ASSERT_TRUE(vault->store_chunk(test_key(), chunk("b1", "B")));
  // A miss comes first, so the kept statement is prepared and must be reset after a step that
  // found no row.
  EXPECT_FALSE(vault->fetch_chunk(test_key(), "zz"));
  EXPECT_EQ(vault->fetch_chunk(test_key(), "a1")->doc_id, "A");
  tamper("DELETE FROM encrypted_chunks WHERE chunk_id = 'a1'");  // fails if a1's read is open
  // The kept statement sees the other connection's delete.
  EXPECT_EQ(vault->fetch_chunk(test_key(), "a1").error().outermost(),
            "Encrypted chunk with ID 'a1' not found");
  EXPECT_EQ(vault->fetch_chunk(test_key(), "b1")->doc_id, "B");

  // With the table gone, the kept statement fails at its step and is finalised, and the fresh
  // prepare reports the missing table.
  tamper("DROP TABLE encrypted_chunks");
  auto dropped = vault->fetch_chunk(test_key(), "b1");
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error().messages(),
            (std::vector<std::string>{"Failed to prepare chunk query statement",
                                      "no such table: encrypted_chunks"}));
}

TEST_F(VaultTest, SealedJsonThatDoesNotParseIsReported) {
  auto vault = open();
  ASSERT_TRUE(vault->store_chunk(test_key(), chunk("p1", "P")));
  // Replace the row's sealed text with a valid sealing of JSON lacking `content`.
  DocumentChunk bad = chunk("p1", "P");
  std::string json = write_chunk_json(bad);
  // Removes the content member and its trailing comma, leaving JSON that parses but lacks the
  // field.
  json.replace(json.find(R"("content")"), std::string(R"("content":"some words",)").size(), "");
  auto sealed = encrypt_chunk(test_key(), json);
  ASSERT_TRUE(sealed);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
  sqlite3_stmt* statement = nullptr;
  // No WHERE clause is needed, since p1 is the only row.
  sqlite3_prepare_v2(db, "UPDATE encrypted_chunks SET nonce = ?1, ciphertext = ?2", -1, &statement,
                     nullptr);
  sqlite3_bind_blob(statement, 1, sealed->nonce.data(), 12, SQLITE_STATIC);
  sqlite3_bind_blob(statement, 2, sealed->sealed.data(), static_cast<int>(sealed->sealed.size()),
                    SQLITE_STATIC);
  EXPECT_EQ(sqlite3_step(statement), SQLITE_DONE);
  sqlite3_finalize(statement);
  sqlite3_close(db);

  auto fetched = vault->fetch_chunk(test_key(), "p1");
  ASSERT_FALSE(fetched);
  auto messages = fetched.error().messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0], "Failed to deserialize decrypted DocumentChunk");
  // The cause is the parser's message, checked only for its start.
  EXPECT_EQ(messages[1].rfind("missing field `content`", 0), 0u);
  // The listing skips the row that does not parse.
  EXPECT_TRUE(vault->list_document_ids(test_key())->empty());
}

TEST_F(VaultTest, EmptyVault) {
  auto vault = open();
  EXPECT_EQ(*vault->count_chunks(), 0);
  EXPECT_TRUE(vault->list_document_ids(test_key())->empty());
}

// Rows are written oldest first: o under the key, f under another key.
TEST_F(VaultTest, KeyOpensTheVaultWhenAnyOfItsNewestEightRowsUnseal) {
  // Each string lists rows oldest first. In "o" followed by seven f's, o is the eighth newest row
  // and within the probe's reach; with eight f's it is ninth and out of reach, so the answer is
  // false. The empty string is the empty vault, which answers true.
  const std::pair<std::string, bool> cases[] = {
      {"", true},
      {"ooo", true},
      {"fff", false},
      {"ffo", true},
      {"o" + std::string(7, 'f'), true},  // only the oldest of the newest eight opens
      {"o" + std::string(8, 'f'), false},
      {std::string(8, 'f') + "o", true},
  };
  for (const auto& [rows, opens] : cases) {
    SCOPED_TRACE(rows);
    // A new file for each case, so rows from earlier cases do not count.
    auto vault = open_vault((dir_ / ("probe_" + rows + ".db")).string());
    ASSERT_TRUE(vault);
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const SessionKey key = rows[i] == 'o' ? test_key() : test_key('4');
      ASSERT_TRUE((*vault)->store_chunk(key, chunk("c" + std::to_string(i), "D")));
    }
    auto probed = (*vault)->key_opens_newest_rows(test_key());
    ASSERT_TRUE(probed) << probed.error().report();
    EXPECT_EQ(*probed, opens);
  }
}

TEST_F(VaultTest, OpeningFailures) {
  // A missing folder gives a cannot-open code, so the path is appended to SQLite's message.
  auto missing_folder = open_vault((dir_ / "no_such_folder" / "v.db").string());
  ASSERT_FALSE(missing_folder);
  EXPECT_EQ(missing_folder.error().messages(),
            (std::vector<std::string>{
                "Failed to open or create SQLite document database",
                "unable to open database file: " + (dir_ / "no_such_folder" / "v.db").string()}));

  // Opening this file succeeds, and the failure comes when the schema is created.
  std::ofstream(path_) << "This is a plain text file, long enough to have a header page.\n"
                       << std::string(200, 'x');
  auto not_sqlite = open_vault(path_);
  ASSERT_FALSE(not_sqlite);
  EXPECT_EQ(not_sqlite.error().messages(),
            (std::vector<std::string>{"Failed to initialize encrypted_chunks schema",
                                      "file is not a database"}));

  // A NUL byte and a byte sequence that is not UTF-8 are both refused before SQLite is called.
  for (std::string bad : {std::string("a\0b", 3), std::string("v\xff.db")}) {
    auto refused = open_vault(bad);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().outermost(), "Failed to open or create SQLite document database");
  }
}

TEST_F(VaultTest, UriPathsAreSqliteUris) {
  // With the URI flag set, "file:" names a URI, and mode=rwc lets SQLite create the file at the
  // plain path.
  auto vault = open_vault("file:" + path_ + "?mode=rwc");
  ASSERT_TRUE(vault);
  ASSERT_TRUE((*vault)->store_chunk(test_key(), chunk("u1", "U")));
  EXPECT_TRUE(fs::exists(path_));
}

}  // namespace
}  // namespace tallowmere
