/*
 * Checks the sarn layout, which builds a row as text, tokenizes it and finds the option markers
 * among the ids, and then turns the model's logits back into one value per option. Value text and
 * truthiness follow Python's rules. One SarnState is meant to be passed to encode for each
 * question about the same state, because it also caches character offsets. The last test reads the
 * same settings from JSON. A word-based fake encoder makes token counts easy to follow by hand.
 */
#include "mevaro_decision/sarn.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "fake_encoders.h"
#include "layout_fixtures.h"
#include "mevaro_decision/config.h"

namespace mevaro_decision::sarn {
namespace {

using testing::WordEncoder;
using Ids = std::vector<std::uint32_t>;

using testing::make_question;

// Id 1 starts a row, 2 ends it and 4 is the mask id that marks an option. The separator between
// state and options has no id here: it is written as text and gets its id, 3, from the encoder.
// With a and b at zero the prior changes nothing.
SarnLayout make_layout(std::uint64_t max_len = 64, double a = 0.0, double b = 0.0) {
  SarnLayout l;
  l.max_len = max_len;
  l.special_tokens = SarnTokens{1, 2, 4, 0, "[MASK]", "[SEP]"};
  l.noul = NoulConfig{{"true", "false"}, "it holds", "it does not hold", ZeroShotPrior{a, b}};
  return l;
}

// [MASK] -> 4 and [SEP] -> 3; any other word -> 500 + its length.
WordEncoder encoder() { return WordEncoder({{"[MASK]", 4}, {"[SEP]", 3}}); }

// The empty fallback only lets a failed test go on to report its other checks.
SarnState state_of(const SarnLayout& l, const WordEncoder& enc, const Json& state) {
  auto s = l.encode_state(enc, state);
  EXPECT_TRUE(s.ok());
  return s.ok() ? std::move(s).value() : SarnState{};
}

// Only the top level of an object is laid out as "key: value" lines. Anything nested, and a list
// at the top, is written as a Python literal, which is why inner strings gain single quotes while
// a bare string stays as it is.
TEST(SarnText, StateTextFollowsPython) {
  EXPECT_EQ(state_text(Json("plain \"text\"")), "plain \"text\"");
  EXPECT_EQ(state_text(Json::parse(R"({"task": "sort", "n": 2, "ok": true, "x": null, "items": ["a", {"b": 1.5}]})")),
            "task: sort\nn: 2\nok: True\nx: None\nitems: ['a', {'b': 1.5}]");
  EXPECT_EQ(state_text(Json::parse("{}")), "");
  EXPECT_EQ(state_text(Json::parse("[1, \"a\", false]")), "[1, 'a', False]");
  EXPECT_EQ(state_text(Json::parse("null")), "None");
  EXPECT_EQ(state_text(Json::parse("3")), "3");
}

// Brackets nested 200,000 deep would exhaust the call stack if parsing, text building or
// destruction recursed per level.
TEST(SarnText, DeepStatesNeedNoRecursion) {
  const std::size_t depth = 200000;
  const Json deep = Json::parse("{\"k\": " + std::string(depth, '[') + std::string(depth, ']') + "}");
  EXPECT_EQ(state_text(deep), "k: " + std::string(depth, '[') + std::string(depth, ']'));
  EXPECT_TRUE(truthy(deep["k"]));
}

TEST(SarnText, PyStripIncludesTheInformationSeparators) {
  EXPECT_EQ(py_strip("\x1c\x1f a b\u3000\x1d"), "a b");
  EXPECT_EQ(py_strip(" \t\n"), "");
  EXPECT_EQ(py_strip("\u200bx"), "\u200bx");  // a zero-width space is not white space
}

// A falsy choice description falls back to the stripped label, but a score entry has no label, so
// null becomes "None". Examples are joined as Python would iterate them: a string by characters
// ("abc" gives "a, b, c"), an object by its keys; empty examples are dropped and a plain 5 is
// shown as is. A noul criterion keeps its outer blanks, and one usable criterion is enough to
// clear zero_shot.
TEST(SarnDescriptions, FollowPythonTruthinessAndValueText) {
  const SarnLayout l = make_layout();
  auto choice = l.descriptions(make_question(
      R"({"type": "choice", "instructions": "i", "criteria": {" a ": null, "b": false, "c": 0, "d": "", "e": [],
          "f": " fine ", "g": [1, "x"], "h": true}})"));
  EXPECT_EQ(choice.texts, (std::vector<std::string>{"a", "b", "c", "d", "e", "fine", "[1, 'x']", "True"}));
  EXPECT_FALSE(choice.zero_shot);

