/*
 * Follows a DeciderLayout from validation to the values computed from model output. A JSON context
 * becomes token ids through encode_context, render turns a question into one or more text rows,
 * encode joins those rows to the context ids, and option_logits reduces the logits to one value
 * per option. The helpers that number array items, restore escaped characters and strip level
 * numbers are also checked alone. The scripted encoder pairs whole texts with small ids, which
 * pins the exact prompt wording, while the byte encoder makes token counts easy to work out.
 */
#include "mevaro_decision/decider.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "fake_encoders.h"
#include "layout_fixtures.h"

namespace mevaro_decision::decider {
namespace {

using testing::byte_ids;
using testing::ScriptedEncoder;
using Ids = std::vector<std::uint32_t>;
using Texts = std::vector<std::string>;

// A layout whose eight labels cover narrow, max_options and max_levels. Label ids run from 201 for
// "A" to 208 for "H" and the opening id is 200, so the parts of an encoded row can be told apart
// by eye.
DeciderLayout make_layout() {
  DeciderLayout l;
  l.max_ctx_tokens = 512;
  l.max_options = 8;
  l.min_options = 2;
  l.max_levels = 5;
  l.isolated_levels = false;
  l.isolated_row_temperature = 1.0;
  l.index_arrays_min_len = 2;
  l.labels.narrow = 4;
  l.labels.strings = {"A", "B", "C", "D", "E", "F", "G", "H"};
  l.labels.ids = {201, 202, 203, 204, 205, 206, 207, 208};
  l.labels.open_ids = {200};
  l.special_tokens.pad = 0;
  return l;
}

question::Question make_question(const char* definition) { return testing::make_question(definition, "q"); }

// The second row breaks several rules at once and must report the label count mismatch, which
// fixes that check as the first. The labels must cover the largest of narrow, max_options and
// max_levels. min_options must lie between 1 and the smaller of the two maxima: with 8 and 5, 6
// fails, while 5 passes when both are 5. The temperature must be finite and above zero, so the
// smallest subnormal, 5e-324, is accepted.
TEST(DeciderValidate, ChecksInOrder) {
  struct Case {
    std::size_t strings, ids;
    std::uint64_t narrow, max_options, max_levels, min_options;
    double temperature;
    bool neutralize, independent;
    const char* message;  // nullptr: valid
  } cases[] = {
      {8, 8, 4, 8, 5, 2, 1.0, false, true, nullptr},
      {3, 2, 0, 0, 0, 0, 0.0, true, false, "labels: 3 strings but 2 ids"},
      {7, 7, 8, 8, 5, 2, 1.0, false, true, "labels: 7 labels cannot cover narrow=8, max_options=8, max_levels=5"},
      {7, 7, 4, 5, 8, 2, 1.0, false, true, "labels: 7 labels cannot cover narrow=4, max_options=5, max_levels=8"},
      {8, 8, 4, 8, 5, 0, 1.0, false, true, "min_options=0 does not fit max_options=8 / max_levels=5"},
      {8, 8, 4, 8, 5, 6, 1.0, false, true, "min_options=6 does not fit max_options=8 / max_levels=5"},
      {8, 8, 4, 5, 5, 5, 1.0, false, true, nullptr},
      {8, 8, 4, 8, 5, 2, 0.0, false, true, "isolated_row_temperature must be positive, got 0"},
      {8, 8, 4, 8, 5, 2, -0.0, false, true, "isolated_row_temperature must be positive, got -0"},
      {8, 8, 4, 8, 5, 2, -0.5, false, true, "isolated_row_temperature must be positive, got -0.5"},
      {8, 8, 4, 8, 5, 2, std::numeric_limits<double>::infinity(), false, true,
       "isolated_row_temperature must be positive, got inf"},
      {8, 8, 4, 8, 5, 2, std::nan(""), false, true, "isolated_row_temperature must be positive, got NaN"},
      {8, 8, 4, 8, 5, 2, 5e-324, false, true, nullptr},
      {8, 8, 4, 8, 5, 2, 1.0, true, true,
       "neutralize_none and packed rows (independent_rows=false) are not supported"},
      {8, 8, 4, 8, 5, 2, 1.0, false, false,
       "neutralize_none and packed rows (independent_rows=false) are not supported"},
  };
  for (const auto& c : cases) {
    DeciderLayout l = make_layout();
    // Labels are identical copies because just their number is under test; the valid rows show
    // that validate accepts repeated labels.
    l.labels.strings.assign(c.strings, "L");
    l.labels.ids.assign(c.ids, 7);
    l.labels.narrow = c.narrow;
    l.max_options = c.max_options;
    l.max_levels = c.max_levels;
    l.min_options = c.min_options;
    l.isolated_row_temperature = c.temperature;
    l.neutralize_none = c.neutralize;
    l.independent_rows = c.independent;
    auto r = l.validate();
    testing::expect_validation(r, c.message);
  }
}

// An array is numbered when its length reaches min_len; an empty one stays empty even at 0. An
// object element gains "_index" as its first member, or keeps the value it already had, like the 7
// here. Other elements are wrapped as "value", and arrays inside a wrapped value are numbered in
// turn.
TEST(AnnotateIndices, NumbersLongArrays) {
  struct Case {
    const char* in;
    std::uint64_t min_len;
    const char* out;
  } cases[] = {
      {R"({"a": [10, {"b": 1}], "c": [5]})", 2,
       R"({"a": [{"_index": 0, "value": 10}, {"_index": 1, "b": 1}], "c": [5]})"},
      {R"({"a": [10, {"b": 1}], "c": [5], "d": []})", 0,
       R"({"a": [{"_index": 0, "value": 10}, {"_index": 1, "b": 1}], "c": [{"_index": 0, "value": 5}], "d": []})"},
      {R"([{"x": 1, "_index": 7}, [1, 2]])", 2,
       R"([{"_index": 7, "x": 1}, {"_index": 1, "value": [{"_index": 0, "value": 1}, {"_index": 1, "value": 2}]}])"},
      {R"("two words")", 0, R"("two words")"},
      {R"({"z": {"y": [null, true]}, "a": 1})", 3, R"({"z": {"y": [null, true]}, "a": 1})"},
  };
  for (const auto& c : cases) {
    const Json got = annotate_indices(Json::parse(c.in), c.min_len);
    // Dumps are compared so that the order of members counts too.
    EXPECT_EQ(got.dump(), Json::parse(c.out).dump()) << c.in;
  }
}

TEST(AnnotateIndices, DeepNestingNeedsNoStack) {
  Json deep = Json::array();
  for (int i = 0; i < 200'000; ++i) {
    // Moving the inner array into the new one keeps this loop linear; copying would repeat the
    // whole nest at each step.
    Json outer = Json::array();
    outer.push_back(std::move(deep));
    deep = std::move(outer);
  }
  const Json numbered = annotate_indices(deep, 1);
  ASSERT_TRUE(numbered.is_array());
  EXPECT_EQ(numbered[0]["_index"], 0);
  testing::ByteEncoder enc;
  // The context has over 400,000 brackets, so it must be cut to 512 tokens. With min_len 2 these
  // arrays of at most one element stay unnumbered.
  auto ctx = make_layout().encode_context(enc, deep);
  ASSERT_TRUE(ctx.ok());
  EXPECT_TRUE(ctx->truncated);
}

// Object contexts are written as JSON with a space after commas and colons, real characters
// instead of escapes, and arrays already numbered. A plain string goes in as it is, without
// quotes.
TEST(DeciderContext, TextCutAndCounts) {
  ScriptedEncoder scripted({{"Context:\n{\"sky\": \"gr\u00e9y\", \"n\": [{\"_index\": 0, \"value\": 1}, "
                             "{\"_index\": 1, \"value\": 2}]}",
                             {1, 2}},
                            {"Context:\ntwo words", {3}}});
  DeciderLayout l = make_layout();
  auto ctx = l.encode_context(scripted, Json::parse(R"({"sky": "gr\u00e9y", "n": [1, 2]})"));
  ASSERT_TRUE(ctx.ok()) << ctx.error().to_string();
  EXPECT_EQ(ctx->ids, (Ids{1, 2}));
  auto text = l.encode_context(scripted, Json("two words"));
  ASSERT_TRUE(text.ok()) << text.error().to_string();
  EXPECT_EQ(text->ids, (Ids{3}));

  testing::ByteEncoder bytes;  // "Context:\n" is 9 tokens
  // 9 + 691 makes 700 tokens. The first 512 are kept, and tokens still reports the full 700.
  auto cut = l.encode_context(bytes, Json(std::string(691, 'x')));
  ASSERT_TRUE(cut.ok());
  EXPECT_EQ(cut->ids.size(), 512u);
  EXPECT_EQ(cut->ids.front(), byte_ids("C").front());
  EXPECT_EQ(cut->tokens, 700u);
  EXPECT_TRUE(cut->truncated);
  // 9 + 503 is exactly the limit of 512, which does not count as truncated.
  auto exact = l.encode_context(bytes, Json(std::string(503, 'x')));
  ASSERT_TRUE(exact.ok());
  EXPECT_EQ(exact->tokens, 512u);
  EXPECT_FALSE(exact->truncated);
  // An encoder failure is passed on unchanged.
  auto failed = l.encode_context(bytes, Json("FAIL"));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), Error::tokenizer("bad input"));
}

