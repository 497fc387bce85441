// Where the vault key comes from, so that rows sealed in an earlier run stay
// readable: RAG_VAULT_KEY (64 hexadecimal digits) when set, else a key file,
// RAG_VAULT_KEY_FILE or by default the database path followed by ".key". A
// missing key file is created owner-only (0600) holding the lower-case hex of
// 32 fresh strong random bytes, and one console line names the file; it
// appears whole or not at all, and an existing file is never replaced. The
// key itself is never printed, logged or put in an error text.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "common/app_error.h"
#include "vector_store/session_key.h"

namespace tallowmere {

struct VaultKeySource {
  std::optional<std::string> key_text;  // the key itself, as hexadecimal digits
  std::string key_file;                 // used when key_text is absent
};

// Reads RAG_VAULT_KEY and RAG_VAULT_KEY_FILE (unset or blank means absent).
VaultKeySource vault_key_source_from_env(std::string_view database_path);

// The key from `source`; a created key file is announced on `console`. Fails
// with "Failed to load vault key", caused by the from_hex message for a
// malformed key or by the file error.
Result<SessionKey> load_vault_key(const VaultKeySource& source, std::ostream& console);

// Where `source` takes the key from, for messages: "RAG_VAULT_KEY" or "the key
// file" and its quoted path. Never the key.
std::string key_source_name(const VaultKeySource& source);

}  // namespace tallowmere
