// Sealing of a chunk's JSON text with AES-256-GCM (OpenSSL EVP): a fresh
// 12-byte nonce per sealing from the thread-local strong random source, the
// 16-byte tag appended to the ciphertext, no associated data. And the digest
// that stands for a document id in the vault. Stateless and thread-safe; no
// plaintext is ever released from a failed unsealing, and no error text holds
// key or plaintext bytes.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/app_error.h"
#include "vector_store/session_key.h"

namespace tallowmere {

inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;

struct SealedChunk {
  std::array<std::uint8_t, kNonceSize> nonce;
  std::vector<std::uint8_t> sealed;  // ciphertext followed by the tag
};

// Fails with "AES-256-GCM encryption failed: ..." for a plaintext above 2^36 bytes.
Result<SealedChunk> encrypt_chunk(const SessionKey& key, std::string_view plaintext);

// Fails with "AES-256-GCM decryption failed or invalid authentication tag: ..."
// for a sealed text under 16 or over 2^36 + 32 bytes, or a tag that does not
// match (a wrong key and a changed record look the same).
Result<std::string> decrypt_chunk(const SessionKey& key, std::span<const std::uint8_t> sealed,
                                  std::span<const std::uint8_t, kNonceSize> nonce);

// SHA-256 of the id's bytes as 64 lower-case hexadecimal digits.
std::string hash_doc_id(std::string_view doc_id);

}  // namespace tallowmere