TEST(RestoreInstructions, OnlyExactEnsureAsciiTextsAreRewritten) {
  // 200 levels exceed what the reader accepts, so the escape inside has to stay.
  std::string deep(200, '[');
  deep += "\"\\u00e9\"";
  deep += std::string(200, ']');
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {R"({"q": "\u00e9t\u00e9"})", "{\"q\": \"été\"}"},
      {R"({"q": "\u00E9t\u00E9"})", R"({"q": "\u00E9t\u00E9"})"},
      {R"({"q": "plain"})", R"({"q": "plain"})"},
      {R"(["\u00e9", 1.5, null])", "[\"é\", 1.5, null]"},
      {"[\"\\u00e9\"]  \n", "[\"\\u00e9\"]  \n"},  // parses, but dumps does not give the text back
      {R"({"q": "\u00e9t)", R"({"q": "\u00e9t)"},
      {R"(say "\u00e9")", R"(say "\u00e9")"},
      {deep, deep},  // deeper than the reader takes
      {R"({"b": 1, "a": "\u00e9"})", "{\"b\": 1, \"a\": \"é\"}"},
      {R"({"o": {"\u00e9": [1, {"x": "\u00e8"}]}})", "{\"o\": {\"é\": [1, {\"x\": \"è\"}]}}"},
      // A key given twice reads as one member, which dumps does not give back.
      {R"({"a": "\u00e9", "a": "x"})", R"({"a": "\u00e9", "a": "x"})"},
      {R"({"a": "\u00e9", "b": {"c": 1, "c": 1}})", R"({"a": "\u00e9", "b": {"c": 1, "c": 1}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(restore_instructions(c.in), c.out) << c.in;

  // Objects past the few keys looked through one by one: repeats are still
  // seen, and order kept.
  const auto members = [](int n, const std::string& last) {
    std::string text = "{";
    for (int i = 0; i < n; ++i) text += "\"k" + std::to_string(i) + "\": " + std::to_string(i) + ", ";
    return text + last + "}";
  };
  EXPECT_EQ(restore_instructions(members(40, R"("e": "\u00e9")")), members(40, "\"e\": \"é\""));
  // Repeats the first, a middle and the last key, so a lookup that misses part of the earlier keys
  // would be caught.
  for (const std::string repeat : {R"("k0": "\u00e9")", R"("k17": "\u00e9")", R"("k39": "\u00e9")"})
    EXPECT_EQ(restore_instructions(members(40, repeat)), members(40, repeat)) << repeat;
}

// Instructions of many members, at about the size a request may hold, are
// restored at once (at 160,000 members this once took 16 s, each member
// looked up among all before it).
TEST(RestoreInstructions, ManyMembers) {
  constexpr char kDigits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  std::string in = "{", out = "{";
  for (int i = 0; i < 200'000; ++i) {
    std::string key = "\"";
    // Writes i in base 62, lowest digit first, so 62 becomes "01". The size test lets 0 yield one
    // digit. Keys are unique and have at most three digits, so a member takes at most 10 bytes and
    // the whole text stays near 2,000,000.
    for (int n = i; n > 0 || key.size() == 1; n /= 62) key += kDigits[n % 62];
    key += "\": 0, ";
    in += key;
    out += key;
  }
  in += R"("-": "\u00e9"})";
  // "-" is not among the digits, so this last key cannot repeat an earlier one.
  out += "\"-\": \"é\"}";
  ASSERT_LT(in.size(), 2'100'000u);
  const auto start = std::chrono::steady_clock::now();
  const std::string restored = restore_instructions(in);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  // A plain equality check would print both two-megabyte strings on failure; this shows the last
  // 40 bytes.
  EXPECT_TRUE(restored == out) << restored.substr(restored.size() - 40);
}

// The number may have a minus but no plus, may use non-ASCII digits, and must be followed by a
// colon; without one, the text stays whole. Space around the number and after the colon is
// removed, including the ideographic space and the control characters 0x1C and 0x1F, but trailing
// space is kept. The literal "\x1c" "4" is split because the hex escape would otherwise take in
// the 4.
TEST(StripLevelNumber, Examples) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"  3: fits well", "fits well"}, {"-1 : none", "none"}, {"\u0663: fits", "fits"}, {"3 fits", "3 fits"},
      {"3", "3"},  {"3:", ""}, {"+3: x", "+3: x"}, {"12:\u3000x ", "x "}, {"\x1c" "4\x1f:y", "y"},
      {"-: x", "-: x"}, {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_level_number(c.in), c.out) << c.in;
}

