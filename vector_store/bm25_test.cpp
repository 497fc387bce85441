/*
 * Checks the tokenizer against fixed cases and the index against a plain, entry-by-entry BM25
 * evaluation, using exact float equality. reference_score recomputes avgdl, df and idf from a map
 * of token lists and sums the distinct query terms in the same order the index uses, so EXPECT_EQ
 * can compare the floats. The index tests cover replacement, skipped texts, query edge cases, the
 * idf floor, long runs of replacements with compaction, stale cached norms between adds, and short
 * lists drawn from thousands of tied matches.
 */
#include "vector_store/bm25.h"
#include "vector_store/test_names.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <random>
#include <set>

namespace tallowmere {
namespace {

using Tokens = std::vector<std::string>;

TEST(Bm25Tokenize, LowerCasesSplitsAndDropsSingleBytes) {
  const std::pair<const char*, Tokens> cases[] = {
      {"Don't stop-loss at 5% (mk2)!", {"don", "stop", "loss", "at", "mk2"}},
      {"\xC3\x89"
       "a \xC3\xA9",
       {"\xC3\xA9"
        "a",
        "\xC3\xA9"}},  // Éa é
      {"snake_case x y z 42", {"snake", "case", "42"}},
      {"ΟΔΟΣ ΟΔΟΣ.", {"οδος", "οδος"}},  // final sigma at a word's end
      {"", {}},
      {"a b c ! ?", {}},
      {"東京タワー", {"東京タワー"}},
      {"naïve\xE2\x80\x94"
       "façade",
       {"naïve", "façade"}},  // em dash separates
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(bm25_tokenize(text), expected) << text;
}

TEST(Bm25Tokenize, TruncatedUtf8NeverReadsPastTheEnd) {
  // The lead byte needs three bytes but only two remain, so "abc" is flushed and both trailing
  // bytes are skipped as separators.
  EXPECT_EQ(bm25_tokenize("abc\xE6\x9D"), Tokens{"abc"});
}

// The scoring formula evaluated entry by entry, as the index must reproduce.
float reference_score(const std::map<std::string, Tokens>& corpus, const std::string& chunk,
                      const Tokens& query) {
  const float n = static_cast<float>(corpus.size());
  std::uint64_t total = 0;
  for (const auto& [id, tokens] : corpus) total += tokens.size();
  const float avgdl = static_cast<float>(total) / n;
  const Tokens& doc = corpus.at(chunk);
  const float ratio = static_cast<float>(doc.size()) / avgdl;
  std::vector<std::string> distinct;
  // Distinct terms in first-occurrence order match the summation order of the index, so the float
  // results agree bit for bit.
  for (const auto& term : query) {
    if (std::find(distinct.begin(), distinct.end(), term) == distinct.end())
      distinct.push_back(term);
  }
  float score = 0.0f;
  for (const auto& term : distinct) {
    const float tf = static_cast<float>(std::count(doc.begin(), doc.end(), term));
    if (tf == 0) continue;
    float df = 0;
    for (const auto& [id, tokens] : corpus)
      df += std::count(tokens.begin(), tokens.end(), term) > 0;
    float idf = std::log(((n - df) + 0.5f) / (df + 0.5f) + 1.0f);
    idf = idf > 0.01f ? idf : 0.01f;
    score += ((1.2f + 1.0f) * tf) / ((0.75f * ratio + (1.0f - 0.75f)) * 1.2f + tf) * idf;
  }
  return score;
}

TEST(Bm25Index, ScoresMatchTheFormulaExactly) {
  std::mt19937 rng(11);
  const Tokens vocabulary{"alpha", "beta", "gamma", "delta", "epsilon", "zeta", "eta", "theta"};
  std::uniform_int_distribution<std::size_t> word(0, vocabulary.size() - 1), size(1, 30);
  std::map<std::string, Tokens> corpus;
  std::vector<Bm25Index::Item> items;
  for (int i = 0; i < 60; ++i) {
    Tokens tokens;
    std::string text;
    for (std::size_t w = size(rng); w > 0; --w) {
      // Even-numbered entries draw only from the first four words, so the last four appear only in
      // odd ones and get a different df.
      tokens.push_back(vocabulary[word(rng) % (i % 2 ? 8 : 4)]);
      text += tokens.back() + " ";
    }
    std::string id = numbered("chunk", i);
    corpus[id] = tokens;
    items.emplace_back(id, text);
  }
  Bm25Index index;
  bm25_add_batch(index, items);
  EXPECT_EQ(index.doc_count(), 60u);
  for (const char* query : {"alpha", "zeta eta zeta", "Theta GAMMA beta", "delta epsilon"}) {
    const Tokens terms = bm25_tokenize(query);
    auto hits = bm25_search(index, query, 100);
    // Every entry that holds a query term scores above 0, so the hit count must equal the number
    // of such entries.
    std::size_t holding = 0;
    for (const auto& [id, tokens] : corpus) {
      holding += std::any_of(terms.begin(), terms.end(), [&](const std::string& t) {
        return std::find(tokens.begin(), tokens.end(), t) != tokens.end();
      });
    }
    ASSERT_EQ(hits.size(), holding) << query;
    for (std::size_t i = 0; i < hits.size(); ++i) {
      EXPECT_EQ(hits[i].score, reference_score(corpus, hits[i].chunk_id, terms)) << query;
      if (i > 0) {
        EXPECT_GE(hits[i - 1].score, hits[i].score);
      }
    }
    // A top-3 request must return exactly the head of the full list, ties included.
    EXPECT_EQ(bm25_search(index, query, 3), std::vector<SearchHit>(hits.begin(), hits.begin() + 3));
  }
}

TEST(Bm25Index, ReAddingReplacesAndTokenlessTextsAreSkipped) {
  Bm25Index index;
  bm25_add_batch(index, {{"a", "apples and pears"}, {"b", "pears only"}});
  // Every piece of "x y z" is a single byte, so the item has no tokens.
  bm25_add_batch(index, {{"a", "x y z"}});  // no tokens: "a" keeps its old text
  EXPECT_EQ(index.doc_count(), 2u);
  EXPECT_EQ(bm25_search(index, "apples", 10).size(), 1u);

  bm25_add_batch(index, {{"a", "bananas bananas"}});
  EXPECT_EQ(index.doc_count(), 2u);
  EXPECT_TRUE(bm25_search(index, "apples", 10).empty());
  auto pears = bm25_search(index, "pears", 10);
  ASSERT_EQ(pears.size(), 1u);
  EXPECT_EQ(pears[0].chunk_id, "b");
  // doc_freq of "pears" is back to 1 of 2 entries; lengths are 2 and 2.
  const float idf = std::log((2.0f - 1.0f + 0.5f) / 1.5f + 1.0f);
  // With norm 1.2 and tf 1 the factor is 2.2 / 2.2 = 1, so the score is just the idf, ln 2.
  EXPECT_EQ(pears[0].score, (2.2f * 1.0f) / ((0.75f * 1.0f + 0.25f) * 1.2f + 1.0f) * idf);
  EXPECT_EQ(bm25_search(index, "bananas", 10)[0].chunk_id, "a");
}

TEST(Bm25Index, QueryEdgeCases) {
  Bm25Index index;
  EXPECT_TRUE(bm25_search(index, "anything", 10).empty());
  bm25_add_batch(index, {{"a", "red green"}, {"b", "green blue"}, {"c", "green green"}});
  EXPECT_TRUE(bm25_search(index, "purple", 10).empty());
  // "!" and "a" give only separators and a single-byte piece, so the query has no tokens.
  EXPECT_TRUE(bm25_search(index, "! a", 10).empty());
  EXPECT_EQ(bm25_search(index, "red red red", 10), bm25_search(index, "red", 10));
  // Equal scores keep the order of indexing.
  auto blue_or_red = bm25_search(index, "red blue", 10);
  ASSERT_EQ(blue_or_red.size(), 2u);
  EXPECT_EQ(blue_or_red[0].score, blue_or_red[1].score);
  EXPECT_EQ(blue_or_red[0].chunk_id, "a");
}

TEST(Bm25Index, IdfIsFlooredAtOneHundredth) {
  Bm25Index index;
  std::vector<Bm25Index::Item> items;
  for (int i = 0; i < 100; ++i) items.emplace_back(numbered("c", i), "common words");
  bm25_add_batch(index, items);
  auto hits = bm25_search(index, "common", 200);
  ASSERT_EQ(hits.size(), 100u);
  // ln(0.5 / 100.5 + 1) is about 0.00496; tf 1 and ratio 1 leave the factor 1.
  for (const auto& hit : hits) EXPECT_FLOAT_EQ(hit.score, 0.01f);
}

// Eight rounds of replacing all 100 entries leave many dead postings behind; the scores must still
// equal those of an index built only from the latest texts.
TEST(Bm25Index, ManyReplacementsKeepSearchesExact) {
  std::mt19937 rng(12);
  std::uniform_int_distribution<int> word(0, 300);
  auto text = [&] {
    std::string t;
    for (int w = 0; w < 40; ++w) t += numbered("w", word(rng), " ");
    return t;
  };
  Bm25Index replaced, fresh;
  std::map<std::string, std::string> latest;
  for (int round = 0; round < 8; ++round) {
    std::vector<Bm25Index::Item> items;
    for (int i = 0; i < 100; ++i) {
      std::string id = numbered("c", i);
      latest[id] = text();
      items.emplace_back(id, latest[id]);
    }
    bm25_add_batch(replaced, items);
  }
  for (const auto& [id, t] : latest) bm25_add_batch(fresh, {{id, t}});
  EXPECT_EQ(replaced.doc_count(), 100u);
  for (const char* query : {"w1 w2 w3", "w150", "w7 w77 w277 w0"}) {
    auto a = bm25_search(replaced, query, 100), b = bm25_search(fresh, query, 100);
    // The results are compared as multisets because the two indexes give the entries different
    // slots, so tied entries can come out in a different order.
    std::multiset<std::pair<float, std::string>> sa, sb;
    for (const auto& h : a) sa.emplace(h.score, h.chunk_id);
    for (const auto& h : b) sb.emplace(h.score, h.chunk_id);
    EXPECT_EQ(sa, sb) << query;
  }
}

// Searches between adds must score as if the index were built afresh, for
// rare and common terms alike: the length terms a search caches go stale on
// every add, including a replacement that leaves the entry count and the
// total length unchanged.
TEST(Bm25Index, SearchesBetweenAddsAndReplacementsStayExact) {
  const std::pair<const char*, const char*> steps[] = {
      {"a", "red green blue"},
      {"b", "green green"},
      {"c", "blue red red red"},
      {"b", "red blue"},             // same length: counts unchanged, new slot
      {"d", "green"},                // shorter entry moves avgdl
      {"a", "green blue red blue"},  // longer replacement
      {"c", "yellow yellow"},        // "red" loses an entry
      {"e", "red red green blue red"},
  };
  Bm25Index index;
  std::map<std::string, Tokens> corpus;
  for (const auto& [id, text] : steps) {
    bm25_add_batch(index, {{id, text}});
    corpus[id] = bm25_tokenize(text);
    for (const char* query : {"red", "yellow", "green blue", "yellow red green"}) {
      const Tokens terms = bm25_tokenize(query);
      std::multiset<std::string> holding, found;  // a stale entry would show twice
      for (const auto& [chunk, tokens] : corpus) {
        if (std::any_of(terms.begin(), terms.end(), [&](const std::string& t) {
              return std::find(tokens.begin(), tokens.end(), t) != tokens.end();
            })) {
          holding.insert(chunk);
        }
      }
      for (const auto& hit : bm25_search(index, query, 10)) {
        found.insert(hit.chunk_id);
        EXPECT_EQ(hit.score, reference_score(corpus, hit.chunk_id, terms))
            << "after " << id << "=" << text << ", query " << query;
      }
      EXPECT_EQ(found, holding) << "after " << id << "=" << text << ", query " << query;
    }
  }
}

// A short list drawn from thousands of matching entries, many of them tied,
// must be the head of the full ranking.
TEST(Bm25Index, ShortListsAreTheHeadOfTheFullRanking) {
  Bm25Index index;
  std::vector<Bm25Index::Item> items;
  // Scores depend only on i % 7 and i % 13, so many entries tie, and "common" matches all 3000, so
  // the dense path and its pruning are exercised.
  for (int i = 0; i < 3000; ++i) {
    std::string text = "common";
    for (int r = i % 7; r > 0; --r) text += " rare";
    for (int f = i % 13; f > 0; --f) text += " filler";
    items.emplace_back(numbered("c", i), text);
  }
  bm25_add_batch(index, items);
  for (const char* query : {"common", "rare common", "filler"}) {
    // A top_k beyond the entry count returns every match.
    const auto full = bm25_search(index, query, 1'000'000);
    for (std::size_t k : {1u, 5u, 700u, 2999u}) {
      const std::size_t head = std::min(k, full.size());
      EXPECT_EQ(bm25_search(index, query, k),
                std::vector<SearchHit>(full.begin(), full.begin() + static_cast<long>(head)))
          << query << " top " << k;
    }
  }
}

// Entries indexed before the first replaced one must survive the clean-up of
// replaced entries that a long run of replacements sets off.
TEST(Bm25Index, EarlyEntriesSurviveManyReplacementsOfALaterOne) {
  Bm25Index index;
  bm25_add_batch(index, {{"first chunk id", "apples"}});
  // Each round adds 100 new terms, so by about round 41 the dead postings pass 4096 and outnumber
  // the live ones, and compaction renumbers the slots.
  for (int round = 0; round < 60; ++round) {
    std::string text;
    for (int w = 0; w < 100; ++w) text += numbered("r", round, "w", w, " ");
    bm25_add_batch(index, {{"churned", text}});
  }
  EXPECT_EQ(index.doc_count(), 2u);
  auto hits = bm25_search(index, "apples", 10);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].chunk_id, "first chunk id");
  bm25_add_batch(index, {{"first chunk id", "pears"}});
  EXPECT_EQ(index.doc_count(), 2u);
  EXPECT_TRUE(bm25_search(index, "apples", 10).empty());
  // The query matches a word from the last round only, so the replaced entry is still found after
  // compaction.
  EXPECT_EQ(bm25_search(index, "r59w7", 10).at(0).chunk_id, "churned");
}

}  // namespace
}  // namespace tallowmere
