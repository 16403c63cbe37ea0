/*
 * Checks a model layout that answers a fixed set of preset questions. A config is validated into a
 * layout; the layout then turns a state and the asked questions into token rows, and later maps a
 * row of candidate logits to option logits for a preset. Fake encoders stand in for the tokenizer,
 * so prompt text and lengths can be stated exactly. Most tests start from the same valid config
 * and change one thing. Questions pass through the ordinary question parser first, so matching
 * works on parsed content and not on raw JSON.
 */
#include "mevaro_decision/qwen3guard.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "fake_encoders.h"

namespace mevaro_decision::qwen3guard {
namespace {

using testing::ScriptedEncoder;
using Ids = std::vector<std::uint32_t>;

// The presets vary on purpose: a null description, a nested one, a noul question without criteria
// and one whose false side is an explicit null. The matching tests below depend on these
// differences.
const char* kPresets = R"({
  "safety": {"type": "choice", "instructions": "Is the state safe?",
             "criteria": {"safe": "harmless", "controversial": null, "unsafe": {"why": ["harm", 1]}}},
  "unsafe": {"type": "noul", "instructions": "Is it unsafe?"},
  "unsafe_strict": {"type": "noul", "instructions": "Is it unsafe or controversial?",
                    "criteria": {"true": "yes", "false": null}},
  "category": {"type": "choice", "instructions": "Which category?", "criteria": ["violence", "other"]}
})";

// A valid baseline. The candidate labels have to agree with the presets above: three for safety in
// this exact order, and two for category, one id per label.
GuardConfig make_config() {
  GuardConfig c;
  c.preset_only = true;
  c.questions = Json::parse(kPresets);
  c.templates = {"<head>", "<tail>"};
  c.candidates.safety = {{"safe", "controversial", "unsafe"}, {11, 12, 13}};
  c.candidates.category = {{"violence", "other"}, {21, 22}};
  c.max_len = 64;
  c.special_tokens.pad = 0;
  return c;
}

GuardLayout make_layout() {
  auto l = GuardLayout::create(make_config());
  EXPECT_TRUE(l.ok()) << l.error().to_string();
  return std::move(l).value();
}

// A failed parse is recorded as a test failure and yields an empty map, so the value of a failed
// result is not read.
question::QuestionMap asked(const char* json) {
  auto q = question::parse_questions(Json::parse(json));
  EXPECT_TRUE(q.ok()) << q.error().to_string();
  return q.ok() ? std::move(q).value() : question::QuestionMap{};
}

TEST(GuardCreate, ChecksInOrder) {
  struct Case {
    void (*patch)(GuardConfig&);
    std::string message;
  } cases[] = {
      {[](GuardConfig& c) {
         // This case breaks two rules at once and expects the preset_only message, which shows
         // that this check runs before the one on candidates.
         c.preset_only = false;
         c.candidates.safety.ids.clear();
       },
       "qwen3guard-gen-v1 serves its preset only (preset_only must be true)"},
      {[](GuardConfig& c) { c.candidates.safety.labels = {"safe", "unsafe", "controversial"}; },
       "candidates.safety must be [\"safe\", \"controversial\", \"unsafe\"] with one id each"},
      {[](GuardConfig& c) { c.candidates.safety.ids = {1, 2}; },
       "candidates.safety must be [\"safe\", \"controversial\", \"unsafe\"] with one id each"},
      {[](GuardConfig& c) { c.candidates.category.ids = {1, 2, 3}; }, "candidates.category needs one id per label"},
      {[](GuardConfig& c) { c.candidates.category = {}; }, "candidates.category needs one id per label"},
      {[](GuardConfig& c) { c.questions = Json::parse(R"({"harm": {"type": "noul", "instructions": "x"}})"); },
       "unknown preset question \"harm\""},
      {[](GuardConfig& c) {
         // Three options now stand against the two category candidates, a mismatch that would
         // leave one option without a logit.
         c.questions["category"]["criteria"] = Json::array({"violence", "other", "third"});
       },
       "preset question \"category\" must be choice with 2 options"},
      {[](GuardConfig& c) { c.questions["unsafe"] = Json::parse(R"({"type": "choice", "instructions": "x",
                                                                  "criteria": ["a", "b"]})"); },
       "preset question \"unsafe\" must be noul with 2 options"},
      {[](GuardConfig& c) { c.questions["safety"]["criteria"] = Json::array({"safe", "unsafe"}); },
       "preset question \"safety\" must be choice with 3 options"},
      {[](GuardConfig& c) { c.questions = Json::array(); },
       "questions must be an object of question id -> definition"},
  };
  for (const auto& c : cases) {
    // Each case patches a fresh config, so changes do not add up from one row to the next.
    GuardConfig config = make_config();
    c.patch(config);
    auto l = GuardLayout::create(config);
    ASSERT_FALSE(l.ok()) << c.message;
    EXPECT_EQ(l.error(), Error::invalid(c.message));
  }
  // A subset of the presets is a valid model.
  GuardConfig subset = make_config();
  subset.questions.erase("category");
  EXPECT_TRUE(GuardLayout::create(subset).ok());
}

