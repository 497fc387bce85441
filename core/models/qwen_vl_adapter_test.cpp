/*
 * Tests load_qwen_vl_adapter against temporary folders built by QwenModelDir, checking the adapter
 * it returns and the exact text on both streams. The cases cover a complete folder, each required
 * file missing, a vision model that does not load, decoder and tokenizer failures, the byte-pair
 * fallback, and missing or unreadable table files. Two cases also run a generation to show that
 * the loaded adapter works.
 */
#include "core/models/qwen_vl_adapter.h"

#include <gtest/gtest.h>

#include "common/quoted_path.h"
#include "core/models/qwen_test_support.h"

namespace tallowmere {
namespace {

using testing::QwenFiles;
using testing::QwenModelDir;

struct Loaded {
  std::shared_ptr<const QwenVlAdapter> adapter;
  std::string out, err;
};

// Captures both streams so each test can compare their exact text.
Loaded load(const QwenModelDir& dir) {
  std::ostringstream out, err;
  auto adapter = load_qwen_vl_adapter(dir.root(), out, err);
  return {std::move(adapter), out.str(), err.str()};
}

TEST(QwenVlAdapter, LoadsEveryPartAndPrintsItsLines) {
  QwenModelDir dir(QwenFiles{});
  const auto loaded = load(dir);
  ASSERT_TRUE(loaded.adapter) << loaded.err;
  const auto llm = dir.folder() / "llmmodel.onnx";
  // No table message appears because the fixture table files are present, and no vision warning
  // appears because the vision model loads.
  EXPECT_EQ(loaded.out,
            "Initializing Qwen Multimodal LLM (Brain + Vision + OCR Core)...\n"
            " - LLM Brain Model: " +
                llm.string() + "\n" +
                " - Loading Qwen Vision Model: " + (dir.folder() / "visionmodel.onnx").string() +
                "\nSuccessfully attached Local Qwen LLM from " + quoted_path(llm) + "\n");
  EXPECT_EQ(loaded.err, "");
  EXPECT_TRUE(loaded.adapter->vision());
  EXPECT_FALSE(loaded.adapter->embed_table()->is_default());
}

TEST(QwenVlAdapter, AnyOfTheFourFilesMissingMeansNoAdapterAndNoOutput) {
  QwenFiles no_llm, no_tokenizer, no_vision, no_encoder;
  // The chained assignment clears one file name in each of the first three sets, and the fourth
  // leaves out the encoder, so each folder lacks exactly one file.
  no_llm.decoder = no_tokenizer.tokenizer = no_vision.vision = "";
  no_encoder.encoder = false;
  for (const QwenFiles& files : {no_llm, no_tokenizer, no_vision, no_encoder}) {
    QwenModelDir dir(files);
    const auto loaded = load(dir);
    EXPECT_FALSE(loaded.adapter);
    // The missing-file path prints nothing on either stream.
    EXPECT_EQ(loaded.out + loaded.err, "");
  }
}

TEST(QwenVlAdapter, VisionModelThatDoesNotLoadOnlyWarns) {
  QwenFiles files;
  files.vision = testing::kNotAModel;
  QwenModelDir dir(files);
  const auto loaded = load(dir);
  ASSERT_TRUE(loaded.adapter) << loaded.err;
  // Vision is null, but generation still yields the greeting fixture's pieces because the vision
  // session is never run.
  EXPECT_FALSE(loaded.adapter->vision());
  EXPECT_NE(loaded.out.find("\n \u2139\uFE0F Vision Core model load warning: "), std::string::npos)
      << loaded.out;
  std::ostringstream err;
  EXPECT_EQ(testing::generate_pieces(loaded.adapter, err),
            (std::vector<std::string>{"Hello", " world", "\n"}));
}

TEST(QwenVlAdapter, FailuresBecomeTheNotice) {
  struct Case {
    const char* name;
    QwenFiles files;
    std::string notice_prefix;
  };
  QwenFiles bad_decoder, bad_tokenizer, bad_bpe;
  bad_decoder.decoder = testing::kNotAModel;
  bad_tokenizer.tokenizer = bad_bpe.tokenizer = testing::kNotAModel;
  bad_bpe.bpe_files = true;
  // The decoder case checks only the prefix, since the rest is the runtime's own message.
  const Case cases[] = {
      {"decoder", bad_decoder, "Qwen LLM initialization notice: "},
      {"tokenizer without byte-pair files", bad_tokenizer,
       "Qwen LLM initialization notice: Failed to load tokenizer: "},
  };
  for (const Case& c : cases) {
    QwenModelDir dir(c.files);
    const auto loaded = load(dir);
    EXPECT_FALSE(loaded.adapter) << c.name;
    EXPECT_EQ(loaded.err.rfind(c.notice_prefix, 0), 0u) << c.name << ": " << loaded.err;
    // The notice is one line: its only newline is the last character.
    EXPECT_EQ(loaded.err.find('\n'), loaded.err.size() - 1) << c.name;
  }

  QwenModelDir bpe_dir(bad_bpe);
  // vocab.json is overwritten with truncated JSON, so the byte-pair fallback fails as well and its
  // own prefix is reported.
  std::ofstream(bpe_dir.folder() / "vocab.json") << "{\"a\": ";
  const auto loaded = load(bpe_dir);
  EXPECT_FALSE(loaded.adapter);
  EXPECT_EQ(loaded.err.rfind("Qwen LLM initialization notice: BPE load failed: ", 0), 0u)
      << loaded.err;
}

TEST(QwenVlAdapter, BadTokenizerJsonFallsBackToTheBytePairFilesSilently) {
  QwenFiles files;
  files.tokenizer = testing::kNotAModel;
  files.bpe_files = true;
  QwenModelDir dir(files);
  const auto loaded = load(dir);
  ASSERT_TRUE(loaded.adapter) << loaded.err;
  EXPECT_EQ(loaded.err, "");
  // The failed tokenizer.json leaves no trace on either stream.
  EXPECT_EQ(loaded.out.find("tokenizer.json"), std::string::npos);
  auto encoding = loaded.adapter->tokenizer()->encode("ab", AddSpecialTokens::kYes);
  ASSERT_TRUE(encoding);
  // The encoding comes from the byte-pair files, here the single id 2 for "ab".
  EXPECT_EQ(encoding->ids, std::vector<std::uint32_t>{2});
}

TEST(QwenVlAdapter, MissingTableFilesGiveTheDefaultTableAndOneMessage) {
  QwenFiles files;
  files.table = "";
  QwenModelDir dir(files);
  const auto loaded = load(dir);
  ASSERT_TRUE(loaded.adapter) << loaded.err;
  const std::string message = "Extracting embedding lookup weights for Qwen...\n";
  const auto at = loaded.out.find(message);
  ASSERT_NE(at, std::string::npos);
  // The message is printed exactly once.
  EXPECT_EQ(loaded.out.find(message, at + 1), std::string::npos);
  EXPECT_TRUE(loaded.adapter->embed_table()->is_default());
  // A zero embedding makes the fixture decoder choose 151645 at once.
  std::ostringstream err;
  // The generation yields no pieces and writes no diagnostics.
  EXPECT_TRUE(testing::generate_pieces(loaded.adapter, err).empty());
  EXPECT_EQ(err.str(), "");
}

TEST(QwenVlAdapter, UnreadableTableFileEndsLoadingWithTheSystemMessage) {
  QwenFiles files;
  files.table = "";
  QwenModelDir dir(files);
  // A directory named embed_q4.bin passes the existence check, so reading it fails, and the
  // system's message is passed through after the notice prefix.
  std::filesystem::create_directory(dir.folder() / "embed_q4.bin");
  std::ofstream(dir.folder() / "embed_scales.bin") << "1234";
  const auto loaded = load(dir);
  EXPECT_FALSE(loaded.adapter);
  EXPECT_EQ(loaded.err, "Qwen LLM initialization notice: Is a directory (os error 21)\n");
}

}  // namespace
}  // namespace tallowmere
