/*
 * Checks the ruxa layout from JSON value to token row: rendering values as an indented outline,
 * escaping delimiter-like text, validating limits, encoding the state and joining it with a
 * question. The state is encoded first and its ids are then handed to encode, so one encoded state
 * can serve several questions. Fake encoders give known ids, which lets expected rows be written
 * out by hand. Tests that need other limits change fields on their own copy of the small base
 * layout.
 */
#include "mevaro_decision/ruxa.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_encoders.h"
#include "layout_fixtures.h"

// Outline goldens come from gen_outline_goldens.py.

namespace mevaro_decision::ruxa {
namespace {

using testing::byte_ids;
using testing::ScriptedEncoder;
using Ids = std::vector<std::uint32_t>;
using Positions = std::vector<std::uint64_t>;

// In a finished row 10 opens the state, 11 the instructions and 12 each option, while 13 closes
// each option and 14 ends the row. The state limit of 6 counts the opening marker, which leaves 5
// ids for text.
RuxaLayout make_layout() {
  RuxaLayout l;
  l.max_state_tokens = 6;
  l.max_row_tokens = 64;
  l.min_options = 2;
  l.max_options = 3;
  l.special_tokens = RuxaTokens{10, 11, 12, 13, 14, 0};
  return l;
}

using testing::make_question;

// Depth indents containers by two blanks per level: a list at depth 2 starts with four blanks,
// while false at depth 3 is plain "False". A bare string keeps its outer blanks, but inside a list
// " x" becomes "- x". An empty object under a key still leaves an empty line after "a:".
TEST(RenderValue, OutlineGoldens) {
  struct Case {
    const char* json;
    std::size_t depth;
    const char* text;
  } cases[] = {
      {R"({"task": "sort", "items": [{"a": 1, "b": [true, null]}, " x"]})", 0,
       "task: sort\nitems:\n  - a: 1\n    b:\n      - True\n      - \n  - x"},
      {R"([[["x"]], [], {}, [[]], "\u3000\u00a0\u001cy", "   ", {"  k": {"": []}}, -3, 1e16,
          0.0001, 1.0])",
       0, "- - - x\n- \n- \n- - \n- y\n- \n- k:\n    :\n\n- -3\n- 1e+16\n- 0.0001\n- 1.0"},
      {R"({"a": {}, "b": [], "c": {"d": [{"e": [1, 2]}, [3, {"f": "g\nh"}]]}, "i": null})", 0,
       "a:\n\nb:\n\nc:\n  d:\n    - e:\n        - 1\n        - 2\n    - - 3\n      - f: g\nh\ni: "},
      {R"({"  lead": [" \n multi\nline"], "k": "v"})", 0, "  lead:\n  - multi\nline\nk: v"},
      {R"([{"a": 1}, [2]])", 2, "    - a: 1\n    - - 2"},
      {R"(null)", 0, ""},
      {R"(false)", 3, "False"},
      {R"("  s  ")", 1, "  s  "},
      {R"(18446744073709551615)", 0, "18446744073709551615"},
  };
  for (const auto& c : cases) EXPECT_EQ(render_value(Json::parse(c.json), c.depth), c.text) << c.json;
}

