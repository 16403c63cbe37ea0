/*
 * Pins the limits check, the option list and the token row of the decision layout. Questions are
 * parsed from JSON by the shared fixture, turned into key and description pairs by options(), and
 * then joined with a state by encode() into a single row. That row is a head with state and
 * instructions, a block per option, and a fixed tail. Every test starts from make_layout() and
 * changes only the limits it is about. A scripted encoder pins the exact texts, while a byte
 * encoder is used where only the row's length matters.
 */
#include "mevaro_decision/decision.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_encoders.h"
#include "layout_fixtures.h"

namespace mevaro_decision::decision {
namespace {

using testing::byte_ids;
using testing::ScriptedEncoder;
using Ids = std::vector<std::uint32_t>;
using Positions = std::vector<std::uint64_t>;

// Last piece of a row, encoded on its own, so a change of even one newline here makes the scripted
// encoder fail. Its final token is the one query_pos points to.
const std::string kTail = "\n\nSelect the single option best supported by the context and instructions.\nDecision:";

// The limits are small enough to be crossed by short definitions: nine choices pass the 8 of
// max_options, and six levels pass the 5 of max_score_levels.
DecisionLayout make_layout() {
  DecisionLayout l;
  l.prompt_version = std::string(kPromptVersion);
  l.max_row_tokens = 4096;
  l.min_options = 2;
  l.max_options = 8;
  l.max_score_levels = 5;
  l.pad = 0;
  return l;
}

// The name given here does not reach the error texts; those take the id passed to options() or
// encode(), as the case with the id a"b shows.
question::Question make_question(const char* definition) { return testing::make_question(definition, "q"); }

// The checks run in a fixed order and the first fault wins. The third case has a wrong version, a
// zero row and a zero minimum, yet reports just the version; the fourth has the last two and
// reports the row. The minimum must be at least 1 and must fit both maxima, so 3 fails against 2
// on either side, while 3, 3, 3 passes because the bounds are inclusive.
TEST(DecisionValidate, Messages) {
  struct Case {
    const char* version;
    std::uint64_t row, min, max, levels;
    const char* message;  // nullptr: valid
  } cases[] = {
      {nullptr, 1, 3, 3, 3, nullptr},
      {"abc", 1, 1, 8, 5,
       "prompt_version \"abc\" is not \"structured-segmented-candidate-endpoints-global-query-v2\""},
      {"abc", 0, 0, 8, 5,
       "prompt_version \"abc\" is not \"structured-segmented-candidate-endpoints-global-query-v2\""},
      {nullptr, 0, 0, 8, 5, "max_row_tokens must be positive"},
      {nullptr, 10, 0, 100, 100, "min_options=0 does not fit max_options=100 and max_score_levels=100"},
      {nullptr, 10, 3, 2, 8, "min_options=3 does not fit max_options=2 and max_score_levels=8"},
      {nullptr, 10, 3, 8, 2, "min_options=3 does not fit max_options=8 and max_score_levels=2"},
  };
  for (const auto& c : cases) {
    DecisionLayout l = make_layout();
    // A null version keeps the valid one from make_layout(), so the later checks can be reached.
    if (c.version) l.prompt_version = c.version;
    l.max_row_tokens = c.row;
    l.min_options = c.min;
    l.max_options = c.max;
    l.max_score_levels = c.levels;
    auto r = l.validate();
    testing::expect_validation(r, c.message);
  }
}

// NullDescription::Key puts the label in place of a null description, but an empty string is a
// description and stays. Score levels get their index as key, counted from 0. Noul options come
// out as false, then true, even when the definition lists true first. A noul side that is absent
// gets the default sentence, whereas one that is written as null stays null.
TEST(DecisionOptions, PerKind) {
  DecisionLayout l = make_layout();
  struct Case {
    const char* definition;
    NullDescription nulls;
    Json expected;  // [[key, description], ...]
  } cases[] = {
      {R"({"type": "choice", "instructions": "x", "criteria": {"no": null, "yes": "wet"}})", NullDescription::Null,
       Json::parse(R"([["no", null], ["yes", "wet"]])")},
      {R"({"type": "choice", "instructions": "x", "criteria": {"no": null, "yes": "wet"}})", NullDescription::Key,
       Json::parse(R"([["no", "no"], ["yes", "wet"]])")},
      {R"({"type": "choice", "instructions": "x", "criteria": {"a": {"k": [1]}, "b": ""}})", NullDescription::Key,
       Json::parse(R"([["a", {"k": [1]}], ["b", ""]])")},
      {R"({"type": "score", "instructions": "x", "criteria": ["low", "high"]})", NullDescription::Key,
       Json::parse(R"([["0", "low"], ["1", "high"]])")},
      {R"({"type": "noul", "instructions": "x"})", NullDescription::Null,
       Json::parse(R"([["false", "The answer to the question is no."], ["true", "The answer to the question is yes."]])")},
      {R"({"type": "noul", "instructions": "x", "criteria": {"true": null}})", NullDescription::Null,
       Json::parse(R"([["false", "The answer to the question is no."], ["true", null]])")},
      {R"({"type": "noul", "instructions": "x", "criteria": {"true": "t", "false": 0}})", NullDescription::Null,
       Json::parse(R"([["false", 0], ["true", "t"]])")},
  };
  for (const auto& c : cases) {
    // The layout is shared by all cases, so the null rule has to be set again for each one.
    l.choice_null_description = c.nulls;
    auto opts = l.options("q", make_question(c.definition));
    ASSERT_TRUE(opts.ok()) << c.definition << ": " << opts.error().to_string();
    Json got = Json::array();
    for (const auto& o : *opts) got.push_back(Json::array({o.key, o.description}));
    EXPECT_EQ(got, c.expected) << c.definition;
  }
}

// Too many choices give the structured error with count and limit (9 and 8), but too few choices,
// or a wrong number of score levels in either direction, give a plain invalid error. Score
// questions are held to max_score_levels, hence "2..5" and not "2..8". Noul keys are matched by
// case, so "True" is a foreign key even next to "true".
TEST(DecisionOptions, Errors) {
  DecisionLayout l = make_layout();  // 2..8 options, up to 5 levels
  const std::string nine = R"({"type": "choice", "instructions": "x", "criteria": {"a": 1, "b": 1, "c": 1, "d": 1,
                                "e": 1, "f": 1, "g": 1, "h": 1, "i": 1}})";
  struct Case {
    std::string definition;
    Error expected;
  } cases[] = {
      {R"({"type": "choice", "instructions": "x", "criteria": ["a", "b"]})",
       Error::invalid("question \"q\": this model takes choice criteria as an object of label -> description; "
                      "write a list of labels as {\"label\": null, ...}")},
      {nine, Error::too_many_options("q", 9, 8)},
      {R"({"type": "choice", "instructions": "x", "criteria": {"a": null}})",
       Error::invalid("question \"q\": this model takes 2..8 choice options, got 1")},
      {R"({"type": "score", "instructions": "x", "criteria": [1, 2, 3, 4, 5, 6]})",
       Error::invalid("question \"q\": this model takes 2..5 score levels, got 6")},
      {R"({"type": "score", "instructions": "x", "criteria": [1]})",
       Error::invalid("question \"q\": this model takes 2..5 score levels, got 1")},
      {R"({"type": "noul", "instructions": "x", "criteria": {"true": 1, "True": 2}})",
       Error::invalid("question \"q\": noul criteria may contain only \"true\" and \"false\", got \"True\"")},
  };
  for (const auto& c : cases) {
    auto opts = l.options("q", make_question(c.definition.c_str()));
    ASSERT_FALSE(opts.ok()) << c.definition;
    EXPECT_EQ(opts.error(), c.expected) << opts.error().to_string();
  }
  // The id is quoted in the messages.
  auto opts = l.options("a\"b", make_question(R"({"type": "choice", "instructions": "x", "criteria": {"a": null}})"));
  ASSERT_FALSE(opts.ok());
  // The quote inside the id is escaped, so the end of the id stays recognisable in the message.
  EXPECT_EQ(opts.error().to_string(), "question \"a\\\"b\": this model takes 2..8 choice options, got 1");
}

