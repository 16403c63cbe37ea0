/*
 * Compiles decision requests into Dorvik prompts and compares the result with expected text, slot
 * orders and candidate lists. A test writes its questions as JSON fragments, request_of wraps them
 * in a full request, and compile() returns one compiled question per id. user_text then cuts the
 * fixed chat frame off the prompt and question_of parses the rest, so that most checks read the
 * criteria table as JSON, while the first worked example compares the raw text. Refusals are
 * compared by message, with an empty message standing for a question that compiles. The option
 * count limit is tested on render_prompt directly.
 */
#include "decision/local/dorvik/prompt.h"

#include <gtest/gtest.h>

#include <chrono>

#include "common/error_of.h"
#include "support/json.h"

namespace tovra::decision::local::dorvik {
namespace {

using test::error_of;

// Both arguments are raw JSON pasted into the request: `questions` is the inside of the object,
// without its braces, and a string state must bring its own quotes, as the default "s" does.
DecisionRequest request_of(const std::string& questions, const std::string& state = R"("s")") {
  return DecisionRequest::from_json_text(R"({"state":)" + state + R"(,"model":"dorvik-v3.1-0.6b-f16","questions":{)" +
                                         questions + "}}");
}

// The user text between the prompt's fixed frame.
std::string user_text(const CompiledQuestion& q) {
  // The frame is spelled out here as literals, so any change to it in the renderer, even of one
  // line break, fails these tests.
  const std::string head =
      "<|im_start|>system\nChoose exactly one supplied decision token. Return only that token. Do not explain the "
      "answer.<|im_end|>\n<|im_start|>user\n";
  const std::string tail = "<|im_end|>\n<|im_start|>assistant\n<think>\n\n</think>\n\n";
  // The ASSERT macros can't be used in a function that returns a value, so a wrong frame is
  // recorded with the whole prompt and the cut below still runs.
  EXPECT_TRUE(q.prompt.starts_with(head) && q.prompt.ends_with(tail)) << q.prompt;
  return q.prompt.substr(head.size(), q.prompt.size() - head.size() - tail.size());
}

// Throws if the text isn't JSON or has no "question". The value is copied out of the temporary
// parse tree, so callers may keep it.
json::Value question_of(const CompiledQuestion& q) { return json::parse(user_text(q)).at("question"); }

// The question gives no criteria, so the two rows carry the default descriptions "yes" and "no". A
// row reads slot token, index of the candidate, label, description, and criteria_fields names
// those columns "t", "o", "n" and "d".
TEST(DorvikPrompt, WorkedExampleNoul) {
  const auto compiled = compile(DecisionRequest::from_json_text(
      R"({"state":{"ticket":"Printer on floor 3 is jammed"},"model":"dorvik-v3.1-0.6b-f16","questions":{"urgent":{"type":"noul","instructions":"The ticket needs action today."}}})"));
  // Fatal, because the next line indexes the vector.
  ASSERT_EQ(compiled.size(), 1u);
  const CompiledQuestion& q = compiled[0];
  EXPECT_EQ(q.id, "urgent");
  // Entry s of the order is the candidate shown in slot s. Here slot 0 shows candidate 0, "true",
  // and slot 1 shows candidate 1, "false".
  EXPECT_EQ(q.order, (std::vector<std::uint32_t>{0, 1}));
  // Compared as text and not as parsed JSON, since the model reads the bytes: sorted keys and the
  // lack of spaces are part of the expected result.
  EXPECT_EQ(user_text(q),
            R"({"question":{"criteria":[["<|decision_000|>",0,"true","yes"],["<|decision_001|>",1,"false","no"]],"criteria_fields":["t","o","n","d"],"instructions":"The ticket needs action today.","type":"noul"},"schema":"dorvik-decision-prompt-v3-stable-slots","state":{"ticket":"Printer on floor 3 is jammed"}})");
  EXPECT_EQ(q.candidates, (std::vector<Candidate>{{"true", "true", "yes"}, {"false", "false", "no"}}));
}

// Both keys of the description objects become columns of their own in place of "d", and the values
// keep their JSON types: tier stays the number 2 and doesn't turn into text.
TEST(DorvikPrompt, WorkedExampleChoiceWithObjectDescriptions) {
  const auto request = request_of(
      R"("route":{"type":"choice","instructions":"Which team handles this?","criteria":{"billing":{"scope":"refunds","tier":1},"shipping":{"scope":"carriers","tier":2},"support":{"scope":"everything else","tier":1}}})",
      R"("Order 1182 arrived damaged.")");
  const auto compiled = compile(request);
  ASSERT_EQ(compiled.size(), 1u);
  // The candidates are billing 0, shipping 1 and support 2, so {1, 2, 0} puts shipping in slot 0,
  // support in slot 1 and billing in slot 2. The second cell of each row below repeats these
  // numbers.
  EXPECT_EQ(compiled[0].order, (std::vector<std::uint32_t>{1, 2, 0}));
  EXPECT_EQ(question_of(compiled[0]).dump(),
            R"({"criteria":[["<|decision_000|>",1,"shipping","carriers",2],["<|decision_001|>",2,"support","everything else",1],["<|decision_002|>",0,"billing","refunds",1]],"criteria_fields":["t","o","n","scope","tier"],"instructions":"Which team handles this?","type":"choice"})");
  // Deterministic to the byte.
  const auto again = compile(request);
  EXPECT_EQ(again[0].prompt, compiled[0].prompt);
  EXPECT_EQ(again[0].order, compiled[0].order);
}

// A candidate is written as the key its answer is reported under, its label and its description.
// For a score the key is the level's index and the label is the level's own text.
TEST(DorvikPrompt, CandidatesOfEachType) {
  // Options in byte order; score levels valued by index with empty
  // descriptions; noul criteria texts; a null option value.
  auto c = compile(request_of(R"("q":{"type":"choice","instructions":"x","criteria":{"b":"bee","a":null,"C":["k"]}})"));
  // Byte order puts capitals before small letters, hence "C" ahead of "a". The array description
  // turns into its compact JSON text, and null into an empty description.
  EXPECT_EQ(c[0].candidates,
            (std::vector<Candidate>{{"C", "C", R"(["k"])"}, {"a", "a", ""}, {"b", "b", "bee"}}));

  c = compile(request_of(R"("q":{"type":"score","instructions":{"b":1,"a":2},"criteria":["low","high"]})"));
  EXPECT_EQ(c[0].candidates, (std::vector<Candidate>{{"0", "low", ""}, {"1", "high", ""}}));
  json::Value q = question_of(c[0]);
  EXPECT_EQ(q.at("criteria_fields"), json::parse(R"(["t","o","n","d"])"));
  // The instructions object arrives as a JSON string that holds its serialized text with sorted
  // keys, not as a nested object.
  EXPECT_EQ(q.at("instructions"), R"({"a":2,"b":1})");
  // Empty descriptions still fill the "d" column, so a row keeps its four cells. The column goes
  // away only in the case tested further down, where the descriptions are all empty objects.
  for (const auto& row : q.at("criteria")) EXPECT_EQ(row.at(3), "");

  c = compile(request_of(R"("q":{"type":"noul","instructions":"x","criteria":{"true":"it holds","false":"it does not"}})"));
  EXPECT_EQ(c[0].candidates,
            (std::vector<Candidate>{{"true", "true", "it holds"}, {"false", "false", "it does not"}}));
}

// Covers the shape of noul criteria, the JSON types allowed for instructions and descriptions, and
// the numbers inside descriptions that are themselves JSON text.
TEST(DorvikPrompt, Failures) {
  // One question with the message it must fail with. An empty message means that it compiles.
  struct Case {
    std::string question;
    std::string error;
  };
  const std::string text = "Dorvik instructions and criteria must be strings, objects, or arrays.";
  const std::string noul = "Dorvik Noul criteria must contain exactly true and false.";
  const std::string finite = "Dorvik JSON descriptions require finite numbers.";
  const std::string range = "Dorvik JSON description integers must fit the supported 64-bit range.";
  // The number cases sit on both sides of the limits: 18446744073709551615 (2^64 - 1) and
  // -9223372036854775808 (-2^63) pass, while one step further out is refused. 1e999 is too large
  // for a double and is refused, whereas 1e-999 merely underflows and passes. Spaces before the
  // opening brace don't keep a text from being scanned.
  const Case cases[] = {
      {R"({"type":"noul","instructions":"x","criteria":{"true":"x"}})", noul},
      {R"({"type":"noul","instructions":"x","criteria":{"true":"x","false":"y","maybe":"z"}})", noul},
      {R"({"type":"noul","instructions":"x","criteria":"yes"})", noul},
      {R"({"type":"noul","instructions":"x","criteria":{"true":null,"false":"y"}})", text},
      // Criteria are checked before the instructions.
      {R"({"type":"noul","instructions":7,"criteria":[1]})", noul},
      {R"({"type":"noul","instructions":true})", text},
      {R"({"type":"choice","instructions":"x","criteria":{"a":3,"b":"y"}})", text},
      {R"({"type":"choice","instructions":1.5,"criteria":{"a":3,"b":"y"}})", text},
      {R"({"type":"score","instructions":"x","criteria":["a",null]})", text},
      {R"({"type":"score","instructions":"x","criteria":["a",false]})", text},
      {R"({"type":"choice","instructions":"x","criteria":{"a":"{\"limit\": 18446744073709551616}","b":"y"}})", range},
      {R"({"type":"choice","instructions":"x","criteria":{"a":"  {\"limit\": -9223372036854775809}","b":"y"}})", range},
      {R"({"type":"choice","instructions":"x","criteria":{"a":"{\"x\": 1e999}","b":"y"}})", finite},
      {R"({"type":"choice","instructions":"x","criteria":{"a":"{\"x\": [-1.5E400]}","b":"y"}})", finite},
      {R"({"type":"choice","instructions":"x","criteria":{"a":"{\"x\":NaN}","b":"y"}})", finite},
      {R"({"type":"choice","instructions":"x","criteria":{"a":"{\"x\":-Infinity}","b":"y"}})", finite},
      // A number inside a string literal is not a bare token.
      {R"({"type":"choice","instructions":"x","criteria":{"a":"{\"x\":\"1e999 \\\" NaN\"}","b":"y"}})", ""},
      // Only text that begins with a brace is scanned.
      {R"({"type":"choice","instructions":"x","criteria":{"a":"[1e999, 18446744073709551616]","b":"y"}})", ""},
      {R"({"type":"choice","instructions":"x","criteria":{"a":"{\"limit\": 18446744073709551615}","b":"y"}})", ""},
      {R"({"type":"choice","instructions":"x","criteria":{"a":"{\"limit\": -9223372036854775808}","b":"y"}})", ""},
      {R"({"type":"choice","instructions":"x","criteria":{"a":"{\"x\": 1e-999, \"y\": true}","b":"y"}})", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(error_of([&] { compile(request_of(R"("q":)" + c.question)); }), c.error) << c.question;
  // The request's own check comes first, unchanged.
  EXPECT_EQ(error_of([&] { compile(request_of(R"("q":{"type":"choice","instructions":"x","criteria":{"a":3}})")); }),
            "Decision choice q needs 2 to 255 named options.");
}

