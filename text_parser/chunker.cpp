#include "text_parser/chunker.h"

#include <array>
#include <cstring>

#include "common/siphash.h"
#include "common/words.h"

namespace tallowmere {

Result<ChunkConfig> ChunkConfig::create(std::uint64_t min_words, std::uint64_t max_words,
                                        std::uint64_t overlap_words) {
  if (min_words > UINT64_MAX - max_words) {
    return AppError("Chunk configuration is invalid: min_words + max_words overflows");
  }
  if (overlap_words > (min_words + max_words) / 2) {
    return AppError("Chunk configuration is invalid: overlap_words exceeds the window of " +
                    std::to_string((min_words + max_words) / 2) + " words");
  }
  if ((min_words + max_words) / 2 == 0) {
    return AppError("Chunk configuration is invalid: the window holds no words");
  }
  return ChunkConfig(min_words, max_words, overlap_words);
}

namespace {

struct TagGroup {
  const char* tag;
  std::array<std::string_view, 3> keywords;
};

constexpr std::array<TagGroup, 4> kTagGroups{{
    {"Financial_Invoice", {"invoice", "bill", "challan"}},
    {"Tax_Compliance", {"gstin", "gst", "tax"}},
    {"Legal_Contract", {"contract", "agreement", "clause"}},
    {"Medical_Health", {"patient", "rx", "diagnosis"}},
}};

constexpr char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c | 0x20) : c;
}

// True when `keyword` (ASCII lower case) starts at `pos` of `text`, comparing
// ASCII case-insensitively. This equals a substring test on the fully
// lower-cased text: every keyword is ASCII without 'k', and the only non-ASCII
// characters whose lower case holds ASCII are U+212A (k) and U+0130 (i then
// U+0307, and no keyword ends in i), so non-ASCII bytes never take part.
inline bool keyword_at(std::string_view text, std::size_t pos, std::string_view keyword) {
  if (text.size() - pos < keyword.size()) return false;
  for (std::size_t i = 0; i < keyword.size(); ++i) {
    if (ascii_lower(text[pos + i]) != keyword[i]) return false;
  }
  return true;
}

// Letter codes 1..26 for ASCII letters of either case, 0 for anything else.
constexpr std::array<std::uint8_t, 256> kLetterCode = [] {
  std::array<std::uint8_t, 256> table{};
  for (int c = 'a'; c <= 'z'; ++c) {
    table[static_cast<std::size_t>(c)] = static_cast<std::uint8_t>(c - 'a' + 1);
    table[static_cast<std::size_t>(c - 'a' + 'A')] = static_cast<std::uint8_t>(c - 'a' + 1);
  }
  return table;
}();

// For each pair of leading letters, the groups having a keyword that starts
// with it; every keyword has at least two letters.
constexpr std::array<std::uint8_t, 27 * 27> kGroupsByBigram = [] {
  std::array<std::uint8_t, 27 * 27> table{};
  for (std::size_t g = 0; g < kTagGroups.size(); ++g) {
    for (std::string_view keyword : kTagGroups[g].keywords) {
      const std::size_t index =
          (keyword[0] - 'a' + 1) * 27 + static_cast<std::size_t>(keyword[1] - 'a' + 1);
      table[index] = static_cast<std::uint8_t>(table[index] | (1u << g));
    }
  }
  return table;
}();

// Adds to `found` (bit per group) the groups whose keywords occur in `text`.
// Keywords hold no white space, so scanning a space-joined window equals
// testing each of its words.
unsigned scan_groups(std::string_view text, unsigned found) {
  constexpr unsigned kAll = (1u << kTagGroups.size()) - 1;
  if (text.size() < 2) return found;
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t last = text.size() - 1;
  unsigned previous = kLetterCode[bytes[0]];
  for (std::size_t pos = 0; pos < last; ++pos) {
    const unsigned current = kLetterCode[bytes[pos + 1]];
    const unsigned candidates = kGroupsByBigram[previous * 27 + current] & ~found;
    previous = current;
    if (candidates == 0) continue;
    for (std::size_t g = 0; g < kTagGroups.size(); ++g) {
      if (!(candidates & (1u << g))) continue;
      for (std::string_view keyword : kTagGroups[g].keywords) {
        if (keyword_at(text, pos, keyword)) {
          found |= 1u << g;
          break;
        }
      }
    }
    if (found == kAll) break;
  }
  return found;
}

std::vector<std::string> tags_of(unsigned found) {
  std::vector<std::string> tags;
  for (std::size_t g = 0; g < kTagGroups.size(); ++g) {
    if (found & (1u << g)) tags.emplace_back(kTagGroups[g].tag);
  }
  return tags;
}

// Word views into `text`, found in one pass.
std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> words;
  words.reserve(text.size() / 6 + 1);
  for_each_word(text, [&](std::string_view word) { words.push_back(word); });
  return words;
}

std::string join_words(std::span<const std::string_view> words) {
  std::size_t length = words.size() - 1;
  for (auto w : words) length += w.size();
  std::string content(length, ' ');
  char* out = content.data();
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i != 0) ++out;
    std::memcpy(out, words[i].data(), words[i].size());
    out += words[i].size();
  }
  return content;
}

DocumentChunk make_chunk(std::string_view doc_id, std::uint64_t index,
                         std::span<const std::string_view> words,
                         std::optional<std::uint32_t> page_number, std::string_view category) {
  DocumentChunk chunk;
  chunk.content = join_words(words);
  chunk.chunk_id = make_chunk_id(doc_id, index, chunk.content);
  chunk.doc_id = std::string(doc_id);
  chunk.chunk_index = index;
  chunk.word_count = words.size();
  chunk.page_number = page_number;
  chunk.category = std::string(category);
  chunk.metadata_tags = tags_of(scan_groups(chunk.content, 0));
  return chunk;
}

}  // namespace

std::vector<DocumentChunk> chunk_text(const ChunkConfig& config, std::string_view doc_id,
                                      std::string_view text,
                                      std::optional<std::uint32_t> page_number,
                                      std::string_view category) {
  const std::vector<std::string_view> words = split_words(text);
  const std::uint64_t n = words.size();
  std::vector<DocumentChunk> chunks;
  if (n == 0) return chunks;
  const std::span<const std::string_view> all(words);
  if (n <= config.max_words()) {
    chunks.push_back(make_chunk(doc_id, 0, all, page_number, category));
    return chunks;
  }
  const std::uint64_t window = config.window();
  const std::uint64_t step = config.step();
  chunks.reserve(static_cast<std::size_t>(n / step + 1));
  for (std::uint64_t k = 0;; ++k) {
    const std::uint64_t start = k * step;
    const std::uint64_t end = std::min(start + window, n);
    chunks.push_back(make_chunk(doc_id, k, all.subspan(start, end - start), page_number, category));
    if (start + window >= n || start + step >= n) break;
  }
  return chunks;
}

std::string make_chunk_id(std::string_view doc_id, std::uint64_t window_number,
                          std::string_view content) {
  SipHasher13 hasher;
  hasher.write_str(doc_id);
  hasher.write_u64_le(window_number);
  hasher.write_str(content);
  std::uint64_t hash = hasher.finish();
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id(16, '0');
  for (int i = 15; i >= 0; --i) {
    id[static_cast<std::size_t>(i)] = kHex[hash & 0xF];
    hash >>= 4;
  }
  return id;
}

std::vector<std::string> classify_tags(std::span<const std::string_view> words) {
  unsigned found = 0;
  for (std::string_view word : words) found = scan_groups(word, found);
  return tags_of(found);
}

}  // namespace tallowmere
