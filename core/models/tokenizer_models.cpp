// Token models: WordPiece, byte-pair encoding (BPE) and WordLevel.
#include "core/models/tokenizer_components.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <queue>
#include <shared_mutex>
#include <unordered_map>

#include "common/unicode.h"

namespace tallowmere {

using namespace tokenizer_json;

namespace {

// is_transparent together with std::equal_to<> lets a map be searched with a string_view without
// building a std::string key.
struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const {
    return std::hash<std::string_view>{}(text);
  }
};
using Vocab = std::unordered_map<std::string, std::uint32_t, StringHash, std::equal_to<>>;

// The vocabulary both ways; ids may be sparse.
struct VocabIndex {
  Vocab forward;
  // emplace does not overwrite, so if two tokens share an id, backward keeps the one read first.
  std::unordered_map<std::uint32_t, std::string> backward;

  std::optional<std::uint32_t> find(std::string_view token) const {
    auto it = forward.find(token);
    if (it == forward.end()) return std::nullopt;
    return it->second;
  }
  std::optional<std::string> token(std::uint32_t id) const {
    auto it = backward.find(id);
    if (it == backward.end()) return std::nullopt;
    return it->second;
  }
};

// The vocabulary must be a JSON object of token to id; one id that fails fits_u64 or exceeds
// UINT32_MAX rejects the whole vocabulary.
Result<VocabIndex> read_vocab(const JsonValue& json) {
  if (!json.is_object())
    return AppError("invalid type: " + std::string(json.kind_name()) +
                    ", expected a vocabulary map");
  VocabIndex index;
  index.forward.reserve(json.as_object().size());
  for (const auto& [token, id] : json.as_object()) {
    if (!id.fits_u64() || id.as_u64() > UINT32_MAX) {
      return AppError("invalid id for token `" + token + "` in the vocabulary");
    }
    auto value = static_cast<std::uint32_t>(id.as_u64());
    index.forward.emplace(token, value);
    index.backward.emplace(value, token);
  }
  return index;
}

// Byte length of a UTF-8 sequence from its first byte: 0x61 gives 1, 0xC3 gives 2, 0xE2 gives 3
// and 0xF0 gives 4; callers clamp the result to the end of the text.
std::size_t utf8_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  return 4;
}

// A model whose token texts and ids come from one vocabulary.
class VocabModel : public TokenModel {
 public:
  explicit VocabModel(VocabIndex vocab) : vocab_(std::move(vocab)) {}
  std::optional<std::uint32_t> token_to_id(std::string_view token) const final {
    return vocab_.find(token);
  }
  std::optional<std::string> id_to_token(std::uint32_t id) const final { return vocab_.token(id); }

 protected:
  VocabIndex vocab_;
};

// ---- WordPiece ----

class WordPieceModel final : public VocabModel {
 public:
  // unk_ is the token emitted for a word that cannot be split, prefix_ marks pieces that do not
  // start the word, and max_chars_ is a code point limit on the word.
  WordPieceModel(VocabIndex vocab, std::string unk, std::string prefix, std::size_t max_chars)
      : VocabModel(std::move(vocab)),
        unk_(std::move(unk)),
        prefix_(std::move(prefix)),
        max_chars_(max_chars) {}

  // Greedy longest match first: from each start it tries the whole remainder and shrinks it by one
  // code point until the vocabulary has it. With vocabulary {play, ##ing}, "playing" tries
  // "playing", "playin", "playi" and then finds "play"; from byte 4 it finds "##ing", giving
  // [play, ##ing]. An empty word pushes nothing.
  Result<void> tokenize(std::string_view word, std::vector<std::uint32_t>& ids) const override {
    std::size_t chars = 0;
    // Counts code points: every byte that is not a continuation byte (10xxxxxx) starts one.
    for (char ch : word) chars += (static_cast<unsigned char>(ch) & 0xC0) != 0x80;
    if (chars > max_chars_) return push_unk(ids);
    // Remembers where this word's ids begin so a failed split can drop the pieces it already
    // pushed.
    const std::size_t first = ids.size();
    std::string candidate;
    std::size_t start = 0;
    while (start < word.size()) {
      std::size_t end = word.size();
      std::optional<std::uint32_t> found;
      while (start < end) {
        candidate.clear();
        if (start > 0) candidate = prefix_;
        candidate.append(word.substr(start, end - start));
        if (auto id = vocab_.find(candidate)) {
          found = id;
          break;
        }
        // Steps back past continuation bytes so a candidate never ends in the middle of a UTF-8
        // sequence.
        do {
          --end;
        } while (end > start && (static_cast<unsigned char>(word[end]) & 0xC0) == 0x80);
      }
      // If no prefix of the remainder is in the vocabulary, the whole word becomes a single
      // unknown token, not the pieces found so far.
      if (!found) {
        ids.resize(first);
        return push_unk(ids);
      }
      ids.push_back(*found);
      start = end;
    }
    return ok();
  }

