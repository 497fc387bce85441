// SessionKey: the vault's 32-byte AES-256 key. Every copy overwrites its bytes
// with zeros when destroyed. VaultKeyHolder: the process's optional current
// key behind the fair asynchronous reader-writer lock; empty means the vault is
// locked. The holder is thread-safe; callers never keep its lock, they take a
// copy of the key (which they must not log, print or put in an error text).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "common/app_error.h"
#include "common/async_rw_lock.h"

namespace tallowmere {

class SessionKey {
 public:
  static constexpr std::size_t kSize = 32;

  // Exactly 64 hexadecimal digits (either case), two per byte, high half first.
  // Fails with "Invalid key hex: Odd number of digits", "Invalid key hex:
  // Invalid character 'c' at position n", or "SessionKey slice must be exactly
  // 32 bytes, got n".
  static Result<SessionKey> from_hex(std::string_view text);
  static Result<SessionKey> from_bytes(std::span<const std::uint8_t> bytes);

  SessionKey(const SessionKey& other) = default;
  SessionKey& operator=(const SessionKey& other) = default;
  ~SessionKey();

  std::span<const std::uint8_t, kSize> bytes() const { return bytes_; }

 private:
  SessionKey() = default;
  std::array<std::uint8_t, kSize> bytes_{};
};

class VaultKeyHolder {
 public:
  // A copy of the key, if one is set; the read lock is released at once.
  boost::asio::awaitable<std::optional<SessionKey>> current_key();
  // Stores `key`, zeroing the one it replaces.
  boost::asio::awaitable<void> set_key(SessionKey key);

 private:
  AsyncRwLock lock_;
  std::optional<SessionKey> key_;  // guarded by lock_
};

}  // namespace tallowmere
