/*
 * Loads a tokenizer definition from JSON into an Impl that holds optional pipeline stages and
 * tables of added tokens, then encodes and decodes text with it. Encoding splits the input around
 * added tokens matched on raw text, normalizes the remaining pieces, and splits again around added
 * tokens matched on normalized text. It then pre-tokenizes and runs the model on what is left,
 * then applies truncation, post-processing and padding. The id map, content map and both matchers
 * point into Impl::added, so that vector must be final before index_added_tokens runs. Decoding
 * looks each id up among the added tokens, then in the model, and joins the pieces through the
 * decoder or with spaces.
 */
#include "core/models/tokenizer.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <unordered_map>
#include <unordered_set>

#include "common/json_value.h"
#include "common/unicode.h"
#include "core/models/tokenizer_components.h"

namespace tallowmere {

using namespace tokenizer_json;

namespace {

// One entry of the definition's added_tokens list: single_word rejects matches touching a word
// character, lstrip and rstrip absorb neighbouring white space, normalized selects matching after
// normalization, and special lets decode skip it.
struct AddedToken {
  std::uint32_t id;
  std::string content;
  bool single_word, lstrip, rstrip, normalized, special;
};

// A part of the input: an added token already resolved to its id, or text still
// to tokenize.
struct Piece {
  std::string text;
  std::optional<std::uint32_t> id;
  // True only for a piece beginning at offset 0 of the input, and only text pieces keep it; encode
  // passes it on as TextSplit::at_start.
  bool at_start;
};

enum class PaddingDirection { kLeft, kRight };

// from_left true keeps the last max_length ids instead of the first.
struct Truncation {
  std::size_t max_length;
  bool from_left;
};

struct Padding {
  std::optional<std::size_t> fixed_length;  // none: the sequence's own length
  // Zero means the target length is not rounded up.
  std::size_t multiple_of = 0;
  PaddingDirection direction = PaddingDirection::kRight;
  std::uint32_t pad_id = 0, pad_type_id = 0;
};

// Steps back one code point from the end; single_word uses this to reject a match glued to a
// preceding word.
bool ends_with_word(std::string_view text) {
  if (text.empty()) return false;
  std::size_t start = text.size();
  return is_alphanumeric(previous_code_point(text, start));
}

bool starts_with_word(std::string_view text) {
  if (text.empty()) return false;
  std::size_t pos = 0;
  return is_alphanumeric(next_code_point(text, pos));
}

// Start of the white-space run that ends `text`.
std::size_t trailing_space_start(std::string_view text) {
  // Walks backwards one code point at a time while it is white space; for "ab  " end goes 4, 3, 2
  // and stops at 'b', returning 2.
  std::size_t end = text.size();
  while (end > 0) {
    std::size_t start = end;
    if (!is_white_space(previous_code_point(text, start))) break;
    end = start;
  }
  return end;
}

// Byte length of the white-space run that opens `text`; for "  x" it is 2.
std::size_t leading_space_length(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t next = pos;
    if (!is_white_space(next_code_point(text, next))) break;
    pos = next;
  }
  return pos;
}

// Added tokens of one kind (matched on raw or on normalized text), tried
// leftmost first and longest first at one place.
class AddedTokenMatcher {
 public:
  // Empty patterns are dropped, since they would match at every position. Each bucket is re-sorted
  // longest first after every insert, stably, so equal lengths keep insertion order and split's
  // first hit is the longest match there.
  void add(const AddedToken* token, std::string pattern) {
    if (pattern.empty()) return;
    auto first = static_cast<unsigned char>(pattern[0]);
    auto& bucket = by_first_byte_[first];
    bucket.push_back({std::move(pattern), token});
    std::stable_sort(bucket.begin(), bucket.end(), [](const Entry& a, const Entry& b) {
      return a.pattern.size() > b.pattern.size();
    });
  }
  // True only when no pattern was ever added, since buckets are never removed.
  bool empty() const { return by_first_byte_.empty(); }