 private:
  // Fails with an error when the unknown token itself is missing from the vocabulary.
  Result<void> push_unk(std::vector<std::uint32_t>& ids) const {
    auto id = vocab_.find(unk_);
    if (!id) return AppError("WordPiece error: Missing " + unk_ + " token from the vocabulary");
    ids.push_back(*id);
    return ok();
  }

  std::string unk_, prefix_;
  std::size_t max_chars_;
};

// ---- WordLevel ----

class WordLevelModel final : public VocabModel {
 public:
  WordLevelModel(VocabIndex vocab, std::string unk)
      : VocabModel(std::move(vocab)), unk_(std::move(unk)) {}

  // Looks up the whole word, falls back to the unknown token, and reports an error only when
  // neither is in the vocabulary.
  Result<void> tokenize(std::string_view word, std::vector<std::uint32_t>& ids) const override {
    auto id = vocab_.find(word);
    if (!id) id = vocab_.find(unk_);
    if (!id) return AppError("WordLevel error: Missing " + unk_ + " token from the vocabulary");
    ids.push_back(*id);
    return ok();
  }

 private:
  std::string unk_;
};

// ---- BPE ----

struct BpeOptions {
  // When unset, or not in the vocabulary, characters with no token are dropped from the output.
  std::optional<std::string> unk_token;
  // Put before every character except the first when looking up the initial symbols; build_bpe
  // also strips this many bytes from the right side of each merge.
  std::string continuing_subword_prefix;
  std::string end_of_word_suffix;
  // Runs of unknown characters collapse into one unknown token instead of one per character.
  bool fuse_unk = false;
  // Unknown characters are tried as one "<0xNN>" token per byte before falling back to the unknown
  // token.
  bool byte_fallback = false;
  // A word found whole in the vocabulary is emitted as one token without merging or caching.
  bool ignore_merges = false;
};

// Words already tokenized, shared by all threads. Once full it only serves;
// a busy lock is skipped rather than waited for.
class WordCache {
 public:
  // No eviction: once 10000 words are stored, store does nothing more.
  static constexpr std::size_t kCapacity = 10000;
  static constexpr std::size_t kMaxWordBytes = 256;

  // A writer holding the lock makes this report a miss instead of blocking; the caller then
  // recomputes the word.
  bool lookup(std::string_view word, std::vector<std::uint32_t>& ids) const {
    std::shared_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return false;
    auto it = map_.find(word);
    if (it == map_.end()) return false;
    ids.insert(ids.end(), it->second.begin(), it->second.end());
    return true;
  }
  // Skipped for long words, a full map or a busy lock; emplace leaves an existing entry in place,
  // so a word cached by two threads keeps the first result.
  void store(std::string_view word, std::vector<std::uint32_t> ids) const {
    if (word.size() > kMaxWordBytes) return;
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock() || map_.size() >= kCapacity) return;
    map_.emplace(std::string(word), std::move(ids));
  }

 private:
  // Mutable so the const tokenize path can both read and fill the cache.
  mutable std::shared_mutex mutex_;
  mutable std::unordered_map<std::string, std::vector<std::uint32_t>, StringHash, std::equal_to<>>
      map_;
};

class BpeModel final : public VocabModel {
 public:
  // rank is the merge's position in the merge list, where lower ranks apply first; new_id is the
  // token made by joining the pair.
  struct Merge {
    std::uint32_t rank;
    std::uint32_t new_id;
  };

  BpeModel(VocabIndex vocab, std::unordered_map<std::uint64_t, Merge> merges, BpeOptions options)
      : VocabModel(std::move(vocab)), merges_(std::move(merges)), options_(std::move(options)) {}

  // A lookup miss may only mean lock contention, so the word is merged and then offered to the
  // cache again. The ids are appended to the output before being moved into the cache.
  Result<void> tokenize(std::string_view word, std::vector<std::uint32_t>& ids) const override {
    if (word.empty()) return ok();
    if (options_.ignore_merges) {
      if (auto id = vocab_.find(word)) {
        ids.push_back(*id);
        return ok();
      }
    }
    if (cache_.lookup(word, ids)) return ok();
    std::vector<std::uint32_t> word_ids;
    merge_word(word, word_ids);
    ids.insert(ids.end(), word_ids.begin(), word_ids.end());
    cache_.store(word, std::move(word_ids));
    return ok();
  }

