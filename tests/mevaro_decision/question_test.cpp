/*
 * Exercises the step from a JSON object of questions to typed questions and on to the option texts
 * rendered from them. Rejection tests compare complete messages, including the question id in
 * front, and acceptance tests look at order, kept definitions and rendered options. Order is a
 * recurring rule: questions, labels and the first reported error follow the input, not a sorted
 * form. Two tests use very large or very deep input, so that a slow or recursive implementation
 * shows up here.
 */
#include "mevaro_decision/question.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mevaro_decision::question {
namespace {

Json parse(const char* text) { return Json::parse(text); }

// Demands a rejection of kind Invalid and returns its text. The early return keeps error() from
// being called on a successful result, and "<ok>" then makes the caller's comparison fail visibly.
std::string error_text(const Json& questions) {
  auto r = parse_questions(questions);
  EXPECT_FALSE(r.ok());
  if (r.ok()) return "<ok>";
  EXPECT_EQ(r.error().kind(), Error::Kind::Invalid);
  return r.error().to_string();
}

TEST(ParseQuestions, RejectsWhatIsNotAQuestionObject) {
  EXPECT_EQ(error_text(parse("[]")), "questions must be an object of question id -> definition");
  EXPECT_EQ(error_text(parse("null")), "questions must be an object of question id -> definition");
  EXPECT_EQ(error_text(parse("{}")), "questions must contain at least one question");
}

// The message leaves out the "question q1: " prefix, which the loop adds, so each row also checks
// that the id is reported.
struct BadDefinition {
  const char* definition;
  const char* message;
};

TEST(ParseQuestions, EachDefinitionErrorNamesTheQuestion) {
  // A missing type and a null type give the same message, and a type of another kind is echoed as
  // compact JSON. The row with neither instructions nor criteria reports the instructions, so that
  // check comes before the criteria. For ["a", 1, null] the first label that is not a string, the
  // number, is the one reported.
  const BadDefinition cases[] = {
      {R"(null)", "definition must be an object, got null"},
      {R"(true)", "definition must be an object, got bool"},
      {R"(1.5)", "definition must be an object, got number"},
      {R"("x")", "definition must be an object, got string"},
      {R"([1])", "definition must be an object, got list"},
      {R"({"instructions": "x"})", R"(unknown type null; use one of ["choice", "noul", "score"])"},
      {R"({"type": "Choice", "instructions": "x"})",
       R"(unknown type "Choice"; use one of ["choice", "noul", "score"])"},
      {R"({"type": 1, "instructions": "x"})",
       R"(unknown type 1; use one of ["choice", "noul", "score"])"},
      {R"({"type": ["a", {"b": null}], "instructions": "x"})",
       R"(unknown type ["a",{"b":null}]; use one of ["choice", "noul", "score"])"},
      {R"({"type": null, "instructions": "x"})",
       R"(unknown type null; use one of ["choice", "noul", "score"])"},
      {R"({"type": "choice"})", "no 'instructions'; add the text the model should answer"},
      {R"({"type": "choice", "instructions": "x"})",
       "a choice question takes 'criteria' as a dict of label -> description, or a list of labels"},
      {R"({"type": "choice", "instructions": "x", "criteria": "a"})",
       "a choice question takes 'criteria' as a dict of label -> description, or a list of labels"},
      {R"({"type": "choice", "instructions": "x", "criteria": []})",
       "a choice question needs at least one criterion"},
      {R"({"type": "choice", "instructions": "x", "criteria": {}})",
       "a choice question needs at least one criterion"},
      {R"({"type": "choice", "instructions": "x", "criteria": ["a", 1, null]})",
       "choice labels must be strings, got number"},
      {R"({"type": "score", "instructions": "x"})",
       "a score question takes 'criteria' as a list of level descriptions, index 0 first"},
      {R"({"type": "score", "instructions": "x", "criteria": {"a": 1}})",
       "a score question takes 'criteria' as a list of level descriptions, index 0 first"},
      {R"({"type": "score", "instructions": "x", "criteria": []})",
       "a score question needs at least one level"},
      {R"({"type": "noul", "instructions": "x", "criteria": "yes"})",
       "a noul question takes 'criteria' as a dict with optional 'true'/'false' descriptions, or "
       "omits it"},
      {R"({"type": "noul", "instructions": "x", "criteria": []})",
       "a noul question takes 'criteria' as a dict with optional 'true'/'false' descriptions, or "
       "omits it"},
  };
  for (const auto& c : cases) {
    Json questions = Json::object();
    questions["q1"] = parse(c.definition);
    EXPECT_EQ(error_text(questions), std::string("question q1: ") + c.message) << c.definition;
  }
}

TEST(ParseQuestions, FirstFailureInDocumentOrderWins) {
  EXPECT_EQ(error_text(parse(R"({"ok": {"type": "noul", "instructions": "x"},
                                 "bad": {"type": "nope", "instructions": "x"}})")),
            R"(question bad: unknown type "nope"; use one of ["choice", "noul", "score"])");
  // Both definitions are invalid and "b" is reported although "a" sorts first, so parsing has to
  // walk the object in input order.
  EXPECT_EQ(error_text(parse(R"({"b": 1, "a": []})")),
            "question b: definition must be an object, got number");
}

TEST(ParseQuestions, KeepsInputOrderAndEmptyIds) {
  auto r = parse_questions(parse(R"({"z": {"type": "noul", "instructions": "1"},
                                     "": {"type": "noul", "instructions": "2"},
                                     "a": {"type": "noul", "instructions": "3"}})"));
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  std::vector<std::string> ids;
  for (const auto& [id, q] : *r) ids.push_back(id);
  // Sorted ids would read "", "a", "z"; the empty id is accepted like another.
  EXPECT_EQ(ids, (std::vector<std::string>{"z", "", "a"}));
}

TEST(QuestionParse, InstructionsOfOtherKindsAreWrittenAsAsciiJson) {
  struct Case {
    const char* instructions;
    // skip
    const char* text;
  } cases[] = {
      {R"("")", ""},
      {R"("as is é")", "as is é"},
      {R"(null)", "null"},
      {R"({"a": 1})", R"({"a": 1})"},
      {R"(["é", "x"])", R"(["\u00e9", "x"])"},
  };
  // A string is taken as it is, even when empty, while other kinds become JSON text with non-ASCII
  // escaped. A null that is present counts as given and reads "null"; only a missing key is an
  // error.
  for (const auto& c : cases) {
    Json def = {{"type", "noul"}};
    def["instructions"] = parse(c.instructions);
    auto q = Question::parse("q", def);
    ASSERT_TRUE(q.ok()) << c.instructions;
    EXPECT_EQ(q->instructions, c.text);
  }
}

TEST(QuestionParse, KeepsTheWholeDefinitionInOrder) {
  Json def = parse(R"({"zeta": 1, "type": "choice", "criteria": ["a"], "instructions": "x",
                       "alpha": [true]})");
  auto q = Question::parse("q", def);
  ASSERT_TRUE(q.ok());
  // The dumps are compared as text because that also shows the order of the keys. The unknown keys
  // zeta and alpha must survive too.
  EXPECT_EQ(q->definition.dump(), def.dump());
  EXPECT_EQ(q->kind, QuestionKind::Choice);
}