  auto score = l.descriptions(make_question(
      R"({"type": "score", "instructions": "i", "criteria": [null, " low ", {"what": "mid", "examples": "abc"},
          {"examples": ["x", 2]}, {"what": "w", "examples": {"k1": 1, "k2": 2}}, {"what": "v", "examples": ""},
          {"what": "t", "examples": 5}]})"));
  EXPECT_EQ(score.texts, (std::vector<std::string>{"None", "low", "mid Examples: a, b, c", "Examples: x, 2",
                                                   "w Examples: k1, k2", "v", "t Examples: 5"}));

  auto none = l.descriptions(make_question(R"({"type": "noul", "instructions": "i"})"));
  EXPECT_EQ(none.texts, (std::vector<std::string>{"it holds", "it does not hold"}));
  EXPECT_TRUE(none.zero_shot);
  auto only_true = l.descriptions(
      make_question(R"({"type": "noul", "instructions": "i", "criteria": {"true": " sunny ", "false": 0}})"));
  EXPECT_EQ(only_true.texts, (std::vector<std::string>{" sunny ", "it does not hold"}));
  EXPECT_FALSE(only_true.zero_shot);
}

// The first case breaks two rules at once, an empty separator and a length of 1, and must report
// the token texts, which fixes the order of those checks. For the length, 7 is refused and 8 is
// the smallest accepted value.
TEST(SarnValidate, ChecksInOrder) {
  struct Case {
    void (*change)(SarnLayout&);
    const char* message;
  };
  const Case cases[] = {
      {[](SarnLayout& l) { l.special_tokens.sep_text.clear(); l.max_len = 1; },
       "special_tokens: mask_text and sep_text must not be empty"},
      {[](SarnLayout& l) { l.max_len = 7; }, "max_len=7 is too short"},
      {[](SarnLayout& l) { l.noul.row_order = {"false", "true"}; },
       "noul.row_order [\"false\", \"true\"] is not supported (expected [\"true\", \"false\"])"},
      {[](SarnLayout& l) { l.noul.row_order = {"true", "fal\"se\n"}; },
       "noul.row_order [\"true\", \"fal\\\"se\\n\"] is not supported (expected [\"true\", \"false\"])"},
      {[](SarnLayout& l) { l.noul.zero_shot_prior.b = std::numeric_limits<double>::infinity(); },
       "noul.zero_shot_prior must be finite"},
  };
  for (const auto& c : cases) {
    SarnLayout l = make_layout();
    c.change(l);
    auto r = l.validate();
    ASSERT_FALSE(r.ok()) << c.message;
    EXPECT_EQ(r.error().to_string(), c.message);
  }
  EXPECT_TRUE(make_layout(8).validate().ok());
}

TEST(SarnEncode, BuildsTheRowTextIdsAndMarkers) {
  const SarnLayout l = make_layout();
  const WordEncoder enc = encoder();
  SarnState state = state_of(l, enc, Json::parse(R"({"k": "v"})"));
  EXPECT_EQ(state.state_tokens, 2u);  // "k:" and "v"
  // The instructions lose their leading blank but keep the trailing one beside the joining blank,
  // hence two blanks before "k:". Without blanking, the mask text in the second description would
  // add a third marker.
  auto e = l.encode(enc, state, "q1",
                    make_question(R"({"type": "choice", "instructions": " Pick one ", "criteria": {"a": null, "b": "be [MASK] e"}})"));
  ASSERT_TRUE(e.ok()) << e.error().to_string();
  ASSERT_EQ(e->rows.size(), 1u);
  // The mask text inside a description became a blank.
  EXPECT_EQ(e->rows[0].text, "Pick one  k: v [SEP] [MASK] a [MASK] be   e");
  EXPECT_EQ(e->rows[0].ids, (Ids{1, 504, 503, 502, 501, 3, 4, 501, 4, 502, 501, 2}));
  EXPECT_EQ(e->rows[0].markers, (std::vector<std::uint64_t>{6, 8}));
  EXPECT_FALSE(e->truncated);
  EXPECT_FALSE(e->zero_shot);
  EXPECT_EQ(e->kind, 0);
  EXPECT_EQ(enc.char_ends_calls, 0);  // a row that fits needs no offsets
}

