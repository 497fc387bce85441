/*
 * Parses and holds the vault key: from_hex turns digits into bytes and hands them to from_bytes,
 * which checks the length. Every temporary byte buffer and every destroyed key is zeroed with
 * OPENSSL_cleanse. VaultKeyHolder copies the key out under the read side of its asynchronous lock
 * and replaces it under the write side.
 */
#include "vector_store/session_key.h"

#include <openssl/crypto.h>

#include <string>
#include <vector>

namespace tallowmere {
namespace {

int hex_digit(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A byte shown as the character of that code point between single quotes,
// with the escapes a debugging view uses.
std::string quoted_char(unsigned char c) {
  switch (c) {
    case '\'':
      return "'\\''";
    case '\\':
      return "'\\\\'";
    case '\t':
      return "'\\t'";
    case '\n':
      return "'\\n'";
    case '\r':
      return "'\\r'";
    case 0:
      return "'\\0'";
    default:
      break;
  }
  if (c < 0x20 || (c >= 0x7F && c < 0xA0) || c == 0xAD) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "'\\u{";
    if (c >= 0x10) out += kHex[c >> 4];
    out += kHex[c & 0xF];
    return out + "}'";
  }
  std::string out = "'";
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
  return out + "'";
}

}  // namespace

SessionKey::~SessionKey() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

Result<SessionKey> SessionKey::from_hex(std::string_view text) {
  // Oddness is checked first, so an empty text passes here and fails in from_bytes with a count of
  // 0.
  if (text.size() % 2 != 0) return AppError("Invalid key hex: Odd number of digits");
  std::vector<std::uint8_t> bytes(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    int digit = hex_digit(c);
    if (digit < 0) {
      OPENSSL_cleanse(bytes.data(), bytes.size());
      return AppError("Invalid key hex: Invalid character " + quoted_char(c) + " at position " +
                      std::to_string(i));
    }
    // Two digits fill each byte, high half first: for "1f" the byte becomes 0x01, then 0x01 << 4 |
    // 15 = 0x1f.
    bytes[i / 2] = static_cast<std::uint8_t>(bytes[i / 2] << 4 | digit);
  }
  Result<SessionKey> key = from_bytes(bytes);
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return key;
}

Result<SessionKey> SessionKey::from_bytes(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != kSize) {
    return AppError("SessionKey slice must be exactly 32 bytes, got " +
                    std::to_string(bytes.size()));
  }
  SessionKey key;
  std::copy(bytes.begin(), bytes.end(), key.bytes_.begin());
  return key;
}

boost::asio::awaitable<std::optional<SessionKey>> VaultKeyHolder::current_key() {
  std::optional<SessionKey> copy;
  {
    ReadGuard guard = co_await lock_.read();
    copy = key_;
  }
  co_return copy;
}

boost::asio::awaitable<void> VaultKeyHolder::set_key(SessionKey key) {
  WriteGuard guard = co_await lock_.write();
  // reset destroys the old key first, so its destructor zeroes it before the new copy is placed.
  key_.reset();
  key_.emplace(key);
}

}  // namespace tallowmere
