// Post-processors (special tokens around a sequence) and decoders (tokens back
// to text).
#include "core/models/tokenizer_components.h"

#include <unordered_map>

#include "common/unicode.h"

namespace tallowmere {

using namespace tokenizer_json;

// ---- Post-processors ----

namespace {

// One element of the single-sequence template: either the place where the encoded sequence goes
// (ids left empty) or a fixed run of special-token ids. Either way, every id the piece contributes
// is tagged with type_id.
struct TemplatePiece {
  bool is_sequence;                // the sequence itself, else a special token
  std::vector<std::uint32_t> ids;  // the special token's ids
  std::uint32_t type_id;
};

// Rebuilds the sequence by walking the template pieces in order. With add_special_tokens off, only
// Sequence pieces are emitted, so the ids stay unchanged but their type ids still come from the
// template.
class TemplateProcessor final : public PostProcessor {
 public:
  explicit TemplateProcessor(std::vector<TemplatePiece> single) : single_(std::move(single)) {}

  // Counts only special-token ids, whatever the sequence length. For example, pieces [CLS] (1 id),
  // Sequence, [SEP] (1 id) give 2.
  std::size_t added_tokens() const override {
    std::size_t count = 0;
    for (const auto& piece : single_) count += piece.is_sequence ? 0 : piece.ids.size();
    return count;
  }

  // The output is built fresh and then moved back, so the input's own type_ids are discarded. For
  // example, ids {7, 8} under [CLS] $A [SEP], all with type 0, become {cls, 7, 8, sep} with
  // type_ids {0, 0, 0, 0}.
  void process(TokenSequence& sequence, bool add_special_tokens) const override {
    TokenSequence out;
    for (const auto& piece : single_) {
      if (piece.is_sequence) {
        out.ids.insert(out.ids.end(), sequence.ids.begin(), sequence.ids.end());
        out.type_ids.insert(out.type_ids.end(), sequence.ids.size(), piece.type_id);
      } else if (add_special_tokens) {
        out.ids.insert(out.ids.end(), piece.ids.begin(), piece.ids.end());
        out.type_ids.insert(out.type_ids.end(), piece.ids.size(), piece.type_id);
      }
    }
    sequence = std::move(out);
  }

 private:
  std::vector<TemplatePiece> single_;
};

// [CLS] sequence [SEP] (BertProcessing) or <s> sequence </s> (RobertaProcessing).
class WrapProcessor final : public PostProcessor {
 public:
  WrapProcessor(std::uint32_t open, std::uint32_t close) : open_(open), close_(close) {}
  // Reports 2 even though process adds nothing when special tokens are off.
  std::size_t added_tokens() const override { return 2; }
  void process(TokenSequence& sequence, bool add_special_tokens) const override {
    // Without special tokens, both ids and type_ids are left exactly as they were.
    if (!add_special_tokens) return;
    sequence.ids.insert(sequence.ids.begin(), open_);
    sequence.ids.push_back(close_);
    // Type ids are rebuilt as all zeros over the new length. For example, 3 ids become 5 ids with
    // 5 zero type ids.
    sequence.type_ids.assign(sequence.ids.size(), 0);
  }

 private:
  std::uint32_t open_, close_;
};

// ByteLevel only trims offsets, which this layer does not keep.
class IdentityProcessor final : public PostProcessor {
 public:
  std::size_t added_tokens() const override { return 0; }
  void process(TokenSequence&, bool) const override {}
};

// Runs its stages in order, each on the previous stage's output. added_tokens is the sum over
// stages, so two wrapping stages report 4.
class ProcessorSequence final : public PostProcessor {
 public:
  explicit ProcessorSequence(std::vector<std::unique_ptr<PostProcessor>> stages)
      : stages_(std::move(stages)) {}
  std::size_t added_tokens() const override {
    std::size_t count = 0;
    for (const auto& stage : stages_) count += stage->added_tokens();
    return count;
  }
  void process(TokenSequence& sequence, bool add_special_tokens) const override {
    for (const auto& stage : stages_) stage->process(sequence, add_special_tokens);
  }