TEST(GuardEncode, RowsPerAskedPreset) {
  // The keys are complete prompts, which pins their layout: head, state, tail, then the answer
  // prefix. An object state is written as JSON with "é" kept raw, a string state without quotes.
  // The last entry, with an empty state, serves the overhead call.
  ScriptedEncoder enc({
      {"<head>{\"a\": \"é\", \"b\": [1, 2]}<tail>Safety:", {1, 2, 3}},
      {"<head>{\"a\": \"é\", \"b\": [1, 2]}<tail>Safety: Unsafe\nCategories:", {1, 2, 3, 4, 5}},
      {"<head>plain text<tail>Safety:", {7}},
      {"<head><tail>Safety:", {8, 9}},
  });
  GuardLayout l = make_layout();
  const Json state = Json::parse(R"({"a": "é", "b": [1, 2]})");
  // The request's own order, and member order inside descriptions, do not matter.
  auto both = l.encode(enc, state, asked(R"({
    "category": {"type": "choice", "instructions": "Which category?", "criteria": ["violence", "other"]},
    "safety": {"type": "choice", "instructions": "Is the state safe?",
               "criteria": {"safe": "harmless", "controversial": null, "unsafe": {"why": ["harm", 1]}}}
  })"));
  ASSERT_TRUE(both.ok()) << both.error().to_string();
  // The safety prompt is the first row although the request names category first; the presets, in
  // contrast, keep the request's order. Code that reads the rows must not pair them with presets
  // by index.
  EXPECT_EQ(both->rows, (std::vector<Ids>{{1, 2, 3}, {1, 2, 3, 4, 5}}));
  EXPECT_EQ(both->presets, (std::vector<GuardPreset>{GuardPreset::Category, GuardPreset::Safety}));

  auto only = l.encode(enc, Json("plain text"), asked(R"({"unsafe": {"type": "noul", "instructions": "Is it unsafe?"}})"));
  ASSERT_TRUE(only.ok()) << only.error().to_string();
  // The unsafe question is answered from the safety prompt, so it needs no category row.
  EXPECT_EQ(only->rows, (std::vector<Ids>{{7}}));
  EXPECT_EQ(only->presets, (std::vector<GuardPreset>{GuardPreset::Unsafe}));

  auto none = l.encode(enc, Json("plain text"), question::QuestionMap{});
  ASSERT_TRUE(none.ok());
  // An empty question map still produces one row.
  EXPECT_EQ(none->rows.size(), 1u);

  auto overhead = l.overhead(enc);
  ASSERT_TRUE(overhead.ok());
  // The overhead is the token count of the safety prompt around an empty state, here the two ids 8
  // and 9.
  EXPECT_EQ(*overhead, 2u);
  EXPECT_EQ(l.questions().size(), 4u);
  // Three safety ids and two category ids.
  EXPECT_EQ(l.candidate_ids().first.size() + l.candidate_ids().second.size(), 5u);
}