  // Splits `piece` around the tokens it contains.
  void split(Piece piece, std::vector<Piece>& out) const {
    const std::string& text = piece.text;
    std::size_t emitted = 0, pos = 0;
    // Scans byte by byte; at each position only the patterns sharing its first byte are tried,
    // longest first, and without an accepted hit the scan moves one byte on.
    while (pos < text.size()) {
      auto bucket = by_first_byte_.find(static_cast<unsigned char>(text[pos]));
      const Entry* hit = nullptr;
      if (bucket != by_first_byte_.end()) {
        for (const Entry& entry : bucket->second) {
          if (text.compare(pos, entry.pattern.size(), entry.pattern) == 0) {
            hit = &entry;
            break;
          }
        }
      }
      if (hit == nullptr) {
        ++pos;
        continue;
      }
      std::size_t start = pos, stop = pos + hit->pattern.size();
      const AddedToken& token = *hit->token;
      std::string_view view(text);
      // A single_word token is skipped when an alphanumeric character touches it on either side:
      // "cat" is not taken inside "cats" but is taken in "a cat.".
      if (token.single_word && ((start != 0 && ends_with_word(view.substr(0, start))) ||
                                (stop != text.size() && starts_with_word(view.substr(stop))))) {
        ++pos;
        continue;
      }
      // lstrip pulls the start back over preceding white space but never before `emitted`, so
      // already emitted text is not taken twice; rstrip extends the stop over following white
      // space. For "x <b> y" with both set, the pieces are "x", " <b> " with the token's id, and
      // "y".
      if (token.lstrip) start = std::max(trailing_space_start(view.substr(0, start)), emitted);
      if (token.rstrip) stop += leading_space_length(view.substr(stop));
      if (emitted < start) {
        // Only text starting at offset 0 inherits at_start; the token piece itself never carries
        // it.
        out.push_back(
            {text.substr(emitted, start - emitted), std::nullopt, piece.at_start && emitted == 0});
      }
      out.push_back({text.substr(start, stop - start), token.id, false});
      emitted = pos = stop;
    }
    // Emits the tail after the last match. The second condition keeps an empty input as one empty
    // text piece instead of producing nothing.
    if (emitted < text.size() || (emitted == 0 && text.empty())) {
      out.push_back({text.substr(emitted), std::nullopt, piece.at_start && emitted == 0});
    }
  }

 private:
  struct Entry {
    std::string pattern;
    const AddedToken* token;
  };
  // Keyed by first byte so each position tries only patterns that can start there.
  std::unordered_map<unsigned char, std::vector<Entry>> by_first_byte_;
};

}  // namespace

struct Tokenizer::Impl {
  std::vector<AddedToken> added;
  // Both maps are filled by index_added_tokens; a later entry with the same id or content
  // overwrites the earlier one.
  std::unordered_map<std::uint32_t, const AddedToken*> added_by_id;
  std::unordered_map<std::string, std::uint32_t> added_by_content;
  AddedTokenMatcher raw_matcher, normalized_matcher;
  std::unique_ptr<Normalizer> normalizer;
  std::unique_ptr<PreTokenizer> pre_tokenizer;
  std::unique_ptr<TokenModel> model;
  std::unique_ptr<PostProcessor> post_processor;
  std::unique_ptr<Decoder> decoder;
  std::optional<Truncation> truncation;
  std::optional<Padding> padding;

  // Normalized tokens are registered by their normalized form so they match text that has already
  // passed through the normalizer; this needs the normalizer to be set first.
  void index_added_tokens() {
    for (const AddedToken& token : added) {
      added_by_id[token.id] = &token;
      added_by_content[token.content] = token.id;
      if (token.normalized) {
        normalized_matcher.add(&token,
                               normalizer ? normalizer->normalize(token.content) : token.content);
      } else {
        raw_matcher.add(&token, token.content);
      }
    }
  }
};