// A recursive renderer would use up the call stack here. The innermost list is empty and adds
// nothing, so 1,000,000 nested lists give 999,999 times the two bytes "- ".
TEST(RenderValue, DeepNestingNeedsNoStack) {
  Json deep = Json::array();
  for (int i = 1; i < 1'000'000; ++i) {
    Json outer = Json::array();
    // Moving keeps each step cheap; copying the growing nest at every level would make the loop
    // quadratic.
    outer.push_back(std::move(deep));
    deep = std::move(outer);
  }
  const std::string text = render_value(deep, 0);
  EXPECT_EQ(text.size(), 2u * 999'999u);
  EXPECT_EQ(text.substr(0, 6), "- - - ");

  testing::ByteEncoder enc;
  auto state = make_layout().encode_state(enc, deep);
  ASSERT_TRUE(state.ok());
  EXPECT_EQ(state->tokens, text.size());
  EXPECT_TRUE(state->truncated);
}

// Names of letters, digits and underscores have their bars changed to U+00A6; an empty name, or
// one with a blank or "é", is left alone. In "<|<|a|>" only the second "<|" pairs up. Some
// literals are split because a hex escape would otherwise take in a following "a" or "A" as a
// digit.
TEST(EscapeDelimiters, RewritesOnlyNamedDelimiters) {
  struct Case {
    const char* text;
    const char* escaped;
  } cases[] = {
      {"<|im_start|>x", "<\xC2\xA6im_start\xC2\xA6>x"},
      {"a <| b", "a <| b"},
      {"<||>", "<||>"},
      {"<|<|a|>", "<|<\xC2\xA6" "a\xC2\xA6>"},
      {"<|a|><|b c|>x<|A_1|>", "<\xC2\xA6" "a\xC2\xA6><|b c|>x<\xC2\xA6" "A_1\xC2\xA6>"},
      {"<|é|>", "<|é|>"},
      {"<|ab", "<|ab"},
      {"", ""},
  };
  for (const auto& c : cases) {
    std::string storage;
    EXPECT_EQ(escape_delimiters(c.text, storage), c.escaped) << c.text;
  }
  const std::string plain = "no delimiters | < here";
  std::string storage;
  // Equal pointers prove that text without a delimiter is returned in place, not copied. The
  // result then borrows from its input and must not outlive it.
  EXPECT_EQ(escape_delimiters(plain, storage).data(), plain.data());
}

TEST(RuxaValidate, Messages) {
  struct Case {
    std::uint64_t state, row, min, max;
    const char* message;  // nullptr: valid
  } cases[] = {
      {1, 1, 1, 1, nullptr},
      {0, 5, 1, 2, "max_state_tokens=0 and max_row_tokens=5 must be positive"},
      {5, 0, 1, 2, "max_state_tokens=5 and max_row_tokens=0 must be positive"},
      {5, 5, 0, 2, "min_options=0 does not fit max_options=2"},
      {5, 5, 3, 2, "min_options=3 does not fit max_options=2"},
  };
  for (const auto& c : cases) {
    RuxaLayout l = make_layout();
    l.max_state_tokens = c.state;
    l.max_row_tokens = c.row;
    l.min_options = c.min;
    l.max_options = c.max;
    auto r = l.validate();
    testing::expect_validation(r, c.message);
  }
}

TEST(RuxaEncodeState, KeepsTheHeadOfTheState) {
  testing::ByteEncoder enc;
  RuxaLayout l = make_layout();

  // Escaping comes before the cut, and the cut counts ids, not characters. The first 5 of the 7
  // escaped bytes are "<", both bytes of the bar, "x" and the first byte of the second bar, so a
  // character can be split.
  auto text = l.encode_state(enc, Json("<|x|>"));
  ASSERT_TRUE(text.ok());
  Ids want{10};
  for (auto id : byte_ids("<\xC2\xA6x\xC2")) want.push_back(id);  // 5 ids kept of 7
  EXPECT_EQ(text->ids, want);
  EXPECT_EQ(text->tokens, 7u);
  EXPECT_TRUE(text->truncated);

  auto null_state = l.encode_state(enc, Json());
  ASSERT_TRUE(null_state.ok());
  EXPECT_EQ(null_state->ids, Ids{10});
  EXPECT_EQ(null_state->tokens, 0u);
  EXPECT_FALSE(null_state->truncated);

  l.max_state_tokens = 1;
  auto marker_only = l.encode_state(enc, Json("ab"));
  ASSERT_TRUE(marker_only.ok());
  EXPECT_EQ(marker_only->ids, Ids{10});
  EXPECT_TRUE(marker_only->truncated);

  EXPECT_EQ(l.encode_state(enc, Json("FAIL")).error(), Error::tokenizer("bad input"));
}

// A choice description is added after its label unless it is null or an empty string; false counts
// as text and gives "c: False". For noul, "no" comes first whatever the key order, and both "True"
// and "true" are found. Score options are the bare criteria texts.
TEST(RuxaRenderQuestion, OptionTexts) {
  struct Case {
    const char* definition;
    std::vector<std::string> options;
    const char* instructions;
  } cases[] = {
      {R"({"type": "choice", "instructions": "x",
           "criteria": {"a": null, "b": "", "c": false, "d": {"x": [1]}}})",
       {"a", "b", "c: False", "d: x:\n  - 1"}, "x"},
      {R"({"type": "noul", "instructions": {"ask": 1}})", {"no", "yes"}, "ask: 1"},
      {R"({"type": "noul", "instructions": null, "criteria": {"True": "t", "false": "nope"}})",
       {"no: nope", "yes"}, ""},
      {R"({"type": "noul", "instructions": 2.5, "criteria": {"true": 1.0, "false": ""}})",
       {"no", "yes: 1.0"}, "2.5"},
      {R"({"type": "score", "instructions": "x", "criteria": ["low", 2.5, {"a": [1]}]})",
       {"low", "2.5", "a:\n  - 1"}, "x"},
  };
  RuxaLayout l = make_layout();
  // The first case has four options, one more than make_layout allows.
  l.max_options = 4;
  for (const auto& c : cases) {
    auto r = l.render_question("q1", make_question(c.definition));
    ASSERT_TRUE(r.ok()) << c.definition << r.error().to_string();
    EXPECT_EQ(r->options, c.options) << c.definition;
    EXPECT_EQ(r->instructions, c.instructions) << c.definition;
  }
}