// A choice with a null or empty description shows its bare name, while a null score level is
// written out as "null". Levels get their index in front even if the text already has a number,
// giving "0: 0: bad". A noul question lists no before yes, and its criteria keys match regardless
// of case.
TEST(DeciderRender, OptionTextsAndCountChecks) {
  DeciderLayout l = make_layout();
  struct Case {
    const char* definition;
    Texts options;
  } cases[] = {
      {R"({"type": "choice", "instructions": "x", "criteria": {"a": null, "b": "", "c": {"k": "é"}, "d": "dry"}})",
       {"a", "b", "c: {\"k\": \"é\"}", "d: dry"}},
      {R"({"type": "score", "instructions": "x", "criteria": ["0: bad", "1: good", "", null]})",
       {"0: 0: bad", "1: 1: good", "2: ", "3: null"}},
      {R"({"type": "noul", "instructions": "x"})", {"no", "yes"}},
      {R"({"type": "noul", "instructions": "x", "criteria": {"false": "", "TRUE": [1]}})", {"no", "yes: [1]"}},
  };
  for (const auto& c : cases) {
    auto r = l.render("q", make_question(c.definition));
    ASSERT_TRUE(r.ok()) << c.definition << ": " << r.error().to_string();
    ASSERT_EQ(r->first.size(), 1u);
    // The second value tells whether the rows are isolated levels.
    EXPECT_FALSE(r->second);
    EXPECT_EQ(r->first[0].question, "x");
    EXPECT_EQ(r->first[0].options, c.options) << c.definition;
  }

  // The first row has too few options as well, which shows that empty instructions are checked
  // earlier. Scores are limited by max_levels, so six levels fail against 5 although max_options
  // is 8. The fixed two answers of a noul question obey the same limits.
  struct Failure {
    std::uint64_t max_options, min_options;
    const char* definition;
    Error expected;
  } failures[] = {
      {8, 2, R"({"type": "choice", "instructions": "", "criteria": ["a"]})",
       Error::invalid("question \"q\": empty 'instructions'; add the text the model should answer")},
      {8, 2, R"({"type": "choice", "instructions": "x", "criteria": ["a"]})",
       Error::invalid("question \"q\": the model needs 2..8 options, got 1")},
      {2, 2, R"({"type": "choice", "instructions": "x", "criteria": ["a", "b", "c"]})",
       Error::too_many_options("q", 3, 2)},
      {8, 2, R"({"type": "score", "instructions": "x", "criteria": [1, 2, 3, 4, 5, 6]})",
       Error::too_many_options("q", 6, 5)},
      {8, 2, R"({"type": "score", "instructions": "x", "criteria": [1]})",
       Error::invalid("question \"q\": the model needs 2..5 levels, got 1")},
      {1, 1, R"({"type": "noul", "instructions": "x"})", Error::too_many_options("q", 2, 1)},
      {8, 3, R"({"type": "noul", "instructions": "x"})",
       Error::invalid("question \"q\": the model needs 3..8 options, got 2")},
  };
  for (const auto& f : failures) {
    DeciderLayout limited = make_layout();
    limited.max_options = f.max_options;
    limited.min_options = f.min_options;
    auto r = limited.render("q", make_question(f.definition));
    ASSERT_FALSE(r.ok()) << f.definition;
    EXPECT_EQ(r.error(), f.expected) << r.error().to_string();
  }
}

