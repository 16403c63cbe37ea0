// The OpenAI Decisions exchange against a fake service, and the strict
// mapping of its answers onto the request's questions. The failures it
// shares with the other hosted client are in tests/decision/hosted_test.cpp.

#include "decision/openai/client.h"

#include <gtest/gtest.h>

#include <string>

#include "decision/fake_service.h"
#include "support/json_write.h"

using namespace std::chrono_literals;

namespace tovra::decision::openai {
namespace {

using test::error_of;

// The exchange tests look for this text twice: in the authorization header, where it must arrive,
// and in an error's full text, where it must not appear.
const std::string kKey = "sk-luna-0042";

// Questions c (choice yes/no), n (noul), s (score of 3 levels), in id order.
const DecisionRequest& request() {
  // Built once, on the first call, and shared as a const, so a test that changes the request takes
  // a copy. The text lists s, n, c, but the questions are walked in id order, which is why the
  // answers below are joined as c, n, s.
  static const DecisionRequest r = DecisionRequest::from_json_text(
      R"({"state":"The door is open.","model":"gpt-6-luna","questions":{)"
      R"("s":{"type":"score","instructions":"How wide?","criteria":["shut",{"part":true},"wide"]},)"
      R"("n":{"type":"noul","instructions":"Is it open?"},)"
      R"("c":{"type":"choice","instructions":"Which?","criteria":{"yes":"Y","no":"N"}}}})");
  return r;
}

const std::string kChoice =
    R"({"name":"c","type":"choice","choice":"yes","confidence":0.9,"probabilities":[{"value":"yes","probability":0.8},{"value":"no","probability":0.2}]})";
const std::string kPredicate = R"({"name":"n","type":"predicate","probability":0.7})";
// The score is the mean of the levels, 0*0.1 + 1*0.3 + 2*0.6 = 1.5. Nothing checks that sum: the
// failure table accepts a score of 1 beside levels that average 1.3.
const std::string kScore =
    R"({"name":"s","type":"score","score":1.5,"confidence":0.4,"probabilities":[)"
    R"({"value":0,"label":"0","probability":0.1},{"value":1,"label":"1","probability":0.3},)"
    R"({"value":2,"label":"2","probability":0.6}]})";

// Splices the answers in as raw JSON. The caller puts the commas between them, so a case can leave
// out, repeat or reorder answers freely.
std::string reply(const std::string& answers) {
  return R"({"model":"gpt-6-luna-2025","answers":[)" + answers +
         R"(],"usage":{"input_tokens":120,"output_tokens":9}})";
}

// Maps one answer of each kind and compares the written result. A predicate comes back as a noul,
// and the choice probabilities are written in key order, no before yes, although the reply lists
// yes first. The legend is taken from the request's criteria, since the reply carries only the
// labels 0, 1 and 2; that is how level 1 gets back its object {"part":true}.
TEST(OpenAIMapping, AnswersOfEveryKind) {
  const DecisionResponse r =
      to_decision_response(request(), Response::from_json_text(reply(kChoice + "," + kPredicate + "," + kScore)));
  EXPECT_EQ(r.model, "gpt-6-luna-2025");
  EXPECT_EQ(r.usage, (Usage{120, 9}));
  EXPECT_EQ(r.to_json(),
            R"({"model":"gpt-6-luna-2025","answers":{)"
            R"("c":{"type":"choice","choice":"yes","probabilities":{"no":0.2,"yes":0.8},"confidence":0.9},)"
            R"("n":{"type":"noul","noul":0.7},)"
            R"("s":{"type":"score","score":1.5,"legend":{"0":"shut","1":{"part":true},"2":"wide"},)"
            R"("probabilities":{"0":0.1,"1":0.3,"2":0.6},"confidence":0.4}},)"
            R"("usage":{"input_tokens":120,"output_tokens":9}})");
}

// Each case is a well-formed reply that can be read, so the error comes from the mapping or from
// the final check after it. An empty error means the reply must be accepted.
TEST(OpenAIMapping, Failures) {
  // Score and confidence stay at 1, so a case differs from a good answer only in its list of
  // levels.
  const auto score = [](const std::string& probabilities) {
    return R"({"name":"s","type":"score","score":1,"confidence":1,"probabilities":[)" + probabilities + "]}";
  };
  // The value and probability go in as bare numbers and the label as a quoted string, so a case
  // can make value and label disagree, as in value 2 with label "02".
  const auto level = [](const std::string& value, const std::string& label, const std::string& p) {
    return R"({"value":)" + value + R"(,"label":")" + label + R"(","probability":)" + p + "}";
  };
  const auto choice = [](const std::string& probabilities) {
    return R"({"name":"c","type":"choice","choice":"yes","confidence":1,"probabilities":[)" + probabilities + "]}";
  };
  // The three probabilities add up to 1. Replacing l2 by a level of 0.9 gives 0.2 + 0.3 + 0.9 =
  // 1.4, which the mapping lets through and the final check refuses for s.
  const std::string l0 = level("0", "0", "0.2"), l1 = level("1", "1", "0.3"), l2 = level("2", "2", "0.5");
  const std::string refusal = R"({"name":"n","type":"refusal","reason":"policy"})";
  struct Case {
    std::string answers;
    std::string error;
  };
  // The cases fix the order of the checks. Two or four answers for three questions are incomplete
  // before names are compared. The answer named "C" also has the wrong type for a choice, yet the
  // name error wins. For choices, a repeated "yes" or a single entry fails in the mapping, while
  // "yes" with "maybe" has the right count and fails only in the final check. Levels may come in
  // any order, but each value must be 0 to 2 and its label exactly that number.
  const Case cases[] = {
      {kChoice + "," + kPredicate + "," + kScore, ""},
      {kChoice + "," + kPredicate, "OpenAI Decisions returned an incomplete response."},
      {kChoice + "," + kPredicate + "," + kScore + "," + kScore, "OpenAI Decisions returned an incomplete response."},
      {kPredicate + "," + kChoice + "," + kScore, "OpenAI Decisions returned mismatched question names or order."},
      {R"({"type":"predicate","probability":0.7},)" + kPredicate + "," + kScore,
       "OpenAI Decisions returned mismatched question names or order."},
      {R"({"name":"C","type":"predicate","probability":0.7},)" + kPredicate + "," + kScore,
       "OpenAI Decisions returned mismatched question names or order."},
      {kChoice + "," + refusal + "," + kScore,
       "OpenAI Decisions refused a question. Revise the decision input or question."},
      {R"({"name":"c","type":"predicate","probability":0.7},)" + kPredicate + "," + kScore,
       "OpenAI Decisions returned an unexpected answer type."},
      {kChoice + "," + R"({"name":"n","type":"score","score":1,"confidence":1,"probabilities":[]},)" + kScore,
       "OpenAI Decisions returned an unexpected answer type."},
      // Choices.
      {choice(R"({"value":"yes","probability":0.5},{"value":"yes","probability":0.5})") + "," + kPredicate + "," +
           kScore,
       "OpenAI Decisions returned duplicate or missing choices."},
      {choice(R"({"value":"yes","probability":1})") + "," + kPredicate + "," + kScore,
       "OpenAI Decisions returned duplicate or missing choices."},
      {choice(R"({"value":"yes","probability":0.5},{"value":"maybe","probability":0.5})") + "," + kPredicate + "," +
           kScore,
       "The decision model returned an invalid answer for c."},
      // Score levels.
      {kChoice + "," + kPredicate + "," + score(l0 + "," + l1 + "," + level("3", "3", "0.5")),
       "OpenAI Decisions returned an unknown score level."},
      {kChoice + "," + kPredicate + "," + score(l0 + "," + l1 + "," + level("2", "02", "0.5")),
       "OpenAI Decisions returned an unknown score level."},
      {kChoice + "," + kPredicate + "," + score(l0 + "," + l1 + "," + level("2", "1", "0.5")),
       "OpenAI Decisions returned an unknown score level."},
      {kChoice + "," + kPredicate + "," + score(l0 + "," + l1 + "," + l1), "OpenAI Decisions returned duplicate score levels."},
      {kChoice + "," + kPredicate + "," + score(l0 + "," + l2), "OpenAI Decisions returned missing score levels."},
      {kChoice + "," + kPredicate + "," + score(l2 + "," + l0 + "," + l1), ""},
      // Ranges are the final check's.
      {kChoice + "," + R"({"name":"n","type":"predicate","probability":1.2})" + "," + kScore,
       "The decision model returned an invalid answer for n."},
      {kChoice + "," + kPredicate + "," + score(l0 + "," + l1 + "," + level("2", "2", "0.9")),
       "The decision model returned an invalid answer for s."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answers);
    // Reading and mapping both run inside the lambda, so an unexpected reading error shows up as a
    // wrong message and does not end the loop.
    EXPECT_EQ(error_of([&] { to_decision_response(request(), Response::from_json_text(reply(c.answers))); }),
              c.error);
  }
}

// Calls the helper directly, because a full reply with a repeated label is refused as a duplicate
// before its map could be seen. Here b is first 0.1 and then 0.7, and 0.7 stays.
TEST(OpenAIMapping, LaterChoiceLabelsWin) {
  const auto map = probabilities({{"b", 0.1}, {"a", 0.2}, {"b", 0.7}});
  EXPECT_EQ(map, (std::map<std::string, double>{{"a", 0.2}, {"b", 0.7}}));
}

class OpenAIExchange : public ::testing::Test {
 protected:
  // Makes a new client for each call. The two spaces before the key are deliberate input: they
  // must reach the header unchanged.
  OpenAI client() {
    return OpenAI::with_endpoint("  " + kKey, service_.url("/v1/decisions"), {.total_timeout = 10s});
  }
  // GoogleTest builds a new fixture for each test, so the count of requests starts afresh and can
  // be compared with exact numbers.
  test::FakeService service_;
};

TEST_F(OpenAIExchange, PostsTheWireBodyToTheGivenEndpoint) {
  // The answer has to be set before evaluate runs, since the call waits for it.
  service_.reply(200, reply(kChoice + "," + kPredicate + "," + kScore));
  const DecisionResponse r = client().evaluate(request());
  EXPECT_EQ(r.model, "gpt-6-luna-2025");

  const auto sent = service_.last();
  EXPECT_EQ(service_.requests(), 1);
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.path, "/v1/decisions");
  // Three spaces: one belongs to the "Bearer " prefix and two come from the untrimmed key.
  EXPECT_EQ(sent.authorization, "Bearer   " + kKey);
  EXPECT_EQ(sent.content_type, "application/json");
  EXPECT_EQ(sent.body, json::dump(request_body(request())));
  // The first 87 bytes pin the member order without relying on request_body, which the line above
  // uses for both sides. The choice c comes first although the request text starts with s.
  EXPECT_EQ(sent.body.substr(0, 87),
            R"({"model":"gpt-6-luna","input":"The door is open.","questions":[{"type":"choice","name":)");
}

// The request is checked, then its model, before anything is sent.
TEST_F(OpenAIExchange, OnlyValidRequestsForTheOneModelAreSent) {
  DecisionRequest r = request();
  // The model name is compared exactly: a change of case here and a trailing space below are both
  // refused.
  r.model = "GPT-6-LUNA";
  EXPECT_EQ(error_of([&] { client().evaluate(r); }), "OpenAI Decisions currently supports gpt-6-luna.");
  r.model = "gpt-6-luna ";
  EXPECT_EQ(error_of([&] { client().evaluate(r); }), "OpenAI Decisions currently supports gpt-6-luna.");
  // Both the model and the state are wrong now. Getting the message about the state shows that the
  // general check runs before the model check.
  r.model = "another";
  r.state = nullptr;
  EXPECT_EQ(error_of([&] { client().evaluate(r); }), "Supply state and between 1 and 64 decision questions.");
  // Covers all three refused calls together: none of them reached the service.
  EXPECT_EQ(service_.requests(), 0);
}

TEST_F(OpenAIExchange, ReplyFaults) {
  struct Case {
    std::string body;
    std::string message;
    std::string cause;
  };
  // An empty cause means the cause is not compared. Column 26 in the second case is the closing
  // brace of the 26-byte body, the point where the reader knows that usage is absent. The last
  // case nests 130 arrays inside the answers, deeper than the reader goes.
  const Case cases[] = {
      {reply(kChoice + "," + R"({"name":"n","type":"refusal"})" + "," + kScore),
       "OpenAI Decisions refused a question. Revise the decision input or question.", ""},
      {R"({"model":"m","answers":[]})", "OpenAI Decisions returned an invalid response.",
       "missing field `usage` at line 1 column 26"},
      {reply(kChoice + "," + R"({"name":"n","type":"predicate","probability":0.7,"probability":0.7})" + "," + kScore),
       "OpenAI Decisions returned an invalid response.", ""},
      {R"({"model":"m","usage":{"input_tokens":0,"output_tokens":0},"answers":[)" + std::string(130, '[') +
           std::string(130, ']') + "]}",
       "OpenAI Decisions returned an invalid response.", "recursion limit exceeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 100));
    service_.reply(200, c.body);
    // Caught by hand because the causes and the full text are needed as well as the message.
    try {
      client().evaluate(request());
      // Without this line a reply that is wrongly accepted would pass unnoticed, since the checks
      // are all in the handler.
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), c.message);
      if (!c.cause.empty()) {
        // Must stop the test here, because front() on an empty list is undefined.
        ASSERT_FALSE(e.causes().empty());
        // Only the start is compared, so a case may leave out the position that follows the cause.
        EXPECT_EQ(e.causes().front().substr(0, c.cause.size()), c.cause);
      }
      EXPECT_EQ(e.full_text().find(kKey), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace tovra::decision::openai
