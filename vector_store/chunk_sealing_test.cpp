/*
 * Checks sealing end to end. Two sealings of one text get different nonces and ciphertexts, yet
 * both open, and the empty text seals to a bare tag. Any single-bit change, a different key or a
 * too-short text fails with the authentication message, and document-id digests are lower-case hex
 * of fixed length.
 */
#include "vector_store/chunk_sealing.h"

#include <gtest/gtest.h>

namespace tallowmere {
namespace {

const char* const kAuthFailure = "AES-256-GCM decryption failed or invalid authentication tag: ";

// A key of 64 identical hex digits; a different digit gives a different key.
SessionKey test_key(char digit = '7') { return *SessionKey::from_hex(std::string(64, digit)); }

TEST(ChunkSealing, TwoSealingsDifferAndBothOpen) {
  const std::string text = R"({"chunk_id":"0123456789abcdef","content":"x"})";
  auto a = encrypt_chunk(test_key(), text);
  auto b = encrypt_chunk(test_key(), text);
  ASSERT_TRUE(a && b);
  // Each sealing draws its own random nonce, so equal texts still seal differently.
  EXPECT_NE(a->nonce, b->nonce);
  EXPECT_NE(a->sealed, b->sealed);
  EXPECT_EQ(a->sealed.size(), text.size() + kTagSize);
  EXPECT_EQ(*decrypt_chunk(test_key(), a->sealed, a->nonce), text);
  EXPECT_EQ(*decrypt_chunk(test_key(), b->sealed, b->nonce), text);

  auto empty = encrypt_chunk(test_key(), "");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->sealed.size(), kTagSize);
  EXPECT_EQ(*decrypt_chunk(test_key(), empty->sealed, empty->nonce), "");
}

TEST(ChunkSealing, AnyFlippedBitOrWrongKeyFailsAuthentication) {
  // These 17 bytes seal to 33 bytes, so the loops below flip 96 nonce bits and 264 text-and-tag
  // bits.
  auto sealed = encrypt_chunk(test_key(), "seventeen bytes!!");
  ASSERT_TRUE(sealed);
  auto expect_refused = [](const Result<std::string>& opened) {
    ASSERT_FALSE(opened);
    // rfind at position 0 tests that the outermost message starts with the prefix.
    EXPECT_EQ(opened.error().outermost().rfind(kAuthFailure, 0), 0u) << opened.error().outermost();
  };
  for (std::size_t bit = 0; bit < kNonceSize * 8; ++bit) {
    auto nonce = sealed->nonce;
    nonce[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    expect_refused(decrypt_chunk(test_key(), sealed->sealed, nonce));
  }
  for (std::size_t bit = 0; bit < sealed->sealed.size() * 8; ++bit) {  // text and tag
    auto bytes = sealed->sealed;
    bytes[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    expect_refused(decrypt_chunk(test_key(), bytes, sealed->nonce));
  }
  expect_refused(decrypt_chunk(test_key('8'), sealed->sealed, sealed->nonce));
  // 15 bytes is one short of a tag, which reaches the too-short check.
  std::vector<std::uint8_t> short_text(sealed->sealed.begin(), sealed->sealed.begin() + 15);
  expect_refused(decrypt_chunk(test_key(), short_text, sealed->nonce));
}

TEST(ChunkSealing, DocIdDigest) {
  // Fixed expected digests of the empty string and of "abc".
  EXPECT_EQ(hash_doc_id(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hash_doc_id("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  std::string digest = hash_doc_id("DOC-\xc3\xa9t\xc3\xa9.pdf");
  EXPECT_EQ(digest.size(), 64u);
  EXPECT_EQ(digest.find_first_not_of("0123456789abcdef"), std::string::npos);
}

}  // namespace
}  // namespace tallowmere