TEST(DorvikPrompt, CandidateCountLimit) {
  // 256 options pass the request's check (255 is its limit too), so build
  // the question directly.
  Question::Choice choice{json::Value("x"), {}};
  // The numbers make the keys distinct, "o0" to "o255", so the map really holds 256 options.
  for (int i = 0; i < 256; ++i) choice.criteria["o" + std::to_string(i)] = "d";
  // The request's own question is a plain noul. The choice under test reaches render_prompt
  // through its second argument, past the count check made on requests.
  DecisionRequest r = request_of(R"("q":{"type":"noul","instructions":"x"})");
  EXPECT_EQ(error_of([&] { render_prompt("q", Question{choice}, "{}", r); }), "Dorvik supports 2 to 255 candidates.");
  // One option fewer gives 255, the largest count accepted.
  choice.criteria.erase("o0");
  const auto q = render_prompt("q", Question{choice}, "{}", r);
  EXPECT_EQ(q.order.size(), 255u);
  // Slots count from zero, so the last of 255 options is shown under token 254.
  EXPECT_EQ(question_of(q).at("criteria").back().at(0), "<|decision_254|>");
}

// A description object of the keys k<first>..k<end-1>, in order or
// reversed, each valued by its number (or 0); and the criteria fields it
// gives.
std::string keys(int first, int end, bool forward, bool numbered = true) {
  std::string out = "{";
  for (int i = 0; i < end - first; ++i) {
    // Reversed, keys(1, 31, false) starts at 30 and ends at 1. Both directions cover the same
    // half-open range, so only the order of the text differs.
    const int k = forward ? first + i : end - 1 - i;
    if (i > 0) out += ',';
    // Adding 100,000 gives all numbers six digits, which makes byte order agree with numeric
    // order: k100009 sorts before k100010, while a bare k9 would sort after k10. fields_of relies
    // on this when it lists the keys by counting up.
    out += "\"k" + std::to_string(100'000 + k) + "\":" + std::to_string(numbered ? k : 0);
  }
  return out + "}";
}
// The columns expected when both descriptions have exactly these keys: the three fixed ones, then
// the keys in ascending order.
std::string fields_of(int first, int end) {
  std::string out = R"(["t","o","n")";
  for (int k = first; k < end; ++k) out += ",\"k" + std::to_string(100'000 + k) + "\"";
  return out + "]";
}
// Choice criteria of the options a and b.
std::string options(const std::string& a, const std::string& b) { return R"({"a":)" + a + R"(,"b":)" + b + "}"; }

// Description keys become columns only if every description is an object, given as JSON or as text
// that parses to one, and all have the same set of keys. Otherwise the descriptions share the
// single column "d".
TEST(DorvikPrompt, DescriptionFields) {
  struct Case {
    std::string criteria;
    std::string fields;
  };
  // The last three cases repeat the same-keys and different-keys checks with 30 keys. Shifting the
  // range by one leaves the count equal but changes one key at each end, and 0 to 29 drops a key,
  // so neither may pass as the same set.
  const Case cases[] = {
      // Every description "{}": no field keys, three columns.
      {R"({"a":"{}","b":{}})", R"(["t","o","n"])"},
      // Same keys in any order.
      {R"({"a":{"k":1,"j":null},"b":"{\"j\":[2],\"k\":\"x\"}"})", R"(["t","o","n","j","k"])"},
      // Only some objects, differing keys, text that is no object.
      {R"({"a":{"k":1},"b":"plain"})", R"(["t","o","n","d"])"},
      {R"({"a":{"k":1},"b":{"j":1}})", R"(["t","o","n","d"])"},
      {R"({"a":{"k":1},"b":{"k":1,"j":2}})", R"(["t","o","n","d"])"},
      {R"({"a":"{not json","b":"{\"k\":1}"})", R"(["t","o","n","d"])"},
      // More keys than are looked through one by one.
      {options(keys(0, 30, true), keys(0, 30, false)), fields_of(0, 30)},
      {options(keys(0, 30, true), keys(1, 31, false)), R"(["t","o","n","d"])"},
      {options(keys(0, 30, true), keys(0, 29, false)), R"(["t","o","n","d"])"},
  };
  for (const Case& c : cases) {
    const auto q = compile(request_of(R"("q":{"type":"choice","instructions":"x","criteria":)" + c.criteria + "}"));
    const json::Value shown = question_of(q[0]);
    EXPECT_EQ(shown.at("criteria_fields"), json::parse(c.fields)) << c.criteria;
    // A row must have one cell for each named field, whichever layout was chosen.
    for (const auto& row : shown.at("criteria")) EXPECT_EQ(row.size(), shown.at("criteria_fields").size());
  }
  // Each row holds its own values, in the order of the fields.
  const std::string criteria = options(keys(0, 30, true), keys(0, 30, false));
  const auto rows =
      question_of(compile(request_of(R"("q":{"type":"choice","instructions":"x","criteria":)" + criteria + "}"))[0]);
  // Option b lists its keys backwards, so a row filled in the order of its source text would read
  // 29, 28 and so on. The three fixed cells come first, hence the offset.
  for (const auto& row : rows.at("criteria"))
    for (int k = 0; k < 30; ++k) EXPECT_EQ(row.at(3 + k), k);

  // Text shown under "d" is the description text itself.
  const auto q = compile(request_of(R"("q":{"type":"choice","instructions":"x","criteria":{"a":"{not json","b":{"z":1,"y":2}}})"));
  const json::Value shown = question_of(q[0]);
  for (const auto& row : shown.at("criteria")) {
    // Rows stand in slot order, which needn't be the order of the options, so the label decides
    // which text to expect.
    const std::string label = row.at(2);
    EXPECT_EQ(row.at(3), label == "a" ? "{not json" : R"({"y":2,"z":1})");
  }
}

TEST(DorvikPrompt, QuestionsInIdOrderEachWithItsOwnSeed) {
  // Six options have 720 possible orders, so different seeds are very unlikely to agree on all
  // three questions. With two options they often would.
  const std::string choice = R"({"type":"choice","instructions":"x","criteria":{"a":"1","b":"2","c":"3","d":"4","e":"5","f":"6"}})";
  // The ids are written as z, a, B, so the expected order B, a, z can't come from the order of the
  // text.
  const auto c = compile(request_of(R"("z":)" + choice + R"(,"a":)" + choice + R"(,"B":)" + choice));
  ASSERT_EQ(c.size(), 3u);
  EXPECT_EQ(c[0].id, "B");
  EXPECT_EQ(c[1].id, "a");
  EXPECT_EQ(c[2].id, "z");
  // Same question under three names: the orders differ (by their seeds).
  EXPECT_FALSE(c[0].order == c[1].order && c[1].order == c[2].order);
  // The state is embedded as given.
  EXPECT_EQ(json::parse(user_text(c[0])).at("state"), "s");
}

// The range is half open and the numbers are padded to three digits. Equal bounds give an empty
// string.
TEST(DorvikPrompt, DecisionTokens) {
  EXPECT_EQ(decision_tokens(0, 3), "<|decision_000|><|decision_001|><|decision_002|>");
  EXPECT_EQ(decision_tokens(255, 256), "<|decision_255|>");
  EXPECT_EQ(decision_tokens(5, 5), "");
  // A token text takes 16 bytes: 11 for "<|decision_", 3 digits and 2 for "|>". This holds for all
  // 256 slots.
  EXPECT_EQ(decision_tokens(0, 256).size(), 256u * 16);
}

// Descriptions of very many keys, up to the size a request may hold, are
// compared and laid out at once (each key looked up among all of
// another's took half a minute).
TEST(DorvikPrompt, DescriptionsOfManyFields) {
  // The second description lists its keys in reverse, the worst case for a search from the front.
  // All values are 0, so a field takes 12 bytes, as in "k100000":0 with its comma, and the two
  // descriptions come to about 1.92 MB.
  const auto request = request_of(R"("q":{"type":"choice","instructions":"x","criteria":)" +
                                  options(keys(0, 80'000, true, false), keys(0, 80'000, false, false)) + "}");
  ASSERT_LT(request.to_json().size(), DecisionRequest::kMaxBytes);
  const auto start = std::chrono::steady_clock::now();
  const auto q = question_of(compile(request)[0]);
  // The time includes parsing the prompt back. The bound is coarse: it tells a quadratic
  // comparison from a fast one and doesn't measure speed.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(q.at("criteria_fields"), json::parse(fields_of(0, 80'000)));
  for (const auto& row : q.at("criteria")) {
    // Three fixed cells and 80,000 values, so the last index is 80,002. Fatal, because the next
    // line reads that cell.
    ASSERT_EQ(row.size(), 80'003u);
    EXPECT_EQ(row.at(80'002), 0);
  }
}

}  // namespace
}  // namespace tovra::decision::local::dorvik