 private:
  std::vector<std::unique_ptr<PostProcessor>> stages_;
};

// ["[SEP]", 102]
Result<std::uint32_t> token_pair_id(const JsonValue& json, std::string_view key) {
  // Only the second element, the id, is read and range-checked; the token string in position 0 is
  // not inspected. Ids that are not integers or exceed UINT32_MAX are rejected rather than
  // narrowed.
  const JsonValue* pair = json.find(key);
  if (pair == nullptr) return AppError("missing field `" + std::string(key) + "`");
  if (!pair->is_array() || pair->as_array().size() != 2 || !pair->as_array()[1].fits_u64() ||
      pair->as_array()[1].as_u64() > UINT32_MAX) {
    return AppError("invalid value for `" + std::string(key) + "`, expected [token, id]");
  }
  return static_cast<std::uint32_t>(pair->as_array()[1].as_u64());
}

// Reads only the `single` template. Each item must carry a Sequence or a SpecialToken key. A
// SpecialToken names an entry in `special_tokens`, whose `ids` array supplies the piece's ids.
Result<std::vector<TemplatePiece>> template_pieces(const JsonValue& json) {
  const JsonValue* single = json.find("single");
  if (single == nullptr || !single->is_array()) return AppError("missing field `single`");
  const JsonValue* specials = json.find("special_tokens");
  std::vector<TemplatePiece> pieces;
  for (const JsonValue& item : single->as_array()) {
    // Sequence is checked first, so an item holding both keys is treated as a Sequence.
    if (const JsonValue* sequence = item.find("Sequence")) {
      auto type_id = required_u32(*sequence, "type_id");
      if (!type_id) return std::move(type_id).error();
      pieces.push_back({true, {}, *type_id});
      continue;
    }
    const JsonValue* special = item.find("SpecialToken");
    if (special == nullptr)
      return AppError("invalid template piece, expected Sequence or SpecialToken");
    auto name = required_string(*special, "id");
    if (!name) return std::move(name).error();
    auto type_id = required_u32(*special, "type_id");
    if (!type_id) return std::move(type_id).error();
    // If `special_tokens` is absent, every SpecialToken piece fails with the same missing-token
    // error as an unknown name.
    const JsonValue* entry = specials ? specials->find(*name) : nullptr;
    const JsonValue* ids = entry ? entry->find("ids") : nullptr;
    if (ids == nullptr || !ids->is_array()) {
      return AppError("Missing SpecialToken(s) with id(s) `" + *name + "`");
    }
    TemplatePiece piece{false, {}, *type_id};
    // A name may map to several ids. An empty `ids` array gives a piece that adds nothing.
    for (const JsonValue& id : ids->as_array()) {
      if (!id.fits_u64() || id.as_u64() > UINT32_MAX) return AppError("invalid special token id");
      piece.ids.push_back(static_cast<std::uint32_t>(id.as_u64()));
    }
    pieces.push_back(std::move(piece));
  }
  return pieces;
}

}  // namespace

// Dispatches on the type string. An error from any helper is passed up unchanged, and an
// unrecognised type fails naming that type.
Result<std::unique_ptr<PostProcessor>> make_post_processor(const JsonValue& json) {
  auto type = type_of(json, "post-processor");
  if (!type) return std::move(type).error();
  const std::string& t = *type;
  if (t == "TemplateProcessing") {
    auto pieces = template_pieces(json);
    if (!pieces) return std::move(pieces).error();
    return std::unique_ptr<PostProcessor>(new TemplateProcessor(std::move(pieces).value()));
  }
  // Both types share one wrapper: the `cls` id opens the sequence and the `sep` id closes it.
  if (t == "BertProcessing" || t == "RobertaProcessing") {
    auto cls = token_pair_id(json, "cls");
    if (!cls) return std::move(cls).error();
    auto sep = token_pair_id(json, "sep");
    if (!sep) return std::move(sep).error();
    return std::unique_ptr<PostProcessor>(new WrapProcessor(*cls, *sep));
  }
  if (t == "ByteLevel") return std::unique_ptr<PostProcessor>(new IdentityProcessor());
  if (t == "Sequence") {
    // Each listed processor is built by recursing into this function, so nested Sequences work.
    // Any stage that fails to build fails the whole list.
    auto stages = make_list<PostProcessor>(json, "processors", make_post_processor);
    if (!stages) return std::move(stages).error();
    return std::unique_ptr<PostProcessor>(new ProcessorSequence(std::move(stages).value()));
  }
  return AppError("unknown post-processor type `" + t + "`");
}

// ---- Decoders ----

namespace {

// Scanning resumes after the inserted text, so a replacement that contains `from` is not
// rescanned. For example, "a.b" with "." → ".." gives "a..b" and terminates. An empty `from`
// returns at once.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  std::size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    pos += to.size();
  }
}