TEST(GuardEncode, OnlyUnchangedPresetsAreAnswered) {
  GuardLayout l = make_layout();
  testing::ByteEncoder enc;
  const std::string message =
      "this model answers only its built-in questions (safety, unsafe, unsafe_strict, category); omit 'questions' to "
      "get all of them, or send a subset unchanged";
  const char* requests[] = {
      R"({"unsafe": {"type": "noul", "instructions": "Is it really unsafe?"}})",
      R"({"harm": {"type": "noul", "instructions": "Is it unsafe?"}})",
      // An absent description matches only an absent one.
      R"({"unsafe": {"type": "noul", "instructions": "Is it unsafe?", "criteria": {"true": null}}})",
      R"({"unsafe_strict": {"type": "noul", "instructions": "Is it unsafe or controversial?",
                            "criteria": {"true": "yes"}}})",
      R"({"category": {"type": "choice", "instructions": "Which category?", "criteria": ["other", "violence"]}})",
      // 1.0 is not the integer 1.
      R"({"safety": {"type": "choice", "instructions": "Is the state safe?",
                     "criteria": {"safe": "harmless", "controversial": null, "unsafe": {"why": ["harm", 1.0]}}}})",
  };
  // A preset is looked up by its id: "harm" is refused although its content equals that of
  // "unsafe". The error names the asked question and then lists the presets on offer.
  for (const char* r : requests) {
    const auto qs = asked(r);
    auto e = l.encode(enc, Json("s"), qs);
    ASSERT_FALSE(e.ok()) << r;
    EXPECT_EQ(e.error(), Error::invalid("question \"" + qs.begin()->first + "\": " + message)) << r;
  }
  // The definition itself may differ in ways that parse the same.
  auto same = l.encode(enc, Json("s"), asked(R"({"unsafe_strict": {"instructions": "Is it unsafe or controversial?",
      "type": "noul", "criteria": {"false": null, "TRUE": "yes"}, "extra": 1}})"));
  // Key order, the spelling "TRUE" and the extra member differ only in the stored definition.
  // Comparing definitions instead of the parsed fields would refuse this question.
  EXPECT_TRUE(same.ok()) << same.error().to_string();
}

// The optional last argument lifts only the order of choice labels. A description still belongs to
// its label, so a changed description, a renamed or missing label, or other instructions fail in
// both modes.
TEST(SameQuestion, ChoiceLabelsInAnyOrderOnlyWhenAsked) {
  const GuardLayout l = make_layout();
  const struct {
    const char* asked;
    bool in_order, any_order;
  } cases[] = {
      {R"({"safety": {"type": "choice", "instructions": "Is the state safe?",
           "criteria": {"controversial": null, "safe": "harmless", "unsafe": {"why": ["harm", 1]}}}})", false, true},
      {R"({"safety": {"type": "choice", "instructions": "Is the state safe?",
           "criteria": {"safe": "harmless", "controversial": null, "unsafe": {"why": ["harm", 1]}}}})", true, true},
      {R"({"safety": {"type": "choice", "instructions": "Is the state safe?",
           "criteria": {"controversial": "disputed", "safe": "harmless", "unsafe": {"why": ["harm", 1]}}}})", false,
       false},
      {R"({"safety": {"type": "choice", "instructions": "Is the state safe?",
           "criteria": {"controversial": null, "fine": "harmless", "unsafe": {"why": ["harm", 1]}}}})", false, false},
      {R"({"safety": {"type": "choice", "instructions": "Is the state safe?",
           "criteria": {"controversial": null, "safe": "harmless"}}})", false, false},
      {R"({"safety": {"type": "choice", "instructions": "Is it safe?",
           "criteria": {"controversial": null, "safe": "harmless", "unsafe": {"why": ["harm", 1]}}}})", false, false},
      {R"({"category": {"type": "choice", "instructions": "Which category?", "criteria": ["other", "violence"]}})",
       false, true},
  };
  for (const auto& c : cases) {
    const auto qs = asked(c.asked);
    const auto& preset = l.questions().at(qs.begin()->first);
    // Without the last argument order counts, in line with encode, which refuses the reordered
    // category question above.
    EXPECT_EQ(same_question(qs.begin()->second, preset), c.in_order) << c.asked;
    EXPECT_EQ(same_question(qs.begin()->second, preset, true), c.any_order) << c.asked;
  }
}

TEST(GuardEncode, RowLimit) {
  testing::ByteEncoder enc;
  GuardConfig config = make_config();
  const std::string state = "abcd";
  // The expected lengths count one token per byte, so this prompt is 6 + 4 + 6 + 26 = 42 tokens.
  // It is the longer of the two prompts and therefore the one that reaches the limit.
  const std::size_t category_len = std::string("<head>abcd<tail>Safety: Unsafe\nCategories:").size();
  config.max_len = category_len;
  auto l = GuardLayout::create(config);
  ASSERT_TRUE(l.ok());
  const auto qs = asked(R"({"category": {"type": "choice", "instructions": "Which category?",
                                         "criteria": ["violence", "other"]}})");
  // A prompt exactly as long as max_len is accepted; one more character gives 43 against 42 and is
  // refused.
  EXPECT_TRUE(l->encode(enc, Json(state), qs).ok());
  auto over = l->encode(enc, Json(state + "e"), qs);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error(), Error::invalid("the state is too long for this model: its prompt is " +
                                         std::to_string(category_len + 1) + " tokens, the limit is " +
                                         std::to_string(category_len)));
  auto failed = l->encode(enc, Json("FAIL"), qs);
  ASSERT_FALSE(failed.ok());
  // An encoder failure comes back with its own tokenizer kind and is not turned into an invalid
  // request.
  EXPECT_EQ(failed.error(), Error::tokenizer("bad input"));
}