// A score question becomes one yes/no row per level, with the level's own number stripped: "0:
// bad" is proposed as "bad".
TEST(DeciderRender, IsolatedLevelsAskOneLevelPerRow) {
  DeciderLayout l = make_layout();
  l.isolated_levels = true;
  auto r = l.render("q", make_question(R"({"type": "score", "instructions": {"q": "\u00e9t\u00e9"},
                                           "criteria": ["0: bad", "1: good"]})"));
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_TRUE(r->second);
  ASSERT_EQ(r->first.size(), 2u);
  // Instructions written with ensure_ascii get their characters back.
  EXPECT_EQ(r->first[0].question, "{\"q\": \"été\"}\nProposed answer: bad\nDoes the proposed answer fit?");
  EXPECT_EQ(r->first[1].question, "{\"q\": \"été\"}\nProposed answer: good\nDoes the proposed answer fit?");
  EXPECT_EQ(r->first[1].options, (Texts{"no", "yes"}));
  // Other kinds are not isolated.
  auto choice = l.render("q", make_question(R"({"type": "choice", "instructions": "x", "criteria": ["a", "b"]})"));
  ASSERT_TRUE(choice.ok());
  EXPECT_FALSE(choice->second);
}

TEST(DeciderEncode, TextFormWorkedExample) {
  // The prompt stops after an open parenthesis, so the next token to predict is a label.
  ScriptedEncoder enc({{"Context:\n{\"sky\": \"grey\"}", {1, 2}},
                       {"\n\nQuestion: Is it raining?\nOptions:\n(A) no\n(B) yes\nAnswer: (", {3, 4, 5}}});
  DeciderLayout l = make_layout();
  l.labels.strings = {"A", "B", "C", "D", "E", "F", "G", "H"};
  auto ctx = l.encode_context(enc, Json::parse(R"({"sky": "grey"})"));
  ASSERT_TRUE(ctx.ok()) << ctx.error().to_string();
  auto e = l.encode(enc, ctx->ids, "q", make_question(R"({"type": "noul", "instructions": "Is it raining?"})"));
  ASSERT_TRUE(e.ok()) << e.error().to_string();
  // The row is the context ids 1, 2 followed by the question ids 3, 4, 5.
  EXPECT_EQ(e->rows, (std::vector<Ids>{{1, 2, 3, 4, 5}}));
  EXPECT_EQ(e->options, 2u);
  EXPECT_FALSE(e->isolated);
}

