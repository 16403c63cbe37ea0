/*
 * Pins the layout that turns each option into a hypothesis and pairs it with the state as premise.
 * Templates are checked by validate(), filled by hypotheses() and encoded by encode(), which
 * builds one row per hypothesis from state tokens that were encoded beforehand. A noul question
 * without both descriptions yields a single hypothesis; that flag must later be handed to
 * option_logits(), since it changes which columns are read.
 */
#include "mevaro_decision/nli.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_encoders.h"
#include "layout_fixtures.h"
#include "mevaro_decision/config.h"

namespace mevaro_decision::nli {
namespace {

using testing::ScriptedEncoder;
using testing::seq;
using Json = nlohmann::ordered_json;
using Ids = std::vector<std::uint32_t>;

using testing::make_question;

// The special tokens are cls 1, sep 2 and pad 0. Entailment is column 0 and not_entailment column
// 2, which leaves column 1 as one that no result may use.
NliLayout make_layout(std::uint64_t max_len = 64) {
  NliLayout l;
  l.max_len = max_len;
  l.special_tokens = PairTokens{1, 2, 0};
  l.classes = Classes{0, 2};
  l.templates.choice.with_description = "{instructions} -> {option}";
  l.templates.choice.without_description = "{instructions} -> {label}";
  l.templates.score = "{instructions} level {level}: {description}";
  l.templates.noul_pair = "{instructions}: {description}";
  l.templates.noul_single = "{instructions}";
  return l;
}

// A placeholder is a brace pair directly around a name, and accented letters may be part of the
// name. Anything else stays as text: empty braces, blanks inside them, or a brace that is never
// closed. In "{{label}}" only the inner pair is replaced, giving "{L}". When a name occurs twice
// in the fields, the first one wins.
TEST(NliTemplate, PlaceholdersAndPlainBraces) {
  const std::vector<Field> fields = {{"label", "L"}, {"\u00e9tiquette", "E"}, {"label", "second"}};
  struct Case {
    const char* tmpl;
    const char* out;
  };
  for (const Case& c : {Case{"a {label} b", "a L b"}, Case{"{{label}}", "{L}"}, Case{"{} { label } }", "{} { label } }"},
                        Case{"{\u00e9tiquette}", "E"}, Case{"{label", "{label"}, Case{"x{", "x{"}, Case{"", ""}}) {
    auto r = render_template(c.tmpl, fields);
    ASSERT_TRUE(r.ok()) << c.tmpl << ": " << r.error().to_string();
    EXPECT_EQ(*r, c.out) << c.tmpl;
  }
  struct Bad {
    const char* tmpl;
    const char* message;
  };
  // A well-formed name that is not among the fields is an error rather than plain text. Names are
  // matched by case, and the template is quoted with its newline escaped.
  for (const Bad& b : {Bad{"{Label}", "template \"{Label}\" uses unknown field {Label}"},
                       Bad{"say {0}\n", "template \"say {0}\\n\" uses unknown field {0}"},
                       Bad{"{\u00e9t\u00e9}", "template \"{\u00e9t\u00e9}\" uses unknown field {\u00e9t\u00e9}"}}) {
    auto r = render_template(b.tmpl, fields);
    ASSERT_FALSE(r.ok()) << b.tmpl;
    EXPECT_EQ(r.error().to_string(), b.message);
  }
  EXPECT_FALSE(render_template("{x}", {}).ok());
}

TEST(NliValidate, FieldListsPerTemplateAndDistinctClasses) {
  EXPECT_TRUE(make_layout().validate().ok());
  NliLayout upper = make_layout();
  upper.templates.choice.without_description = "{Label}";
  EXPECT_EQ(upper.validate().error().to_string(), "template \"{Label}\" uses unknown field {Label}");
  NliLayout single = make_layout();
  // {description} is a known field for the noul pair template but not for this one: each template
  // is checked against its own list.
  single.templates.noul_single = "{instructions} {description}";
  EXPECT_EQ(single.validate().error().to_string(),
            "template \"{instructions} {description}\" uses unknown field {description}");
  NliLayout shared = make_layout();
  // With one shared column the two classes could not be told apart.
  shared.classes = Classes{1, 1};
  EXPECT_EQ(shared.validate().error().to_string(), "classes: entailment and not_entailment share a column");
}

// For a choice, a null or empty description selects the template without description; otherwise
// {option} becomes the label, a colon and the description. Score has one template, so null is
// written out as "null" and an empty description leaves nothing after the colon. Noul gives false
// before true, and falls back to one hypothesis when a side is missing.
TEST(NliHypotheses, PerKind) {
  const NliLayout l = make_layout();
  auto choice = l.hypotheses(make_question(
      R"({"type": "choice", "instructions": "Pick", "criteria": {"a": null, "b": "", "c": {"k": "\u00e9"}, "d": 3}})"));
  ASSERT_TRUE(choice.ok());
  EXPECT_EQ(choice->texts, (std::vector<std::string>{"Pick -> a", "Pick -> b", "Pick -> c: {\"k\": \"\u00e9\"}", "Pick -> d: 3"}));
  EXPECT_FALSE(choice->single);

  auto score = l.hypotheses(make_question(R"({"type": "score", "instructions": "Rate", "criteria": ["low", null, ""]})"));
  ASSERT_TRUE(score.ok());
  EXPECT_EQ(score->texts, (std::vector<std::string>{"Rate level 0: low", "Rate level 1: null", "Rate level 2: "}));

  auto pair = l.hypotheses(
      make_question(R"({"type": "noul", "instructions": "Sky", "criteria": {"true": "blue", "false": "grey"}})"));
  ASSERT_TRUE(pair.ok());
  EXPECT_EQ(pair->texts, (std::vector<std::string>{"Sky: grey", "Sky: blue"}));
  EXPECT_FALSE(pair->single);
  auto only_true = l.hypotheses(make_question(R"({"type": "noul", "instructions": "Sky", "criteria": {"true": "blue"}})"));
  ASSERT_TRUE(only_true.ok());
  EXPECT_EQ(only_true->texts, (std::vector<std::string>{"Sky"}));
  EXPECT_TRUE(only_true->single);
}

// Each row spends three tokens on cls and two seps, so the room for the state is 64 - 3 -
// hypothesis. Five hypothesis tokens leave 56, and a state of 500 is cut to its first 56. With 61
// the room is 0, which is accepted for an empty state but refused for one of three tokens, as none
// of it would be read. With 62 the fixed part alone is too long.
TEST(NliEncode, RowsKeepTheHeadOfThePremiseInTheRoomLeft) {
  const auto q = make_question(R"({"type": "noul", "instructions": "Sky"})");
  struct Case {
    std::size_t hyp, state;
    bool ok;
    std::size_t kept;
    bool truncated;
  };
  // max_len 64: a 61-token hypothesis leaves no room; 62 never fits.
  for (const Case& c : {Case{61, 0, true, 0, false}, Case{61, 3, false, 0, false}, Case{62, 0, false, 0, false},
                        Case{5, 500, true, 56, true}, Case{5, 10, true, 10, false}}) {
    const ScriptedEncoder enc({{"Sky", seq(100, c.hyp)}});
    // The state arrives as ids, not text, so the script needs only the hypothesis.
    auto e = make_layout().encode(enc, seq(1000, c.state), "q\"1", q);
    ASSERT_EQ(e.ok(), c.ok) << c.hyp << "/" << c.state;
    if (!c.ok) {
      EXPECT_EQ(e.error().to_string(), "question \"q\\\"1\": its hypothesis is " + std::to_string(c.hyp) +
                                           " tokens and leaves no room for the state (the model reads 64 tokens per "
                                           "state and hypothesis); shorten the instructions or options");
      continue;
    }
    ASSERT_EQ(e->rows.size(), 1u);
    // The expected order is cls, the kept state, sep, the hypothesis, sep. In the cut case that is
    // 1 + 56 + 1 + 5 + 1 = 64, exactly the limit.
    Ids want = {1};
    for (std::size_t i = 0; i < c.kept; ++i) want.push_back(1000 + static_cast<std::uint32_t>(i));
    want.push_back(2);
    for (auto id : seq(100, c.hyp)) want.push_back(id);
    want.push_back(2);
    EXPECT_EQ(e->rows[0], want);
    EXPECT_EQ(e->truncated, c.truncated);
    EXPECT_TRUE(e->single);
  }
  // A tiny max_len never wraps the room around.
  const ScriptedEncoder empty({{"Sky", Ids{}}});
  // Two places cannot hold the three special tokens, and in unsigned arithmetic 2 - 3 would become
  // a huge room. Three places are just enough for an empty state and hypothesis.
  EXPECT_FALSE(make_layout(2).encode(empty, {}, "q", q).ok());
  EXPECT_TRUE(make_layout(3).encode(empty, {}, "q", q).ok());
}

TEST(NliEncode, EncoderErrorsPassThrough) {
  // With an empty script any text fails to encode.
  const ScriptedEncoder enc(std::map<std::string, Ids>{});
  auto e = make_layout().encode(enc, {}, "q1", make_question(R"({"type": "noul", "instructions": "x"})"));
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().kind(), Error::Kind::Tokenizer);
}

TEST(NliOptionLogits, EntailmentColumnOrTheSinglePair) {
  const NliLayout l = make_layout();  // entailment 0, not_entailment 2
  // With several hypotheses each row gives its entailment value, from column 0.
  EXPECT_EQ(l.option_logits(false, {{1, 9, 2}, {3, 9, 4}}), (std::vector<float>{1, 3}));
  // The single row is read twice, as not_entailment for false and entailment for true, so {1, 9,
  // 2} becomes {2, 1}.
  EXPECT_EQ(l.option_logits(true, {{1, 9, 2}}), (std::vector<float>{2, 1}));
  // A row too short for column 2 gives an empty result, although only column 0 would have been
  // read here.
  EXPECT_TRUE(l.option_logits(false, {{1, 9}}).empty());
}

// A record may be written as an object or as an array filled by position, so [0, 2] sets
// entailment and then not_entailment. A missing field and a surplus element are both errors; the
// prefix checks leave the rest of each message open.
TEST(NliConfig, NestedRecordsAsObjectsOrArrays) {
  auto c = config::read_nli_config(R"({"engine": "onnx", "layout": "nli-pairs-v1", "max_len": 8,
    "special_tokens": [1, 2, 0], "classes": [0, 2],
    "templates": {"choice": ["{label}", "{label}"], "score": "s", "noul_pair": "p", "noul_single": "n"}})");
  ASSERT_TRUE(c.ok()) << c.error().to_string();
  EXPECT_EQ(c->nli.classes.not_entailment, 2u);
  EXPECT_EQ(c->nli.templates.choice.without_description, "{label}");
  auto missing = config::read_nli_config(R"({"engine": "onnx", "layout": "nli-pairs-v1", "max_len": 8,
    "special_tokens": {"cls": 1, "sep": 2}, "classes": [0, 2], "templates": []})");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().to_string().rfind("missing field `pad`", 0), 0u) << missing.error().to_string();
  auto long_array = config::read_nli_config(R"({"engine": "onnx", "layout": "nli-pairs-v1", "max_len": 8,
    "special_tokens": [1, 2, 0, 5], "classes": [0, 2], "templates": []})");
  ASSERT_FALSE(long_array.ok());
  EXPECT_EQ(long_array.error().to_string().rfind("trailing characters", 0), 0u);
}

}  // namespace
}  // namespace mevaro_decision::nli
