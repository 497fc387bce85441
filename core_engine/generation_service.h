// GenerationService and answer composition: the answer text for a question
// and the contents of the chunks retrieved for it. With a text-generation
// model the answer is the model's streamed text, trimmed; without one, when
// generation cannot start, or when it yields only white space, the answer is
// composed from the best chunk by a fixed template. Never fails.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/models/qwen_vl_adapter.h"

namespace tallowmere {

// Holds the optional text-generation model; immutable, shared by every query.
class GenerationService {
 public:
  explicit GenerationService(std::shared_ptr<const QwenVlAdapter> model)
      : model_(std::move(model)) {}
  const std::shared_ptr<const QwenVlAdapter>& model() const { return model_; }

 private:
  std::shared_ptr<const QwenVlAdapter> model_;
};

// The fixed system prompt of every generated answer (228 bytes).
inline constexpr std::string_view kAnswerSystemPrompt =
    "You are an institutional SME Business Assistant. Answer the question accurately using ONLY "
    "the supplied local document context. If the answer cannot be found in the context, state "
    "clearly that it is not present in local records.";

// "Context documents:\n{numbered sources}\n\nQuestion: {question}\n..." with the
// sources numbered from 1 and separated by blank lines.
std::string build_answer_prompt(std::string_view question,
                                const std::vector<std::string>& context_texts);

// The template answer from the best context text, or the "no records" text.
std::string fallback_answer(const std::vector<std::string>& context_texts);

// Runs on the question's task; `context_texts` are the full chunk contents,
// best first.
boost::asio::awaitable<std::string> generate_answer(
    std::shared_ptr<const GenerationService> generator, std::string question,
    std::vector<std::string> context_texts);

}  // namespace tallowmere
