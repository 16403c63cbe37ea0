// BPE merging against a naive reference, a giant word, sharing one
// tokenizer between threads, and BPE encoding errors.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "mevaro_tokenizer/tokenizer.h"

namespace {

using mevaro_tokenizer::Tokenizer;

// A BPE over the letters a-e (plus a 'z' that never merges), with random
// merges whose results are all distinct, and no pre-tokenizer: a text is one
// word.
struct RandomBpe {
  std::map<std::string, std::uint32_t> vocab;
  std::vector<std::pair<std::string, std::string>> merges;
  std::string json;

  explicit RandomBpe(unsigned seed, int n_merges = 80) {
    std::vector<std::string> toks = {"a", "b", "c", "d", "e"};
    for (auto& t : toks) vocab.emplace(t, static_cast<std::uint32_t>(vocab.size()));
    vocab.emplace("z", static_cast<std::uint32_t>(vocab.size()));
    std::mt19937 rng(seed);
    while (static_cast<int>(merges.size()) < n_merges) {
      const auto& x = toks[rng() % toks.size()];
      const auto& y = toks[rng() % toks.size()];
      std::string xy = x + y;
      if (xy.size() > 8 || vocab.count(xy)) continue;
      vocab.emplace(xy, static_cast<std::uint32_t>(vocab.size()));
      merges.emplace_back(x, y);
      toks.push_back(xy);
    }
    nlohmann::json j;
    j["model"] = {{"type", "BPE"}, {"vocab", vocab}, {"merges", merges}};
    json = j.dump();
  }

  // Repeatedly merges the lowest-ranked adjacent pair, leftmost first.
  std::vector<std::uint32_t> naive(const std::string& text) const {
    std::vector<std::string> sym;
    for (char c : text) sym.emplace_back(1, c);
    std::map<std::pair<std::string, std::string>, std::size_t> rank;
    for (std::size_t i = 0; i < merges.size(); ++i) rank.emplace(merges[i], i);
    for (;;) {
      std::size_t best = SIZE_MAX, at = 0;
      for (std::size_t i = 0; i + 1 < sym.size(); ++i) {
        auto it = rank.find({sym[i], sym[i + 1]});
        if (it != rank.end() && it->second < best) best = it->second, at = i;
      }
      if (best == SIZE_MAX) break;
      sym[at] += sym[at + 1];
      sym.erase(sym.begin() + static_cast<std::ptrdiff_t>(at) + 1);
    }
    std::vector<std::uint32_t> ids;
    for (const auto& s : sym) ids.push_back(vocab.at(s));
    return ids;
  }
};

std::string random_text(std::mt19937& rng, std::size_t len) {
  std::string s(len, 'a');
  for (auto& c : s) c = static_cast<char>('a' + rng() % 5);
  return s;
}

TEST(BpeTest, MergesLikeTheNaiveAlgorithm) {
  for (unsigned seed : {1u, 2u, 3u}) {
    RandomBpe bpe(seed);
    auto tok = Tokenizer::from_json(bpe.json);
    ASSERT_TRUE(tok.ok()) << tok.error().to_string();
    std::mt19937 rng(seed * 7);
    for (int k = 0; k < 200; ++k) {
      std::string text = random_text(rng, 1 + rng() % 300);
      auto ids = (*tok)->encode(text);
      ASSERT_TRUE(ids.ok());
      ASSERT_EQ(*ids, bpe.naive(text)) << "seed " << seed << " text " << text;
    }
  }
}

// 2 MiB without a space is one word. 'z' never merges, so the word's
// encoding is that of its blocks, each also encoded alone.
TEST(BpeTest, GiantWordEncodesLikeItsBlocks) {
  RandomBpe bpe(5);
  auto tok = Tokenizer::from_json(bpe.json);
  ASSERT_TRUE(tok.ok());
  std::mt19937 rng(11);
  std::string text;
  std::vector<std::uint32_t> want;
  const std::uint32_t z = bpe.vocab.at("z");
  while (text.size() < (2u << 20)) {
    std::string block = random_text(rng, 500 + rng() % 1000);
    auto ids = (*tok)->encode(block);
    ASSERT_TRUE(ids.ok());
    text += block;
    text += 'z';
    want.insert(want.end(), ids->begin(), ids->end());
    want.push_back(z);
  }
  auto got = (*tok)->encode_with_offsets(text);
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->ids.size(), want.size());
  EXPECT_TRUE(got->ids == want);
  ASSERT_EQ(got->char_ends.size(), want.size());
  EXPECT_EQ(got->char_ends.back(), text.size());
  for (std::size_t i = 1; i < got->char_ends.size(); ++i)
    ASSERT_LT(got->char_ends[i - 1], got->char_ends[i]) << i;
}