TEST(DecisionEncode, WorkedExampleBuildsTheRowPieceByPiece) {
  // Each piece is encoded on its own; the scripted encoder pins the texts.
  ScriptedEncoder enc({
      {"Context:\n{\"a\":1,\"sky\":\"gr\u00e9y\"}\n\nTask type: choice\nQuestion:\nIs it wet?\nOptions:", {1, 2, 3}},
      {"\n<option>\n{\"description\":null,\"key\":\"no\"}\n</option>", {4, 5}},
      {"\n<option>\n{\"description\":\"wet\",\"key\":\"yes\"}\n</option>", {6}},
      {kTail, {7, 8}},
  });
  // The null rule is left at its default here, and the scripted option text shows that a null
  // description is then written as null.
  DecisionLayout l = make_layout();
  // The keys are given as sky, a but the scripted head has a first: the state is written as
  // compact JSON with sorted keys, and the accented letter stays as UTF-8 rather than an escape.
  const Json state = Json::parse(R"({"sky": "gr\u00e9y", "a": 1})");
  auto row = l.encode(enc, state, "q",
                      make_question(R"({"type": "choice", "instructions": "Is it wet?",
                                        "criteria": {"no": null, "yes": "wet"}})"));
  ASSERT_TRUE(row.ok()) << row.error().to_string();
  EXPECT_EQ(row->input_ids, (Ids{1, 2, 3, 4, 5, 6, 7, 8}));
  // A candidate position is the index of the last token of its option block. The head fills 0 to
  // 2, the first option 3 and 4, the second 5, which gives 4 and 5.
  EXPECT_EQ(row->cand_pos, (Positions{4, 5}));
  // The tail fills 6 and 7, and the query position is its last token.
  EXPECT_EQ(row->query_pos, 7u);
}

