/*
 * Checks how a decision response is read from JSON, checked against the request it answers, and
 * written back. Small builders paste JSON fragments into whole responses, so a table row can spoil
 * one part and leave the others valid. Reading and checking are separate stages: from_json_text
 * accepts out-of-range numbers and mismatched names, and validate_for reports them against the
 * shared request(). Later tests cover the written form, reading from parsed values, and text that
 * is not UTF-8.
 */
#include "decision/response.h"

#include <gtest/gtest.h>

#include "common/error_of.h"

#include <functional>
#include <string>

#include "support/json_write.h"

namespace tovra::decision {
namespace {

class DecisionResponseTest : public ::testing::Test {};

using test::error_of;
using test::expect_error_starting;

std::string noul(const std::string& p) { return R"({"type":"noul","noul":)" + p + "}"; }

// Takes probabilities as a bare member list without braces, which lets a row drop, add or rename
// keys. The choice name gets quotes but no escaping, so it must not hold a quote or backslash.
std::string choice(const std::string& choice, const std::string& probabilities, const std::string& confidence = "0.5") {
  return R"({"type":"choice","choice":")" + choice + R"(","probabilities":{)" + probabilities +
         R"(},"confidence":)" + confidence + "}";
}

// Defined ahead of kS: constants in one file are initialised in order of definition, and kS
// already reads both of these through the default arguments of score().
const std::string kLegend4 = R"("0":"a","1":"b","2":"c","3":"d")";
const std::string kProbs4 = R"("0":0.25,"1":0.25,"2":0.25,"3":0.25)";

std::string score(const std::string& s, const std::string& legend = kLegend4, const std::string& probabilities = kProbs4,
                  const std::string& confidence = "0.5") {
  return R"({"type":"score","score":)" + s + R"(,"legend":{)" + legend + R"(},"probabilities":{)" + probabilities +
         R"(},"confidence":)" + confidence + "}";
}

// Parsed on the first call and shared after that. The four score criteria are what make 0 to 3 the
// valid score range and the keys expected for s.
const DecisionRequest& request() {
  static const DecisionRequest r = DecisionRequest::from_json_text(
      R"({"state":{},"model":"m","questions":{)"
      R"("n":{"type":"noul","instructions":"x"},)"
      R"("c":{"type":"choice","instructions":"x","criteria":{"yes":1,"no":2}},)"
      R"("s":{"type":"score","instructions":"x","criteria":["a","b","c","d"]}}})");
  return r;
}

// A response to request() whose answers are the three given.
std::string response(const std::string& n, const std::string& c, const std::string& s, const std::string& model = "x") {
  return R"({"model":")" + model + R"(","answers":{"n":)" + n + R"(,"c":)" + c + R"(,"s":)" + s + "}}";
}

// Valid answers to the three questions. Where a row swaps out one of them, the expected error can
// come only from the replacement. The 1.5 in kS shows that a score need not be whole.
const std::string kN = noul("0.5");
const std::string kC = choice("yes", R"("yes":0.6,"no":0.4)");
const std::string kS = score("1.5");

TEST_F(DecisionResponseTest, ValidateFor) {
  const std::string incomplete = "The decision model returned an incomplete response.";
  const auto invalid = [](const std::string& id) { return "The decision model returned an invalid answer for " + id + "."; };
  struct Case {
    std::string text;
    std::string error;  // "" when it answers the request
  };
  // Two or four answers to three questions are incomplete, but three answers with z in place of s
  // get far enough to name the missing question. Choice sums of 0.99 and 1.01 pass while 0.97 and
  // 1.03 fail, so the tolerance lies between 0.01 and 0.03. Probabilities are also checked singly:
  // 1.1 and -0.1 add up to 1 and still fail. The chosen name need not be the likeliest, as "no" at
  // 0.1 passes, and legend values may be null, lists or numbers.
  const Case cases[] = {
      {response(kN, kC, kS), ""},
      {response(kN, kC, kS, "another-model"), ""},
      {response(kN, kC, kS, "   "), incomplete},
      {R"({"model":"x","answers":{"n":)" + kN + R"(,"c":)" + kC + "}}", incomplete},
      {R"({"model":"x","answers":{"n":)" + kN + R"(,"c":)" + kC + R"(,"s":)" + kS + R"(,"t":)" + kN + "}}", incomplete},
      {R"({"model":"x","answers":{"n":)" + kN + R"(,"c":)" + kC + R"(,"z":)" + kS + "}}",
       "The decision model omitted question s."},
      // Variant and noul range.
      {response(kC, kC, kS), invalid("n")},
      {response(noul("0"), kC, kS), ""},
      {response(noul("1"), kC, kS), ""},
      {response(noul("1.0000001"), kC, kS), invalid("n")},
      {response(noul("-0.0001"), kC, kS), invalid("n")},
      // Choice: names, sums and confidence.
      {response(kN, choice("yes", R"("yes":1.0)"), kS), invalid("c")},
      {response(kN, choice("yes", R"("yes":0.5,"no":0.4,"maybe":0.1)"), kS), invalid("c")},
      {response(kN, choice("yes", R"("yes":0.5,"No":0.5)"), kS), invalid("c")},
      {response(kN, choice("Yes", R"("yes":0.5,"no":0.5)"), kS), invalid("c")},
      {response(kN, choice("no", R"("yes":0.9,"no":0.1)"), kS), ""},
      {response(kN, choice("yes", R"("yes":0.5,"no":0.49)"), kS), ""},
      {response(kN, choice("yes", R"("yes":0.7,"no":0.31)"), kS), ""},
      {response(kN, choice("yes", R"("yes":0.5,"no":0.47)"), kS), invalid("c")},
      {response(kN, choice("yes", R"("yes":0.7,"no":0.33)"), kS), invalid("c")},
      {response(kN, choice("yes", R"("yes":1.1,"no":-0.1)"), kS), invalid("c")},
      {response(kN, choice("yes", R"("yes":0.6,"no":0.4)", "0"), kS), ""},
      {response(kN, choice("yes", R"("yes":0.6,"no":0.4)", "1"), kS), ""},
      {response(kN, choice("yes", R"("yes":0.6,"no":0.4)", "1.01"), kS), invalid("c")},
      // Score: range, keys and sums.
      {response(kN, kC, score("3")), ""},
      {response(kN, kC, score("0")), ""},
      {response(kN, kC, score("-0.0")), ""},
      {response(kN, kC, score("3.5")), invalid("s")},
      {response(kN, kC, score("-0.1")), invalid("s")},
      {response(kN, kC, score("1", R"("00":"a","1":"b","2":"c","3":"d")")), invalid("s")},
      {response(kN, kC, score("1", kLegend4 + R"(,"4":"e")")), invalid("s")},
      {response(kN, kC, score("1", R"("0":null,"1":[],"2":{},"3":7)")), ""},
      {response(kN, kC, score("1", kLegend4, R"("0":0.25,"1":0.25,"2":0.25)")), invalid("s")},
      {response(kN, kC, score("1", kLegend4, R"("0":0.5,"1":0.5,"2":0.5,"3":0.5)")), invalid("s")},
      {response(kN, kC, score("1", kLegend4, kProbs4, "2")), invalid("s")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Parsed outside error_of, so a row whose text cannot be read throws out of the test instead
    // of passing for a validation error.
    const auto r = DecisionResponse::from_json_text(c.text);
    EXPECT_EQ(error_of([&] { r.validate_for(request()); }), c.error);
  }
}

TEST_F(DecisionResponseTest, EmptyRequestAndEmptyAnswersPass) {
  // A default-built request asks nothing, so zero answers match zero questions. The model is still
  // given, since a blank one is incomplete on its own.
  const DecisionRequest empty;
  const auto r = DecisionResponse::from_json_text(R"({"model":"x","answers":{}})");
  EXPECT_EQ(error_of([&] { r.validate_for(empty); }), "");
}

TEST_F(DecisionResponseTest, Reading) {
  struct Case {
    std::string text;
    std::string error;  // "" when it reads
  };
  // Arrays are accepted as well as objects, with fields by position. At the top level usage may be
  // left off the end: ["x",{}] reads, ["x"] does not. In an answer array the tag comes first and
  // is not counted, so ["noul"] has length 0 and ["choice","y",{}] length 2. Token counts must be
  // written as non-negative integers, which makes 12.0 an error although it is whole.
  const Case cases[] = {
      {R"({"model":"x","answers":{},"usage":{"input_tokens":3,"output_tokens":0,"cached":1},"extra":[1]})", ""},
      {R"({"model":"x","answers":{},"usage":null})", ""},
      {R"({"answers":{}})", "missing field `model`"},
      {R"({"model":"x"})", "missing field `answers`"},
      {R"({"model":"x","model":"x","answers":{}})", "duplicate field `model`"},
      {R"({"model":"x","answers":[]})", "invalid type: sequence, expected a map"},
      {R"(7)", "invalid type: integer `7`, expected struct DecisionResponse"},
      {R"(["x",{}])", ""},
      {R"(["x",{},[1,2]])", ""},
      {R"(["x"])", "invalid length 1, expected struct DecisionResponse with 3 elements"},
      {R"({"model":"x","answers":{},"usage":{"input_tokens":12.0,"output_tokens":0}})",
       "invalid type: floating point `12.0`, expected u64"},
      {R"({"model":"x","answers":{},"usage":{"input_tokens":-1,"output_tokens":0}})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"model":"x","answers":{},"usage":{"input_tokens":1}})", "missing field `output_tokens`"},
      {R"({"model":"x","answers":{},"usage":[1]})", "invalid length 1, expected struct Usage with 2 elements"},
      // Answers.
      {R"({"model":"x","answers":{"a":{"noul":1,"extra":2,"type":"noul"}}})", ""},
      {R"({"model":"x","answers":{"a":{"type":"maybe","noul":1}}})",
       "unknown variant `maybe`, expected one of `noul`, `choice`, `score`"},
      {R"({"model":"x","answers":{"a":{"type":true}}})", "invalid type: boolean `true`, expected variant identifier"},
      {R"({"model":"x","answers":{"a":"noul"}})", "invalid type: string \"noul\", expected internally tagged enum Answer"},
      {R"({"model":"x","answers":{"a":{"type":"noul"}}})", "missing field `noul`"},
      {R"({"model":"x","answers":{"a":{"type":"noul","noul":"1"}}})", "invalid type: string \"1\", expected f64"},
      {R"({"model":"x","answers":{"a":{"type":"noul","noul":1,"noul":1}}})", "duplicate field `noul`"},
      {R"({"model":"x","answers":{"a":{"type":"choice","choice":"y","probabilities":{}}}})",
       "missing field `confidence`"},
      {R"({"model":"x","answers":{"a":["noul",1]}})", ""},
      {R"({"model":"x","answers":{"a":["noul"]}})", "invalid length 0, expected struct variant Answer::Noul with 1 element"},
      {R"({"model":"x","answers":{"a":["choice","y",{}]}})",
       "invalid length 2, expected struct variant Answer::Choice with 3 elements"},
      {R"({"model":"x","answers":{"a":["score",1,{},{}]}})",
       "invalid length 3, expected struct variant Answer::Score with 4 elements"},
      {R"({"model":"x","answers":{"a":["score",1,{},{},0.5]}})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Compares just the start, because errors from the text form can go on to give a position.
    expect_error_starting(error_of([&] { DecisionResponse::from_json_text(c.text); }), c.error);
  }
}

TEST_F(DecisionResponseTest, WritesInByteOrderWithFloatsAndNullUsage) {
  const auto r = DecisionResponse::from_json_text(
      R"({"answers":{"b":{"noul":1,"type":"noul"},)"
      R"("a":{"confidence":1,"type":"choice","probabilities":{"yes":0.25,"no":0.75},"choice":"no"},)"
      R"("B":{"type":"score","score":2,"confidence":0,"legend":{"1":{"z":1,"a":2},"0":"lo"},)"
      R"("probabilities":{"1":0.5,"0":0.5}}},"model":"m"})");
  // Answer ids sort by byte, which puts B (0x42) before a (0x61) and b. Legend and probability
  // keys sort too, but the object inside a legend value keeps its own order, z before a. Float
  // fields given as integers, such as score 2, gain a .0, and the usage that was never given is
  // written as null.
  const std::string expected =
      R"({"model":"m","answers":{)"
      R"("B":{"type":"score","score":2.0,"legend":{"0":"lo","1":{"z":1,"a":2}},"probabilities":{"0":0.5,"1":0.5},)"
      R"("confidence":0.0},)"
      R"("a":{"type":"choice","choice":"no","probabilities":{"no":0.75,"yes":0.25},"confidence":1.0},)"
      R"("b":{"type":"noul","noul":1.0}},"usage":null})";
  EXPECT_EQ(r.to_json(), expected);
  EXPECT_EQ(DecisionResponse::from_json_text(r.to_json()), r);
  EXPECT_EQ(DecisionResponse::from_json(r.to_value()), r);

  DecisionResponse with_usage = r;
  with_usage.usage = Usage{7, 0};
  EXPECT_NE(with_usage.to_json().find(R"("usage":{"input_tokens":7,"output_tokens":0})"), std::string::npos);
}

// The engine writes its answer keys in its own order; the reader does not
// care.
TEST_F(DecisionResponseTest, AnswerFromEngineValue) {
  const auto a = Answer::from_value(json::parse(
      R"({"type":"score","score":1.25,"confidence":0.8,"legend":{"0":"a","1":"b"},"probabilities":{"0":0.4,"1":0.6}})"));
  // std::get throws if the type tag selected another alternative, so this line also checks the
  // tag.
  const auto& s = std::get<Answer::Score>(a.kind);
  // Exact comparison of doubles works here: 1.25 has an exact binary form, and 0.6 in the text and
  // in the code round to the same double.
  EXPECT_EQ(s.score, 1.25);
  EXPECT_EQ(s.legend.at("1"), "b");
  EXPECT_EQ(s.probabilities.at("1"), 0.6);
  EXPECT_EQ(Answer::deserialize(json::dump(a.to_value())), a);
  // The expected message is 22 characters long, so the cut drops whatever follows it, such as a
  // position.
  EXPECT_EQ(error_of([] { Answer::deserialize(R"({"type":"noul","noul":1,"type":"noul"})"); })
                .substr(0, 22),
            "duplicate field `type`");
}

// Records built in code may hold text that is not UTF-8 (a file name, say);
// writing them never fails and never yields invalid JSON.
TEST_F(DecisionResponseTest, TextThatIsNotUtf8IsWrittenReplaced) {
  DecisionResponse r;
  // Three ways to be invalid: 0xff never occurs in UTF-8, 0xc3 starts a two-byte sequence that
  // does not continue, and 0x80 is a continuation byte with no start. Each becomes one U+FFFD, the
  // bytes EF BF BD.
  r.model = "model\xff";
  r.answers.emplace("q\xc3", Answer{Answer::Choice{"opt\x80", {{"opt\x80", 1.0}}, 1.0}});
  const std::string text = r.to_json();
  EXPECT_EQ(text, "{\"model\":\"model\xEF\xBF\xBD\",\"answers\":{\"q\xEF\xBF\xBD\":{\"type\":\"choice\",\"choice\":"
                  "\"opt\xEF\xBF\xBD\",\"probabilities\":{\"opt\xEF\xBF\xBD\":1.0},\"confidence\":1.0}},\"usage\":null}");
  EXPECT_EQ(DecisionResponse::from_json_text(text).model, "model\xEF\xBF\xBD");

  // Hides the request() function within this test. The bad byte goes into the free-form state
  // value, which the typed fields above do not cover.
  DecisionRequest request = DecisionRequest::from_json_text(R"({"state":1,"model":"m","questions":{}})");
  request.state = "state\xfe";
  EXPECT_EQ(request.to_json(), "{\"state\":\"state\xEF\xBF\xBD\",\"model\":\"m\",\"questions\":{}}");
}

// Read from a value (the harness's result member) the same rules hold, with
// no position in the errors.
TEST_F(DecisionResponseTest, ReadingFromAValue) {
  const auto value = json::parse(response(kN, kC, kS));
  EXPECT_EQ(DecisionResponse::from_json(value), DecisionResponse::from_json_text(response(kN, kC, kS)));
  EXPECT_EQ(error_of([] { DecisionResponse::from_json(json::parse(R"({"model":"x","answers":{"a":{"type":"yes"}}})")); }),
            "unknown variant `yes`, expected one of `noul`, `choice`, `score`");
  EXPECT_EQ(error_of([] { DecisionResponse::from_json(json::parse(R"({"model":"x","answers":{},"usage":{"input_tokens":1,"output_tokens":-1}})")); }),
            "invalid value: integer `-1`, expected u64");
}

}  // namespace
}  // namespace tovra::decision