 private:
  // A doubly linked list kept inside a vector: prev and next are indices, -1 at either end, and a
  // symbol merged into its left neighbour stays in place with alive false, so indices held by
  // queued candidates never move.
  struct Symbol {
    std::uint32_t id;
    int prev, next;
    bool alive;
  };
  // A queued merge of the symbol at pos with its current right neighbour; with std::greater the
  // queue pops the lowest rank, then the leftmost pos.
  struct Candidate {
    std::uint32_t rank;
    int pos;
    std::uint32_t new_id;
    bool operator>(const Candidate& other) const {
      return rank != other.rank ? rank > other.rank : pos > other.pos;
    }
  };

  // The left id goes in the high 32 bits and the right id in the low 32 bits, matching build_bpe:
  // left 5 and right 7 give key 0x0000000500000007.
  const Merge* find_merge(std::uint32_t left, std::uint32_t right) const {
    auto it = merges_.find((static_cast<std::uint64_t>(left) << 32) | right);
    return it == merges_.end() ? nullptr : &it->second;
  }

  // Initial symbols, one per character (byte fallback and unknown handling), then
  // the merges applied lowest rank first, leftmost first on equal ranks.
  void merge_word(std::string_view word, std::vector<std::uint32_t>& out) const {
    std::vector<Symbol> symbols;
    // One unknown token is held back so fuse_unk can absorb following unknown characters into it;
    // it is flushed before any known symbol.
    bool has_pending_unk = false;
    std::uint32_t pending_unk = 0;
    // prev is set here, but next links wait until every symbol has been pushed.
    auto push = [&](std::uint32_t id) {
      symbols.push_back({id, static_cast<int>(symbols.size()) - 1, -1, true});
    };
    auto flush_unk = [&] {
      if (has_pending_unk) push(pending_unk);
      has_pending_unk = false;
    };
    std::string piece;
    std::size_t pos = 0;
    while (pos < word.size()) {
      const std::size_t start = pos;
      // Advances one UTF-8 character, clamped so a truncated sequence at the end of the word
      // cannot run past it.
      pos = std::min(word.size(), pos + utf8_length(static_cast<unsigned char>(word[pos])));
      // A one-character word is both first and last, so it gets the suffix but no prefix.
      const bool first = start == 0, last = pos == word.size();
      piece.clear();
      if (!first) piece += options_.continuing_subword_prefix;
      piece.append(word.substr(start, pos - start));
      if (last) piece += options_.end_of_word_suffix;
      if (auto id = vocab_.find(piece)) {
        flush_unk();
        push(*id);
        continue;
      }
      // Byte tokens are looked up without prefix or suffix, and every byte of the character must
      // have one, or the character falls through to unknown handling.
      if (options_.byte_fallback) {
        std::vector<std::uint32_t> bytes;
        for (std::size_t k = start; k < pos; ++k) {
          // "<0xNN>" is six characters plus the terminating NUL.
          char name[8];
          std::snprintf(name, sizeof name, "<0x%02X>", static_cast<unsigned char>(word[k]));
          auto id = vocab_.find(name);
          if (!id) break;
          bytes.push_back(*id);
        }
        if (bytes.size() == pos - start) {
          flush_unk();
          for (auto id : bytes) push(id);
          continue;
        }
      }
      if (options_.unk_token) {
        if (auto unk = vocab_.find(*options_.unk_token)) {
          if (!(options_.fuse_unk && has_pending_unk)) {
            flush_unk();
            has_pending_unk = true;
            pending_unk = *unk;
          }
        }
      }
    }
    flush_unk();
    // Now that the list is complete, each symbol except the last links to the next index.
    for (std::size_t i = 0; i + 1 < symbols.size(); ++i) symbols[i].next = static_cast<int>(i) + 1;

    std::priority_queue<Candidate, std::vector<Candidate>, std::greater<>> queue;
    // Seeds the queue with every adjacent pair that has a merge.
    for (std::size_t i = 0; i + 1 < symbols.size(); ++i) {
      if (const Merge* m = find_merge(symbols[i].id, symbols[i + 1].id)) {
        queue.push({m->rank, static_cast<int>(i), m->new_id});
      }
    }
    // Queue entries can go stale once neighbours merge, so each one is checked when popped. With a
    // b c and merges (a,b) rank 0, (ab,c) rank 1 and (b,c) rank 2, rank 0 gives ab c and queues
    // (ab,c); rank 1 gives abc; the rank 2 entry at position 1 then finds that symbol dead and is
    // skipped.
    while (!queue.empty()) {
      Candidate top = queue.top();
      queue.pop();
      Symbol& left = symbols[static_cast<std::size_t>(top.pos)];
      // The left symbol was absorbed into its own left neighbour, or it has no right neighbour
      // now.
      if (!left.alive || left.next < 0) continue;
      Symbol& right = symbols[static_cast<std::size_t>(left.next)];
      const Merge* m = find_merge(left.id, right.id);
      // Looking up the current pair again rejects an entry whose right neighbour has since
      // changed, unless the new pair yields the same token.
      if (m == nullptr || m->new_id != top.new_id) continue;
      left.id = top.new_id;
      right.alive = false;
      left.next = right.next;
      if (right.next >= 0) symbols[static_cast<std::size_t>(right.next)].prev = top.pos;
      // The merged symbol may now pair with its left neighbour; that candidate is keyed at the
      // neighbour's index.
      if (left.prev >= 0) {
        const Symbol& before = symbols[static_cast<std::size_t>(left.prev)];
        if (const Merge* p = find_merge(before.id, left.id))
          queue.push({p->rank, left.prev, p->new_id});
      }
      if (left.next >= 0) {
        const Symbol& after = symbols[static_cast<std::size_t>(left.next)];
        if (const Merge* n = find_merge(left.id, after.id))
          queue.push({n->rank, top.pos, n->new_id});
      }
    }
    // Merges only remove right neighbours, so the surviving symbols in vector order are in word
    // order.
    for (const Symbol& s : symbols) {
      if (s.alive) out.push_back(s.id);
    }
  }

