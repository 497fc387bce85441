/*
 * Checks every from_hex failure message, case-insensitive parsing, zeroing on destruction, and the
 * holder's empty-then-latest behaviour inside a single-threaded io_context.
 */
#include "vector_store/session_key.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <string>

namespace tallowmere {
namespace {

const std::string kHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

// Only oddness is checked before characters: 62 or 66 digits parse fully and fail the byte count,
// while the newline making 64 digits is reported by position. The byte 0xC3 at position 62 is
// shown as the bytes 0xC3 0x83, from 0xC0 | 0xC3 >> 6 and 0x80 | (0xC3 & 0x3F).
TEST(SessionKey, HexEdgeCases) {
  struct Case {
    std::string text;
    const char* message;
  } cases[] = {
      {kHex.substr(0, 63), "Invalid key hex: Odd number of digits"},
      {kHex.substr(0, 62), "SessionKey slice must be exactly 32 bytes, got 31"},
      {kHex + "00", "SessionKey slice must be exactly 32 bytes, got 33"},
      {"", "SessionKey slice must be exactly 32 bytes, got 0"},
      {kHex.substr(0, 5) + "g" + kHex.substr(6),
       "Invalid key hex: Invalid character 'g' at position 5"},
      {" " + kHex.substr(1), "Invalid key hex: Invalid character ' ' at position 0"},
      {kHex.substr(0, 62) + "\xc3\xa9",
       "Invalid key hex: Invalid character '\xc3\x83' at position 62"},
      {kHex.substr(0, 63) + "\n", "Invalid key hex: Invalid character '\\n' at position 63"},
  };
  for (const Case& c : cases) {
    auto key = SessionKey::from_hex(c.text);
    ASSERT_FALSE(key) << c.text;
    EXPECT_EQ(key.error().messages(), std::vector<std::string>{c.message});
  }

  auto lower = SessionKey::from_hex(kHex);
  std::string upper = kHex;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  auto upper_key = SessionKey::from_hex(upper);
  ASSERT_TRUE(lower && upper_key);
  for (std::size_t i = 0; i < SessionKey::kSize; ++i) {
    // kHex spells the bytes 0 through 31 in order, and parsing is the same in either case.
    EXPECT_EQ(lower->bytes()[i], i);
    EXPECT_EQ(upper_key->bytes()[i], i);
  }
}

TEST(SessionKey, EveryCopyIsZeroedOnDestruction) {
  auto key = SessionKey::from_hex(kHex);
  ASSERT_TRUE(key);
  // Placement new into raw storage lets the test read the object's bytes after its destructor has
  // run.
  alignas(SessionKey) unsigned char storage[sizeof(SessionKey)];
  auto* copy = new (storage) SessionKey(*key);
  EXPECT_EQ(copy->bytes()[31], 31);
  copy->~SessionKey();
  for (unsigned char b : storage) EXPECT_EQ(b, 0);
}

TEST(VaultKeyHolder, StartsEmptyThenHoldsTheLatestKey) {
  boost::asio::io_context io;
  VaultKeyHolder holder;
  std::vector<std::optional<int>> seen;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        auto none = co_await holder.current_key();
        seen.push_back(none ? std::optional<int>(none->bytes()[1]) : std::nullopt);
        co_await holder.set_key(*SessionKey::from_hex(kHex));
        auto first = co_await holder.current_key();
        seen.push_back(first->bytes()[1]);
        co_await holder.set_key(*SessionKey::from_hex(std::string(64, 'f')));
        auto second = co_await holder.current_key();
        seen.push_back(second->bytes()[1]);
      },
      boost::asio::detached);
  io.run();
  // Byte 1 is 0x01 in kHex and 0xff in the all-f key, so each set_key replaced what came before.
  EXPECT_EQ(seen, (std::vector<std::optional<int>>{std::nullopt, 1, 0xff}));
}

}  // namespace
}  // namespace tallowmere
