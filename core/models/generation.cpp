/*
 * Runs greedy text generation on a decoder ONNX session with a key/value cache. generate_stream
 * builds a ChatML prompt, tokenizes it, spawns decode_loop detached on the current executor, and
 * returns the receiving end of a bounded token channel at once. decode_loop feeds the prompt's
 * embeddings in one run, then one token's embedding per step. Each step takes the decoder's lock,
 * runs, picks the highest logit, and copies the present outputs into the cache that the next
 * step's past inputs borrow. Generation stops on cancellation, an end token, a failed send, a lost
 * cache, an error, or after kMaxDecodeSteps.
 */
#include "core/models/generation.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>

namespace tallowmere {
namespace {

// The head size of the empty past tensors used on the first run.
constexpr std::int64_t kHeadDim = 128;
// One key and one value entry per layer.
constexpr std::size_t kCacheEntries = 2 * kDecoderLayers;

// Input and output names of the cache, in input-list order (key then value).
struct CacheNames {
  std::vector<std::string> past, present;
  // Key comes before value within each layer, so index i names the same entry in past and present.
  CacheNames() {
    for (int i = 0; i < kDecoderLayers; ++i) {
      for (const char* kind : {"key", "value"}) {
        past.push_back("past_key_values." + std::to_string(i) + "." + kind);
        present.push_back("present." + std::to_string(i) + "." + kind);
      }
    }
  }
};

const CacheNames& cache_names() {
  // Built once, on first use; C++ makes the initialisation of a function-local static thread-safe.
  static const CacheNames names;
  return names;
}

// The key/value cache: one owned copy per present output, its buffer reused
// from step to step so that a step does not fault in fresh pages for it.
struct CachedOutput {
  std::vector<std::int64_t> shape;
  std::vector<float> data;
};
using KvCache = std::vector<CachedOutput>;

struct StepResult {
  std::int64_t token;
  bool cache_kept;  // false when a present output could not be read
};

// The newline is appended first, so the whole line is written in one insertion.
void print_line(std::ostream& out, std::string line) {
  line += '\n';
  out << line;
  out.flush();
}

std::string shape_text(const std::vector<std::int64_t>& shape) {
  std::string text = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    text += (i ? ", " : "") + std::to_string(shape[i]);
  }
  return text + "]";
}

// The logits of the last position of batch row 0.
Result<std::span<const float>> last_logits(const RunOutputs& outputs) {
  auto logits = read_f32_output(outputs, "logits");
  if (!logits) return std::move(logits).error();
  const auto& shape = logits->shape;
  if (shape.size() != 3 || shape[0] < 1 || shape[1] < 1) {
    return AppError("Output `logits` has shape " + shape_text(shape) +
                    ", expected [1, s, V] with s at least 1");
  }
  const auto vocab = static_cast<std::size_t>(shape[2]);
  // The last position starts at (s − 1) × V; for shape [1, 5, V] that is offset 4V.
  return logits->data.subspan(static_cast<std::size_t>(shape[1] - 1) * vocab, vocab);
}

bool copy_cache(const RunOutputs& outputs, KvCache& cache) {
  // resize keeps the existing entries, so their buffers carry over from the previous step.
  cache.resize(kCacheEntries);
  for (std::size_t i = 0; i < kCacheEntries; ++i) {
    auto present = read_f32_output(outputs, cache_names().present[i]);
    // A missing or low-rank present output abandons the copy. The caller still sends that step's
    // token, then stops.
    if (!present || present->shape.size() < 4) return false;
    CachedOutput& entry = cache[i];
    entry.shape = std::move(present->shape);
    // Grows geometrically: the cache gains one position per step.
    if (entry.data.capacity() < present->data.size())
      entry.data.reserve(std::max(present->data.size(), 2 * entry.data.capacity()));
    // assign reuses the reserved capacity, so no new allocation happens while the size fits.
    entry.data.assign(present->data.begin(), present->data.end());
  }
  return true;
}

// Steps 3 to 8 of a decoding step: the only part that holds the decoder's lock.
std::optional<StepResult> run_step(LockedSession& llm, RunInputs inputs, KvCache& cache,
                                   std::ostream& err) {
  // The lock is held through the run, the logits extraction and the cache copy. Each failure
  // prints one line to err and returns nullopt.
  SessionGuard guard = llm.lock();
  if (guard.poisoned()) {
    print_line(err, "Session lock error: " + std::string(kPoisonedLockMessage));
    return std::nullopt;
  }
  auto outputs = run_session(guard.session(), std::move(inputs));
  if (!outputs) {
    print_line(err, "Qwen forward step error: " + outputs.error().outermost());
    return std::nullopt;
  }
  auto logits = last_logits(*outputs);
  if (!logits) {
    print_line(err, "Logits extraction error: " + logits.error().outermost());
    return std::nullopt;
  }
  // The token is returned even when the cache copy failed.
  return StepResult{greedy_choice(*logits), copy_cache(*outputs, cache)};
}

// attention_mask, position_ids and the cache tensors after `embeds`; the
// cache tensors borrow `cache`, which must not change until the run is over.
Result<RunInputs> decoder_inputs(Tensor embeds, std::int64_t seen, std::int64_t first_position,
                                 std::int64_t count, KvCache* cache) {
  // The mask is all ones over every position seen: a 5-token prompt gives [1, 5], and the next
  // step gives [1, 6].
  auto mask = make_tensor({1, seen}, std::vector<std::int64_t>(seen, 1));
  if (!mask) return std::move(mask).error();
  std::vector<std::int64_t> positions;
  positions.reserve(3 * count);
  // The same positions are repeated in three rows of shape [3, 1, count]. A 5-token prompt gives 0
  // to 4 three times; the step after it gives only position 5.
  for (int row = 0; row < 3; ++row) {
    for (std::int64_t p = 0; p < count; ++p) positions.push_back(first_position + p);
  }
  auto position_ids = make_tensor({3, 1, count}, std::move(positions));
  if (!position_ids) return std::move(position_ids).error();
  RunInputs inputs;
  inputs.reserve(3 + kCacheEntries);
  inputs.emplace_back("inputs_embeds", std::move(embeds));
  inputs.emplace_back("attention_mask", std::move(mask).value());
  inputs.emplace_back("position_ids", std::move(position_ids).value());
  for (std::size_t i = 0; i < kCacheEntries; ++i) {
    // A cached entry is passed as a view over its own data, shaped by its first four dimensions.
    // Without a cache, each past input is an empty [1, 2, 0, 128] tensor.
    Result<Tensor> tensor =
        cache ? make_tensor_view({(*cache)[i].shape.begin(), (*cache)[i].shape.begin() + 4},
                                 (*cache)[i].data)
              : make_tensor({1, 2, 0, kHeadDim}, std::vector<float>{});
    if (!tensor) return std::move(tensor).error();
    inputs.emplace_back(cache_names().past[i], std::move(tensor).value());
  }
  return inputs;
}

// The decoded text of one token; empty when it has none or decoding fails.
std::string decode_token(const Tokenizer& tokenizer, std::int64_t token) {
  // Ids outside the uint32 range decode to empty text, so nothing is sent for them.
  if (token < 0 || token > std::numeric_limits<std::uint32_t>::max()) return {};
  const auto id = static_cast<std::uint32_t>(token);
  // Special tokens are not skipped here; the end tokens are caught before decoding.
  auto text = tokenizer.decode(std::span<const std::uint32_t>(&id, 1), SkipSpecialTokens::kNo);
  return text ? std::move(text).value() : std::string();
}

}  // namespace

