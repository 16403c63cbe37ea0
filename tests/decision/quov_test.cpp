// The Quov exchange against a fake service: what goes out, and how answers
// come back. The failures it shares with the other hosted client are in
// hosted_test.cpp.

#include "decision/quov.h"

#include <gtest/gtest.h>

#include <string>

#include "decision/fake_service.h"

using namespace std::chrono_literals;

namespace tovra::decision {
namespace {

using test::error_of;

// Sent with a leading space by the fixture's client, to show that the key is not trimmed.
const std::string kKey = "qv-secret-19";

const DecisionRequest& request() {
  // The text puts the model first and the state last, unlike the written form, so the body check
  // shows that the request is written anew and not passed along as text.
  static const DecisionRequest r = DecisionRequest::from_json_text(
      R"({"model":"quov-latest","questions":{)"
      R"("s":{"type":"score","instructions":"How bad?","criteria":["low",{"x":1},null]},)"
      R"("c":{"type":"choice","instructions":{"ask":"Which?"},"criteria":{"yes":"Y","no":null}},)"
      R"("n":{"type":"noul","instructions":"Holds?","criteria":{"true":1}}},"state":{"b":"é\n","a":[1,2.5]}})");
  return r;
}

// Members are deliberately out of the usual order, with the type of s near the end and an unknown
// note after it. Unlike the OpenAI reply, the legend comes with the answer and repeats the
// request's levels, null included. The noul is the integer 1, which must be read as a
// floating-point number.
const std::string kAnswers =
    R"({"s":{"legend":{"0":"low","1":{"x":1},"2":null},"probabilities":{"0":0.2,"1":0.3,"2":0.5},)"
    R"("confidence":0.6,"score":1.3,"type":"score","note":"ignored"},)"
    R"("c":{"type":"choice","choice":"no","probabilities":{"yes":0.25,"no":0.75},"confidence":1},)"
    R"("n":{"type":"noul","noul":1}})";

class QuovTest : public ::testing::Test {
 protected:
  // Each call gives a new client, while the service lasts for the whole test and counts the
  // requests of all of them.
  Quov client() { return Quov::with_endpoint(" " + kKey, service_.url("/v1/unoform"), {.total_timeout = 10s}); }

  test::FakeService service_;
};

// Follows one exchange in both directions: first what the service received, then what the client
// made of the reply.
TEST_F(QuovTest, PostsTheCompactRequestAndReadsEveryAnswerType) {
  service_.reply(200, R"({"extra":true,"model":"quov-2025","answers":)" + kAnswers +
                          R"(,"usage":{"input_tokens":41,"output_tokens":3}})");
  const DecisionResponse response = client().evaluate(request());

  const auto sent = service_.last();
  EXPECT_EQ(service_.requests(), 1);
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.path, "/v1/unoform");
  // One space belongs to the "Bearer " prefix, the other to the key.
  EXPECT_EQ(sent.authorization, "Bearer  " + kKey);
  EXPECT_EQ(sent.content_type, "application/json");
  EXPECT_EQ(sent.body, request().to_json());
  // 48 bytes, with é counted as two in UTF-8. The state keeps its own member order, b before a,
  // while state comes before model.
  EXPECT_EQ(sent.body.substr(0, 48), R"({"state":{"b":"é\n","a":[1,2.5]},"model":"quov-)");