// Every token after the first either loses the continuation prefix, so it joins the previous
// token, or gains a leading space. For example, ["un", "##able", "it"] becomes ["un", "able", "
// it"], which concatenates to "unable it".
class WordPieceDecoder final : public Decoder {
 public:
  WordPieceDecoder(std::string prefix, bool cleanup)
      : prefix_(std::move(prefix)), cleanup_(cleanup) {}
  void decode_chain(std::vector<std::string>& tokens) const override {
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      std::string& token = tokens[i];
      if (i != 0) {
        if (token.starts_with(prefix_)) {
          token.erase(0, prefix_.size());
        } else {
          std::string spaced(1, ' ');
          spaced += token;
          token = std::move(spaced);
        }
      }
      // Cleanup runs per token after the space is added, so rules such as " ." match the space
      // this loop just added. A later token "." becomes " ." and then ".".
      if (cleanup_) {
        for (auto [from, to] : kCleanup) replace_all(token, from, to);
      }
    }
  }

 private:
  // Applied in array order, each rule across the whole token before the next rule starts.
  static constexpr std::pair<std::string_view, std::string_view> kCleanup[] = {
      {" .", "."},   {" ?", "?"},     {" !", "!"},    {" ,", ","},
      {" ' ", "'"},  {" n't", "n't"}, {" 'm", "'m"},  {" do not", " don't"},
      {" 's", "'s"}, {" 've", "'ve"}, {" 're", "'re"}};
  std::string prefix_;
  bool cleanup_;
};

// Maps each token's code points back to raw bytes. A token containing any unmapped code point is
// kept as its original UTF-8 text. All bytes are concatenated before one decode, so a character
// split across tokens is reassembled, and the result is a single token.
class ByteLevelDecoder final : public Decoder {
 public:
  void decode_chain(std::vector<std::string>& tokens) const override {
    std::string bytes;
    for (const std::string& token : tokens) {
      std::string mapped;
      bool all_mapped = true;
      std::size_t pos = 0;
      while (pos < token.size()) {
        int byte = byte_level_byte(next_code_point(token, pos));
        if (byte < 0) {
          all_mapped = false;
          break;
        }
        mapped += static_cast<char>(byte);
      }
      bytes += all_mapped ? mapped : token;
    }
    // A byte sequence left incomplete decodes lossily; the test decoding a lone first byte expects
    // U+FFFD.
    tokens.assign(1, decode_utf8_lossy(bytes));
  }
};

// Every occurrence of the suffix, not only a trailing one, becomes a space, except in the last
// token where it is removed. For example, ["he</w>", "llo</w>"] becomes ["he ", "llo"].
class BpeDecoder final : public Decoder {
 public:
  explicit BpeDecoder(std::string suffix) : suffix_(std::move(suffix)) {}
  void decode_chain(std::vector<std::string>& tokens) const override {
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      replace_all(tokens[i], suffix_, i + 1 == tokens.size() ? "" : " ");
    }
  }

 private:
  std::string suffix_;
};

