// The GLiClass runner against the marker probe:
// logits[r][k] = input_ids[r][marker_pos[r][k]] + 100 * qtype[r] + 1000 * r
// + 100000 * width (-1 where marker_mask is false); the label id is 4.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mevaro_runner/gliclass.h"
#include "runner_fixtures.h"

namespace mevaro_runner {
namespace {

using test::Json;
using test::questions;

// Called with config overrides and, if wanted, another graph name. The model inside the result may
// hold an error, so tests check ok() before using it.
const test::Family<gliclass::GliclassModel> load{test::gliclass_config, "markers_probe"};

// The expected logit at a label marker. For qtype 2, row 1, width 10 it is 4 + 200 + 1000 +
// 1000000 = 1001204. Whole numbers below 2^24 are exact in a float, so the tests can compare with
// ==.
float label(int qtype, int row, int width) { return 4.0f + 100.0f * qtype + 1000.0f * row + 100000.0f * width; }

// min_markers is 4 but q1 has three options, so three positions and three logits are expected:
// filler markers must not reach the scores.
TEST(GliclassRun, RowsInQuestionOrderWithTheirModes) {
  auto l = load({{"min_markers", 4}});
  ASSERT_TRUE(l.model.ok()) << l.model.error().to_string();
  const auto qs = questions(R"({
    "q1": {"type": "choice", "instructions": "pick", "criteria": ["red", "green", "blue"]},
    "q2": {"type": "noul", "instructions": "sky"}
  })");
  auto encoded = l.model->encode("hello", qs);
  ASSERT_TRUE(encoded.ok()) << encoded.error().to_string();
  // cls, [MASK] red, [MASK] green, [MASK] blue, [SEP], "pickhello" (the
  // instructions and the state touch: unknown), sep.
  EXPECT_EQ(encoded->rows[0].ids, (std::vector<std::uint32_t>{2, 4, 26, 4, 27, 4, 28, 3, 1, 3}));
  // Each position is the index of a [MASK] (id 4) in the row above, which is where the probe reads
  // its id.
  EXPECT_EQ(encoded->rows[0].positions, (std::vector<std::uint64_t>{1, 3, 5}));
  EXPECT_EQ(encoded->state_tokens, 1u);

  auto out = l.model->run("hello", qs);
  ASSERT_TRUE(out.ok()) << out.error().to_string();
  const float c = label(0, 0, 10);
  EXPECT_EQ(out->scores[0].logits, (std::vector<float>{c, c, c}));
  // The noul question is asked as one statement: [0, its logit].
  EXPECT_EQ(out->scores[1].logits, (std::vector<float>{0.0f, label(2, 1, 10)}));
  // Padding is not counted: the batch is 2 rows of 10, yet the total is 16.
  EXPECT_EQ(out->tokens, 10u + 6u);
  EXPECT_FALSE(out->truncated);
}

// The row has six ids (cls, [MASK], sky, [SEP], sky, sep), so the width of 8 comes from the
// runner's minimum and not from the row.
TEST(GliclassRun, ShortBatchesAreEightWide) {
  auto l = load();
  ASSERT_TRUE(l.model.ok());
  auto out = l.model->run("", questions(R"({"q": {"type": "noul", "instructions": "sky"}})"));
  ASSERT_TRUE(out.ok()) << out.error().to_string();
  EXPECT_EQ(out->scores[0].logits, (std::vector<float>{0.0f, label(2, 0, 8)}));
}

TEST(GliclassRun, QuestionErrorsNameTheQuestion) {
  // An empty sanitize list leaves the state's [MASK] in place, where it would read as one more
  // marker, so the run is refused.
  auto collide = load({{"sanitize", Json::array()}});
  ASSERT_TRUE(collide.model.ok());
  const auto noul = questions(R"({"q1": {"type": "noul", "instructions": "sky"}})");
  auto c = collide.model->run("a [MASK] b", noul);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().to_string(),
            "question \"q1\": the instructions and state together form the model's [MASK]  marker; rephrase them");
  // The budget message counts two options for a noul question, although its row carries a single
  // marker.
  auto cut = load({{"max_len", 2}});
  ASSERT_TRUE(cut.model.ok());
  auto t = cut.model->run("", noul);
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().to_string(), "question q1: 2 options exceed the model's option budget (head_max_len=2)");
  // Sanitized, the same state is harmless.
  auto fine = load();
  ASSERT_TRUE(fine.model.ok());
  EXPECT_TRUE(fine.model->run("a [MASK] b", noul).ok());
}

TEST(GliclassRun, TruncatedOnlyWhenTheStateIsCut) {
  // Four ids before the text and one after it leave room for 3 of the 5 text ids. state_tokens
  // still reports the state's full length, while tokens reports the row after the cut.
  auto l = load({{"max_len", 8}});
  ASSERT_TRUE(l.model.ok());
  auto out = l.model->run("alpha beta gamma delta alpha", questions(R"({"q": {"type": "noul", "instructions": "sky"}})"));
  ASSERT_TRUE(out.ok()) << out.error().to_string();
  EXPECT_TRUE(out->truncated);
  EXPECT_EQ(out->state_tokens, 5u);
  EXPECT_EQ(out->tokens, 8u);
}

// A wrong output name passes the load and comes up at the first run. Each noul row has one marker,
// so two rows need a [2, 1] output at least; reading a [1, 1] one for row 1 would go past its end.
TEST(GliclassRun, MissingOrSmallOutputsAreModelErrors) {
  const auto two = questions(R"({"a": {"type": "noul", "instructions": "x"}, "b": {"type": "noul", "instructions": "y"}})");
  auto renamed = load({}, "markers_renamed_output");
  ASSERT_TRUE(renamed.model.ok()) << renamed.model.error().to_string();
  auto r = renamed.model->run("", two);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "model files: the graph has no output logits");
  auto one_row = load({}, "markers_one_row");
  ASSERT_TRUE(one_row.model.ok());
  auto o = one_row.model->run("", two);
  ASSERT_FALSE(o.ok());
  EXPECT_EQ(o.error().to_string(), "model files: logits has shape [1, 1] for 2 rows of up to 1 markers");
  auto narrow = load({}, "markers_narrow");
  ASSERT_TRUE(narrow.model.ok());
  EXPECT_FALSE(narrow.model->run("", two).ok());
}

TEST(GliclassLoad, EngineAndLayoutChecks) {
  // Loading through the family skips engine::load's choice by layout, so the runner itself must
  // refuse a layout it does not serve.
  auto l = load({{"layout", "gliclass-uni-v2"}});
  ASSERT_FALSE(l.model.ok());
  EXPECT_EQ(l.model.error().message(),
            "unsupported engine/layout onnx/gliclass-uni-v2; this engine serves onnx/gliclass-uni-v1");
  auto m = test::model("markers_probe", test::gliclass_config());
  auto e = engine::load(m.files, engine::Device::Cpu, 1);
  ASSERT_TRUE(e.ok()) << e.error().to_string();
}

}  // namespace
}  // namespace mevaro_runner
