/*
 * Tests answer composition. It checks the fixed system prompt length, the prompt layout with one,
 * two or no sources, and the template answers without a model. Test model directories then show
 * that streamed pieces are joined and trimmed, and that blank output, empty output and a
 * generation that cannot start all fall back. `answer` wraps a model in a service and runs
 * `generate_answer` to completion.
 */
#include "core_engine/generation_service.h"

#include <gtest/gtest.h>

#include "core/models/qwen_test_support.h"

namespace tallowmere {
namespace {

using testing::QwenFiles;
using testing::QwenModelDir;

std::string answer(std::shared_ptr<const QwenVlAdapter> model, std::string question,
                   std::vector<std::string> contexts) {
  auto service = std::make_shared<const GenerationService>(std::move(model));
  return testing::run_to_end([&] { return generate_answer(service, question, contexts); });
}

TEST(AnswerComposition, SystemPromptIsFixed) { EXPECT_EQ(kAnswerSystemPrompt.size(), 228u); }

TEST(AnswerComposition, PromptNumbersTheSources) {
  EXPECT_EQ(build_answer_prompt("Q?", {"one"}),
            "Context documents:\n[Source 1]: one\n\nQuestion: Q?\n"
            "Answer concisely with factual source references:");
  EXPECT_EQ(build_answer_prompt("Q?", {"one", "two"}),
            "Context documents:\n[Source 1]: one\n\n[Source 2]: two\n\nQuestion: Q?\n"
            "Answer concisely with factual source references:");
  // With no sources the blank-line separators still appear, giving three newlines before
  // "Question".
  EXPECT_EQ(
      build_answer_prompt("Q?", {}),
      "Context documents:\n\n\nQuestion: Q?\nAnswer concisely with factual source references:");
}

TEST(AnswerComposition, WithoutAModelTheTemplateAnswers) {
  EXPECT_EQ(answer(nullptr, "q", {}),
            "No matching business records found in the local encrypted vault.");
  EXPECT_EQ(answer(nullptr, "q", {"best chunk text"}),
            "Based on local business records:\nbest chunk text\n\n"
            "Found relevant match in 1 local document citations.");
  // Only the first context text is quoted, whole, while the count covers all three texts.
  EXPECT_EQ(answer(nullptr, "q", {"first whole\ntext", "second", "third"}),
            "Based on local business records:\nfirst whole\ntext\n\n"
            "Found relevant match in 3 local document citations.");
}

TEST(AnswerComposition, GeneratedPiecesAreJoinedAndTrimmed) {
  // "Hello" + " world" + "\n" joins to "Hello world\n", and trimming drops the newline.
  QwenModelDir dir(QwenFiles{});  // streams "Hello", " world", "\n"
  auto model = testing::load_quietly(dir);
  ASSERT_TRUE(model);
  EXPECT_EQ(answer(model, "q", {"context"}), "Hello world");
  // With no context the model is still asked.
  EXPECT_EQ(answer(model, "q", {}), "Hello world");
}

TEST(AnswerComposition, EmptyOrBlankGenerationFallsBack) {
  // Each table makes the loaded model yield only white space or nothing. The answer is therefore
  // the template with context, or the no-records text without it. Streaming `table` names the
  // failing case.
  for (const char* table : {"blank", "endoftext"}) {
    QwenFiles files;
    files.table = table;
    QwenModelDir dir(files);
    auto model = testing::load_quietly(dir);
    ASSERT_TRUE(model);
    EXPECT_EQ(answer(model, "q", {"ctx"}),
              "Based on local business records:\nctx\n\n"
              "Found relevant match in 1 local document citations.")
        << table;
    EXPECT_EQ(answer(model, "q", {}),
              "No matching business records found in the local encrypted vault.")
        << table;
  }
}

TEST(AnswerComposition, GenerationThatCannotStartFallsBack) {
  QwenFiles files;
  // This tokenizer lets the model load but keeps generation from starting. The template therefore
  // quotes the first of the two contexts and counts both.
  files.tokenizer = "tokenizer_no_unk.json";
  QwenModelDir dir(files);
  auto model = testing::load_quietly(dir);
  ASSERT_TRUE(model);
  EXPECT_EQ(answer(model, "q", {"a", "b"}),
            "Based on local business records:\na\n\n"
            "Found relevant match in 2 local document citations.");
}

}  // namespace
}  // namespace tallowmere