// Merges that double a run of 'a' up to 256: 2^21 + 3 letters become 8192
// runs of 256, then "aa" and "a". Each rank's pairs are created left to
// right while the previous rank is merged.
TEST(BpeTest, GiantRunOfOneLetter) {
  nlohmann::json vocab = nlohmann::json::object();
  nlohmann::json merges = nlohmann::json::array();
  std::string run = "a";
  vocab[run] = 0;
  for (std::uint32_t id = 1; run.size() < 256; ++id) {
    merges.push_back(run + " " + run);
    run += run;
    vocab[run] = id;
  }
  nlohmann::json j;
  j["model"] = {{"type", "BPE"}, {"vocab", vocab}, {"merges", merges}};
  auto tok = Tokenizer::from_json(j.dump());
  ASSERT_TRUE(tok.ok()) << tok.error().to_string();
  auto ids = (*tok)->encode(std::string((1u << 21) + 3, 'a'));
  ASSERT_TRUE(ids.ok());
  std::vector<std::uint32_t> want(8192, 8);
  want.push_back(1);
  want.push_back(0);
  EXPECT_TRUE(*ids == want) << ids->size();
}

// One tokenizer shared by threads without a lock, and a second one used
// alongside on the same threads: every result equals the single-threaded one.
TEST(BpeTest, ThreadsShareTokenizers) {
  RandomBpe bpe_a(21), bpe_b(22);
  auto a = Tokenizer::from_json(bpe_a.json);
  auto b = Tokenizer::from_json(bpe_b.json);
  ASSERT_TRUE(a.ok() && b.ok());
  std::mt19937 rng(3);
  std::vector<std::string> texts;
  for (int i = 0; i < 300; ++i) texts.push_back(random_text(rng, 1 + rng() % (i % 3 == 0 ? 400 : 20)));
  std::vector<std::vector<std::uint32_t>> want_a, want_b;
  for (const auto& t : texts) {
    want_a.push_back(bpe_a.naive(t));
    want_b.push_back(bpe_b.naive(t));
  }
  std::vector<int> bad(8, 0);
  std::vector<std::thread> threads;
  for (int th = 0; th < 8; ++th) {
    threads.emplace_back([&, th] {
      for (int round = 0; round < 20; ++round) {
        for (std::size_t i = 0; i < texts.size(); ++i) {
          std::size_t k = (i + static_cast<std::size_t>(th) * 37) % texts.size();
          auto ra = (*a)->encode(texts[k]);
          auto rb = (*b)->encode(texts[k]);
          if (!ra.ok() || *ra != want_a[k] || !rb.ok() || *rb != want_b[k]) ++bad[th];
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int th = 0; th < 8; ++th) EXPECT_EQ(bad[th], 0) << "thread " << th;
}

TEST(BpeTest, UnkTokenMissingFromVocabularyFailsTheEncoding) {
  auto tok = Tokenizer::from_json(
      R"({"model":{"type":"BPE","vocab":{"a":0,"b":1,"ab":2},"merges":["a b"],"unk_token":"<unk>"}})");
  ASSERT_TRUE(tok.ok()) << tok.error().to_string();
  EXPECT_EQ(*(*tok)->encode("abab"), (std::vector<std::uint32_t>{2, 2}));
  auto r = (*tok)->encode("abx");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), mevaro_decision::Error::tokenizer("Unk token `<unk>` not found in the vocabulary"));
}

// Without an unk token, the reference drops unknown characters silently.
TEST(BpeTest, UnknownCharacterWithoutUnkTokenIsDropped) {
  auto tok = Tokenizer::from_json(
      R"({"model":{"type":"BPE","vocab":{"a":0,"b":1,"ab":2},"merges":[["a","b"]]}})");
  ASSERT_TRUE(tok.ok());
  auto r = (*tok)->encode_with_offsets("abxab");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->ids, (std::vector<std::uint32_t>{2, 2}));
  EXPECT_EQ(*(*tok)->encode("x"), std::vector<std::uint32_t>{});
}

// Dropped characters shift the summed offsets of the kept tokens, so their
// ends may fall inside a character of the text; the ByteLevel trimming must
// not decode such a cut piece (an ASan build caught the read past its end).
// The ids and ends are the reference's.
TEST(BpeTest, DroppedCharactersBeforeATrimmedTokenReadNothingOutsideIt) {
  auto tok = Tokenizer::from_json(
      R"({"model":{"type":"BPE","vocab":{"\ud83d\ude00":0},"merges":[]},"post_processor":{"type":"ByteLevel"}})");
  ASSERT_TRUE(tok.ok()) << tok.error().to_string();
  struct Case {
    const char* text;
    std::vector<std::uint32_t> ids;
    std::vector<std::size_t> ends;
  };
  for (const Case& c : {Case{"caf\u00e9 na\u00efve \u65e5\u672c\u8a9e \U0001f600!", {0}, {4}},
                        Case{"ab\U0001f600", {0}, {3}}, Case{"a \U0001f600 b\U0001f600", {0, 0}, {3, 5}}}) {
    auto r = (*tok)->encode_with_offsets(c.text);
    ASSERT_TRUE(r.ok()) << c.text;
    EXPECT_EQ(r->ids, c.ids) << c.text;
    EXPECT_EQ(r->char_ends, c.ends) << c.text;
  }
}

}  // namespace
