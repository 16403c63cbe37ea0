// The Sarn runner against the marker probe, which echoes its inputs:
// logits[r][k] = input_ids[r][marker_pos[r][k]] + 100 * qtype[r] + 1000 * r
// + 100000 * width (-1 where marker_mask is false). The marker is always the
// mask id 4, so a logit tells the row's place in its batch and the width.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mevaro_runner/sarn.h"
#include "runner_fixtures.h"

namespace mevaro_runner {
namespace {

using test::Json;
using test::questions;

// load(patch, graph) patches the base config, takes this probe graph unless another is named, and
// returns the files beside the model, so a test can check an error against the config path.
const test::Family<sarn::SarnModel> load{test::sarn_config, "markers_probe"};

// Each input has its own decimal place: marker(0, 2, 13) = 4 + 0 + 2000 + 1300000 = 1302004. That
// is below 2^24, where a float holds every integer exactly, so the tests can compare with ==.
float marker(int qtype, int row, int width) { return 4.0f + 100.0f * qtype + 1000.0f * row + 100000.0f * width; }

// A choice with three options (13 tokens with the state "hello world") and a
// noul without descriptions: its row (10 tokens) and its state-free row (8).
const char* kChoiceAndNoul = R"({
  "q1": {"type": "choice", "instructions": "pick one", "criteria": ["red", "green", "blue"]},
  "q2": {"type": "noul", "instructions": "sky"}
})";

TEST(SarnRun, SortsRowsByLengthAndGivesEachQuestionItsOwn) {
  auto l = load({{"noul", {{"zero_shot_prior", {{"a", 2.0}, {"b", 0.5}}}}}});
  ASSERT_TRUE(l.model.ok()) << l.model.error().to_string();
  const auto qs = questions(kChoiceAndNoul);
  // encode keeps the order of the questions and puts the state-free row second. The lengths 13, 10
  // and 8 fix the order of the sorted batch checked below.
  auto encoded = l.model->encode("hello world", qs);
  ASSERT_TRUE(encoded.ok()) << encoded.error().to_string();
  ASSERT_EQ(encoded->questions.size(), 2u);
  EXPECT_EQ(encoded->questions[0].rows[0].ids.size(), 13u);
  ASSERT_EQ(encoded->questions[1].rows.size(), 2u);
  EXPECT_EQ(encoded->questions[1].rows[0].ids.size(), 10u);
  EXPECT_EQ(encoded->questions[1].rows[1].ids.size(), 8u);

  auto out = l.model->run("hello world", qs);
  ASSERT_TRUE(out.ok()) << out.error().to_string();
  ASSERT_EQ(out->scores.size(), 2u);
  // Sorted: the state-free row (0), the noul row (1), the choice row (2); T = 13.
  const float c = marker(0, 2, 13);
  // The choice question is first in the request but last in the batch, so finding row 2 here
  // proves that scores return to question order.
  EXPECT_EQ(out->scores[0].logits, (std::vector<float>{c, c, c}));
  // Noul, false first: f, then t - (b + a * (zt - zf)) with zt = zf.
  const float t = marker(2, 1, 13);
  // Both noul markers read the same mask id, so zt - zf is 0 and a has no effect: false stays
  // 1301204 and true becomes 1301204 - 0.5 = 1301203.5, still exact in a float.
  EXPECT_EQ(out->scores[1].logits, (std::vector<float>{t, t - 0.5f}));
  EXPECT_FALSE(out->scores[0].second.has_value());
  // 13 + 10 + 8: the state-free row counts, the padding up to width 13 does not.
  EXPECT_EQ(out->tokens, 31u);
  EXPECT_EQ(out->state_tokens, 2u);
  EXPECT_FALSE(out->truncated);
}

TEST(SarnRun, ShortRowsArePaddedToEight) {
  auto l = load();
  ASSERT_TRUE(l.model.ok());
  auto out = l.model->run("", questions(R"({"q": {"type": "choice", "instructions": "pick", "criteria": ["red"]}})"));
  ASSERT_TRUE(out.ok()) << out.error().to_string();
  // Six tokens padded to width 8 give 4 + 800000 = 800004, while tokens still counts the six.
  EXPECT_EQ(out->scores[0].logits, (std::vector<float>{marker(0, 0, 8)}));
  EXPECT_EQ(out->tokens, 6u);
}