  EXPECT_EQ(response.model, "quov-2025");
  // The usage is optional, so its presence must be settled before it is dereferenced below.
  ASSERT_TRUE(response.usage);
  EXPECT_EQ(*response.usage, (Usage{41, 3}));
  EXPECT_EQ(std::get<Answer::Noul>(response.answers.at("n").kind).noul, 1.0);
  const auto& c = std::get<Answer::Choice>(response.answers.at("c").kind);
  EXPECT_EQ(c.choice, "no");
  EXPECT_EQ(c.probabilities.at("yes"), 0.25);
  const auto& s = std::get<Answer::Score>(response.answers.at("s").kind);
  EXPECT_EQ(s.score, 1.3);
  EXPECT_EQ(s.legend.at("1"), json::parse(R"({"x":1})"));
  // Written back, the answers and the probabilities are in key order, the unknown members are gone
  // and whole numbers such as the noul show as 1.0.
  EXPECT_EQ(response.to_json(),
            R"({"model":"quov-2025","answers":{"c":{"type":"choice","choice":"no","probabilities":)"
            R"({"no":0.75,"yes":0.25},"confidence":1.0},"n":{"type":"noul","noul":1.0},"s":{"type":"score",)"
            R"("score":1.3,"legend":{"0":"low","1":{"x":1},"2":null},"probabilities":{"0":0.2,"1":0.3,"2":0.5},)"
            R"("confidence":0.6}},"usage":{"input_tokens":41,"output_tokens":3}})");
}

TEST_F(QuovTest, AnswersThatDoNotFitTheRequest) {
  struct Case {
    std::string reply;
    std::string message;
    std::string cause;  // the first cause, "" for none
  };
  // The usage may be absent or null. In the fourth case x is an extra answer, but the omitted s is
  // what gets reported. In the fifth all three answers are wrong and c is named, being first in id
  // order. The columns point at the faulty text: 53 is the end of 1.0 and 58 the end of the second
  // "noul". For the deep nesting, 50 bytes come before the brackets and three objects are open, so
  // column 175 is bracket 125, at depth 128.
  const Case cases[] = {
      {R"({"model":"q","answers":)" + kAnswers + "}", "", ""},
      {R"({"model":"q","answers":)" + kAnswers + R"(,"usage":null})", "", ""},
      {R"({"model":" ","answers":)" + kAnswers + "}", "The decision model returned an incomplete response.", ""},
      {R"({"model":"q","answers":{"n":{"type":"noul","noul":0.5},"x":{"type":"noul","noul":0.5},)"
       R"("c":{"type":"choice","choice":"no","probabilities":{"yes":0.5,"no":0.5},"confidence":1}}})",
       "The decision model omitted question s.", ""},
      {R"({"model":"q","answers":{"n":{"type":"noul","noul":1.5},"c":{"type":"noul","noul":0.5},)"
       R"("s":{"type":"noul","noul":0.5}}})",
       "The decision model returned an invalid answer for c.", ""},
      {R"({"model":"q","answers":[]})", "Quov returned an invalid decision response.",
       "invalid type: sequence, expected a map at line 1 column 23"},
      {R"({"model":"q","answers":{},"usage":{"input_tokens":1.0,"output_tokens":0}})",
       "Quov returned an invalid decision response.",
       "invalid type: floating point `1.0`, expected u64 at line 1 column 53"},
      {R"({"model":"q","answers":{"n":{"type":"noul","noul":1,"noul":1}}})",
       "Quov returned an invalid decision response.", "duplicate field `noul` at line 1 column 58"},
      {R"({"model":"q","answers":{"n":{"type":"Noul","noul":1}}})", "Quov returned an invalid decision response.",
       "unknown variant `Noul`, expected one of `noul`, `choice`, `score` at line 1 column 42"},
      {R"({"model":"q","answers":{"n":{"type":"noul","noul":)" + std::string(200, '[') + std::string(200, ']') + "}}}",
       "Quov returned an invalid decision response.", "recursion limit exceeded at line 1 column 175"},
      {"{\"model\":\"q\xff\",\"answers\":{}}", "Quov returned an invalid decision response.", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.substr(0, 120));
    service_.reply(200, c.reply);
    try {
      client().evaluate(request());
      // Reached only when nothing was thrown. A case that expects a message fails here.
      EXPECT_EQ(c.message, "");
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), c.message);
      if (!c.cause.empty()) {
        ASSERT_FALSE(e.causes().empty());
        // Compared whole, position included, so editing a case's text can move the expected
        // column.
        EXPECT_EQ(e.causes().front(), c.cause);
      }
    }
  }
}

// An invalid request is refused before anything is sent; a valid one goes out
// with whatever model it names.
TEST_F(QuovTest, ValidatesBeforeSending) {
  DecisionRequest r = request();
  // Only the model is blank here, and the questions are still good. Below, the model is restored
  // before the questions are removed, so each message has a single source.
  r.model = "  ";
  EXPECT_EQ(error_of([&] { client().evaluate(r); }), "Choose a decision model.");
  r.model = "quov-latest";
  r.questions.clear();
  EXPECT_EQ(error_of([&] { client().evaluate(r); }), "Supply state and between 1 and 64 decision questions.");
  // Has to stay before the last part, which does send a request.
  EXPECT_EQ(service_.requests(), 0);

  // Copies the shared request again to get back the questions cleared above.
  r = request();
  r.model = "Some-Other-Model";
  service_.reply(200, R"({"model":"q","answers":)" + kAnswers + "}");
  EXPECT_EQ(error_of([&] { client().evaluate(r); }), "");
  EXPECT_NE(service_.last().body.find(R"("model":"Some-Other-Model")"), std::string::npos);
}

}  // namespace
}  // namespace tovra::decision
