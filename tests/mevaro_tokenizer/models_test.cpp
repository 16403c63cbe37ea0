// WordPiece and Unigram failures, and character maps that do not parse:
// encoding errors carry the reference's texts; a broken map fails the load
// (the reference aborts the process on an empty one).
#include <gtest/gtest.h>

#include <string>

#include "mevaro_tokenizer/tokenizer.h"

namespace {

using mevaro_tokenizer::Tokenizer;

TEST(ModelErrors, UnknownPiecesWithoutAnUnknownToken) {
  struct Case {
    const char* json;
    const char* text;
    const char* message;
  };
  for (const Case& c : {
           Case{R"({"model":{"type":"WordPiece","vocab":{"a":0},"unk_token":"[UNK]"}})", "a b",
                "tokenizer: WordPiece error: Missing [UNK] token from the vocabulary"},
           Case{R"({"model":{"type":"Unigram","vocab":[["a",-1.0]],"unk_id":null}})", "ab",
                "tokenizer: Encountered an unknown token but `unk_id` is missing"},
       }) {
    auto tok = Tokenizer::from_json(c.json);
    ASSERT_TRUE(tok.ok()) << tok.error().to_string();
    auto ok = (*tok)->encode("a");
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(*ok, std::vector<std::uint32_t>{0});
    auto r = (*tok)->encode(c.text);
    ASSERT_FALSE(r.ok()) << c.json;
    EXPECT_EQ(r.error().to_string(), c.message);
  }
}

TEST(ModelErrors, BrokenFilesFailTheLoad) {
  const std::string unigram = R"("model":{"type":"Unigram","vocab":[["a",-1.0]],"unk_id":0})";
  for (const std::string& json : {
           std::string(R"({"model":{"type":"Unigram","vocab":[["a",-1.0]],"unk_id":3}})"),
           std::string(R"({"model":{"type":"Unigram","vocab":[],"unk_id":null}})"),
           std::string(R"({"model":{"type":"Unigram","vocab":[["a"]]}})"),
           R"({"normalizer":{"type":"Precompiled","precompiled_charsmap":""},)" + unigram + "}",
           R"({"normalizer":{"type":"Precompiled","precompiled_charsmap":"AAAA!"},)" + unigram + "}",
           // A trie size beyond the blob.
           R"({"normalizer":{"type":"Precompiled","precompiled_charsmap":"QAAAAA=="},)" + unigram + "}",
           std::string(R"({"pre_tokenizer":{"type":"Metaspace","replacement":"ab"},"model":{"type":"WordLevel","vocab":{}}})"),
           std::string(R"({"pre_tokenizer":{"type":"CharDelimiterSplit","delimiter":""},"model":{"type":"WordLevel","vocab":{}}})"),
       }) {
    auto tok = Tokenizer::from_json(json);
    EXPECT_FALSE(tok.ok()) << json;
  }
}

TEST(ModelErrors, ACharacterMapPointingOutsideItselfMatchesNothing) {
  // Four units: the root's offset and every label lead past the array, and
  // no unit holds a leaf; any text must still encode.
  // Blob: trie size 16, units 0xFFFFFC00, 0x61, 0x161, 0xFFFFFFFF, pool "x\0".
  const std::string blob = std::string("\x10\x00\x00\x00", 4) + std::string("\x00\xFC\xFF\xFF", 4) +
                           std::string("\x61\x00\x00\x00", 4) + std::string("\x61\x01\x00\x00", 4) +
                           std::string("\xFF\xFF\xFF\xFF", 4) + std::string("x\0", 2);
  static const char* b64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string enc;
  for (std::size_t i = 0; i < blob.size(); i += 3) {
    const std::uint32_t n = (static_cast<unsigned char>(blob[i]) << 16) |
                            (i + 1 < blob.size() ? static_cast<unsigned char>(blob[i + 1]) << 8 : 0) |
                            (i + 2 < blob.size() ? static_cast<unsigned char>(blob[i + 2]) : 0);
    enc += b64[(n >> 18) & 63];
    enc += b64[(n >> 12) & 63];
    enc += i + 1 < blob.size() ? b64[(n >> 6) & 63] : '=';
    enc += i + 2 < blob.size() ? b64[n & 63] : '=';
  }
  auto tok = Tokenizer::from_json(R"({"normalizer":{"type":"Precompiled","precompiled_charsmap":")" + enc +
                                  R"("},"model":{"type":"Unigram","vocab":[["<unk>",0.0],["a",-1.0]],"unk_id":0}})");
  ASSERT_TRUE(tok.ok()) << tok.error().to_string();
  auto r = (*tok)->encode_with_offsets("a\xc3\xa9 a");
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r->ids, (std::vector<std::uint32_t>{1, 0, 1}));  // "é " fuses into one unknown
}

}  // namespace