namespace {

// Leaves `out` empty when the key is absent or null; a factory failure is returned with context
// naming the key.
template <typename Stage, typename Factory>
Result<void> optional_stage(const JsonValue& root, std::string_view key, Factory factory,
                            std::unique_ptr<Stage>& out) {
  const JsonValue* json = optional_field(root, key);
  if (json == nullptr) return ok();
  auto stage = factory(*json);
  if (!stage) return std::move(stage).error().context("invalid `" + std::string(key) + "`");
  out = std::move(stage).value();
  return ok();
}

// id and content are required; the flags default to false, except normalized, which defaults to
// the opposite of special, so special tokens match raw text unless the definition says otherwise.
Result<std::vector<AddedToken>> read_added_tokens(const JsonValue& root) {
  std::vector<AddedToken> tokens;
  const JsonValue* list = optional_field(root, "added_tokens");
  if (list == nullptr) return tokens;
  if (!list->is_array()) return AppError("invalid type for `added_tokens`, expected a list");
  for (const JsonValue& item : list->as_array()) {
    auto id = required_u32(item, "id");
    if (!id) return std::move(id).error().context("invalid added token");
    auto content = required_string(item, "content");
    if (!content) return std::move(content).error().context("invalid added token");
    bool special = bool_or(item, "special", false);
    tokens.push_back({*id, std::move(content).value(), bool_or(item, "single_word", false),
                      bool_or(item, "lstrip", false), bool_or(item, "rstrip", false),
                      bool_or(item, "normalized", !special), special});
  }
  return tokens;
}

// max_length must be an unsigned integer; any direction other than "Left", including none,
// truncates from the right.
Result<std::optional<Truncation>> read_truncation(const JsonValue& root) {
  const JsonValue* json = optional_field(root, "truncation");
  if (json == nullptr) return std::optional<Truncation>();
  const JsonValue* max = json->find("max_length");
  if (max == nullptr || !max->fits_u64())
    return AppError("invalid `truncation`: missing field `max_length`");
  return std::optional<Truncation>(Truncation{static_cast<std::size_t>(max->as_u64()),
                                              string_or(*json, "direction", "Right") == "Left"});
}

Result<std::optional<Padding>> read_padding(const JsonValue& root) {
  const JsonValue* json = optional_field(root, "padding");
  if (json == nullptr) return std::optional<Padding>();
  Padding padding;
  // Only an object strategy of the form {"Fixed": n} sets a fixed length; any other strategy
  // leaves it empty, so padding targets the sequence's own length.
  if (const JsonValue* strategy = json->find("strategy"); strategy && strategy->is_object()) {
    const JsonValue* fixed = strategy->find("Fixed");
    if (fixed == nullptr || !fixed->fits_u64()) return AppError("invalid `padding` strategy");
    padding.fixed_length = static_cast<std::size_t>(fixed->as_u64());
  }
  // A missing, null or non-integer pad_to_multiple_of leaves multiple_of at 0.
  if (const JsonValue* multiple = optional_field(*json, "pad_to_multiple_of");
      multiple && multiple->fits_u64()) {
    padding.multiple_of = static_cast<std::size_t>(multiple->as_u64());
  }
  padding.direction = string_or(*json, "direction", "Right") == "Left" ? PaddingDirection::kLeft
                                                                       : PaddingDirection::kRight;
  // When present, pad_id and pad_type_id must be valid unsigned 32-bit values; when absent they
  // stay 0.
  if (json->find("pad_id")) {
    auto id = required_u32(*json, "pad_id");
    if (!id) return std::move(id).error().context("invalid `padding`");
    padding.pad_id = *id;
  }
  if (json->find("pad_type_id")) {
    auto id = required_u32(*json, "pad_type_id");
    if (!id) return std::move(id).error().context("invalid `padding`");
    padding.pad_type_id = *id;
  }
  return std::optional<Padding>(padding);
}

}  // namespace

Tokenizer::Tokenizer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Tokenizer::Tokenizer(Tokenizer&&) noexcept = default;
Tokenizer& Tokenizer::operator=(Tokenizer&&) noexcept = default;
Tokenizer::~Tokenizer() = default;

