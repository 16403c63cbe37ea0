/*
 * Pins how one JSON text is read into an Input and how an Input is written back. One test reads
 * whole texts assembled from two shared fragments and checks how the error begins. The other reads
 * an Input, writes it, compares the exact bytes and reads the result again. The fragments feed
 * both tests, so a change to either one also changes what the writing test must expect.
 */
#include "harness/input.h"

#include <gtest/gtest.h>

#include "common/error_of.h"

#include <functional>
#include <string>

namespace tovra::harness {
namespace {

class HarnessInputTest : public ::testing::Test {};

using test::error_of;
using test::expect_error_starting;

// Leaves out the optional members on purpose, so that the writing test can see the defaults that
// reading fills in.
const std::string kRequest = R"({"connectionId":"C","model":"m","messages":[]})";
// Pasted unchanged into the expected output below, so its member order and its explicit null must
// stay as the writer gives them.
const std::string kConnection =
    R"({"id":"0d6b6f7e-3c1a-4e8f-9b2a-5f6e7d8c9b0a","name":"Mine","provider":"openai","baseUrl":null,"modelId":""})";

TEST_F(HarnessInputTest, ReadingAcceptsAndRejects) {
  struct Case {
    std::string text;
    // Matched against the start of the message, which is why the `apikey` case can stop before the
    // list of expected fields.
    std::string error;  // "" when the text reads
  };
  // An object may give its members in either order and leave out apiKey. The array form must hold
  // exactly three elements, so an absent key has to be written as null: two elements are an
  // invalid length and a fourth is trailing characters.
  const Case cases[] = {
      {"{\"request\":" + kRequest + ",\"connection\":" + kConnection + ",\"apiKey\":\"sk\"}\n", ""},
      {"{\"request\":" + kRequest + ",\"connection\":" + kConnection + "}", ""},
      {"{\"connection\":" + kConnection + ",\"request\":" + kRequest + ",\"apiKey\":null}", ""},
      {"[" + kRequest + "," + kConnection + ",null]", ""},
      {"[" + kRequest + "," + kConnection + "]", "invalid length 2, expected struct Input with 3 elements"},
      {"[" + kRequest + "," + kConnection + ",null,1]", "trailing characters"},
      {"{\"request\":" + kRequest + ",\"connection\":" + kConnection + ",\"extra\":1}",
       "unknown field `extra`, expected one of `request`, `connection`, `apiKey`"},
      {"{\"request\":" + kRequest + ",\"connection\":" + kConnection + ",\"apikey\":\"sk\"}",
       "unknown field `apikey`"},
      {"{\"request\":" + kRequest + ",\"request\":" + kRequest + ",\"connection\":" + kConnection + "}",
       "duplicate field `request`"},
      {"{\"connection\":" + kConnection + "}", "missing field `request`"},
      {"{\"request\":" + kRequest + "}", "missing field `connection`"},
      {"{\"request\":null,\"connection\":" + kConnection + "}", "invalid type: null, expected struct ChatRequest"},
      {"{\"request\":" + kRequest + ",\"connection\":" + kConnection + ",\"apiKey\":7}",
       "invalid type: integer `7`, expected a string"},
      {"{\"request\":" + kRequest + ",\"connection\":" + kConnection + "} x", "trailing characters"},
      // A fault deep inside the request rejects the whole input.
      {"{\"request\":{\"connectionId\":\"C\",\"model\":\"m\",\"messages\":[],\"maxTurns\":1.5},\"connection\":" +
           kConnection + "}",
       "invalid type: floating point `1.5`, expected u64"},
      {"\"input\"", "invalid type: string \"input\", expected struct Input"},
      // Repeats are refused at every level, also inside the first member.
      {"{\"request\":{\"connectionId\":\"C\",\"connectionId\":\"C\",\"model\":\"m\",\"messages\":[]},"
       "\"connection\":" + kConnection + "}",
       "duplicate field `connectionId`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    expect_error_starting(error_of([&] { Input::from_json_text(c.text); }), c.error);
  }
}

TEST_F(HarnessInputTest, WritesApiKeyAlwaysAndReadsBack) {
  auto in = Input::from_json_text("{\"request\":" + kRequest + ",\"connection\":" + kConnection + "}");
  EXPECT_FALSE(in.api_key);
  // The text has no maxTurns, so 24 is the default.
  EXPECT_EQ(in.request.max_turns, 24u);
  EXPECT_EQ(in.connection.name, "Mine");

  const std::string expected_request =
      R"({"connectionId":"C","model":"m","messages":[],"effort":null,"speed":null,"projectPath":null,"maxTurns":24})";
  // The comparison is of bytes, so member order counts, and an absent key is still written as
  // null.
  EXPECT_EQ(in.to_json(), "{\"request\":" + expected_request + ",\"connection\":" + kConnection + ",\"apiKey\":null}");
  EXPECT_EQ(Input::from_json_text(in.to_json()), in);

  // A key with quotes shows that the writer escapes it. The searched text ends with the closing
  // brace, so apiKey must also be the last member.
  in.api_key = "sk-\"quoted\"";
  const std::string text = in.to_json();
  EXPECT_NE(text.find(R"("apiKey":"sk-\"quoted\""})"), std::string::npos) << text;
  EXPECT_EQ(Input::from_json_text(text), in);
}

}  // namespace
}  // namespace tovra::harness