std::string build_chatml_prompt(std::string_view system_prompt,
                                const std::vector<ChatMessage>& messages) {
  // Example: system "S" with one user message "hi" gives
  // "<|im_start|>system\nS<|im_end|>\n<|im_start|>user\nhi<|im_end|>\n<|im_start|>assistant\n".
  std::string prompt = "<|im_start|>system\n";
  prompt += system_prompt;
  prompt += "<|im_end|>\n";
  for (const ChatMessage& message : messages) {
    prompt += "<|im_start|>" + message.role + "\n" + message.body + "<|im_end|>\n";
  }
  prompt += "<|im_start|>assistant\n";
  return prompt;
}

std::int64_t greedy_choice(std::span<const float> logits) {
  float best = -std::numeric_limits<float>::infinity();
  // If the logits are empty or none exceeds −infinity (for example all NaN), kImEndId is returned,
  // which ends generation. The strict comparison keeps the first of equal maxima.
  std::int64_t best_id = kImEndId;
  for (std::size_t v = 0; v < logits.size(); ++v) {
    if (logits[v] > best) {
      best = logits[v];
      best_id = static_cast<std::int64_t>(v);
    }
  }
  return best_id;
}

boost::asio::awaitable<void> decode_loop(DecodeJob job, TokenSender sender) {
  std::ostream& err = *job.diagnostics;
  if (job.cancellation.is_cancelled()) co_return;
  const auto n = static_cast<std::int64_t>(job.prompt_ids.size());
  // An empty prompt ends the loop at once without producing any tokens.
  if (n == 0) co_return;

  // Each prompt token's row is written into its own 1536-value slice of one flat buffer, which
  // becomes a [1, n, 1536] tensor.
  std::vector<float> values(job.prompt_ids.size() * kTokenEmbeddingWidth);
  for (std::size_t i = 0; i < job.prompt_ids.size(); ++i) {
    job.table->lookup_into(static_cast<std::uint64_t>(job.prompt_ids[i]),
                           std::span<float, kTokenEmbeddingWidth>(
                               values.data() + i * kTokenEmbeddingWidth, kTokenEmbeddingWidth));
  }
  auto embeds = make_tensor({1, n, kTokenEmbeddingWidth}, std::move(values));
  if (!embeds) {
    print_line(err, "Failed to create embeds tensor: " + embeds.error().outermost());
    co_return;
  }
  // The first run covers all n prompt positions, starting at 0, with the empty cache; a failure
  // here ends the loop without printing anything.
  auto inputs = decoder_inputs(std::move(embeds).value(), n, 0, n, nullptr);
  if (!inputs) co_return;
  std::int64_t seen = n;
  KvCache cache;

  for (int step = 0; step < kMaxDecodeSteps; ++step) {
    if (job.cancellation.is_cancelled()) co_return;
    // The inputs borrow the cache, and run_step overwrites the cache only after the run has
    // finished.
    auto result = run_step(*job.llm, std::move(inputs).value(), cache, err);
    if (!result) co_return;
    if (result->token == kEndOfTextId || result->token == kImEndId) co_return;
    std::string text = decode_token(*job.tokenizer, result->token);
    // Empty text is not sent. A send returning false also ends the loop.
    if (!text.empty() && !co_await sender.send(std::move(text))) co_return;
    // The token is still sent before the loop stops because of a lost cache.
    if (!result->cache_kept) co_return;

    // seen counts the prompt plus the generated tokens, and the new token sits at position seen −
    // 1.
    ++seen;
    auto embed =
        make_tensor({1, 1, kTokenEmbeddingWidth},
                    lookup_embedding(*job.table, static_cast<std::uint64_t>(result->token)));
    if (!embed) co_return;
    inputs = decoder_inputs(std::move(embed).value(), seen, seen - 1, 1, &cache);
    if (!inputs) co_return;
  }
}