// Stages are read in a fixed order and the first failure is returned; only `model` is required.
// Added tokens are indexed last because normalized ones go through the normalizer read above.
Result<Tokenizer> Tokenizer::from_json(std::string_view json_text) {
  auto parsed = parse_json(json_text);
  if (!parsed) return std::move(parsed).error();
  const JsonValue& root = *parsed;
  if (!root.is_object())
    return AppError("invalid type: " + std::string(root.kind_name()) +
                    ", expected a tokenizer object");
  auto impl = std::make_unique<Impl>();
  if (auto r = optional_stage(root, "normalizer", make_normalizer, impl->normalizer); !r)
    return std::move(r).error();
  if (auto r = optional_stage(root, "pre_tokenizer", make_pre_tokenizer, impl->pre_tokenizer); !r)
    return std::move(r).error();
  if (auto r = optional_stage(root, "post_processor", make_post_processor, impl->post_processor);
      !r)
    return std::move(r).error();
  if (auto r = optional_stage(root, "decoder", make_decoder, impl->decoder); !r)
    return std::move(r).error();
  const JsonValue* model = optional_field(root, "model");
  if (model == nullptr) return AppError("missing field `model`");
  auto built = make_model(*model);
  if (!built) return std::move(built).error().context("invalid `model`");
  impl->model = std::move(built).value();
  auto added = read_added_tokens(root);
  if (!added) return std::move(added).error();
  impl->added = std::move(added).value();
  auto truncation = read_truncation(root);
  if (!truncation) return std::move(truncation).error();
  impl->truncation = *truncation;
  auto padding = read_padding(root);
  if (!padding) return std::move(padding).error();
  impl->padding = *padding;
  impl->index_added_tokens();
  return Tokenizer(std::move(impl));
}

// Reads 64 KiB chunks until fread returns 0; errno is saved before fclose so closing cannot
// replace the read error.
Result<std::string> read_text_file(const std::filesystem::path& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return AppError::from_os(errno);
  std::string content;
  char buffer[1 << 16];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) content.append(buffer, n);
  const bool failed = std::ferror(file) != 0;
  const int error_number = errno;
  std::fclose(file);
  if (failed) return AppError::from_os(error_number);
  return content;
}

// The whole file must be valid UTF-8 before it is parsed as JSON.
Result<Tokenizer> Tokenizer::from_file(const std::filesystem::path& path) {
  auto text = read_text_file(path);
  if (!text) return std::move(text).error();
  if (!is_valid_utf8(*text)) return AppError("stream did not contain valid UTF-8");
  return from_json(*text);
}

Result<Tokenizer> Tokenizer::from_bpe_files(const std::filesystem::path& vocab_json,
                                            const std::filesystem::path& merges_txt) {
  auto vocab = read_text_file(vocab_json);
  if (!vocab) return std::move(vocab).error();
  auto merges = read_text_file(merges_txt);
  if (!merges) return std::move(merges).error();
  auto model = make_bpe_from_files(*vocab, *merges);
  if (!model) return std::move(model).error();
  auto impl = std::make_unique<Impl>();
  impl->model = std::move(model).value();
  return Tokenizer(std::move(impl));
}