  std::unordered_map<std::uint64_t, Merge> merges_;
  BpeOptions options_;
  WordCache cache_;
};

// A merge's rank is its index in pairs, and every pair's two sides and its joined token must be in
// the vocabulary, or the build fails. The joined token is a plus b with the first prefix_length
// bytes of b removed, so with prefix "##" the pair ("un", "##able") needs "unable". A repeated
// pair keeps its first, lowest rank because emplace does not overwrite.
Result<std::unique_ptr<TokenModel>> build_bpe(
    VocabIndex vocab, const std::vector<std::pair<std::string, std::string>>& pairs,
    BpeOptions options) {
  std::unordered_map<std::uint64_t, BpeModel::Merge> merges;
  merges.reserve(pairs.size());
  const std::size_t prefix_length = options.continuing_subword_prefix.size();
  for (std::size_t rank = 0; rank < pairs.size(); ++rank) {
    const auto& [a, b] = pairs[rank];
    auto a_id = vocab.find(a);
    if (!a_id) return AppError("Token `" + a + "` out of vocabulary");
    auto b_id = vocab.find(b);
    if (!b_id) return AppError("Token `" + b + "` out of vocabulary");
    std::string merged = a + (b.size() >= prefix_length ? b.substr(prefix_length) : std::string());
    auto new_id = vocab.find(merged);
    if (!new_id) return AppError("Token `" + merged + "` out of vocabulary");
    merges.emplace((static_cast<std::uint64_t>(*a_id) << 32) | *b_id,
                   BpeModel::Merge{static_cast<std::uint32_t>(rank), *new_id});
  }
  return std::unique_ptr<TokenModel>(
      new BpeModel(std::move(vocab), std::move(merges), std::move(options)));
}

// Needs exactly one space: "a b" splits into ("a", "b"), while "ab" or "a b c" fails with the
// 1-based number given.
Result<std::pair<std::string, std::string>> split_merge_line(std::string_view line,
                                                             std::size_t number) {
  std::size_t space = line.find(' ');
  if (space == std::string_view::npos || line.find(' ', space + 1) != std::string_view::npos) {
    return AppError("Merges text file invalid at line " + std::to_string(number));
  }
  return std::pair{std::string(line.substr(0, space)), std::string(line.substr(space + 1))};
}

