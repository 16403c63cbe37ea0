// Malformed and hostile tokenizer files fail to load with a message naming
// the problem, never with a crash or an exception.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "mevaro_tokenizer/tokenizer.h"

namespace {

using mevaro_tokenizer::Tokenizer;

// A valid model member without the outer braces, so that it can be joined to another member. In
// the cases built on it, the component beside it is the only thing wrong.
const std::string kWordLevel =
    R"("model":{"type":"WordLevel","vocab":{"a":0,"b":1},"unk_token":"a"})";
// Holds both parts and the result of the merge "a b", so that each merge case using it breaks one
// rule only.
const std::string kBpeVocab = R"("vocab":{"a":0,"b":1,"ab":2})";

// Puts the component before the valid model: `"truncation":5` becomes
// {"truncation":5,"model":{...}}. The argument must be a whole member, key included.
std::string with(const std::string& component) { return "{" + component + "," + kWordLevel + "}"; }

// Wraps one Lowercase normalizer in `depth` Sequences; 0 gives the bare Lowercase. Each level adds
// two JSON levels, an object and an array. At depth 40 the file is 1 + 80 + 1 = 82 levels deep,
// which stays under the JSON limit of 100, so it is the separate limit on components that has to
// refuse it.
std::string nested_sequence(int depth) {
  std::string s = R"({"type":"Lowercase"})";
  for (int i = 0; i < depth; ++i) s = R"({"type":"Sequence","normalizers":[)" + s + "]}";
  return s;
}

// `name` only labels a failure. `message_part` is searched for inside the message, so the wording
// around it can change without breaking the case.
struct BadCase {
  const char* name;
  std::string json;
  std::string message_part;
};

TEST(LoadErrorsTest, BadFilesGiveClearMessages) {
  // Merges are numbered from 1 in the messages: in ["a b",5] the bad entry is merge 2. The id
  // 4294967296 is one more than the largest 32-bit value. A merge is checked for its parts and
  // also for its joined result, hence the separate cases for `c` and `ab`. The 5000 nested arrays
  // must be reported for their depth, although an array at the root would be refused as well.
  const std::vector<BadCase> cases = {
      {"not json", "this is not json", "tokenizer JSON is malformed"},
      {"truncated", R"({"model":{"type":"WordLevel","vocab":{"a":0)", "tokenizer JSON is malformed"},
      {"not an object", "[1,2]", "tokenizer JSON must be an object"},
      {"no model", R"({"added_tokens":[]})", "tokenizer JSON has no `model`"},
      {"unknown model", R"({"model":{"type":"Unigram2","vocab":{}}})", "unsupported model type `Unigram2`"},
      {"model type not a string", R"({"model":{"type":7}})", "model field `type` must be a string"},
      {"unknown normalizer", with(R"("normalizer":{"type":"Fancy"})"), "unsupported normalizer type `Fancy`"},
      {"unknown pre-tokenizer", with(R"("pre_tokenizer":{"type":"Fancy"})"), "unsupported pre-tokenizer type `Fancy`"},
      {"unknown post-processor", with(R"("post_processor":{"type":"Fancy"})"), "unsupported post-processor type `Fancy`"},
      {"component without type", with(R"("normalizer":{"lowercase":true})"), "normalizer has no string field `type`"},
      {"vocab not an object", R"({"model":{"type":"WordLevel","vocab":[1,2]}})", "model field `vocab` must be an object"},
      {"negative id", R"({"model":{"type":"WordLevel","vocab":{"a":-1}}})", "between 0 and 4294967295"},
      {"id beyond u32", R"({"model":{"type":"WordLevel","vocab":{"a":4294967296}}})", "between 0 and 4294967295"},
      {"id not a number", R"({"model":{"type":"WordLevel","vocab":{"a":"0"}}})", "between 0 and 4294967295"},
      {"merge of unknown token", R"({"model":{"type":"BPE",)" + kBpeVocab + R"(,"merges":["a c"]}})", "merge token `c` is not in the vocabulary"},
      {"merge result unknown", R"({"model":{"type":"BPE","vocab":{"a":0,"b":1},"merges":[["a","b"]]}})", "merge token `ab` is not in the vocabulary"},
      {"merge without space", R"({"model":{"type":"BPE",)" + kBpeVocab + R"(,"merges":["ab"]}})", "merge 1 is not two tokens"},
      {"merge of three parts", R"({"model":{"type":"BPE",)" + kBpeVocab + R"(,"merges":[["a","b","c"]]}})", "merge 1 is neither"},
      {"merge not a string or pair", R"({"model":{"type":"BPE",)" + kBpeVocab + R"(,"merges":["a b",5]}})", "merge 2 is neither"},
      {"fractional id", R"({"model":{"type":"WordLevel","vocab":{"a":1.5}}})", "vocabulary id of `a`"},
      {"nested vocab value", R"({"model":{"type":"WordLevel","vocab":{"a":{"b":1}}}})", "vocabulary id of `a`"},
      {"merges not an array", R"({"model":{"type":"BPE",)" + kBpeVocab + R"(,"merges":{"a":"b"}}})", "model field `merges` must be an array"},
      {"bad regex", with(R"("pre_tokenizer":{"type":"Split","pattern":{"Regex":"(a"},"behavior":"Isolated"})"), "invalid regex `(a`"},
      {"bad replace regex", with(R"("normalizer":{"type":"Replace","pattern":{"Regex":"[z-a]"},"content":""})"), "invalid regex"},
      {"pattern without kind", with(R"("pre_tokenizer":{"type":"Split","pattern":{"Glob":"*"},"behavior":"Isolated"})"), "pattern must be an object with `String` or `Regex`"},
      {"unknown behavior", with(R"("pre_tokenizer":{"type":"Split","pattern":{"String":" "},"behavior":"Sideways"})"), "unknown split behavior `Sideways`"},
      {"flag of wrong type", with(R"("pre_tokenizer":{"type":"ByteLevel","add_prefix_space":"yes"})"), "field `add_prefix_space` must be a boolean"},
      {"added tokens not an array", with(R"("added_tokens":{"id":0})"), "field `added_tokens` must be an array"},
      {"added token without content", with(R"("added_tokens":[{"id":3}])"), "added token 3 has no string `content`"},
      {"added token id beyond u32", with(R"("added_tokens":[{"id":99999999999,"content":"x"}])"), "between 0 and 4294967295"},
      {"truncation of wrong type", with(R"("truncation":5)"), "field `truncation` must be an object or null"},
      {"JSON nesting too deep", std::string(5000, '[') + std::string(5000, ']'), "nesting is deeper than 100"},
      {"component nesting too deep", with(R"("normalizer":)" + nested_sequence(40)), "normalizer nesting too deep"},
  };
  for (const auto& c : cases) {
    auto r = Tokenizer::from_json(c.json);
    // Has to be fatal, because the error is read next and exists only when the load failed.
    ASSERT_FALSE(r.ok()) << c.name;
    // The pointer is null when the error is of another kind, so this also requires every bad file
    // to give an invalid-input error, not just a matching text.
    const auto* inv = r.error().as_invalid();
    ASSERT_NE(inv, nullptr) << c.name;
    EXPECT_NE(inv->message.find(c.message_part), std::string::npos)
        << c.name << ": got \"" << inv->message << "\"";
  }
}

TEST(LoadErrorsTest, MissingFileGivesTheSystemError) {
  auto r = Tokenizer::from_file("/nonexistent/dir/tokenizer.json");
  ASSERT_FALSE(r.ok());
  // Compares the whole error, kind and text. The text is the system's own description followed by
  // its number, 2 being ENOENT on Linux.
  EXPECT_EQ(r.error(), mevaro_decision::Error::invalid("No such file or directory (os error 2)"));
}

// Components that load: every supported type, with truncation and padding
// present but never applied.
TEST(LoadErrorsTest, SupportedComponentsLoad) {
  // The `json` delimiter is needed: the Split regex ends in `)"`, which would close a plain raw
  // string early. Backslashes reach the parser as written, so `\\s` here is JSON for the regex
  // `\s`. The decoder has a made-up type on purpose: the load must succeed whatever that section
  // holds.
  const std::string json = R"json({
    "truncation": {"max_length": 1, "strategy": "LongestFirst", "stride": 0},
    "padding": {"strategy": {"Fixed": 8}, "pad_id": 0, "pad_token": "a"},
    "added_tokens": [],
    "normalizer": {"type": "Sequence", "normalizers": [
      {"type": "NFC"}, {"type": "NFD"}, {"type": "NFKC"}, {"type": "NFKD"}, {"type": "Lowercase"},
      {"type": "Strip", "strip_left": true, "strip_right": false},
      {"type": "Replace", "pattern": {"String": "x"}, "content": "y"},
      {"type": "Prepend", "prepend": "_"}]},
    "pre_tokenizer": {"type": "Sequence", "pretokenizers": [
      {"type": "Whitespace"}, {"type": "WhitespaceSplit"}, {"type": "Digits", "individual_digits": true},
      {"type": "Punctuation", "behavior": "Contiguous"},
      {"type": "Split", "pattern": {"Regex": "\\s+(?!\\S)"}, "behavior": "MergedWithNext", "invert": true},
      {"type": "ByteLevel", "add_prefix_space": false, "use_regex": true, "trim_offsets": true}]},
    "post_processor": {"type": "Sequence", "processors": [
      {"type": "ByteLevel", "trim_offsets": true},
      {"type": "TemplateProcessing", "single": [], "pair": [], "special_tokens": {}},
      {"type": "BertProcessing", "sep": ["a", 0], "cls": ["a", 0]},
      {"type": "RobertaProcessing", "sep": ["a", 0], "cls": ["a", 0], "trim_offsets": true}]},
    "decoder": {"type": "Anything", "whatever": [1, 2, 3]},
    "model": {"type": "WordLevel", "vocab": {"a": 0, "_a": 1}, "unk_token": "a"}
  })json";
  auto r = Tokenizer::from_json(json);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  // Truncation to 1 and padding to 8 are not applied.
  auto ids = (*r)->encode("a a a");
  ASSERT_TRUE(ids.ok());
  // Cutting to max_length would leave at most one id and the fixed padding would give at least
  // eight, so a count from 2 to 7 rules out both. The exact count is left open.
  EXPECT_GT(ids->size(), 1u);
  EXPECT_LT(ids->size(), 8u);
}

}  // namespace