// Input that is not valid UTF-8 is first decoded lossily, so the matchers and the normalizer
// always see valid text.
Result<Encoding> Tokenizer::encode(std::string_view input, AddSpecialTokens add_special) const {
  const Impl& t = *impl_;
  std::string text = is_valid_utf8(input) ? std::string(input) : decode_utf8_lossy(input);

  std::vector<Piece> pieces;
  t.raw_matcher.split(Piece{std::move(text), std::nullopt, true}, pieces);
  std::vector<Piece> normalized;
  normalized.reserve(pieces.size());
  // Pieces already resolved to an added token pass through unchanged; the others are normalized
  // and then split around normalized added tokens.
  for (Piece& piece : pieces) {
    if (piece.id) {
      normalized.push_back(std::move(piece));
      continue;
    }
    if (t.normalizer) piece.text = t.normalizer->normalize(piece.text);
    t.normalized_matcher.split(std::move(piece), normalized);
  }

  TokenSequence sequence;
  std::vector<TextSplit> splits;
  // Added-token ids go straight into the sequence; empty text pieces are dropped, and each other
  // piece may be split into several words by the pre-tokenizer before the model sees them.
  for (Piece& piece : normalized) {
    if (piece.id) {
      sequence.ids.push_back(*piece.id);
      continue;
    }
    if (piece.text.empty()) continue;
    splits.clear();
    splits.push_back({std::move(piece.text), piece.at_start});
    if (t.pre_tokenizer) t.pre_tokenizer->pre_tokenize(splits);
    for (const TextSplit& split : splits) {
      // A model failure on any word fails the whole encode.
      if (auto r = t.model->tokenize(split.text, sequence.ids); !r) return std::move(r).error();
    }
  }
  // Every type id is 0 until the post-processor changes it.
  sequence.type_ids.assign(sequence.ids.size(), 0);

  const bool add = add_special == AddSpecialTokens::kYes;
  if (t.truncation) {
    // Room is kept for the tokens the post-processor will add: max_length 8 with 2 added gives
    // limit 6, so 10 ids keep the first 6, or the last 6 when truncating from the left. If the
    // reserve reaches max_length the limit is 0.
    std::size_t reserved = add && t.post_processor ? t.post_processor->added_tokens() : 0;
    std::size_t limit =
        t.truncation->max_length > reserved ? t.truncation->max_length - reserved : 0;
    if (sequence.ids.size() > limit) {
      if (t.truncation->from_left) {
        sequence.ids.erase(sequence.ids.begin(),
                           sequence.ids.end() - static_cast<std::ptrdiff_t>(limit));
      } else {
        sequence.ids.resize(limit);
      }
      sequence.type_ids.resize(limit);
    }
  }
  if (t.post_processor) t.post_processor->process(sequence, add);

  Encoding encoding;
  encoding.attention_mask.assign(sequence.ids.size(), 1);
  encoding.ids = std::move(sequence.ids);
  encoding.type_ids = std::move(sequence.type_ids);
  // With 5 ids, no fixed length and multiple_of 8, the target is 8, so 3 entries are added to each
  // list and the mask gets zeros there. A target at or below the current length removes nothing.
  if (t.padding) {
    std::size_t target = t.padding->fixed_length.value_or(encoding.ids.size());
    if (t.padding->multiple_of > 0 && target % t.padding->multiple_of != 0) {
      target += t.padding->multiple_of - target % t.padding->multiple_of;
    }
    if (target > encoding.ids.size()) {
      const std::size_t extra = target - encoding.ids.size();
      auto pad = [&](std::vector<std::uint32_t>& list, std::uint32_t value) {
        if (t.padding->direction == PaddingDirection::kRight) {
          list.insert(list.end(), extra, value);
        } else {
          list.insert(list.begin(), extra, value);
        }
      };
      pad(encoding.ids, t.padding->pad_id);
      pad(encoding.type_ids, t.padding->pad_type_id);
      pad(encoding.attention_mask, 0);
    }
  }
  return encoding;
}

Result<std::string> Tokenizer::decode(std::span<const std::uint32_t> ids,
                                      SkipSpecialTokens skip) const {
  const Impl& t = *impl_;
  std::vector<std::string> tokens;
  tokens.reserve(ids.size());
  // Added tokens win over the model for the same id; with skipping on, special ones are dropped.
  for (std::uint32_t id : ids) {
    if (auto it = t.added_by_id.find(id); it != t.added_by_id.end()) {
      if (skip == SkipSpecialTokens::kYes && it->second->special) continue;
      tokens.push_back(it->second->content);
      continue;
    }
    auto token = t.model->id_to_token(id);
    if (!token) continue;
    // A model token whose text equals a special added token's content is also dropped when
    // skipping.
    if (skip == SkipSpecialTokens::kYes) {
      auto added = t.added_by_content.find(*token);
      if (added != t.added_by_content.end() && t.added_by_id.at(added->second)->special) continue;
    }
    tokens.push_back(std::move(*token));
  }
  // The decoder rewrites the token list in place, and the results are then concatenated without
  // separators.
  if (t.decoder) {
    t.decoder->decode_chain(tokens);
    std::string out;
    for (const auto& token : tokens) out += token;
    return out;
  }
  std::string out;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    if (i != 0) out += ' ';
    out += tokens[i];
  }
  return out;
}

std::optional<std::uint32_t> Tokenizer::token_to_id(std::string_view token) const {
  // Added tokens take precedence over the model's vocabulary for the same text.
  if (auto it = impl_->added_by_content.find(std::string(token));
      it != impl_->added_by_content.end()) {
    return it->second;
  }
  return impl_->model->token_to_id(token);
}

std::optional<std::string> Tokenizer::id_to_token(std::uint32_t id) const {
  // Added tokens take precedence over the model for the same id.
  if (auto it = impl_->added_by_id.find(id); it != impl_->added_by_id.end())
    return it->second->content;
  return impl_->model->id_to_token(id);
}

}  // namespace tallowmere