// narrow is 4, so four options still go through as one text, giving {1, 9}. Five switch to the
// token form: the head 10, then the opening id 200, a label id and the option text for each
// option, and the tail 16. Label ids are inserted directly there, without passing through the
// encoder.
TEST(DeciderEncode, WideQuestionsUseTheTokenForm) {
  ScriptedEncoder enc({
      {"\n\nQuestion: x\nOptions:\n(A) a\n(B) b\n(C) c\n(D) d\nAnswer: (", {9}},
      {"\n\nQuestion: x\nOptions:", {10}},
      {") a", {11}}, {") b", {12}}, {") c", {13}}, {") d", {14}}, {") e", {15}},
      {"\nAnswer: (", {16}},
  });
  DeciderLayout l = make_layout();
  const Ids context = {1};
  auto four = l.encode(enc, context, "q",
                       make_question(R"({"type": "choice", "instructions": "x", "criteria": ["a", "b", "c", "d"]})"));
  ASSERT_TRUE(four.ok()) << four.error().to_string();
  EXPECT_EQ(four->rows, (std::vector<Ids>{{1, 9}}));
  auto five = l.encode(
      enc, context, "q",
      make_question(R"({"type": "choice", "instructions": "x", "criteria": ["a", "b", "c", "d", "e"]})"));
  ASSERT_TRUE(five.ok()) << five.error().to_string();
  EXPECT_EQ(five->rows, (std::vector<Ids>{{1, 10, 200, 201, 11, 200, 202, 12, 200, 203, 13, 200, 204, 14, 200, 205,
                                           15, 16}}));
  EXPECT_EQ(five->options, 5u);

  l.isolated_levels = true;
  testing::ByteEncoder bytes;
  auto isolated = l.encode(bytes, context, "q",
                           make_question(R"({"type": "score", "instructions": "x", "criteria": [1, 2, 3]})"));
  ASSERT_TRUE(isolated.ok());
  EXPECT_TRUE(isolated->isolated);
  // options counts the three levels, not the two answers in each row.
  EXPECT_EQ(isolated->options, 3u);
  ASSERT_EQ(isolated->rows.size(), 3u);
  Ids expected = context;
  // The level 3 has no colon after it, so it is kept as the proposed answer.
  for (auto id : byte_ids("\n\nQuestion: x\nProposed answer: 3\nDoes the proposed answer fit?\nOptions:\n(A) no\n(B) "
                          "yes\nAnswer: ("))
    expected.push_back(id);
  EXPECT_EQ(isolated->rows[2], expected);
}

