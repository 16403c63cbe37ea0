// Random texts through every fixture tokenizer: no crash, one end per id,
// ends inside the text, and encode() agreeing with encode_with_offsets().
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "mevaro_tokenizer/tokenizer.h"

namespace {

namespace fs = std::filesystem;
using mevaro_tokenizer::Tokenizer;

// Pieces that exercise the stages: ASCII, spaces, combining marks, Hangul
// jamo, CJK, emoji, special-token fragments, digits and punctuation.
const std::vector<std::string> kPieces = {
    "a", "Z", " ", "  ", "\t", "\n", "\r\n", "\xc2\xa0", "e", "\xcc\x81", "\xcc\xa3", "\xcc\x88",
    "\xc3\xa9", "\xe1\x84\x92", "\xe1\x85\xa1", "\xe1\x86\xab", "\xe4\xb8\xad", "\xf0\x9f\x98\x80",
    "<", "|", ">", "<|im_start|>", "<mask>", "[MASK]", "'s", "123", "4", ".", ",", "!?", "_",
    "\xc4\xb0", "\xef\xac\x81", "\xe2\x91\xa0", "\xc3\x85", "A\xcc\x8a", "the", "hello", "##"};

std::size_t scalar_count(const std::string& s) {
  std::size_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

TEST(RobustnessTest, RandomTextsKeepTheInvariants) {
  const fs::path dir = fs::path(TOVRA_FIXTURES_DIR) / "tokenizer";
  if (!fs::exists(dir)) GTEST_SKIP();
  std::mt19937 rng(42);
  int loaded = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string f = e.path().filename().string();
    if (!f.ends_with(".tokenizer.json")) continue;
    auto tok = Tokenizer::from_file(e.path());
    ASSERT_TRUE(tok.ok()) << f;
    ++loaded;
    for (int k = 0; k < 150; ++k) {
      std::string text;
      const int n = static_cast<int>(rng() % 30);
      for (int i = 0; i < n; ++i) text += kPieces[rng() % kPieces.size()];
      auto r = (*tok)->encode_with_offsets(text);
      if (!r.ok()) {
        // Only a model without a usable unk token may refuse a text.
        ASSERT_NE(r.error().as_tokenizer(), nullptr) << f;
        continue;
      }
      ASSERT_EQ(r->ids.size(), r->char_ends.size()) << f << " " << text;
      for (std::size_t end : r->char_ends) ASSERT_LE(end, scalar_count(text)) << f << " " << text;
      auto ids = (*tok)->encode(text);
      ASSERT_TRUE(ids.ok());
      ASSERT_EQ(*ids, r->ids) << f << " " << text;
    }
    // Random bytes are rejected unless they happen to be UTF-8.
    for (int k = 0; k < 20; ++k) {
      std::string bytes(1 + rng() % 20, '\0');
      for (auto& c : bytes) c = static_cast<char>(rng());
      auto r = (*tok)->encode(bytes);
      if (!r.ok()) {
        ASSERT_NE(r.error().as_tokenizer(), nullptr);
      }
    }
  }
  EXPECT_GT(loaded, 0);
}

}  // namespace