TEST(RuxaRenderQuestion, Refusals) {
  RuxaLayout l = make_layout();
  auto listed = l.render_question(
      "q\"1", make_question(R"({"type": "choice", "instructions": "x", "criteria": ["a", "b"]})"));
  ASSERT_FALSE(listed.ok());
  EXPECT_EQ(listed.error().to_string(),
            "question \"q\\\"1\": this model takes choice criteria as an object of label -> "
            "description; write a list of labels as {\"label\": null, ...}");

  auto three = l.render_question(
      "q1", make_question(R"({"type": "score", "instructions": "x", "criteria": [1, 2, 3]})"));
  EXPECT_TRUE(three.ok());
  auto four = l.render_question(
      "q1", make_question(R"({"type": "score", "instructions": "x", "criteria": [1, 2, 3, 4]})"));
  ASSERT_FALSE(four.ok());
  EXPECT_EQ(four.error(), Error::too_many_options("q1", 4, 3));
  // The 3 printed as head_max_len is this layout's max_options.
  EXPECT_EQ(four.error().to_string(),
            "question q1: 4 options exceed the model's option budget (head_max_len=3)");

  auto one = l.render_question(
      "q1", make_question(R"({"type": "choice", "instructions": "x", "criteria": {"a": 1}})"));
  ASSERT_FALSE(one.ok());
  EXPECT_EQ(one.error().to_string(), "question \"q1\": the model needs 2..3 options, got 1");
}

TEST(RuxaEncode, RowAndPositions) {
  // The keys are the exact texts sent to the encoder, so the instructions must arrive already
  // escaped.
  ScriptedEncoder enc({{"k: v", {50, 51}},
                       {"Pick <\xC2\xA6im_start\xC2\xA6>", {60}},
                       {"a", {70}},
                       {"b: bee", {71, 72}}});
  RuxaLayout l = make_layout();
  auto state = l.encode_state(enc, Json::parse(R"({"k": "v"})"));
  ASSERT_TRUE(state.ok());
  auto q = make_question(R"({"type": "choice", "instructions": "Pick <|im_start|>",
                             "criteria": {"a": null, "b": "bee"}})");
  auto row = l.encode(enc, state->ids, "q1", q);
  ASSERT_TRUE(row.ok()) << row.error().to_string();
  EXPECT_EQ(row->ids, (Ids{10, 50, 51, 11, 60, 12, 70, 13, 12, 71, 72, 13, 14}));
  // opt_pos holds the index of the 13 that closes each option, not of the 12 that opens it: the
  // 13s stand at 7 and 11. decide_pos is the index of the final 14.
  EXPECT_EQ(row->opt_pos, (Positions{7, 11}));
  EXPECT_EQ(row->decide_pos, 12u);

  // A row of exactly the limit passes; one token more fails.
  l.max_row_tokens = 13;
  EXPECT_TRUE(l.encode(enc, state->ids, "q1", q).ok());
  l.max_row_tokens = 12;
  auto long_row = l.encode(enc, state->ids, "q1", q);
  ASSERT_FALSE(long_row.ok());
  // The 3 state tokens are the marker 10 plus 50 and 51.
  EXPECT_EQ(long_row.error().to_string(),
            "question \"q1\": the row is 13 tokens (3 of them the state); the model's limit is 12");

  // Encoder errors pass through unchanged.
  testing::ByteEncoder bytes;
  auto failing = l.encode(bytes, state->ids, "q1",
                          make_question(R"({"type": "noul", "instructions": "FAIL"})"));
  ASSERT_FALSE(failing.ok());
  EXPECT_EQ(failing.error(), Error::tokenizer("bad input"));
}

}  // namespace
}  // namespace mevaro_decision::ruxa
