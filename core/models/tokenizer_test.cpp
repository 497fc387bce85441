/*
 * Tests Tokenizer end to end: loading from fixture files, inline JSON and vocab/merges files, then
 * checking ids, attention masks, type ids, truncation, decoding, and the messages produced by
 * malformed definitions. The load and ids helpers wrap from_json and encode with special tokens,
 * recording failures without aborting the test.
 */
#include "core/models/tokenizer.h"

#include <gtest/gtest.h>

#include <fstream>

#include <unistd.h>

namespace tallowmere {
namespace {

const std::filesystem::path kFixtures = TALLOWMERE_MODEL_FIXTURES;

// Uses EXPECT_TRUE because gtest's ASSERT macros cannot be used in a function that returns a
// value.
Tokenizer load(const std::string& json) {
  auto tokenizer = Tokenizer::from_json(json);
  EXPECT_TRUE(tokenizer) << tokenizer.error().outermost();
  return std::move(tokenizer).value();
}

std::vector<std::uint32_t> ids(const Tokenizer& tokenizer, std::string_view text) {
  auto encoded = tokenizer.encode(text, AddSpecialTokens::kYes);
  EXPECT_TRUE(encoded) << encoded.error().outermost();
  // On failure it returns an empty list, so the caller's comparison also fails.
  return encoded ? encoded->ids : std::vector<std::uint32_t>{};
}

TEST(Tokenizer, WordPieceFixtureEncodesWithTemplateAndPadding) {
  auto tokenizer = Tokenizer::from_file(kFixtures / "wordpiece_tokenizer.json");
  ASSERT_TRUE(tokenizer) << tokenizer.error().outermost();
  const auto cls = *tokenizer->token_to_id("[CLS]"), sep = *tokenizer->token_to_id("[SEP]");
  const auto hello = *tokenizer->token_to_id("hello"), world = *tokenizer->token_to_id("world");
  const auto bang = *tokenizer->token_to_id("!");

  auto encoded = tokenizer->encode("Hello, WORLD!", AddSpecialTokens::kYes);
  ASSERT_TRUE(encoded);
  // Shows the fixture lowercasing the input, adding [CLS]/[SEP], and padding with id 0 to length
  // 16. The mask marks the six real tokens with 1.
  std::vector<std::uint32_t> expected = {cls,   hello, *tokenizer->token_to_id(","),
                                         world, bang,  sep};
  expected.resize(16, 0);
  EXPECT_EQ(encoded->ids, expected);
  std::vector<std::uint32_t> mask(6, 1);
  mask.resize(16, 0);
  EXPECT_EQ(encoded->attention_mask, mask);
  EXPECT_EQ(encoded->type_ids, std::vector<std::uint32_t>(16, 0));

  auto empty = tokenizer->encode("", AddSpecialTokens::kYes);
  ASSERT_TRUE(empty);
  // Empty text still gets [CLS] and [SEP]; only those two are checked, since the rest is padding.
  EXPECT_EQ(std::vector<std::uint32_t>(empty->ids.begin(), empty->ids.begin() + 2),
            (std::vector<std::uint32_t>{cls, sep}));

  auto text = tokenizer->decode(encoded->ids, SkipSpecialTokens::kYes);
  ASSERT_TRUE(text);
  // WordPiece cleanup turns "hello , world !" into "hello, world!" by pulling punctuation onto the
  // previous word.
  EXPECT_EQ(*text, "hello, world!");
  auto with_specials =
      tokenizer->decode(std::vector<std::uint32_t>{cls, hello}, SkipSpecialTokens::kNo);
  // With specials kept, [CLS] appears as text, separated from the next token by a space.
  EXPECT_EQ(*with_specials, "[CLS] hello");
}

TEST(Tokenizer, TruncationKeepsRoomForTheSpecialTokens) {
  auto tokenizer = Tokenizer::from_file(kFixtures / "wordpiece_unpadded.json");
  ASSERT_TRUE(tokenizer);
  std::string text;
  // 100 words far exceed the limit. The result is 64 ids that still end in [SEP], so truncation
  // leaves room for the specials.
  for (int i = 0; i < 100; ++i) text += "hello ";
  auto encoded = tokenizer->encode(text, AddSpecialTokens::kYes);
  ASSERT_TRUE(encoded);
  EXPECT_EQ(encoded->ids.size(), 64u);
  EXPECT_EQ(encoded->ids.back(), *tokenizer->token_to_id("[SEP]"));
}

TEST(Tokenizer, AnyTextEncodesWithoutCrashing) {
  auto tokenizer = Tokenizer::from_file(kFixtures / "wordpiece_bare.json");
  ASSERT_TRUE(tokenizer);
  // Invalid UTF-8, control bytes including NUL (explicit lengths keep the NUL), a replacement
  // character, 200000 repeated bytes, a four-byte character, and many newlines.
  const std::string texts[] = {std::string("\xFF\xFE broken \xC3", 11),
                               std::string("\0\x01\x7F", 3),
                               "\xEF\xBF\xBD",
                               std::string(200000, 'a'),
                               "\xF0\x9F\x99\x82",
                               std::string(1000, '\n')};
  for (const auto& text : texts) EXPECT_TRUE(tokenizer->encode(text, AddSpecialTokens::kYes));
  // A word longer than 100 characters is one unknown token.
  EXPECT_EQ(ids(*tokenizer, std::string(101, 'a')),
            std::vector<std::uint32_t>{*tokenizer->token_to_id("[UNK]")});
}

TEST(Tokenizer, MalformedDefinitionsFailWithAMessage) {
  const std::string model =
      R"("model": {"type": "WordLevel", "vocab": {"a": 0}, "unk_token": "a"})";
  // Each case pairs a malformed definition with a substring expected somewhere in the error's
  // message chain.
  struct Case {
    std::string json;
    std::string needle;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 1"},
      {"{\"model\": {", "EOF while parsing an object"},
      {"[]", "expected a tokenizer object"},
      {"{}", "missing field `model`"},
      {"{" + model + R"(, "normalizer": {"type": "Precompiled"}})", "`Precompiled`"},
      {"{" + model + R"(, "pre_tokenizer": {"type": "Frobnicate"}})", "`Frobnicate`"},
      {"{" + model + R"(, "decoder": {"type": "CTC"}})", "`CTC`"},
      {"{" + model + R"(, "post_processor": {"type": "Weird"}})", "`Weird`"},
      {R"({"model": {"type": "Unigram", "vocab": []}})", "`Unigram`"},
      {R"({"model": {"type": "BPE", "vocab": {"a": 0}, "merges": ["a b"]}})", "out of vocabulary"},
      {R"({"model": {"type": "BPE", "vocab": [1, 2], "merges": []}})", "vocabulary map"},
      {"{" + model +
           R"(, "pre_tokenizer": {"type": "Split", "pattern": {"Regex": "("}, "behavior": "Isolated"}})",
       "invalid regex pattern"},
      {"{" + model + R"(, "added_tokens": [{"content": "x"}]})", "missing field `id`"},
      {"{" + model + R"(, "normalizer": {"type": "Sequence"}})", "missing field `normalizers`"},
      {"{" + model + R"(, "normalizer": 5})", "expected a normalizer object"},
  };
  for (const auto& c : cases) {
    auto tokenizer = Tokenizer::from_json(c.json);
    ASSERT_FALSE(tokenizer) << c.json;
    std::string all;
    // Joins every message so the needle can match outer or inner context.
    for (const auto& m : tokenizer.error().messages()) all += m + " | ";
    EXPECT_NE(all.find(c.needle), std::string::npos) << c.json << " -> " << all;
  }
  EXPECT_FALSE(Tokenizer::from_file("/nonexistent/tokenizer.json"));
}

TEST(Tokenizer, DefinitionFileMustBeUtf8) {
  const auto path = std::filesystem::temp_directory_path() /
                    ("tallowmere_latin1_tokenizer_" + std::to_string(::getpid()) + ".json");
  std::ofstream(path, std::ios::binary)
      << "{\"model\": {\"type\": \"WordLevel\", \"vocab\": {\"caf\xE9\": 0}, "
         "\"unk_token\": \"caf\xE9\"}}";
  auto tokenizer = Tokenizer::from_file(path);
  // Removed before the assertions so the file is deleted even when ASSERT_FALSE returns early.
  std::filesystem::remove(path);
  ASSERT_FALSE(tokenizer);
  EXPECT_EQ(tokenizer.error().outermost(), "stream did not contain valid UTF-8");
}

TEST(Tokenizer, AddedTokenFlagsShapeTheSplit) {
  auto tokenizer = load(R"({
    "added_tokens": [
      {"id": 10, "content": "<m>", "lstrip": true, "rstrip": false, "single_word": false, "normalized": false, "special": true},
      {"id": 11, "content": "ab", "lstrip": false, "rstrip": false, "single_word": true, "normalized": false, "special": false}],
    "pre_tokenizer": {"type": "Split", "pattern": {"String": " "}, "behavior": "Isolated"},
    "model": {"type": "WordLevel", "vocab": {"x": 0, " ": 1, "<unk>": 2, "xab": 3}, "unk_token": "<unk>"}})");
  // lstrip swallows the space before <m>; single_word keeps "ab" inside "xab".
  EXPECT_EQ(ids(tokenizer, "x <m> x"), (std::vector<std::uint32_t>{0, 10, 1, 0}));
  // single_word keeps "ab" from matching inside "xab". The standalone "ab" is id 11, and the
  // isolated space is id 1.
  EXPECT_EQ(ids(tokenizer, "xab ab"), (std::vector<std::uint32_t>{3, 1, 11}));
  // Special id 10 is skipped while decoding.
  auto decoded = tokenizer.decode(std::vector<std::uint32_t>{0, 10, 0}, SkipSpecialTokens::kYes);
  EXPECT_EQ(*decoded, "x x");
}

TEST(Tokenizer, BareBytePairModelFromVocabAndMerges) {
  const auto dir = std::filesystem::temp_directory_path() / "tallowmere_bpe_files";
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "vocab.json") << R"({"a": 0, "b": 1, "c": 2, "ab": 3, "abc": 4, "bc": 5})";
  // The "#version" header line is skipped; merge rank follows line order.
  std::ofstream(dir / "merges.txt") << "#version: 0.2\nb c\na b\nab c\n";
  std::ofstream(dir / "bad_merges.txt") << "a b\nab\n";
  auto tokenizer = Tokenizer::from_bpe_files(dir / "vocab.json", dir / "merges.txt");
  ASSERT_TRUE(tokenizer) << tokenizer.error().outermost();
  // "b c" ranks first, so "abc" becomes a + bc, which has no merge.
  EXPECT_EQ(ids(*tokenizer, "abc"), (std::vector<std::uint32_t>{0, 5}));
  EXPECT_EQ(ids(*tokenizer, "ab"), (std::vector<std::uint32_t>{3}));
  // No unknown token: characters outside the vocabulary are dropped.
  EXPECT_EQ(ids(*tokenizer, "zab"), (std::vector<std::uint32_t>{3}));
  // Without a decoder, tokens are joined by spaces; unknown ids are left out.
  EXPECT_EQ(*tokenizer->decode(std::vector<std::uint32_t>{3, 99, 2}, SkipSpecialTokens::kNo),
            "ab c");

