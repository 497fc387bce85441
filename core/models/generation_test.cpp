/*
 * Tests the generation code. The first tests check the ChatML prompt text and greedy_choice's
 * rules for ties, NaN and empty input. The rest check decode_loop and TokenStream. Each model test
 * builds a fresh QwenModelDir with one chosen table, decoder or tokenizer and loads an adapter
 * quietly. It then compares the pieces from generate_pieces and the text written to an
 * ostringstream used as diagnostics. Many tests end with expect_decoder_released, which checks
 * that the task's copy of the session is gone and that the decoder lock is free and unpoisoned.
 * Coroutines are driven to completion through run_to_end.
 */
#include "core/models/generation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

#include "core/models/qwen_test_support.h"

namespace tallowmere {
namespace {

using testing::QwenFiles;
using testing::QwenModelDir;
using Pieces = std::vector<std::string>;

// These constants drive greedy_choice's NaN and infinity edge cases.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// A single short user turn for tests where only the decoding matters.
std::vector<ChatMessage> one_message() { return {ChatMessage{"user", "q"}}; }

TEST(GreedyChoice, FirstStrictMaximumWinsAndNaNNeverDoes) {
  struct Case {
    std::vector<float> logits;
    std::int64_t expected;
  };
  // Worked cases: {1,3,3,2} gives 1 because the 3 at index 2 is not strictly greater.
  // {-inf,NaN,-3,-3} gives 2, the first -3, because NaN never wins and -inf does not beat the
  // start of minus infinity. {inf,inf} gives 0. Empty, all-NaN and all minus-infinity inputs fall
  // back to kImEndId.
  const Case cases[] = {
      {{1, 3, 3, 2}, 1},          {{kNaN, 1, kNaN}, 1}, {{kNaN, kNaN}, kImEndId},
      {{-kInf, -kInf}, kImEndId}, {{}, kImEndId},       {{-kInf, kNaN, -3, -3}, 2},
      {{kInf, kInf}, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(greedy_choice(c.logits), c.expected);
}

TEST(ChatMlPrompt, SystemTurnMessagesThenAssistantOpening) {
  EXPECT_EQ(build_chatml_prompt("S", {ChatMessage{"user", "B"}}),
            "<|im_start|>system\nS<|im_end|>\n<|im_start|>user\nB<|im_end|>\n"
            "<|im_start|>assistant\n");
  // With an empty system prompt and no messages, the empty system turn is still written, followed
  // by the assistant opening.
  EXPECT_EQ(build_chatml_prompt("", {}), "<|im_start|>system\n<|im_end|>\n<|im_start|>assistant\n");
}

// Every table of the fixtures: see generation_fixtures.py for what each row chooses.
TEST(DecodeLoop, GreedyDecodingOverTheCache) {
  // The cycle table alternates "a" and "b" without stopping, so only kMaxDecodeSteps ends it,
  // after 100 pieces.
  const Pieces cycle = [] {
    Pieces p;
    for (int i = 0; i < 100; ++i) p.push_back(i % 2 ? "b" : "a");
    return p;
  }();
  // Each entry names the table the model directory is built with. "silent" gives 50 pieces from
  // 100 steps because steps that decode to empty text send nothing.
  const std::pair<const char*, Pieces> cases[] = {
      {"greeting", {"Hello", " world", "\n"}},
      {"blank", {" ", "\n"}},
      {"endoftext", {}},
      {"tie", {"OK"}},
      {"nan", {}},
      {"neg_inf", {}},
      {"cycle", cycle},             // never stops: 100 steps
      {"silent", Pieces(50, "a")},  // every other step decodes to ""
  };
  for (const auto& [table, expected] : cases) {
    // A new directory per case, so no case sees another's files.
    QwenFiles files;
    files.table = table;
    QwenModelDir dir(files);
    auto adapter = testing::load_quietly(dir);
    ASSERT_TRUE(adapter) << table;
    std::ostringstream err;
    EXPECT_EQ(testing::generate_pieces(adapter, err), expected) << table;
    // None of these endings writes a diagnostics line.
    EXPECT_EQ(err.str(), "") << table;
  }
}

// After any ending the task has let go of the decoder: its lock is free and
// unpoisoned, and only the adapter still holds the session.
void expect_decoder_released(const QwenVlAdapter& adapter) {
  // A count of 1 means the DecodeJob's copy of the SharedSession has been destroyed.
  EXPECT_EQ(adapter.llm().use_count(), 1);
  // Taking the lock would block if the task still held it. The guard shows whether an earlier
  // holder left while an exception was in flight.
  SessionGuard guard = adapter.llm()->lock();
  EXPECT_FALSE(guard.poisoned());
}

TEST(DecodeLoop, BrokenDecodersEndTheStreamCleanly) {
  struct Case {
    const char* decoder;
    Pieces pieces;
    std::string err_prefix;
  };
  // The first four decoders end with no piece and one diagnostics line. The last two fail only at
  // keeping the cache, so that step's piece is sent and the stream then ends with no line.
  const Case cases[] = {
      {"decoder_missing_logits.onnx",
       {},
       "Logits extraction error: Model produced no output named `logits`\n"},
      {"decoder_rank2_logits.onnx", {}, "Logits extraction error: Output `logits` has shape ["},
      {"decoder_empty_logits.onnx",
       {},
       "Logits extraction error: Output `logits` has shape [1, 0, 151936]"},
      {"decoder_failing_run.onnx", {}, "Qwen forward step error: "},
      // A cache that cannot be kept: this step's piece is still sent.
      {"decoder_missing_present.onnx", {"Hello"}, ""},
      {"decoder_rank3_present.onnx", {"Hello"}, ""},
  };
  for (const Case& c : cases) {
    QwenFiles files;
    files.decoder = c.decoder;
    QwenModelDir dir(files);
    auto adapter = testing::load_quietly(dir);
    ASSERT_TRUE(adapter) << c.decoder;
    std::ostringstream err;
    EXPECT_EQ(testing::generate_pieces(adapter, err), c.pieces) << c.decoder;
    const std::string lines = err.str();
    // rfind(prefix, 0) == 0 means the text starts with the prefix. An empty prefix always passes,
    // so the next check ties empty output to an empty prefix.
    EXPECT_EQ(lines.rfind(c.err_prefix, 0), 0u) << c.decoder << ": " << lines;
    EXPECT_EQ(lines.empty(), c.err_prefix.empty()) << c.decoder;
    if (!lines.empty()) {
      // The diagnostics line ends with a newline.
      EXPECT_EQ(lines.back(), '\n');
    }
    // The decoder is released after every ending, failures included.
    expect_decoder_released(*adapter);
  }
}

TEST(DecodeLoop, PoisonedDecoderLockEndsTheStreamWithItsLine) {
  QwenModelDir dir(QwenFiles{});
  auto adapter = testing::load_quietly(dir);
  ASSERT_TRUE(adapter);
  // Throwing while the guard lives makes its destructor see one more uncaught exception than at
  // entry, so it sets the lock's poison flag. The catch keeps the test going.
  try {
    SessionGuard guard = adapter->llm()->lock();
    throw std::runtime_error("failed while holding the decoder");
  } catch (const std::runtime_error&) {
  }
  std::ostringstream err;
  EXPECT_TRUE(testing::generate_pieces(adapter, err).empty());
  // The task sees the poison when it takes the lock and ends the stream with exactly this line.
  EXPECT_EQ(err.str(), "Session lock error: poisoned lock: another task failed inside\n");
}

TEST(DecodeLoop, CancellationIsSeenBeforeThePreparationAndEveryStep) {
  QwenFiles files;
  files.table = "cycle";
  QwenModelDir dir(files);
  auto adapter = testing::load_quietly(dir);
  ASSERT_TRUE(adapter);
  std::ostringstream err;
  CancellationToken cancelled;
  // A token that is already cancelled gives no piece at all.
  cancelled.cancel();
  EXPECT_TRUE(testing::generate_pieces(adapter, err, cancelled).empty());

  CancellationToken later;
  const auto pieces = testing::run_to_end([&]() -> boost::asio::awaitable<Pieces> {
    auto stream = co_await generate_stream(adapter, one_message(), later, std::string("s"), err);
    Pieces received;
    while (auto piece = co_await stream->next()) {
      // Cancelling after the first piece still ends the stream well short of the 100 steps the
      // cycle table would otherwise run.
      if (received.empty()) later.cancel();
      received.push_back(*piece);
    }
    co_return received;
  });
  EXPECT_GE(pieces.size(), 1u);
  EXPECT_LT(pieces.size(), 100u);
  expect_decoder_released(*adapter);
}

TEST(DecodeLoop, DroppingTheStreamEndsTheTaskAndFreesTheDecoder) {
  QwenFiles files;
  files.table = "cycle";
  QwenModelDir dir(files);
  auto adapter = testing::load_quietly(dir);
  ASSERT_TRUE(adapter);
  std::ostringstream err;
  const auto pieces = testing::run_to_end([&]() -> boost::asio::awaitable<Pieces> {
    auto stream = co_await generate_stream(adapter, one_message(), {}, std::string("s"), err);
    Pieces received;
    for (int i = 0; i < 3; ++i) received.push_back(*co_await stream->next());
    co_return received;  // the stream is dropped here
  });
  // These are the first three pieces of the cycle table.
  EXPECT_EQ(pieces, (Pieces{"a", "b", "a"}));
  expect_decoder_released(*adapter);
  // Dropping the stream counts as a normal ending: no diagnostics line.
  EXPECT_EQ(err.str(), "");
}

TEST(GenerateStream, PromptThatCannotBeEncodedStartsNoTask) {
  QwenFiles files;
  // With this tokenizer file, encoding the prompt fails.
  files.tokenizer = "tokenizer_no_unk.json";
  QwenModelDir dir(files);
  auto adapter = testing::load_quietly(dir);
  ASSERT_TRUE(adapter);
  const auto message = testing::run_to_end([&]() -> boost::asio::awaitable<std::string> {
    auto stream = co_await generate_stream(adapter, one_message(), {}, std::string("s"));
    co_return stream ? std::string("started") : stream.error().outermost();
  });
  EXPECT_EQ(message.rfind("Tokenization failed: ", 0), 0u) << message;
  // A count of 1 means no task took a copy of the decoder session.
  EXPECT_EQ(adapter->llm().use_count(), 1);
}

TEST(DecodeLoop, EmptyPromptEndsWithoutAPiece) {
  QwenModelDir dir(QwenFiles{});
  auto adapter = testing::load_quietly(dir);
  ASSERT_TRUE(adapter);
  const auto pieces = testing::run_to_end([&]() -> boost::asio::awaitable<Pieces> {
    auto channel = make_token_channel();
    // The job is built by hand with no prompt ids and default diagnostics. Awaiting decode_loop
    // before reading works here because the empty prompt sends nothing.
    DecodeJob job{{}, {}, adapter->embed_table(), adapter->llm(), adapter->tokenizer()};
    co_await decode_loop(std::move(job), std::move(channel.first));
    Pieces received;
    while (auto piece = co_await channel.second.next()) received.push_back(*piece);
    co_return received;
  });
  EXPECT_TRUE(pieces.empty());
}

TEST(TokenStream, QueuedPiecesOutliveTheSenderAndTheEndRepeats) {
  const auto result = testing::run_to_end([]() -> boost::asio::awaitable<Pieces> {
    // Both sends below must return true before any reader takes a piece.
    auto channel = make_token_channel(2);
    TokenStream& stream = channel.second;
    {
      // The sender is destroyed at the end of this block, before reading starts.
      TokenSender gone = std::move(channel.first);
      EXPECT_TRUE(co_await gone.send(std::string("x")));
      EXPECT_TRUE(co_await gone.send(std::string("y")));
    }
    Pieces received;
    while (auto piece = co_await stream.next()) received.push_back(*piece);
    // Once the stream has ended, next() keeps returning empty.
    EXPECT_FALSE(co_await stream.next());
    co_return received;
  });
  EXPECT_EQ(result, (Pieces{"x", "y"}));
}

}  // namespace
}  // namespace tallowmere
