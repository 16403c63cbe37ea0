// Core behaviours on tiny hand-written tokenizers: WordLevel words, added
// tokens and their flags, offsets, and the encoding errors.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mevaro_tokenizer/tokenizer.h"

namespace {

using mevaro_tokenizer::Tokenizer;

std::unique_ptr<Tokenizer> load(const std::string& json) {
  auto r = Tokenizer::from_json(json);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().to_string());
  return r.ok() ? std::move(r).value() : nullptr;
}

// WordLevel over whitespace words with [UNK] and a few added tokens.
std::string wordlevel(const std::string& added, const std::string& extra = "") {
  return R"({"version":"1.0","truncation":null,"padding":null,"added_tokens":[)" + added +
         R"(],"normalizer":null,"pre_tokenizer":{"type":"WhitespaceSplit"},)" + extra +
         R"("model":{"type":"WordLevel","vocab":{"[UNK]":0,"hello":1,"world":2,"the":3,"[MASK]":4,"a_b":5},"unk_token":"[UNK]"}})";
}

// Ids written as the reference assigns them: [MASK] is in the vocabulary
// and keeps its id 4, the others follow the vocabulary from 6.
const char* kAdded =
    R"({"id":6,"content":"[CLS]","single_word":false,"lstrip":false,"rstrip":false,"normalized":false,"special":true},)"
    R"({"id":7,"content":"[SEP]","single_word":false,"lstrip":false,"rstrip":false,"normalized":false,"special":true},)"
    R"({"id":4,"content":"[MASK]","single_word":false,"lstrip":true,"rstrip":false,"normalized":false,"special":true},)"
    R"({"id":8,"content":"<<LABEL>>","single_word":false,"lstrip":false,"rstrip":true,"normalized":false,"special":true},)"
    R"({"id":9,"content":"ab","single_word":true,"lstrip":false,"rstrip":false,"normalized":false,"special":false})";

struct Case {
  const char* text;
  std::vector<std::uint32_t> ids;
  std::vector<std::size_t> ends;
};

TEST(WordLevelTest, WordsAddedTokensAndFlags) {
  auto tok = load(wordlevel(kAdded));
  ASSERT_TRUE(tok);
  const std::vector<Case> cases = {
      {"", {}, {}},
      {"hello world", {1, 2}, {5, 11}},
      {"  hello\t\nworld  ", {1, 2}, {7, 14}},
      {"hello zzz", {1, 0}, {5, 9}},
      {"[CLS]hello[SEP]", {6, 1, 7}, {5, 10, 15}},
      {"[CLS][CLS]ab", {6, 6, 9}, {5, 10, 12}},
      {"the [MASK]", {3, 4}, {3, 10}},
      // lstrip swallows the spaces before, rstrip the ones after.
      {"hello   [MASK]world", {1, 4, 2}, {5, 14, 19}},
      {"<<LABEL>>   hello", {8, 1}, {12, 17}},
      // single_word: only between non-word characters.
      {"ab hello", {9, 1}, {2, 8}},
      {"xab hello", {0, 1}, {3, 9}},
      {"hello,ab.", {0, 9, 0}, {6, 8, 9}},
      {"a_b ab_ ab", {5, 0, 9}, {3, 7, 10}},
      // Marks are word characters; a circled digit (No) is not.
      {"ab\xcc\x81 hello", {0, 1}, {3, 9}},
      {"\xcc\x81" "ab hello", {0, 1}, {3, 9}},
      {"ab\xe2\x91\xa0 x", {9, 0, 0}, {2, 3, 5}},
      {"é [SEP] ü", {0, 7, 0}, {1, 7, 9}},
  };
  for (const auto& c : cases) {
    auto r = tok->encode_with_offsets(c.text);
    ASSERT_TRUE(r.ok()) << c.text;
    EXPECT_EQ(r->ids, c.ids) << c.text;
    EXPECT_EQ(r->char_ends, c.ends) << c.text;
    auto ids = tok->encode(c.text);
    ASSERT_TRUE(ids.ok());
    EXPECT_EQ(*ids, c.ids) << c.text;
  }
}

// The reference ignores the ids the file gives added tokens: a token the
// vocabulary knows takes its vocabulary id, any other the next free id.
TEST(WordLevelTest, AddedTokenIdsAreAssignedAsTheReferenceDoes) {
  auto tok = load(wordlevel(
      R"({"id":10,"content":"[CLS]","normalized":false,"special":true},)"
      R"({"id":99,"content":"[MASK]","normalized":false,"special":true},)"
      R"({"id":50,"content":"[SEP]","normalized":false,"special":true})"));
  ASSERT_TRUE(tok);
  EXPECT_EQ(*tok->encode("[CLS] [MASK] [SEP]"), (std::vector<std::uint32_t>{6, 4, 7}));
}

TEST(WordLevelTest, MissingUnkIsAnEncodingError) {
  auto tok = load(
      R"({"added_tokens":[],"pre_tokenizer":{"type":"WhitespaceSplit"},"model":{"type":"WordLevel","vocab":{"a":0},"unk_token":"<unk>"}})");
  ASSERT_TRUE(tok);
  auto r = tok->encode("a b");
  ASSERT_FALSE(r.ok());
  ASSERT_NE(r.error().as_tokenizer(), nullptr);
  EXPECT_EQ(*tok->encode("a a"), (std::vector<std::uint32_t>{0, 0}));
}

TEST(WordLevelTest, InvalidUtf8IsRejected) {
  auto tok = load(wordlevel(kAdded));
  ASSERT_TRUE(tok);
  for (std::string bad : {std::string("a\xff"), std::string("\xc3"), std::string("\xed\xa0\x80")}) {
    auto r = tok->encode(bad);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), mevaro_decision::Error::tokenizer("input is not valid UTF-8"));
  }
}

TEST(WordLevelTest, TokenToId) {
  auto tok = load(wordlevel(kAdded));
  ASSERT_TRUE(tok);
  std::uint32_t id = 0;
  EXPECT_TRUE(tok->token_to_id("world", id));
  EXPECT_EQ(id, 2u);
  EXPECT_TRUE(tok->token_to_id("[MASK]", id));
  EXPECT_EQ(id, 4u);
  EXPECT_TRUE(tok->token_to_id("<<LABEL>>", id));
  EXPECT_EQ(id, 8u);
  EXPECT_FALSE(tok->token_to_id("nope", id));
}

}  // namespace