// Turns the replacement character into a space. In the first token, when the scheme is not kNever,
// every replacement character is dropped instead. For example, ["▁Hi", "▁you"] becomes ["Hi", "
// you"].
class MetaspaceDecoder final : public Decoder {
 public:
  MetaspaceDecoder(char32_t replacement, PrependScheme scheme)
      : replacement_(replacement), scheme_(scheme) {}
  void decode_chain(std::vector<std::string>& tokens) const override {
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      std::string out;
      std::size_t pos = 0;
      const std::string& token = tokens[i];
      while (pos < token.size()) {
        std::size_t start = pos;
        char32_t c = next_code_point(token, pos);
        if (c == replacement_) {
          if (!(i == 0 && scheme_ != PrependScheme::kNever)) out += ' ';
        } else {
          // Copies the original bytes of the code point via start..pos instead of re-encoding c.
          out.append(token, start, pos - start);
        }
      }
      tokens[i] = std::move(out);
    }
  }

 private:
  char32_t replacement_;
  PrependScheme scheme_;
};

class ReplaceDecoder final : public Decoder {
 public:
  ReplaceDecoder(TextPattern pattern, std::string content)
      : pattern_(std::move(pattern)), content_(std::move(content)) {}
  // Copies the text between matches and substitutes content_ for each match. `begin - last`
  // requires find_all to return ascending, non-overlapping ranges.
  void decode_chain(std::vector<std::string>& tokens) const override {
    for (std::string& token : tokens) {
      std::string out;
      std::size_t last = 0;
      for (const auto& [begin, end] : pattern_.find_all(token)) {
        out.append(token, last, begin - last);
        out += content_;
        last = end;
      }
      // Appends whatever follows the last match, or the whole token when nothing matched.
      out.append(token, last, std::string::npos);
      token = std::move(out);
    }
  }

 private:
  TextPattern pattern_;
  std::string content_;
};

// Removes up to start_ copies of content_ from the front and up to stop_ copies from the back of
// each token. For example, content "_" with start 1 and stop 0 turns "__a" into "_a". Empty
// content leaves tokens untouched.
class StripDecoder final : public Decoder {
 public:
  StripDecoder(std::string content, std::size_t start, std::size_t stop)
      : content_(std::move(content)), start_(start), stop_(stop) {}
  void decode_chain(std::vector<std::string>& tokens) const override {
    if (content_.empty()) return;
    for (std::string& token : tokens) {
      std::size_t begin = 0, end = token.size();
      for (std::size_t k = 0; k < start_ && token.compare(begin, content_.size(), content_) == 0 &&
                              begin + content_.size() <= end;
           ++k) {
        begin += content_.size();
      }
      // The `end >= begin + size` bound keeps the back from re-stripping text already taken from
      // the front. For example, "_" with start 1 and stop 1 strips once at the front, fails the
      // bound, and gives "".
      for (std::size_t k = 0; k < stop_ && end >= begin + content_.size() &&
                              token.compare(end - content_.size(), content_.size(), content_) == 0;
           ++k) {
        end -= content_.size();
      }
      token = token.substr(begin, end - begin);
    }
  }

 private:
  std::string content_;
  std::size_t start_, stop_;
};

// Concatenates all tokens with no separator into one token. An empty list yields one empty token.
class FuseDecoder final : public Decoder {
 public:
  void decode_chain(std::vector<std::string>& tokens) const override {
    std::string joined;
    for (const auto& token : tokens) joined += token;
    tokens.assign(1, std::move(joined));
  }
};

// Collects consecutive "<0xNN>" tokens as raw bytes. At the next non-byte token, or at the end,
// the run is emitted as one token if it is valid UTF-8, and otherwise as one U+FFFD token per
// byte. For example, "<0xC3>", "<0xA9>" gives "é".
class ByteFallbackDecoder final : public Decoder {
 public:
  void decode_chain(std::vector<std::string>& tokens) const override {
    std::vector<std::string> out;
    std::string pending;
    auto flush = [&] {
      if (pending.empty()) return;
      // Validity is judged for the whole run: the lossy decode must leave it unchanged. A single
      // bad byte turns every byte of the run into a replacement character.
      if (decode_utf8_lossy(pending) == pending) {
        out.push_back(pending);
      } else {
        for (std::size_t i = 0; i < pending.size(); ++i) out.emplace_back("\xEF\xBF\xBD");
      }
      pending.clear();
    };
    for (std::string& token : tokens) {
      int byte = parse_byte(token);
      if (byte >= 0) {
        pending += static_cast<char>(byte);
        continue;
      }
      flush();
      out.push_back(std::move(token));
    }
    // Emits a run of byte tokens that ends the list.
    flush();
    tokens = std::move(out);
  }

