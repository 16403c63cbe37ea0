// The OpenAI Decisions request body, byte for byte, and the reading rules of
// its reply records.

#include "decision/openai/wire.h"

#include <gtest/gtest.h>

#include <string>

#include "common/error_of.h"
#include "support/json_write.h"

namespace tovra::decision::openai {
namespace {

using test::error_of;
using test::expect_error_starting;

// A string is passed on as it is, with no quotes or escapes added, and other values become compact
// JSON. Objects keep the order in which their members were read, and 1.0 keeps its fraction.
TEST(OpenAIWire, TextOfValues) {
  EXPECT_EQ(text("plain \"text\"\n"), "plain \"text\"\n");
  EXPECT_EQ(text(nullptr), "null");
  EXPECT_EQ(text(true), "true");
  EXPECT_EQ(text(2.5), "2.5");
  EXPECT_EQ(text(json::parse(R"({"z":1, "a":["x", null, 1.0]})")), R"({"z":1,"a":["x",null,1.0]})");
  // Text that is not UTF-8 (built in code, never read) does not break the writer.
  EXPECT_EQ(text(json::Value::array({std::string("a\xff")})), "[\"a\xEF\xBF\xBD\"]");
}

// Compares the whole body, so a change in member order, spacing or escaping fails as well as a
// change in content.
TEST(OpenAIWire, RequestBody) {
  // The ids are chosen to tell byte order from other orders: "10" sorts before "9", and "B" before
  // "a". The options Alpha, alpha and beta do the same inside a choice.
  const auto r = DecisionRequest::from_json_text(
      R"({"state":{"z":"é","a":[1,-2,0.5]},"model":"gpt-6-luna","questions":{)"
      R"("9":{"type":"noul","instructions":"Holds?"},)"
      R"("10":{"type":"noul","instructions":"Holds?","criteria":{"true":"yes","false":"no"}},)"
      R"("B":{"type":"choice","instructions":{"ask":"Which?"},"criteria":{"beta":null,"Alpha":{"k":1},"alpha":"a"}},)"
      R"("a":{"type":"score","instructions":["how","much"],"criteria":["low",2,{"hi":true}]},)"
      R"("b":{"type":"noul","instructions":7,"criteria":null}}})");
  // A noul goes out as a predicate. Its criteria have no member of their own and are added to the
  // instructions after a line break and "Criteria: "; null criteria add nothing, as b shows.
  // Values that are not strings are sent as JSON text inside a string, so the state object is
  // escaped once more, the number 7 becomes "7" and a null option is described as "null". Score
  // levels are labelled by their position from 0, in the order given.
  EXPECT_EQ(json::dump(request_body(r)),
            R"({"model":"gpt-6-luna","input":"{\"z\":\"é\",\"a\":[1,-2,0.5]}","questions":[)"
            R"({"type":"predicate","name":"10","instructions":"Holds?\nCriteria: {\"true\":\"yes\",\"false\":\"no\"}"},)"
            R"({"type":"predicate","name":"9","instructions":"Holds?"},)"
            R"({"type":"choice","name":"B","instructions":"{\"ask\":\"Which?\"}","choices":[)"
            R"({"value":"Alpha","description":"{\"k\":1}"},{"value":"alpha","description":"a"},)"
            R"({"value":"beta","description":"null"}]},)"
            R"({"type":"score","name":"a","instructions":"[\"how\",\"much\"]","levels":[)"
            R"({"label":"0","description":"low"},{"label":"1","description":"2"},)"
            R"({"label":"2","description":"{\"hi\":true}"}]},)"
            R"({"type":"predicate","name":"b","instructions":"7"}]})");

  // A state that is already a string must not get a second pair of quotes, unlike the object state
  // above.
  DecisionRequest text_state = r;
  text_state.state = "a \"quoted\" state";
  EXPECT_EQ(request_body(text_state)["input"], "a \"quoted\" state");
}