TEST(DecisionEncode, TextsOfStateAndInstructions) {
  // A string state enters without quotes; instructions that are not a
  // string come from the definition as canonical JSON.
  ScriptedEncoder enc({
      {"Context:\nit rains\n\nTask type: noul\nQuestion:\n{\"a\":null,\"b\":[1,2]}\nOptions:", {1}},
      {"\n<option>\n{\"description\":\"The answer to the question is no.\",\"key\":\"false\"}\n</option>", {2}},
      {"\n<option>\n{\"description\":\"The answer to the question is yes.\",\"key\":\"true\"}\n</option>", {3}},
      {kTail, {4}},
  });
  DecisionLayout l = make_layout();
  auto row = l.encode(enc, Json("it rains"), "q",
                      make_question(R"({"type": "noul", "instructions": {"b": [1, 2], "a": null}})"));
  ASSERT_TRUE(row.ok()) << row.error().to_string();
  EXPECT_EQ(row->input_ids, (Ids{1, 2, 3, 4}));
  // payload() gives a string bare, without JSON quotes, and anything structured as compact JSON
  // with sorted keys.
  EXPECT_EQ(payload(Json("it rains")), "it rains");
  EXPECT_EQ(payload(Json::parse(R"({"z": [1, 2.5], "a": "é"})")), "{\"a\":\"é\",\"z\":[1,2.5]}");
}

// The length of an unrestricted row is measured first and then used as the limit, so the test does
// not depend on the exact wording of the pieces.
TEST(DecisionEncode, RowLimitAndEncoderErrors) {
  testing::ByteEncoder enc;
  const auto q = make_question(R"({"type": "noul", "instructions": "x"})");
  DecisionLayout l = make_layout();
  auto full = l.encode(enc, Json("s"), "q", q);
  ASSERT_TRUE(full.ok());
  const std::size_t n = full->input_ids.size();
  EXPECT_EQ(full->query_pos, n - 1);
  // The row begins with the head's own text, with no special token put before it: the first id is
  // that of "C", 1000 + 67 = 1067.
  EXPECT_EQ(full->input_ids.front(), byte_ids("C").front());

  // The limit is inclusive: a row of n tokens passes with n and fails with n - 1.
  l.max_row_tokens = n;
  EXPECT_TRUE(l.encode(enc, Json("s"), "q", q).ok());
  l.max_row_tokens = n - 1;
  auto over = l.encode(enc, Json("s"), "q", q);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error(), Error::invalid("question \"q\": the row is " + std::to_string(n) +
                                         " tokens; the model's limit is " + std::to_string(n - 1) +
                                         " and nothing is truncated"));

  // The state is part of the head text, so the encoder refuses that piece and its error comes back
  // without the question id added.
  auto failed = make_layout().encode(enc, Json("FAIL"), "q", q);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), Error::tokenizer("bad input"));
  // Option errors come before any encoding.
  auto first = make_layout().encode(enc, Json("FAIL"), "q",
                                    make_question(R"({"type": "choice", "instructions": "x", "criteria": ["a"]})"));
  ASSERT_FALSE(first.ok());
  // Both the criteria list and the state would fail here; the invalid kind, not the tokenizer
  // kind, shows which was looked at first.
  EXPECT_EQ(first.error().kind(), Error::Kind::Invalid);
}

}  // namespace
}  // namespace mevaro_decision::decision
