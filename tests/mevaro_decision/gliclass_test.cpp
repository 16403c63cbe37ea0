/*
 * Pins how a question and a state become one text, how that text becomes a token row, and how the
 * model's outputs are mapped back to options. Call::make() picks the mode and the labels; text()
 * puts a marker before each label, then the separator, the instructions and the state. encode()
 * wraps the tokens between the cls and sep ids, cuts them to max_len and looks up the marker
 * positions. The mode travels with the row, because option_logits() needs it.
 */
#include "mevaro_decision/gliclass.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_encoders.h"
#include "layout_fixtures.h"
#include "mevaro_decision/config.h"

namespace mevaro_decision::gliclass {
namespace {

using testing::ScriptedEncoder;
using testing::seq;
using Ids = std::vector<std::uint32_t>;

using testing::make_question;

// The token ids are cls 1, sep 2, pad 0 and label 9, so each 9 in a row below is a marker. By
// default both marker texts are removed from user text.
GliclassLayout make_layout(std::uint64_t max_len = 64, std::vector<std::string> sanitize = {"<<LABEL>>", "<<SEP>>"}) {
  GliclassLayout l;
  l.special_tokens = GliclassTokens{1, 2, 0, 9, "<<LABEL>>", "<<SEP>>"};
  l.sanitize_texts = std::move(sanitize);
  l.max_len = max_len;
  return l;
}

// Label a has no description and enters bare; b enters as "b: x".
const char* kChoice = R"({"type": "choice", "instructions": "Pick", "criteria": {"a": null, "b": "x"}})";

TEST(GliclassText, WorkedExampleAndSanitizing) {
  const GliclassLayout l = make_layout();
  const auto q = make_question(kChoice);
  // Nothing is put between instructions and state: "Pick" and "s" run together as "Picks".
  EXPECT_EQ(l.text(l.state_text(Json("s")), Call::make(q)), "<<LABEL>>a<<LABEL>>b: x<<SEP>>Picks");
  // A forbidden text is replaced by one space, which together with the two around it gives three.
  EXPECT_EQ(l.state_text(Json("x <<SEP>> y")), "x   y");
  EXPECT_EQ(l.state_text(Json::parse(R"({"k": "\u00e9", "n": [1, 2.5]})")), "{\"k\": \"\u00e9\", \"n\": [1, 2.5]}");
  EXPECT_EQ(make_layout(64, {""}).sanitize("ab"), " a b ");
  // Each entry works on the result of the one before.
  EXPECT_EQ(make_layout(64, {"ab", "b b"}).sanitize("aab"), "a ");
}

// A writer that calls itself for each level could exhaust the stack at this depth.
TEST(GliclassText, DeepStatesNeedNoRecursion) {
  const std::size_t depth = 200000;
  const Json deep = Json::parse(std::string(depth, '[') + std::string(depth, ']'));
  EXPECT_EQ(make_layout().state_text(deep), std::string(depth, '[') + std::string(depth, ']'));
}

// Pair mode needs a description on both sides. A null or empty one counts as absent, but 0 counts
// and becomes the label "0". In single mode the instructions move into the only label and are left
// empty, so the text does not contain them twice.
TEST(GliclassCall, NoulModes) {
  auto single = Call::make(make_question(R"({"type": "noul", "instructions": "Is it", "criteria": {"true": "yes"}})"));
  EXPECT_EQ(single.mode, Mode::NoulSingle);
  EXPECT_EQ(single.labels, (std::vector<std::string>{"Is it"}));
  EXPECT_EQ(single.instructions, "");
  auto blanks = Call::make(make_question(R"({"type": "noul", "instructions": "Is it", "criteria": {"true": "", "false": null}})"));
  EXPECT_EQ(blanks.mode, Mode::NoulSingle);
  auto pair = Call::make(make_question(R"({"type": "noul", "instructions": "Is it", "criteria": {"true": "y", "false": 0}})"));
  EXPECT_EQ(pair.mode, Mode::NoulPair);
  EXPECT_EQ(pair.labels, (std::vector<std::string>{"0", "y"}));
  EXPECT_EQ(pair.instructions, "Is it");

  // A single label yields one logit, for true; false gets 0. A softmax over {0, 2.5} equals the
  // sigmoid of 2.5, about 0.92.
  EXPECT_EQ(option_logits(Mode::NoulSingle, {2.5f}), (std::vector<float>{0.0f, 2.5f}));
  EXPECT_EQ(option_logits(Mode::NoulPair, {1.0f, 2.0f}), (std::vector<float>{1.0f, 2.0f}));
  EXPECT_EQ(option_logits(Mode::Options, {3.0f, 1.0f, 2.0f}), (std::vector<float>{3.0f, 1.0f, 2.0f}));
}

TEST(GliclassEncode, RowPositionsAndCutting) {
  const std::string text = "<<LABEL>>a<<LABEL>>b: x<<SEP>>Picks";
  const ScriptedEncoder enc({{text, Ids{9, 10, 9, 11, 12, 13, 14, 15}}});
  const auto q = make_question(kChoice);
  auto row = make_layout().encode(enc, "s", q);
  ASSERT_TRUE(row.ok()) << row.error().to_string();
  EXPECT_EQ(row->ids, (Ids{1, 9, 10, 9, 11, 12, 13, 14, 15, 2}));
  // Positions index the finished row: the markers at 0 and 2 of the encoded text move up by one
  // behind the cls id.
  EXPECT_EQ(row->positions, (std::vector<std::uint64_t>{1, 3}));
  EXPECT_FALSE(row->truncated);
  EXPECT_EQ(row->mode, Mode::Options);

  // Of 6 places cls and sep take two, so four text tokens stay. The sep id is kept at the end, and
  // both markers survive.
  auto cut = make_layout(6).encode(enc, "s", q);
  ASSERT_TRUE(cut.ok());
  EXPECT_EQ(cut->ids, (Ids{1, 9, 10, 9, 11, 2}));
  EXPECT_TRUE(cut->truncated);

  // With max_len 3 the second marker is cut off.
  auto lost = make_layout(3).encode(enc, "s", q);
  ASSERT_FALSE(lost.ok());
  EXPECT_EQ(lost.error(), Error::too_many_options("", 2, 3));
}

// Two of the four text tokens are cut, yet the flag stays false: it reports a loss of state, and
// the state here is empty.
TEST(GliclassEncode, TruncatedOnlyWithAState) {
  const ScriptedEncoder enc({{"<<LABEL>>Is it<<SEP>>", Ids{9, 20, 21, 22}}});
  auto row = make_layout(4).encode(enc, "", make_question(R"({"type": "noul", "instructions": "Is it"})"));
  ASSERT_TRUE(row.ok()) << row.error().to_string();
  EXPECT_EQ(row->ids, (Ids{1, 9, 20, 2}));
  EXPECT_FALSE(row->truncated);
  EXPECT_EQ(row->mode, Mode::NoulSingle);
}

TEST(GliclassEncode, MaxLenTwoLeavesOnlyClsAndSep) {
  const ScriptedEncoder enc({{"<<LABEL>>Is it<<SEP>>s", Ids{9, 20}}});
  auto r = make_layout(2).encode(enc, "s", make_question(R"({"type": "noul", "instructions": "Is it"})"));
  ASSERT_FALSE(r.ok());
  // No text token fits, so the one marker is lost. The error counts the two options of a noul
  // question, not its single label.
  EXPECT_EQ(r.error(), Error::too_many_options("", 2, 2));
  EXPECT_FALSE(make_layout(0).encode(enc, "s", make_question(R"({"type": "noul", "instructions": "Is it"})")).ok());
}

TEST(GliclassEncode, UserTextFormingTheMarkerFails) {
  // With an empty sanitize list the state's marker text reaches the encoder, which gives two
  // markers for one label.
  const GliclassLayout l = make_layout(64, {});
  const ScriptedEncoder enc({{"<<LABEL>>Is it<<SEP>><<LABEL>>", Ids{9, 20, 9}}});
  auto r = l.encode(enc, "<<LABEL>>", make_question(R"({"type": "noul", "instructions": "Is it"})"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "the instructions and state together form the model's <<LABEL>> marker; rephrase them");
}

TEST(GliclassConfig, ReadsTheFamilyKeys) {
  auto c = config::read_gliclass_config(R"({"engine": "onnx", "layout": "gliclass-uni-v1", "max_len": 16,
    "special_tokens": {"cls": 1, "sep": 2, "pad": 0, "label": 9, "label_text": "<<LABEL>>", "text_sep_text": "<<SEP>>"},
    "sanitize": ["<<LABEL>>"], "contract": "ignored"})");
  ASSERT_TRUE(c.ok()) << c.error().to_string();
  EXPECT_EQ(c->gliclass.sanitize_texts, (std::vector<std::string>{"<<LABEL>>"}));
  EXPECT_EQ(c->min_markers, 1u);
  auto missing = config::read_gliclass_config(R"({"engine": "onnx", "layout": "gliclass-uni-v1", "max_len": 16,
    "special_tokens": {"cls": 1, "sep": 2, "pad": 0, "label": 9, "label_text": "", "text_sep_text": ""}})");
  ASSERT_FALSE(missing.ok());
  // Finding the text at offset 0 means the message starts with it; what follows is not pinned.
  EXPECT_EQ(missing.error().to_string().rfind("missing field `sanitize`", 0), 0u);
}

}  // namespace
}  // namespace mevaro_decision::gliclass
