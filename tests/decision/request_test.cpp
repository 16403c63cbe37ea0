/*
 * Checks how a decision request is read from JSON, written back and validated. Reading and
 * validating are separate steps: from_json_text refuses text of the wrong shape, while limits such
 * as the number of questions or options are applied only when validate is called, so most tests
 * use one step at a time. Most request texts are put together by with_questions from raw JSON
 * pieces, which lets a case splice in malformed or odd values. The later tests cover key order,
 * the written form, the size limit and the time taken to build a very large value.
 */
#include "decision/request.h"

#include <gtest/gtest.h>

#include "common/error_of.h"

#include <chrono>
#include <functional>
#include <string>

#include "support/json_write.h"

namespace tovra::decision {
namespace {

// Holds no state; it only gives the tests below a common suite name.
class DecisionRequestTest : public ::testing::Test {};

using test::error_of;
using test::expect_error_starting;

// A request text with the given questions object (its inner members).
std::string with_questions(const std::string& questions, const std::string& state = "{}",
                           const std::string& model = "\"m\"") {
  // All three parameters are raw JSON, so a string has to bring its own quotes: the default model
  // is "m" with quotes, and a case can pass null or 0 as the state.
  return R"({"state":)" + state + R"(,"model":)" + model + R"(,"questions":{)" + questions + "}}";
}

// One valid question of each type, to be placed after an id and a colon.
const std::string kNoul = R"({"type":"noul","instructions":"Is it?"})";
const std::string kChoice = R"({"type":"choice","instructions":"Which?","criteria":{"yes":"y","no":"n"}})";
const std::string kScore = R"({"type":"score","instructions":"How much?","criteria":["low","high"]})";

TEST_F(DecisionRequestTest, Reading) {
  struct Case {
    std::string text;
    std::string error;  // "" when it reads
  };
  // Missing members are reported in the order state, model, questions, so an empty object names
  // state. Repeating a known member is an error, but the unknown comment may appear twice. A
  // request or a question may also be an array. For a question the type is taken off first and the
  // rest counted, so ["noul","x"] has length 1 and ["score","x",[],1] has length 3. Criteria may
  // be absent in a noul object but not in a choice.
  const Case cases[] = {
      {with_questions(R"("a":)" + kNoul + R"(,"b":)" + kChoice + R"(,"c":)" + kScore), ""},
      {R"({"model":"m","questions":{}})", "missing field `state`"},
      {R"({"state":{},"questions":{}})", "missing field `model`"},
      {R"({})", "missing field `state`"},
      {R"({"state":null,"model":"m"})", "missing field `questions`"},
      {R"({"state":1,"state":2,"model":"m","questions":{}})", "duplicate field `state`"},
      {R"({"state":1,"model":"m","questions":{},"comment":1,"comment":2})", ""},
      {R"({"state":1,"model":7,"questions":{}})", "invalid type: integer `7`, expected a string"},
      {R"({"state":1,"model":"m","questions":[]})", "invalid type: sequence, expected a map"},
      {R"("req")", "invalid type: string \"req\", expected struct DecisionRequest"},
      {R"([1,"m",{}])", ""},
      {R"([1,"m"])", "invalid length 2, expected struct DecisionRequest with 3 elements"},
      {R"([1,"m",{},4])", "trailing characters"},
      // Questions.
      {with_questions(R"("a":{"instructions":"x","type":"noul","note":[1]})"), ""},
      {with_questions(R"("a":{"type":"Choice","instructions":"x","criteria":{}})"),
       "unknown variant `Choice`, expected one of `noul`, `choice`, `score`"},
      {with_questions(R"("a":{"type":1,"instructions":"x"})"), "invalid type: integer `1`, expected variant identifier"},
      {with_questions(R"("a":{"instructions":"x"})"), "missing field `type`"},
      {with_questions(R"("a":{"type":"noul","type":"noul","instructions":"x"})"), "duplicate field `type`"},
      {with_questions(R"("a":{"type":"noul"})"), "missing field `instructions`"},
      {with_questions(R"("a":{"type":"choice"})"), "missing field `instructions`"},
      {with_questions(R"("a":{"type":"choice","instructions":"x"})"), "missing field `criteria`"},
      {with_questions(R"("a":{"type":"noul","instructions":"x","instructions":"y"})"),
       "duplicate field `instructions`"},
      {with_questions(R"("a":{"type":"choice","instructions":"x","criteria":["yes","no"]})"),
       "invalid type: sequence, expected a map"},
      {with_questions(R"("a":{"type":"score","instructions":"x","criteria":{"0":"a"}})"),
       "invalid type: map, expected a sequence"},
      {with_questions(R"("a":7)"), "invalid type: integer `7`, expected internally tagged enum Question"},
      {with_questions(R"("a":["noul","x",null])"), ""},
      {with_questions(R"("a":["noul","x"])"), "invalid length 1, expected struct variant Question::Noul with 2 elements"},
      {with_questions(R"("a":["choice"])"), "invalid length 0, expected struct variant Question::Choice with 2 elements"},
      {with_questions(R"("a":["score","x",[],1])"), "invalid length 3, expected 2 elements in sequence"},
      {with_questions(R"("a":[])"), "missing field `type`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Only the beginning of the error is given in the table, without the position that may follow.
    expect_error_starting(error_of([&] { DecisionRequest::from_json_text(c.text); }), c.error);
  }
}

// The state sits inside the request object, which uses one level itself: 126 arrays make a depth
// of 127 and are read, while 127 make 128 and are refused.
TEST_F(DecisionRequestTest, NestingLimitCountsTheEnclosingRecord) {
  const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_EQ(error_of([&] { DecisionRequest::from_json_text(with_questions("", nested(126))); }), "");
  // Cut to 24 characters, the length of the expected text, to drop the position after it.
  EXPECT_EQ(error_of([&] { DecisionRequest::from_json_text(with_questions("", nested(127))); })
                .substr(0, 24),
            "recursion limit exceeded");
}

TEST_F(DecisionRequestTest, MapsAreByteOrderedAndRepeatsKeepTheLast) {
  // The ids b and z are each given twice. Keys of a map may repeat, unlike the members of a record
  // such as state or type, and the later value replaces the earlier one.
  const auto r = DecisionRequest::from_json_text(
      with_questions(R"("b":)" + kNoul + R"(,"a":)" + kScore + R"(,"B":)" + kNoul +
                     R"(,"c":{"type":"choice","instructions":"x","criteria":{"z":1,"a":2,"z":3}},)"
                     R"("b":{"type":"noul","instructions":"last"})"));
  std::string ids;
  for (const auto& [id, q] : r.questions) ids += id;
  // Capital B sorts before a by its byte value, and the repeated b appears once.
  EXPECT_EQ(ids, "Babc");
  EXPECT_EQ(r.questions.at("b").instructions(), "last");
  const auto& choice = std::get<Question::Choice>(r.questions.at("c").kind);
  // Stops the test if the count is wrong, before begin() is dereferenced.
  ASSERT_EQ(choice.criteria.size(), 2u);
  EXPECT_EQ(choice.criteria.begin()->first, "a");
  EXPECT_EQ(choice.criteria.at("z"), 3);
}

// Writes a request whose text has unknown members, shuffled order and null criteria, then checks
// that the other ways of writing and reading agree with the result.
TEST_F(DecisionRequestTest, WrittenFormDropsUnknownMembersAndNullNoulCriteria) {
  const auto r = DecisionRequest::from_json_text(
      R"({"comment":"x","questions":{"q2":{"criteria":null,"type":"noul","instructions":"I","extra":1},)"
      R"("q1":{"type":"noul","instructions":{"b":1,"a":[1.5,-2,3]},"criteria":{"k":false}},)"
      R"("q3":{"type":"choice","instructions":"I","criteria":{"y":null,"x":"d/é\n"}},)"
      R"("q4":{"type":"score","instructions":0,"criteria":["hi","lo"]}},)"
      R"("model":"m","state":{"z":1,"a":1e2,"n":-3}})");
  // Question ids and choice options come out sorted, but the members of free values such as the
  // state and the instructions keep the order they had, and score levels keep theirs because
  // position gives them meaning. A null is dropped only as the criteria of a noul; the option y
  // keeps its null, since removing it would remove the option. The number 1e2 is written as 100.0,
  // while -3 stays an integer.
  const std::string expected =
      R"({"state":{"z":1,"a":100.0,"n":-3},"model":"m","questions":{)"
      R"("q1":{"type":"noul","instructions":{"b":1,"a":[1.5,-2,3]},"criteria":{"k":false}},)"
      R"("q2":{"type":"noul","instructions":"I"},)"
      R"("q3":{"type":"choice","instructions":"I","criteria":{"x":"d/é\n","y":null}},)"
      R"("q4":{"type":"score","instructions":0,"criteria":["hi","lo"]}}})";
  EXPECT_EQ(r.to_json(), expected);
  // The text can be made directly or through a value tree, and both paths must give the same
  // bytes.
  EXPECT_EQ(json::dump(r.to_value()), r.to_json());
  // The null criteria of q2 are missing from the written text, so this also shows that null and
  // absent criteria compare equal.
  EXPECT_EQ(DecisionRequest::from_json_text(r.to_json()), r);
  EXPECT_EQ(json::dump(r.questions.at("q3").to_value()),
            R"({"type":"choice","instructions":"I","criteria":{"x":"d/é\n","y":null}})");
}

// Tries each limit on both sides and uses requests with several faults to fix which one is
// reported first.
TEST_F(DecisionRequestTest, Validation) {
  // Gives n different option names with null values. The comma goes before each item except the
  // first, so n = 0 gives an empty list.
  const auto options = [](int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += (i ? "," : "") + ("\"o" + std::to_string(i) + "\":null");
    return out;
  };
  const auto questions = [](int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += (i ? "," : "") + ("\"q" + std::to_string(i) + "\":") + kNoul;
    return out;
  };
  const auto choice = [](const std::string& criteria) {
    return R"("c":{"type":"choice","instructions":"x","criteria":{)" + criteria + "}}";
  };
  const auto score = [](const std::string& levels) {
    return R"("s":{"type":"score","instructions":"x","criteria":[)" + levels + "]}";
  };
  // The argument is spliced in as it is, so a case can close the instructions and add a further
  // member, as the one with null criteria does.
  const auto noul = [](const std::string& instructions) {
    return R"("a":{"type":"noul","instructions":)" + instructions + "}";
  };
  struct Case {
    std::string text;
    std::string error;  // "" when valid
  };
  // The model is checked first: a blank model hides a null state and missing questions, and the
  // wide space U+3000 counts as blank. Only null is a missing state; 0 and "" are accepted.
  // Likewise instructions may be 0, false, [] or {}, but not null or a blank string. Questions are
  // checked in id order, so a is reported before c, and the id " " before both. The option "same"
  // given twice is a single option after reading, one too few. Questions may number 1 to 64,
  // options 2 to 255 and levels 2 to 10.
  const Case cases[] = {
      {with_questions(questions(1)), ""},
      {with_questions("", "null", "\"  \""), "Choose a decision model."},
      {with_questions(questions(1), "{}", "\"\\u3000\""), "Choose a decision model."},
      {with_questions(questions(1), "null"), "Supply state and between 1 and 64 decision questions."},
      {with_questions(questions(1), "0"), ""},
      {with_questions(questions(1), "\"\""), ""},
      {with_questions(questions(64)), ""},
      {with_questions(questions(65)), "Supply state and between 1 and 64 decision questions."},
      {with_questions(questions(0)), "Supply state and between 1 and 64 decision questions."},
      {with_questions(noul("\"  \"")), "Decision question a needs instructions."},
      {with_questions(noul("null")), "Decision question a needs instructions."},
      {with_questions(noul("0")), ""},
      {with_questions(noul("false")), ""},
      {with_questions(noul("[]")), ""},
      {with_questions(noul("{}")), ""},
      {with_questions(noul("\"x\",\"criteria\":null")), ""},
      {with_questions(R"("q 1":{"type":"noul","instructions":""})"), "Decision question q 1 needs instructions."},
      {with_questions(noul("null") + "," + choice(R"("one":1)")), "Decision question a needs instructions."},
      {with_questions(noul("null") + "," + choice(R"("one":1)") + R"(," ":)" + kNoul),
       "Decision question IDs cannot be empty."},
      {with_questions(choice(R"("same":1,"same":2)")), "Decision choice c needs 2 to 255 named options."},
      {with_questions(choice(R"("one":1)")), "Decision choice c needs 2 to 255 named options."},
      {with_questions(choice(options(255))), ""},
      {with_questions(choice(options(256))), "Decision choice c needs 2 to 255 named options."},
      {with_questions(choice(R"("a":1,"\t":2)")), "Decision choice c needs 2 to 255 named options."},
      {with_questions(choice(R"("a":null,"b":null)")), ""},
      {with_questions(score("1")), "Decision score s needs 2 to 10 levels."},
      {with_questions(score("null,null")), ""},
      {with_questions(score("1,2,3,4,5,6,7,8,9,10")), ""},
      {with_questions(score("1,2,3,4,5,6,7,8,9,10,11")), "Decision score s needs 2 to 10 levels."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 200));
    // Reading stays outside error_of, since each text here must be readable; an exception at this
    // point is a mistake in the case and not an expected result.
    const auto r = DecisionRequest::from_json_text(c.text);
    EXPECT_EQ(error_of([&] { r.validate(); }), c.error);
  }
}

// The size limit counts the compact text written from what was read, and
// comes before the per-question checks.
TEST_F(DecisionRequestTest, SizeLimitIsMeasuredOnTheCompactForm) {
  // Question b has no instructions on purpose. Its error shows when the size check has been
  // passed.
  DecisionRequest r = DecisionRequest::from_json_text(with_questions(R"("a":)" + kNoul + R"(,"b":{"type":"noul","instructions":null})", "\"\""));
  // Measured with an empty string as the state, so its two quotes are already counted and each x
  // added later makes the text exactly one byte longer.
  const std::size_t overhead = r.to_json().size();
  r.state = std::string(DecisionRequest::kMaxBytes - overhead, 'x');
  ASSERT_EQ(r.to_json().size(), DecisionRequest::kMaxBytes);
  // At exactly the limit the size is accepted, and the check goes on to find the fault in b.
  EXPECT_EQ(error_of([&] { r.validate(); }), "Decision question b needs instructions.");
  // One byte more, and the size error comes up although b is still faulty, which fixes the order
  // of the two checks.
  r.state = std::string(DecisionRequest::kMaxBytes - overhead + 1, 'x');
  EXPECT_EQ(error_of([&] { r.validate(); }), "Decision request exceeds its size limit.");

  // Indented text over the limit whose compact form fits.
  const std::string padded = "{\"state\":" + std::string(DecisionRequest::kMaxBytes, ' ') +
                             "1,\"model\":\"m\",\"questions\":{\"a\":" + kNoul + "}}";
  // The text is longer than the limit by itself, as the spaces alone fill it. Reading drops them,
  // and validate measures only what is written back.
  EXPECT_EQ(error_of([&] { DecisionRequest::from_json_text(padded).validate(); }), "");
}

// A request read but not yet checked (as `tovra decide` hands one on) may
// hold very many options and questions; its value is written at once (a
// lookup per member made this take many seconds).
TEST_F(DecisionRequestTest, ValueOfManyMembers) {
  std::string options, questions;
  // The numbers all have six digits, which keeps the entries equally long: 12 bytes each, or about
  // 1.8 million for the 150,000 options.
  for (int i = 100'000; i < 250'000; ++i) options += "\"o" + std::to_string(i) + "\":0,";
  // The options end their object, so the last comma must go. The questions built next keep theirs,
  // because c follows them.
  options.pop_back();
  for (int i = 10'000; i < 12'000; ++i) questions += "\"q" + std::to_string(i) + "\":" + kNoul + ",";
  const std::string text =
      with_questions(questions + R"("c":{"type":"choice","instructions":"x","criteria":{)" + options + "}}");
  // Keeps the example within the size limit, so a request this large is one that the size check
  // alone would not refuse.
  ASSERT_LT(text.size(), DecisionRequest::kMaxBytes);
  // Not validated, since 150,000 options and 2,001 questions are far over the limits that validate
  // applies.
  const DecisionRequest r = DecisionRequest::from_json_text(text);
  // Only to_value is timed; reading the text and writing it out are left out of the measure. The
  // bound of ten seconds is wide, so that a slow machine passes while a cost that grows with the
  // square of the members can still show.
  const auto start = std::chrono::steady_clock::now();
  const json::Value value = r.to_value();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(json::dump(value), r.to_json());
  // The 2,000 generated questions and c. Together with the count of options below, this shows that
  // no member was lost on the quick path.
  EXPECT_EQ(value.at("questions").size(), 2'001u);
  EXPECT_EQ(value.at("questions").at("c").at("criteria").size(), 150'000u);
}

}  // namespace
}  // namespace tovra::decision