boost::asio::awaitable<Result<TokenStream>> generate_stream(
    std::shared_ptr<const QwenVlAdapter> adapter, std::vector<ChatMessage> messages,
    CancellationToken cancellation, std::string system_prompt, std::ostream& diagnostics) {
  // The channel is created before tokenizing; if tokenizing fails, it is dropped and only the
  // error is returned.
  auto channel = make_token_channel(kTokenStreamCapacity);
  const std::string prompt = build_chatml_prompt(system_prompt, messages);
  auto encoding = adapter->tokenizer()->encode(prompt, AddSpecialTokens::kYes);
  if (!encoding) co_return AppError("Tokenization failed: " + encoding.error().outermost());
  // Diagnostics are held by pointer, so the stream passed in must outlive the detached loop.
  DecodeJob job{std::vector<std::int64_t>(encoding->ids.begin(), encoding->ids.end()),
                std::move(cancellation),
                adapter->embed_table(),
                adapter->llm(),
                adapter->tokenizer(),
                &diagnostics};
  // The loop is detached, so its failures show up only as lines on diagnostics and as an early end
  // of the stream.
  boost::asio::co_spawn(co_await boost::asio::this_coro::executor,
                        decode_loop(std::move(job), std::move(channel.first)),
                        boost::asio::detached);
  // The stream is returned before any token has been produced.
  co_return std::move(channel.second);
}

}  // namespace tallowmere