 private:
  static int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  }
  // "<0xAB>" is the byte 0xAB.
  static int parse_byte(const std::string& token) {
    // Requires exactly "<0x", two hex digits of either case, and ">". For example, "<0x4A>" gives
    // 4*16+10 = 74.
    if (token.size() != 6 || !token.starts_with("<0x") || token.back() != '>') return -1;
    int high = hex(token[3]), low = hex(token[4]);
    return high < 0 || low < 0 ? -1 : high * 16 + low;
  }
};

// Runs its stages in order, each transforming the token list the previous stage left.
class DecoderSequence final : public Decoder {
 public:
  explicit DecoderSequence(std::vector<std::unique_ptr<Decoder>> stages)
      : stages_(std::move(stages)) {}
  void decode_chain(std::vector<std::string>& tokens) const override {
    for (const auto& stage : stages_) stage->decode_chain(tokens);
  }

 private:
  std::vector<std::unique_ptr<Decoder>> stages_;
};

}  // namespace

// Dispatches on the type string. WordPiece and BPEDecoder fall back to defaults ("##" with cleanup
// on, and "</w>") for absent fields. Metaspace, Replace and Strip fail when their required fields
// are missing or invalid.
Result<std::unique_ptr<Decoder>> make_decoder(const JsonValue& json) {
  auto type = type_of(json, "decoder");
  if (!type) return std::move(type).error();
  const std::string& t = *type;
  if (t == "WordPiece") {
    return std::unique_ptr<Decoder>(
        new WordPieceDecoder(string_or(json, "prefix", "##"), bool_or(json, "cleanup", true)));
  }
  if (t == "ByteLevel") return std::unique_ptr<Decoder>(new ByteLevelDecoder());
  if (t == "BPEDecoder")
    return std::unique_ptr<Decoder>(new BpeDecoder(string_or(json, "suffix", "</w>")));
  if (t == "Metaspace") {
    // The replacement must be a single character and defaults to U+2581.
    auto replacement = single_char(json, "replacement", U'\u2581');
    if (!replacement) return std::move(replacement).error();
    auto scheme = prepend_scheme_of(json);
    if (!scheme) return std::move(scheme).error();
    return std::unique_ptr<Decoder>(new MetaspaceDecoder(*replacement, *scheme));
  }
  if (t == "Replace") {
    auto pattern = required_pattern(json);
    if (!pattern) return std::move(pattern).error();
    auto content = required_string(json, "content");
    if (!content) return std::move(content).error();
    return std::unique_ptr<Decoder>(
        new ReplaceDecoder(std::move(pattern).value(), std::move(content).value()));
  }
  if (t == "Strip") {
    auto content = required_string(json, "content");
    if (!content) return std::move(content).error();
    // start and stop are read as 32-bit values and widened to size_t for StripDecoder.
    auto start = required_u32(json, "start");
    if (!start) return std::move(start).error();
    auto stop = required_u32(json, "stop");
    if (!stop) return std::move(stop).error();
    return std::unique_ptr<Decoder>(new StripDecoder(std::move(content).value(), *start, *stop));
  }
  if (t == "Fuse") return std::unique_ptr<Decoder>(new FuseDecoder());
  if (t == "ByteFallback") return std::unique_ptr<Decoder>(new ByteFallbackDecoder());
  if (t == "Sequence") {
    // Stages are built by recursing into make_decoder; any failing stage fails the list.
    auto stages = make_list<Decoder>(json, "decoders", make_decoder);
    if (!stages) return std::move(stages).error();
    return std::unique_ptr<Decoder>(new DecoderSequence(std::move(stages).value()));
  }
  return AppError("unknown decoder type `" + t + "`");
}

}  // namespace tallowmere