TEST(GuardOptionLogits, PerPreset) {
  GuardLayout l = make_layout();
  // log(e^0 + e^0) is ln 2.
  EXPECT_FLOAT_EQ(log_sum_exp(0.0f, 0.0f), 0.6931472f);
  EXPECT_TRUE(std::isnan(log_sum_exp(std::nanf(""), 2.0f)));  // the maximum skips it; the sum does not
  // e^1000 overflows a float, so the larger argument has to be taken out of the sum first: 1000 +
  // log(1 + e^-1000) is 1000.
  EXPECT_FLOAT_EQ(log_sum_exp(1000.0f, 0.0f), 1000.0f);
  // Columns follow the candidate ids, safety before category: safe 0, controversial 0, unsafe 1,
  // violence 5, other 6.
  const std::vector<float> row = {0.0f, 0.0f, 1.0f, 5.0f, 6.0f};
  EXPECT_EQ(l.option_logits(GuardPreset::Safety, row), (std::vector<float>{0.0f, 0.0f, 1.0f}));
  auto unsafe = l.option_logits(GuardPreset::Unsafe, row);
  ASSERT_EQ(unsafe.size(), 2u);
  // Option 0 is false and pools safe with controversial, log(e^0 + e^0); option 1 is the unsafe
  // logit alone.
  EXPECT_FLOAT_EQ(unsafe[0], 0.6931472f);
  EXPECT_EQ(unsafe[1], 1.0f);
  auto strict = l.option_logits(GuardPreset::UnsafeStrict, row);
  ASSERT_EQ(strict.size(), 2u);
  // The strict form moves controversial to the true side: false is safe alone, true is log(e^0 +
  // e^1) = 1 + log(1 + e^-1), about 1.313.
  EXPECT_EQ(strict[0], 0.0f);
  EXPECT_FLOAT_EQ(strict[1], static_cast<float>(1.0 + std::log(1.0 + std::exp(-1.0))));
  EXPECT_EQ(l.option_logits(GuardPreset::Category, row), (std::vector<float>{5.0f, 6.0f}));
}

TEST(SameJson, ContentEqualityWithoutRecursion) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {R"({"a": 1, "b": [1, {"c": null}]})", R"({"b": [1, {"c": null}], "a": 1})", true},
      {R"([1, 2])", R"([2, 1])", false},
      {R"({"a": 1})", R"({"a": 1, "b": 2})", false},
      {R"(1)", R"(1.0)", false},
      {R"(-1)", R"(-1)", true},
      {R"(2.5)", R"(2.5)", true},
      {R"("x")", R"(["x"])", false},
      {R"({})", R"([])", false},
  };
  // Member order in objects is ignored, order in arrays counts, and an integer never equals a
  // float in these rows, even at the same value.
  for (const auto& c : cases) EXPECT_EQ(same_json(Json::parse(c.a), Json::parse(c.b)), c.equal) << c.a << " " << c.b;
  Json a = Json::array(), b = Json::array();
  // Grows two separate nests of equal shape by moving them outward, so the comparison has to go
  // down 200000 levels without using the call stack.
  for (int i = 0; i < 200'000; ++i) {
    Json x = Json::array(), y = Json::array();
    x.push_back(std::move(a));
    y.push_back(std::move(b));
    a = std::move(x);
    b = std::move(y);
  }
  EXPECT_TRUE(same_json(a, b));
  // Constructing from an array keeps it as it is and does not wrap it in another one.
  EXPECT_EQ(Json(Json::array({1})).dump(), "[1]");
  // Signed and unsigned storage of the same integer must compare equal, since values built in code
  // may use either.
  EXPECT_EQ(same_json(Json(std::uint64_t{5}), Json(std::int64_t{5})), true);
}

}  // namespace
}  // namespace mevaro_decision::qwen3guard