TEST(SarnRun, ALongStateIsCutAndCountedWhole) {
  auto l = load({{"max_len", 12}});
  ASSERT_TRUE(l.model.ok());
  std::string state;
  for (int i = 0; i < 30; ++i) state += "alpha ";
  auto out = l.model->run(state, questions(R"({"q": {"type": "choice", "instructions": "pick", "criteria": ["red", "blue"]}})"));
  ASSERT_TRUE(out.ok()) << out.error().to_string();
  EXPECT_TRUE(out->truncated);
  // The state's 30 words are counted before the cut; tokens below counts the row that ran, cut to
  // max_len.
  EXPECT_EQ(out->state_tokens, 30u);
  EXPECT_EQ(out->tokens, 12u);
}

TEST(SarnRun, MisfitOutputsAreModelErrors) {
  const char* two = R"({"a": {"type": "choice", "instructions": "pick", "criteria": ["red", "blue"]},
                        "b": {"type": "choice", "instructions": "pick", "criteria": ["red", "green"]}})";
  struct Case {
    const char* graph;
    Json patch;
    const char* message;
  };
  // The narrow graph returns one column fewer than it has slots. With min_markers 5 that is 4
  // columns, enough for the two options of either question, yet still an error: the logits must
  // cover the slots, and the message names 5, not 2.
  const Case cases[] = {
      {"markers_narrow", Json::object(), "model files: logits has shape [2, 1] for 2 rows of up to 2 markers"},
      {"markers_narrow", {{"min_markers", 5}}, "model files: logits has shape [2, 4] for 2 rows of up to 5 markers"},
      {"markers_one_row", Json::object(), "model files: logits has shape [1, 2] for 2 rows of up to 2 markers"},
  };
  for (const auto& c : cases) {
    auto l = load(c.patch, c.graph);
    ASSERT_TRUE(l.model.ok()) << c.graph;
    auto out = l.model->run("", questions(two));
    ASSERT_FALSE(out.ok()) << c.graph;
    EXPECT_EQ(out.error().to_string(), c.message);
  }
  // min_markers 0 counts as 1.
  auto zero = load({{"min_markers", 0}});
  ASSERT_TRUE(zero.model.ok());
  EXPECT_EQ(zero.model->min_markers(), 1u);
}

TEST(SarnLoad, ContractAndConfigChecks) {
  // The third graph has the right inputs and is refused for its output name alone.
  test::expect_refused_graphs(
      load,
      R"( do not match contract M (["input_ids", "attention_mask", "marker_pos", "marker_mask", "qtype"] -> "logits"))",
      {
          {"markers_extra_input",
           R"(["input_ids", "attention_mask", "marker_pos", "marker_mask", "qtype", "token_type_ids"])"},
          {"markers_no_qtype", R"(["input_ids", "attention_mask", "marker_pos", "marker_mask"])"},
          {"markers_renamed_output", R"(["input_ids", "attention_mask", "marker_pos", "marker_mask", "qtype"])"},
      });
  auto engine = load({{"engine", "torch"}});
  ASSERT_FALSE(engine.model.ok());
  EXPECT_EQ(engine.model.error().message(),
            "unsupported engine/layout torch/sarn-option-marker-v1; this engine serves onnx/sarn-option-marker-v1");
  auto short_len = load({{"max_len", 7}});
  ASSERT_FALSE(short_len.model.ok());
  EXPECT_EQ(short_len.model.error().message(), short_len.files.files.config.string() + ": max_len=7 is too short");
  auto m = test::model("markers_probe", test::sarn_config());
  auto metal = sarn::SarnModel::load_files(m.files, engine::Device::Metal, 1);
  ASSERT_FALSE(metal.ok());
  EXPECT_EQ(metal.error().message(), "this build of mevaro has no MLX support");
}

TEST(SarnLoad, EngineLoadServesTheLayout) {
  auto m = test::model("markers_probe", test::sarn_config());
  auto e = engine::load(m.files, engine::Device::Cpu, 1);
  ASSERT_TRUE(e.ok()) << e.error().to_string();
  // No Sarn type is named on this path: engine::load must pick the runner from the files. Only the
  // true side has a description, yet the noul question still gives two logits.
  auto out = (*e)->run_json("", Json::parse(R"({"q": {"type": "noul", "instructions": "sky", "criteria": {"true": "blue"}}})"));
  ASSERT_TRUE(out.ok()) << out.error().to_string();
  ASSERT_EQ(out->scores.size(), 1u);
  EXPECT_EQ(out->scores[0].logits.size(), 2u);
}

}  // namespace
}  // namespace mevaro_runner