  auto bad = Tokenizer::from_bpe_files(dir / "vocab.json", dir / "bad_merges.txt");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().outermost(), "Merges text file invalid at line 2");
  // Cleans up the temporary directory, which is otherwise shared between runs.
  std::filesystem::remove_all(dir);
}

TEST(Tokenizer, ByteLevelDecodingOfSplitCharacters) {
  // "é" is two bytes, each its own byte-level token here.
  auto tokenizer = load(R"({
    "pre_tokenizer": {"type": "ByteLevel", "add_prefix_space": false, "use_regex": true},
    "decoder": {"type": "ByteLevel"},
    "model": {"type": "BPE", "vocab": {"Ã": 0, "©": 1, "h": 2, "i": 3, "hi": 4, "Ġ": 5}, "merges": ["h i"]}})");
  // "hi" merges to 4, the space maps to Ġ (id 5), and each byte of é is its own token.
  EXPECT_EQ(ids(tokenizer, "hi \xC3\xA9"), (std::vector<std::uint32_t>{4, 5, 0, 1}));
  // A lone first byte cannot form a character, so it decodes to U+FFFD.
  EXPECT_EQ(*tokenizer.decode(std::vector<std::uint32_t>{0}, SkipSpecialTokens::kNo),
            "\xEF\xBF\xBD");
  // Adjacent byte tokens are reassembled into the original character.
  EXPECT_EQ(*tokenizer.decode(std::vector<std::uint32_t>{4, 5, 0, 1}, SkipSpecialTokens::kNo),
            "hi \xC3\xA9");
}

}  // namespace
}  // namespace tallowmere
