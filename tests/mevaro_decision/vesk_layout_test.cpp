/*
 * Checks the vesk layout, which works on token ids: instructions, options and state are encoded
 * separately, cut to their budgets and joined into one row with a marker before each option. The
 * state is tokenized beforehand through encode_state and passed in as ids. The rest covers
 * blanking the mask text and turning a state value into text.
 */
#include "mevaro_decision/layout.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_encoders.h"
#include "layout_fixtures.h"

namespace mevaro_decision::layout {
namespace {

using testing::byte_ids;
using testing::ScriptedEncoder;
using testing::seq;
using Ids = std::vector<std::uint32_t>;

using testing::make_question;

// Id 1 starts the row, 2 closes the instructions, the options and the state, and 3 is the marker
// before each option.
VeskLayout make_layout(std::uint64_t max_len, std::uint64_t head_max_len) {
  VeskLayout l;
  l.special_tokens = SpecialTokens{1, 2, 0, 3, "[MASK]"};
  l.max_len = max_len;
  l.head_max_len = head_max_len;
  return l;
}

Ids concat(std::initializer_list<Ids> parts) {
  Ids out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// n must not exceed the length of ids, or the range runs past the end.
Ids take(const Ids& ids, std::size_t n) { return Ids(ids.begin(), ids.begin() + n); }

const char* kTwoOptions = R"({"type": "choice", "instructions": "Pick", "criteria": ["yes", "no"]})";

// Head "choice question: Pick" -> 10 ids, " yes" and " no" -> 5 ids each.
ScriptedEncoder two_option_encoder(std::size_t head_ids = 10, std::size_t option_ids = 5) {
  // The ids of each part start a hundred apart, so a row shows which part an id came from and
  // where it was cut.
  return ScriptedEncoder({{"choice question: Pick", seq(101, head_ids)},
                          {" yes", seq(201, option_ids)},
                          {" no", seq(301, option_ids)}});
}

// The head budget is 20, but 10 instruction ids and two options of 1 + 5 ids need 22. Each option
// is cut to 4 ids with its marker, and all 10 instruction ids stay. That makes 21 ids up to the
// separator before the state; with one kept for the closing 2, 32 - 21 - 1 = 10 of the 15 state
// ids fit.
TEST(VeskEncode, WorkedExample) {
  const Ids state = seq(401, 15);
  auto row = make_layout(32, 20).encode(two_option_encoder(), state, make_question(kTwoOptions));
  ASSERT_TRUE(row.ok()) << row.error().to_string();
  EXPECT_EQ(row->ids, concat({{1}, seq(101, 10), {2}, {3}, seq(201, 3), {3}, seq(301, 3), {2},
                              seq(401, 10), {2}}));
  EXPECT_EQ(row->ids.size(), 32u);
  EXPECT_EQ(row->markers, (std::vector<std::uint64_t>{12, 16}));
  EXPECT_TRUE(row->truncated);
}

TEST(VeskEncode, OptionTextIsCutTo48Ids) {
  auto row = make_layout(1000, 500).encode(two_option_encoder(10, 100), seq(401, 3),
                                           make_question(kTwoOptions));
  ASSERT_TRUE(row.ok());
  EXPECT_EQ(row->ids, concat({{1}, seq(101, 10), {2}, {3}, seq(201, 48), {3}, seq(301, 48), {2},
                              seq(401, 3), {2}}));
  // The flag stays false although each option lost 52 ids, because the state is complete.
  EXPECT_FALSE(row->truncated);
}

// Options are paid for first, marker included: two of 1 + 5 ids take 12. In the tight case they
// take 4 each, leaving 10 - 8 = 2, but the floor of 8 instruction ids wins, so head_max_len can be
// exceeded.
TEST(VeskEncode, InstructionsShareTheHeadBudget) {
  // Roomy budget: 100 - 12 = 88 head ids kept of 120.
  auto roomy = make_layout(1000, 100).encode(two_option_encoder(120, 5), {},
                                             make_question(kTwoOptions));
  ASSERT_TRUE(roomy.ok());
  EXPECT_EQ(take(roomy->ids, 90), concat({{1}, seq(101, 88), {2}}));

  // Options over budget: they are capped at 4 ids and the instructions
  // still keep their first 8.
  auto tight = make_layout(1000, 10).encode(two_option_encoder(30, 30), {},
                                            make_question(kTwoOptions));
  ASSERT_TRUE(tight.ok());
  EXPECT_EQ(tight->ids, concat({{1}, seq(101, 8), {2}, {3}, seq(201, 3), {3}, seq(301, 3), {2}, {2}}));
  EXPECT_EQ(tight->markers, (std::vector<std::uint64_t>{10, 14}));
}

TEST(VeskEncode, StateThatFitsIsNotTruncated) {
  auto row = make_layout(100, 40).encode(two_option_encoder(), seq(401, 4), make_question(kTwoOptions));
  ASSERT_TRUE(row.ok());
  EXPECT_FALSE(row->truncated);
  EXPECT_EQ(Ids(row->ids.end() - 6, row->ids.end()), concat({{2}, seq(401, 4), {2}}));

  auto empty = make_layout(100, 40).encode(two_option_encoder(), {}, make_question(kTwoOptions));
  ASSERT_TRUE(empty.ok());
  EXPECT_FALSE(empty->truncated);
  EXPECT_EQ(Ids(empty->ids.end() - 2, empty->ids.end()), (Ids{2, 2}));
}

// The markers stand at 12 and 18. A row of 16 ids would lose the second one, and that option could
// not be scored, so encoding fails; at 19 the marker is the last id and is kept.
TEST(VeskEncode, MarkerBeyondTheRowFailsWithTheOptionBudget) {
  auto fail = make_layout(16, 40).encode(two_option_encoder(), seq(401, 15), make_question(kTwoOptions));
  ASSERT_FALSE(fail.ok());
  ASSERT_EQ(fail.error().kind(), Error::Kind::TooManyOptions);
  // encode isn't given a question id, so for_question adds it to the error afterwards.
  EXPECT_EQ(Error::for_question(fail.error(), "q1").to_string(),
            "question q1: 2 options exceed the model's option budget (head_max_len=40)");

  // Every marker still inside: the row comes back cut, without closing ids.
  auto cut = make_layout(19, 40).encode(two_option_encoder(), seq(401, 15), make_question(kTwoOptions));
  ASSERT_TRUE(cut.ok());
  EXPECT_EQ(cut->ids, concat({{1}, seq(101, 10), {2}, {3}, seq(201, 5), {3}}));
  EXPECT_EQ(cut->markers, (std::vector<std::uint64_t>{12, 18}));
  EXPECT_TRUE(cut->truncated);
}

// The mask text turns into one blank wherever it stands, so "it [MASK] rains" has three blanks.
// The scripted texts also show that options start with a blank, that false comes before true, and
// that a missing false criterion gets a default sentence.
TEST(VeskEncode, MaskTextIsBlankedEverywhere) {
  VeskLayout l = make_layout(100, 60);
  ScriptedEncoder enc({{"noul question: a b", {7}},
                       {" false: no, the statement does not hold", {8}},
                       {" true: it   rains", {9}},
                       {"state here", {10, 11}}});
  auto q = make_question(R"({"type": "noul", "instructions": "a[MASK]b",
                             "criteria": {"true": "it [MASK] rains"}})");
  auto state = l.encode_state(enc, "state[MASK]here");
  ASSERT_TRUE(state.ok()) << state.error().to_string();
  auto row = l.encode(enc, *state, q);
  ASSERT_TRUE(row.ok()) << row.error().to_string();
  EXPECT_EQ(row->ids, (Ids{1, 7, 2, 3, 8, 3, 9, 2, 10, 11, 2}));
}

TEST(VeskEncode, EncoderErrorsPassThrough) {
  testing::ByteEncoder enc;
  VeskLayout l = make_layout(100, 60);
  auto row = l.encode(enc, {}, make_question(R"({"type": "noul", "instructions": "FAIL"})"));
  ASSERT_FALSE(row.ok());
  EXPECT_EQ(row.error(), Error::tokenizer("bad input"));
  EXPECT_EQ(l.encode_state(enc, "xFAILx").error(), Error::tokenizer("bad input"));
  EXPECT_EQ(*l.encode_state(enc, ""), Ids{});
  EXPECT_EQ(*l.encode_state(enc, "ab"), byte_ids("ab"));
}

// Matches are taken from left to right without overlap: in "aaa" the first "aa" becomes a blank
// and the last "a" stays.
TEST(VeskScrub, ReplacesEachOccurrenceWithOneBlank) {
  struct Case {
    const char* mask;
    const char* text;
    const char* scrubbed;
  } cases[] = {
      {"[MASK]", "x[MASK][MASK]y", "x  y"},
      {"[MASK]", "[MASK", "[MASK"},
      {"aa", "aaa", " a"},
      {"", "ab", " a b "},
      {"", "é", " é "},
      {"", "", " "},
  };
  for (const auto& c : cases) {
    VeskLayout l;
    l.special_tokens.mask_text = c.mask;
    EXPECT_EQ(l.scrub(c.text), c.scrubbed) << c.mask << " / " << c.text;
  }
}

// Keys keep their order, "é" is not escaped, 1.0 keeps its fraction, and a blank follows each
// comma and colon. Any change here would change the ids the model sees.
TEST(SerializeState, StringAsItselfOtherValuesAsJson) {
  EXPECT_EQ(serialize_state(Json("abc")), "abc");
  EXPECT_EQ(serialize_state(Json(1)), "1");
  EXPECT_EQ(serialize_state(Json::parse(R"({"k": "é", "b": [1.0, null]})")),
            R"({"k": "é", "b": [1.0, null]})");
}

// The nest is a million levels deep, so a serializer that called itself per level would overflow
// the stack.
TEST(SerializeState, DeeplyNestedStateNeedsNoStack) {
  Json deep = Json::array();
  for (int i = 1; i < 1'000'000; ++i) {
    Json outer = Json::array();
    outer.push_back(std::move(deep));
    deep = std::move(outer);
  }
  const std::string text = serialize_state(deep);
  // 1,000,000 arrays in all; compared whole without printing 2 MB on failure.
  EXPECT_TRUE(text == std::string(1'000'000, '[') + std::string(1'000'000, ']'));
}

}  // namespace
}  // namespace mevaro_decision::layout