// The second row repeats the question with the state left out, so that option_logits can measure
// how far the model leans to one answer by itself. It loses "sky", which moves its first marker to
// index 2.
TEST(SarnEncode, ZeroShotNoulGetsAStateFreeSecondRow) {
  const SarnLayout l = make_layout();
  const WordEncoder enc = encoder();
  SarnState state = state_of(l, enc, Json("sky"));
  auto e = l.encode(enc, state, "q1", make_question(R"({"type": "noul", "instructions": ""})"));
  ASSERT_TRUE(e.ok()) << e.error().to_string();
  ASSERT_EQ(e->rows.size(), 2u);
  EXPECT_TRUE(e->zero_shot);
  EXPECT_EQ(e->kind, 2);
  EXPECT_EQ(e->rows[0].text, "sky [SEP] [MASK] it holds [MASK] it does not hold");
  EXPECT_EQ(e->rows[1].text, " [SEP] [MASK] it holds [MASK] it does not hold");
  EXPECT_EQ(e->rows[1].markers, (std::vector<std::uint64_t>{2, 5}));
}

TEST(SarnEncode, FitsTheStateByItsCharacterEndsOncePerRun) {
  // Without the state a row is cls, "Pick", [SEP], [MASK] a [MASK] b, sep:
  // 8 tokens; the 10 state words make 18. keep = 10 - (18 - 12) = 4 words.
  const SarnLayout l = make_layout(12);
  const WordEncoder enc = encoder();
  SarnState state = state_of(l, enc, Json("w1 w2 w3 w4 w5 w6 w7 w8 w9 w10"));
  const auto q = make_question(R"({"type": "choice", "instructions": "Pick", "criteria": ["a", "b"]})");
  auto e = l.encode(enc, state, "q1", q);
  ASSERT_TRUE(e.ok()) << e.error().to_string();
  // The state is cut in the text, not in the ids: the fourth word ends after 11 characters, so "w1
  // w2 w3 w4" is kept and the row is built again from it.
  EXPECT_EQ(e->rows[0].text, "Pick w1 w2 w3 w4 [SEP] [MASK] a [MASK] b");
  EXPECT_EQ(e->rows[0].ids.size(), 12u);
  EXPECT_TRUE(e->truncated);
  auto again = l.encode(enc, state, "q2", q);
  ASSERT_TRUE(again.ok());
  // The offsets are computed on the first cut and stored in state, so the second question reuses
  // them. Passing a fresh SarnState each time would lose this.
  EXPECT_EQ(enc.char_ends_calls, 1);
  ASSERT_TRUE(state.char_ends.has_value());
  EXPECT_EQ(state.char_ends->size(), 10u);
}

TEST(SarnEncode, FailsWhenInstructionsAndOptionsAloneDoNotFit) {
  // 9 tokens without any state, max_len 8: the state is cut to nothing
  // first, then the row still does not fit.
  const SarnLayout l = make_layout(8);
  const WordEncoder enc = encoder();
  const auto q = make_question(R"({"type": "choice", "instructions": "Pick one", "criteria": ["a", "b"]})");
  // The long state makes 19 tokens, so the words to keep would be 10 - (19 - 8) = -1. That has to
  // end at zero rather than wrap around, and then gives the same error as the empty state.
  for (const char* s : {"w1 w2 w3 w4 w5 w6 w7 w8 w9 w10", ""}) {
    SarnState state = state_of(l, enc, Json(s));
    auto e = l.encode(enc, state, "q1", q);
    ASSERT_FALSE(e.ok()) << s;
    EXPECT_EQ(e.error().to_string(),
              "question q1: its instructions and options alone take 9 tokens; the model reads at most 8");
  }
}

