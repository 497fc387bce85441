/*
 * Seals and opens chunk text with AES-256-GCM through OpenSSL's EVP interface, and hashes document
 * ids with SHA-256. encrypt_chunk draws a fresh nonce, builds a cipher context, runs the text
 * through it in int-sized steps and appends the tag. decrypt_chunk builds a decrypting context,
 * sets the expected tag before the final step and wipes its output when the tag fails. The cipher
 * object is fetched once and shared by every call, while each call owns its own context, which the
 * unique_ptr frees on every return path.
 */
#include "vector_store/chunk_sealing.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <climits>
#include <memory>

#include "common/secure_random.h"

namespace tallowmere {
namespace {

constexpr std::uint64_t kMaxPlaintext = std::uint64_t{1} << 36;
constexpr std::size_t kStep = std::size_t{1} << 30;  // EVP lengths are ints

struct ContextFree {
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, ContextFree>;

// Takes the earliest queued error code of this thread and empties the queue, so a later failure
// does not report a stale reason.
std::string openssl_reason() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown OpenSSL failure";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

// Fetched once: implicit fetching on every initialisation costs more than
// sealing a small chunk.
const EVP_CIPHER* aes_256_gcm() {
  // A function-local static is initialised once, even under concurrent first calls; when the fetch
  // returns null, the built-in cipher object is used instead.
  static const EVP_CIPHER* cipher = [] {
    const EVP_CIPHER* fetched = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    return fetched != nullptr ? fetched : EVP_aes_256_gcm();
  }();
  return cipher;
}

// `nonce` must point at kNonceSize bytes; GCM's default IV length is 12, the same as kNonceSize,
// so no IV length is set here.
Result<CipherContext> new_context(const SessionKey& key, const std::uint8_t* nonce, bool encrypt) {
  CipherContext context(EVP_CIPHER_CTX_new());
  if (!context || EVP_CipherInit_ex(context.get(), aes_256_gcm(), nullptr, key.bytes().data(),
                                    nonce, encrypt ? 1 : 0) != 1) {
    return AppError("Failed to initialize AES-256-GCM cipher: " + openssl_reason());
  }
  return context;
}

// Runs the cipher over `in` into `out` (same length) in int-sized steps.
bool update(EVP_CIPHER_CTX* context, const std::uint8_t* in, std::size_t size, std::uint8_t* out) {
  // Example: 2^31 + 5 bytes go through as 2^30, 2^30 and 5; GCM writes as many bytes as it reads,
  // so `written` advances `done` by the whole step.
  for (std::size_t done = 0; done < size;) {
    int step = static_cast<int>(std::min(kStep, size - done));
    int written = 0;
    if (EVP_CipherUpdate(context, out + done, &written, in + done, step) != 1) return false;
    done += static_cast<std::size_t>(written);
  }
  return true;
}

}  // namespace

Result<SealedChunk> encrypt_chunk(const SessionKey& key, std::string_view plaintext) {
  SealedChunk result{};
  fill_secure_random(result.nonce);
  auto context = new_context(key, result.nonce.data(), true);
  if (!context) return std::move(context).error();
  if (plaintext.size() > kMaxPlaintext) {
    return AppError("AES-256-GCM encryption failed: plaintext longer than 2^36 bytes");
  }
  // Room for the ciphertext and the tag: a 17-byte plaintext gives 33 bytes, with the tag in bytes
  // 17 to 32.
  result.sealed.resize(plaintext.size() + kTagSize);
  int final_size = 0;
  // GCM's final step writes no bytes here, so the tag read afterwards lands right after the
  // ciphertext; an empty plaintext skips the update loop and yields the 16-byte tag alone.
  if (!update(context->get(), reinterpret_cast<const std::uint8_t*>(plaintext.data()),
              plaintext.size(), result.sealed.data()) ||
      EVP_CipherFinal_ex(context->get(), result.sealed.data() + plaintext.size(), &final_size) !=
          1 ||
      EVP_CIPHER_CTX_ctrl(context->get(), EVP_CTRL_GCM_GET_TAG, kTagSize,
                          result.sealed.data() + plaintext.size()) != 1) {
    return AppError("AES-256-GCM encryption failed: " + openssl_reason());
  }
  return result;
}

Result<std::string> decrypt_chunk(const SessionKey& key, std::span<const std::uint8_t> sealed,
                                  std::span<const std::uint8_t, kNonceSize> nonce) {
  auto context = new_context(key, nonce.data(), false);
  if (!context) return std::move(context).error();
  static constexpr const char* kFailed =
      "AES-256-GCM decryption failed or invalid authentication tag: ";
  if (sealed.size() < kTagSize) return AppError(std::string(kFailed) + "sealed text too short");
  if (sealed.size() > kMaxPlaintext + 2 * kTagSize) {
    return AppError(std::string(kFailed) + "sealed text too long");
  }
  // Everything before the last 16 bytes is ciphertext, so 33 sealed bytes give 17 plaintext bytes.
  const std::size_t size = sealed.size() - kTagSize;
  std::string plaintext(size, '\0');
  auto* out = reinterpret_cast<std::uint8_t*>(plaintext.data());
  int final_size = 0;
  // OpenSSL compares the tag in constant time inside the final step.
  bool opened = update(context->get(), sealed.data(), size, out) &&
                EVP_CIPHER_CTX_ctrl(context->get(), EVP_CTRL_GCM_SET_TAG, kTagSize,
                                    const_cast<std::uint8_t*>(sealed.data() + size)) == 1 &&
                EVP_CipherFinal_ex(context->get(), out + size, &final_size) == 1;
  // Decrypted bytes sit in `plaintext` even when the tag fails, so they are wiped before the error
  // returns; the queued OpenSSL errors are dropped because the message does not use them.
  if (!opened) {
    OPENSSL_cleanse(plaintext.data(), plaintext.size());
    ERR_clear_error();
    return AppError(std::string(kFailed) + "authentication tag mismatch");
  }
  return plaintext;
}

std::string hash_doc_id(std::string_view doc_id) {
  // SHA-256 gives 32 bytes, and each byte becomes two hex digits, high nibble first: 0xba becomes
  // "ba", so the text is 64 characters.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(doc_id.data(), doc_id.size(), digest, &length, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(2 * length);
  for (unsigned int i = 0; i < length; ++i) {
    text += kHex[digest[i] >> 4];
    text += kHex[digest[i] & 0xF];
  }
  return text;
}

}  // namespace tallowmere