Result<std::unique_ptr<TokenModel>> make_bpe(const JsonValue& json) {
  const JsonValue* vocab_json = json.find("vocab");
  if (vocab_json == nullptr) return AppError("missing field `vocab`");
  auto vocab = read_vocab(*vocab_json);
  if (!vocab) return std::move(vocab).error();
  std::vector<std::pair<std::string, std::string>> pairs;
  // Without "merges", each word stays as its initial per-character symbols.
  if (const JsonValue* merges = optional_field(json, "merges")) {
    if (!merges->is_array()) return AppError("invalid type for `merges`, expected a list");
    pairs.reserve(merges->as_array().size());
    std::size_t number = 0;
    // Each merge is either an "a b" string or a two-string array; number is the 1-based position
    // used in errors.
    for (const JsonValue& merge : merges->as_array()) {
      ++number;
      if (merge.is_string()) {
        auto pair = split_merge_line(merge.as_string(), number);
        if (!pair) return std::move(pair).error();
        pairs.push_back(std::move(pair).value());
      } else if (merge.is_array() && merge.as_array().size() == 2 &&
                 merge.as_array()[0].is_string() && merge.as_array()[1].is_string()) {
        pairs.emplace_back(merge.as_array()[0].as_string(), merge.as_array()[1].as_string());
      } else {
        return AppError("invalid merge at position " + std::to_string(number));
      }
    }
  }
  BpeOptions options;
  // A non-string unk_token is ignored rather than reported.
  if (const JsonValue* unk = optional_field(json, "unk_token"); unk && unk->is_string()) {
    options.unk_token = unk->as_string();
  }
  options.continuing_subword_prefix = string_or(json, "continuing_subword_prefix", "");
  options.end_of_word_suffix = string_or(json, "end_of_word_suffix", "");
  options.fuse_unk = bool_or(json, "fuse_unk", false);
  options.byte_fallback = bool_or(json, "byte_fallback", false);
  options.ignore_merges = bool_or(json, "ignore_merges", false);
  return build_bpe(std::move(vocab).value(), pairs, std::move(options));
}

}  // namespace

// A string "type" decides the model; otherwise "merges" means BPE, "max_input_chars_per_word"
// means WordPiece, and anything else is WordLevel, including a non-string "type".
Result<std::unique_ptr<TokenModel>> make_model(const JsonValue& json) {
  if (!json.is_object())
    return AppError("invalid type: " + std::string(json.kind_name()) + ", expected a model object");
  std::string type;
  if (const JsonValue* t = json.find("type"); t && t->is_string()) {
    type = t->as_string();
  } else if (json.find("merges")) {
    type = "BPE";
  } else if (json.find("max_input_chars_per_word")) {
    type = "WordPiece";
  } else {
    type = "WordLevel";
  }
  if (type == "BPE") return make_bpe(json);
  if (type == "WordPiece" || type == "WordLevel") {
    const JsonValue* vocab_json = json.find("vocab");
    if (vocab_json == nullptr) return AppError("missing field `vocab`");
    auto vocab = read_vocab(*vocab_json);
    if (!vocab) return std::move(vocab).error();
    // Both WordLevel and WordPiece default the unknown token to "[UNK]".
    std::string unk = string_or(json, "unk_token", "[UNK]");
    if (type == "WordLevel") {
      return std::unique_ptr<TokenModel>(
          new WordLevelModel(std::move(vocab).value(), std::move(unk)));
    }
    std::size_t max_chars = 100;
    // The limit stays at 100 when the field is missing or fails fits_u64.
    if (const JsonValue* m = optional_field(json, "max_input_chars_per_word"); m && m->fits_u64()) {
      max_chars = static_cast<std::size_t>(m->as_u64());
    }
    return std::unique_ptr<TokenModel>(
        new WordPieceModel(std::move(vocab).value(), std::move(unk),
                           string_or(json, "continuing_subword_prefix", "##"), max_chars));
  }
  return AppError("unknown model type `" + type + "`");
}

// The vocabulary is JSON text and the merges are one "a b" pair per line, with a trailing CR
// removed from each line. Lines starting with "#version" are skipped but still counted, so error
// numbers match file lines. A final newline ends the loop without an empty line, but an empty line
// inside the text fails. Every option stays at its default.
Result<std::unique_ptr<TokenModel>> make_bpe_from_files(std::string_view vocab_json,
                                                        std::string_view merges_text) {
  auto parsed = parse_json(vocab_json);
  if (!parsed) return std::move(parsed).error();
  auto vocab = read_vocab(*parsed);
  if (!vocab) return std::move(vocab).error();
  std::vector<std::pair<std::string, std::string>> pairs;
  std::size_t start = 0, number = 0;
  while (start < merges_text.size()) {
    std::size_t end = merges_text.find('\n', start);
    if (end == std::string_view::npos) end = merges_text.size();
    std::string_view line = merges_text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    ++number;
    start = end + 1;
    if (line.starts_with("#version")) continue;
    auto pair = split_merge_line(line, number);
    if (!pair) return std::move(pair).error();
    pairs.push_back(std::move(pair).value());
  }
  return build_bpe(std::move(vocab).value(), pairs, BpeOptions{});
}

}  // namespace tallowmere