TEST(SarnEncode, MarkerCountMustMatchTheOptions) {
  const SarnLayout l = make_layout();
  // "zz" tokenizes to the mask id as well.
  const WordEncoder enc({{"[MASK]", 4}, {"zz", 4}});
  // Markers are found by id, so a state word that happens to map to 4 is counted with the two real
  // ones. Blanking the mask text can't catch it, since "zz" is a different text.
  SarnState state = state_of(l, enc, Json("zz"));
  auto e = l.encode(enc, state, "q7", make_question(R"({"type": "choice", "instructions": "i", "criteria": ["a", "b"]})"));
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().to_string(), "question q7: the text tokenizes to 3 option markers for 2 options");
}

// Input logits for noul come with true first and leave with false first. The correction d = b + a
// * (t - f), taken from the state-free row, is subtracted from the true logit only. A choice
// ignores the prior and keeps its order.
TEST(SarnOptionLogits, ChoiceAsIsNoulFalseFirstWithThePrior) {
  const SarnLayout l = make_layout(64, 0.5, 1.0);
  SarnEncoded choice;
  choice.kind = 0;
  choice.rows.resize(1);
  EXPECT_EQ(l.option_logits(choice, {{1.5f, 2.5f, 3.5f}}), (std::vector<float>{1.5f, 2.5f, 3.5f}));

  SarnEncoded noul;
  noul.kind = 2;
  noul.zero_shot = true;
  noul.rows.resize(2);
  // d = 1 + 0.5 * (2 - 0) = 2; t = 3, f = 1.
  EXPECT_EQ(l.option_logits(noul, {{3.0f, 1.0f}, {2.0f, 0.0f}}), (std::vector<float>{1.0f, 1.0f}));
  // Without the zero-shot row's logits there is no correction.
  EXPECT_EQ(l.option_logits(noul, {{3.0f, 1.0f}}), (std::vector<float>{1.0f, 3.0f}));
  const SarnLayout zero = make_layout(64, 0.0, 0.0);
  EXPECT_EQ(zero.option_logits(noul, {{3.0f, 1.0f}, {2.0f, 0.0f}}), (std::vector<float>{1.0f, 3.0f}));
  EXPECT_TRUE(l.option_logits(SarnEncoded{}, {}).empty());
}

// The records may be written as plain arrays, whose elements fill the fields by position; unknown
// keys such as "extra" are ignored, and min_markers is 1 when left out.
TEST(SarnConfig, ReadsObjectsAndArraysOfTheRecords) {
  const char* base = R"({"engine": "onnx", "layout": "sarn-option-marker-v1", "max_len": 32,
    "special_tokens": [1, 2, 4, 0, "[MASK]", "[SEP]"],
    "noul": {"row_order": ["true", "false"], "default_true": "yes", "default_false": "no",
             "zero_shot_prior": [0.5, -1]}, "extra": 1})";
  auto c = config::read_sarn_config(base);
  ASSERT_TRUE(c.ok()) << c.error().to_string();
  EXPECT_EQ(c->sarn.special_tokens.mask_text, "[MASK]");
  EXPECT_EQ(c->sarn.noul.zero_shot_prior.b, -1.0);
  EXPECT_EQ(c->min_markers, 1u);

  auto short_tokens = config::read_sarn_config(R"({"engine": "onnx", "layout": "x", "max_len": 32,
    "special_tokens": [1, 2], "noul": {}})");
  ASSERT_FALSE(short_tokens.ok());
  // The position counts from the start of the raw string, so indenting the JSON differently shifts
  // the column. Column 27 is the 2, the last element read before the list ended too early.
  EXPECT_EQ(short_tokens.error().to_string(),
            "invalid length 2, expected struct SarnTokens with 6 elements at line 2 column 27");
  auto wrong = config::read_sarn_config(R"({"engine": "onnx", "layout": "x", "max_len": 32,
    "special_tokens": [1, 2, 4, 0, "[MASK]", "[SEP]"], "noul": "no"})");
  ASSERT_FALSE(wrong.ok());
  EXPECT_NE(wrong.error().to_string().find("expected struct NoulConfig"), std::string::npos)
      << wrong.error().to_string();
  auto missing = config::read_sarn_config(R"({"engine": "onnx", "layout": "x", "special_tokens": 1})");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().to_string().find("struct SarnTokens"), std::string::npos);
}

}  // namespace
}  // namespace mevaro_decision::sarn
