// Text generation with the decoder of a QwenVlAdapter: generate_stream writes
// the conversation as a ChatML prompt, encodes it and starts one detached
// generation task whose pieces arrive through the returned TokenStream.
// decode_loop is that task: greedy decoding over a key/value cache, at most
// 100 steps, one piece per step whose token decodes to non-empty text.
//
// Failures inside the task end the stream and print one line to the
// diagnostics stream (standard error); nothing but text travels on the stream.
// The decoder's lock is held per step only for the run and the cache copy.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <iostream>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/app_error.h"
#include "core/models/embedding_table.h"
#include "core/models/onnx_session.h"
#include "core/models/qwen_vl_adapter.h"
#include "core/models/token_stream.h"
#include "core/models/tokenizer.h"

namespace tallowmere {

struct ChatMessage {
  std::string role;  // written verbatim after the turn marker
  std::string body;
};

inline constexpr int kDecoderLayers = 28;
inline constexpr int kMaxDecodeSteps = 100;
inline constexpr std::int64_t kEndOfTextId = 151643;
inline constexpr std::int64_t kImEndId = 151645;

// The system turn, one turn per message, then the opening of the assistant
// turn; nothing is escaped.
std::string build_chatml_prompt(std::string_view system_prompt,
                                const std::vector<ChatMessage>& messages);

// The first strictly greatest value's index; a NaN never wins, and 151645 when
// nothing beats minus infinity.
std::int64_t greedy_choice(std::span<const float> logits);

// Everything one generation task owns besides its sending end.
struct DecodeJob {
  std::vector<std::int64_t> prompt_ids;
  CancellationToken cancellation;
  std::shared_ptr<const EmbeddingTable> table;
  SharedSession llm;
  std::shared_ptr<const Tokenizer> tokenizer;
  std::ostream* diagnostics = &std::cerr;
};

boost::asio::awaitable<void> decode_loop(DecodeJob job, TokenSender sender);

// Must run on the runtime that is to run the task; never waits. Fails with
// "Tokenization failed: {}" when the prompt cannot be encoded (no task then).
// `diagnostics` must outlive the task.
boost::asio::awaitable<Result<TokenStream>> generate_stream(
    std::shared_ptr<const QwenVlAdapter> adapter, std::vector<ChatMessage> messages,
    CancellationToken cancellation, std::string system_prompt,
    std::ostream& diagnostics = std::cerr);

}  // namespace tallowmere