// Covers the forms the reader accepts beyond the usual one: members in any order, unknown members
// such as id and total, and records written as arrays.
TEST(OpenAIWire, ReadsEveryAnswerKind) {
  // The type may be given by name or by index: 2 is score and 3 is refusal, counting predicate,
  // choice, score, refusal from 0. It may also follow the members it governs, as in the first
  // answer. The refusal holds a probability that is a string, which would fail in a predicate but
  // is not read here. The entries ["y",0] and [1,"1",0.5] are positional forms of a choice and a
  // score probability.
  const auto reply = Response::from_json_text(
      R"({"id":"resp_1","model":"luna","usage":{"input_tokens":5,"output_tokens":6,"total":11},"answers":[)"
      R"({"probability":1,"name":"p","type":"predicate"},)"
      R"({"type":"choice","name":"c","choice":"x","confidence":0.5,"probabilities":[{"value":"x","probability":1},["y",0]]},)"
      R"({"name":"s","type":2,"score":1,"confidence":1,"probabilities":[{"value":0,"label":"0","probability":0.5,"z":1},[1,"1",0.5]]},)"
      R"({"name":"r","type":"refusal","reason":"no","probability":"unread"},)"
      R"({"type":3,"name":null}]})");
  EXPECT_EQ(reply.model, "luna");
  EXPECT_EQ(reply.usage, (Usage{5, 6}));
  // Stops the test on a wrong count, since the lines below index up to 4.
  ASSERT_EQ(reply.answers.size(), 5u);
  EXPECT_EQ(reply.answers[0], (NamedAnswer{"p", {WireAnswer::Predicate{1.0}}}));
  EXPECT_EQ(reply.answers[1],
            (NamedAnswer{"c", {WireAnswer::Choice{"x", 0.5, {{"x", 1.0}, {"y", 0.0}}}}}));
  EXPECT_EQ(reply.answers[2],
            (NamedAnswer{"s", {WireAnswer::Score{1.0, 1.0, {{0, "0", 0.5}, {1, "1", 0.5}}}}}));
  EXPECT_EQ(reply.answers[3], (NamedAnswer{"r", {WireAnswer::Refusal{}}}));
  // A null name is read as no name at all. Reading lets it pass; the mapping onto the questions is
  // what refuses an answer without a name.
  EXPECT_EQ(reply.answers[4], (NamedAnswer{std::nullopt, {WireAnswer::Refusal{}}}));
  // The whole reply may be positional too, in the order model, answers, usage.
  EXPECT_EQ(Response::from_json_text(R"(["m",[],[1,2]])"), (Response{"m", {}, {1, 2}}));
}

TEST(OpenAIWire, ReadingErrors) {
  // Surrounds one answer with a valid reply, so that an error can come only from that answer.
  const auto with = [](const std::string& answer) {
    return R"({"model":"m","usage":{"input_tokens":0,"output_tokens":0},"answers":[)" + answer + "]}";
  };
  struct Case {
    std::string text;
    std::string error;
  };
  // An answer itself cannot be positional, although the reply and the probability entries can.
  // Numbers are strict in one direction: a probability accepts the integer 1, but a level's value
  // refuses 1.0. For a type index, 4 is an invalid value because it is out of range, while -1 and
  // 1.0 are not taken as an index at all. Known members may not be repeated, and the wire name is
  // predicate, so noul is unknown here.
  const Case cases[] = {
      {R"({"model":"m","answers":[]})", "missing field `usage`"},
      {R"({"model":"m","answers":{},"usage":[0,0]})", "invalid type: map, expected a sequence"},
      {R"("m")", "invalid type: string \"m\", expected struct Response"},
      {R"(["m",[]])", "invalid length 2, expected struct Response with 3 elements"},
      {"", "EOF while parsing a value"},
      {with(R"(["predicate",1])"), "invalid type: sequence, expected struct NamedAnswer"},
      {with(R"({"name":"a","probability":1})"), "missing field `type`"},
      {with(R"({"type":"predicate","type":"predicate","probability":1})"), "duplicate field `type`"},
      {with(R"({"name":"a","name":"a","type":"refusal"})"), "duplicate field `name`"},
      {with(R"({"name":7,"type":"refusal"})"), "invalid type: integer `7`, expected a string"},
      {with(R"({"type":"noul","probability":1})"),
       "unknown variant `noul`, expected one of `predicate`, `choice`, `score`, `refusal`"},
      {with(R"({"type":4})"), "invalid value: integer `4`, expected variant index 0 <= i < 4"},
      {with(R"({"type":-1})"), "invalid type: integer `-1`, expected variant identifier"},
      {with(R"({"type":1.0})"), "invalid type: floating point `1.0`, expected variant identifier"},
      {with(R"({"type":"predicate"})"), "missing field `probability`"},
      {with(R"({"type":"predicate","probability":"1"})"), "invalid type: string \"1\", expected f64"},
      {with(R"({"type":"choice","choice":"x","confidence":1})"), "missing field `probabilities`"},
      {with(R"({"type":"choice","choice":"x","confidence":1,"probabilities":[7]})"),
       "invalid type: integer `7`, expected struct ChoiceProbability"},
      {with(R"({"type":"choice","choice":"x","confidence":1,"probabilities":[["x"]]})"),
       "invalid length 1, expected struct ChoiceProbability with 2 elements"},
      {with(R"({"type":"score","score":1,"confidence":1,"probabilities":[{"value":1.0,"label":"1","probability":1}]})"),
       "invalid type: floating point `1.0`, expected u64"},
      {with(R"({"type":"score","score":1,"confidence":1,"probabilities":[{"value":-1,"label":"1","probability":1}]})"),
       "invalid value: integer `-1`, expected u64"},
      {with(R"({"type":"score","score":1,"confidence":1,"probabilities":["x"]})"),
       "invalid type: string \"x\", expected struct ScoreProbability"},
      {with(R"({"type":"score","score":1,"confidence":1,"probabilities":[{"value":1,"label":"1","probability":1}]})"),
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The expected texts are only beginnings, which leaves out the position that can follow.
    expect_error_starting(error_of([&] { Response::from_json_text(c.text); }), c.error);
  }
}

}  // namespace
}  // namespace tovra::decision::openai
