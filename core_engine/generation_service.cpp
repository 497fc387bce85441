/*
 * Composes the answer to a question from its retrieved chunk texts. `generate_answer` first builds
 * the numbered-source prompt. It then streams the model's pieces into one string and trims Unicode
 * white space from both ends. It returns the template from `fallback_answer` when there is no
 * model, when the stream cannot start, or when the trimmed text is empty.
 */
#include "core_engine/generation_service.h"

#include "common/unicode.h"
#include "core/models/generation.h"

namespace tallowmere {
namespace {

// Trims Unicode White_Space from both ends.
std::string trim_white_space(std::string_view text) {
  std::string valid;
  // Ill-formed bytes are replaced by their lossy decoding first, so the code-point walk and the
  // returned substring see only well-formed UTF-8.
  if (decode_utf8_lossy(text) != text) {
    valid = decode_utf8_lossy(text);
    text = valid;
  }
  // `begin` starts at the text size and `end` at 0. The first non-white code point sets `begin`,
  // and each one moves `end` past itself. For " ab " that gives begin 1 and end 3, so the result
  // is "ab". All-white text leaves begin >= end, which gives an empty string.
  std::size_t begin = text.size(), end = 0, pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    if (!is_white_space(next_code_point(text, pos))) {
      if (begin == text.size()) begin = start;
      end = pos;
    }
  }
  return begin < end ? std::string(text.substr(begin, end - begin)) : std::string();
}

}  // namespace

std::string build_answer_prompt(std::string_view question,
                                const std::vector<std::string>& context_texts) {
  std::string sources;
  for (std::size_t i = 0; i < context_texts.size(); ++i) {
    if (i != 0) sources += "\n\n";
    sources += "[Source " + std::to_string(i + 1) + "]: " + context_texts[i];
  }
  std::string prompt = "Context documents:\n" + sources + "\n\nQuestion: ";
  prompt += question;
  prompt += "\nAnswer concisely with factual source references:";
  return prompt;
}

std::string fallback_answer(const std::vector<std::string>& context_texts) {
  if (context_texts.empty())
    return "No matching business records found in the local encrypted vault.";
  return "Based on local business records:\n" + context_texts.front() +
         "\n\nFound relevant match in " + std::to_string(context_texts.size()) +
         " local document citations.";
}

boost::asio::awaitable<std::string> generate_answer(
    std::shared_ptr<const GenerationService> generator, std::string question,
    std::vector<std::string> context_texts) {
  const std::string prompt = build_answer_prompt(question, context_texts);
  // Without a model the template answers at once, with no generation attempted.
  if (!generator->model()) co_return fallback_answer(context_texts);
  std::vector<ChatMessage> messages{ChatMessage{"user", prompt}};
  auto stream = co_await generate_stream(generator->model(), std::move(messages),
                                         CancellationToken(), std::string(kAnswerSystemPrompt));
  if (!stream) co_return fallback_answer(context_texts);
  std::string answer;
  while (auto piece = co_await stream->next()) answer += *piece;
  std::string trimmed = trim_white_space(answer);
  // Only white space was generated, so the template is used in place of an empty answer.
  if (trimmed.empty()) co_return fallback_answer(context_texts);
  co_return trimmed;
}

}  // namespace tallowmere