// Plain mode takes the first two logits of the row and drops the 9. Isolated mode gives one value
// per row, log_sigmoid of yes minus no over the temperature: (2 - 0) / 2 = 1 gives about -0.3133,
// and (1 - 1) / 2 = 0 gives about -0.6931. The third column is ignored there too.
TEST(DeciderOptionLogits, PlainAndIsolated) {
  DeciderLayout l = make_layout();
  EXPECT_EQ(l.option_logits(false, 2, {{0.5f, 1.5f, 9.0f}}), (std::vector<float>{0.5f, 1.5f}));
  EXPECT_TRUE(l.option_logits(false, 2, {}).empty());
  l.isolated_row_temperature = 2.0;
  auto iso = l.option_logits(true, 2, {{0.0f, 2.0f, 7.0f}, {1.0f, 1.0f, 7.0f}});
  ASSERT_EQ(iso.size(), 2u);
  EXPECT_FLOAT_EQ(iso[0], static_cast<float>(log_sigmoid(1.0)));
  EXPECT_FLOAT_EQ(iso[1], static_cast<float>(log_sigmoid(0.0)));
  EXPECT_NEAR(iso[0], -0.3133, 1e-4);
  EXPECT_NEAR(iso[1], -0.6931, 1e-4);

  // Computing log(1 / (1 + e^1000)) directly would overflow to minus infinity; the result must
  // stay -1000.
  EXPECT_EQ(log_sigmoid(-1000), -1000.0);
  const double big = log_sigmoid(1000);
  EXPECT_EQ(big, 0.0);
  // Negative zero compares equal to 0.0, so the sign needs its own check.
  EXPECT_TRUE(std::signbit(big));
  EXPECT_NEAR(log_sigmoid(-30), -30.0, 1e-12);
  EXPECT_TRUE(std::isnan(log_sigmoid(std::nan(""))));
}

}  // namespace
}  // namespace mevaro_decision::decider