// Also checks that option_count agrees with the rendered list, so each definition passed in tests
// both. A failed parse returns an empty list instead of reading a question that is not there.
std::vector<std::string> options_of(const char* definition) {
  auto q = Question::parse("q", parse(definition));
  EXPECT_TRUE(q.ok()) << definition;
  if (!q.ok()) return {};
  EXPECT_EQ(q->option_count(), q->render_options().size());
  return q->render_options();
}

TEST(RenderOptions, FollowsTheDescriptionRules) {
  using V = std::vector<std::string>;
  // The repeated "a" folds into its first position, leaving two options.
  EXPECT_EQ(options_of(R"({"type": "choice", "instructions": "", "criteria": ["a", "b", "a"]})"),
            (V{"a", "b"}));
  // A null or empty description leaves the bare label, but a single space counts as text and gives
  // "e:" with two spaces. Other kinds are written as JSON with "é" kept raw, unlike in
  // instructions.
  EXPECT_EQ(options_of(R"({"type": "choice", "instructions": "",
                          "criteria": {"a": null, "b": "", "c": "the third", "d": 0.5,
                                       "e": " ", "f": {"k": ["é", 1e16]}, "": "empty"}})"),
            (V{"a", "b", "c: the third", "d: 0.5", "e:  ", R"(f: {"k": ["é", 1e+16]})",
               ": empty"}));
  // Levels differ from choice labels: a null or empty description is still written after the
  // colon, and the index comes from the list position.
  EXPECT_EQ(options_of(R"({"type": "score", "instructions": "",
                          "criteria": ["low", {"x": 1}, null, ""]})"),
            (V{"level 0: low", R"(level 1: {"x": 1})", "level 2: null", "level 3: "}));
  // The false option comes first whatever the input order. Absent, null and empty criteria, and
  // null or empty descriptions, fall back to these texts.
  const V defaults{"false: no, the statement does not hold", "true: yes, the statement holds"};
  EXPECT_EQ(options_of(R"({"type": "noul", "instructions": ""})"), defaults);
  EXPECT_EQ(options_of(R"({"type": "noul", "instructions": "", "criteria": null})"), defaults);
  EXPECT_EQ(options_of(R"({"type": "noul", "instructions": "", "criteria": {}})"), defaults);
  EXPECT_EQ(options_of(R"({"type": "noul", "instructions": "",
                          "criteria": {"true": null, "false": ""}})"),
            defaults);
  // Keys match without regard to case, and "maybe" is ignored.
  EXPECT_EQ(options_of(R"({"type": "noul", "instructions": "",
                          "criteria": {"TRUE": "it rains", "maybe": "x"}})"),
            (V{"false: no, the statement does not hold", "true: it rains"}));
  // When two spellings name the same side, the later one wins. The number 0 is not an empty
  // description, so it is written out.
  EXPECT_EQ(options_of(R"({"type": "noul", "instructions": "",
                          "criteria": {"True": "first", "true": "second", "FaLsE": 0}})"),
            (V{"false: 0", "true: second"}));
}

TEST(QuestionParse, LongChoiceListKeepsEachLabelsFirstPosition) {
  // Every label three times, the repeats interleaved with later labels; a
  // request of a few megabytes holds lists of this length.
  constexpr int kLabels = 100000;
  Json labels = Json::array();
  // The list starts l0, l1, l2, l0, l3, l1 and ends with 199999 entries (100000 + 99998 + 1).
  // Scanning the labels kept so far for each entry would take billions of comparisons.
  for (int i = 0; i < kLabels; ++i) {
    labels.push_back("l" + std::to_string(i));
    if (i >= 2) labels.push_back("l" + std::to_string(i - 2));
  }
  labels.push_back("l0");
  Json def = {{"type", "choice"}, {"instructions", "x"}};
  def["criteria"] = std::move(labels);
  auto q = Question::parse("q", def);
  ASSERT_TRUE(q.ok());
  const auto& choice = std::get<ChoiceCriteria>(q->criteria);
  ASSERT_EQ(choice.size(), static_cast<std::size_t>(kLabels));
  int i = 0;
  for (const auto& [label, description] : choice) {
    ASSERT_EQ(label, "l" + std::to_string(i)) << i;
    ++i;
  }
}

TEST(QuestionParse, NoulKeepsAGivenNullApartFromAnAbsentDescription) {
  auto q = Question::parse("q", parse(R"({"type": "noul", "instructions": "",
                                          "criteria": {"false": null}})"));
  ASSERT_TRUE(q.ok());
  const auto& noul = std::get<NoulCriteria>(q->criteria);
  // An optional holding JSON null means the key was given; an empty optional means it was not.
  // Both render as the default text, but the guard model's preset comparison treats them as
  // different.
  ASSERT_TRUE(noul.false_description.has_value());
  EXPECT_TRUE(noul.false_description->is_null());
  EXPECT_FALSE(noul.true_description.has_value());
}

TEST(QuestionParse, DeeplyNestedDefinitionDoesNotExhaustTheStack) {
  // Built from the inside out, moving the nest at each step so that no level is copied again.
  Json deep = Json::array();
  for (int i = 0; i < 1000000; ++i) {
    Json outer = Json::array();
    outer.push_back(std::move(deep));
    deep = std::move(outer);
  }
  // A score question is used because its levels may be any JSON value, whereas choice labels must
  // be strings.
  Json def = {{"type", "score"}, {"instructions", "x"}};
  def["criteria"] = Json::array();
  def["criteria"].push_back(std::move(deep));
  auto q = Question::parse("q", def);
  ASSERT_TRUE(q.ok());
  EXPECT_EQ(q->option_count(), 1u);

  Json type_def = {{"instructions", "x"}};
  // Reuses the nest as the type, so the error path has to write it out as text as well.
  type_def["type"] = std::move(def["criteria"]);
  auto bad = Question::parse("q", type_def);
  ASSERT_FALSE(bad.ok());
  // The fixed text takes 25 characters, which leaves five of the opening brackets in the 30
  // compared.
  EXPECT_EQ(bad.error().to_string().substr(0, 30), "question q: unknown type [[[[[");
}

TEST(KindName, NamesTheThreeKinds) {
  EXPECT_EQ(kind_name(QuestionKind::Choice), "choice");
  EXPECT_EQ(kind_name(QuestionKind::Score), "score");
  EXPECT_EQ(kind_name(QuestionKind::Noul), "noul");
}

}  // namespace
}  // namespace mevaro_decision::question
