// The Vesk runner against the probe graph, which echoes its inputs:
// logits[r][k] = input_ids[r][marker_pos[r][k]] + 1000 * qtype[r] + 100000 * r
// (-1 where marker_mask is false), act_logits[r] = [sum of attention_mask,
// sum of input_ids].
#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "mevaro_runner/onnx.h"
#include "runner_fixtures.h"

namespace mevaro_runner {
namespace {

using engine::Device;
using mevaro_decision::question::QuestionMap;
using test::Json;

constexpr float kMask = 4;  // the mask id of the base config

const test::Family<onnx::OnnxModel> load{test::vesk_config, "vesk_probe"};

using test::questions;

// A choice question with three options, then a noul question.
const char* kTwoQuestions = R"({
  "q1": {"type": "choice", "instructions": "pick one", "criteria": ["red", "green", "blue"]},
  "q2": {"type": "noul", "instructions": "the sky is blue"}
})";

TEST(VeskRun, ReadsEachQuestionsLogitsAtItsMarkersAndTheActRow) {
  auto l = load({{"special_tokens", {{"pad", 7}}}});
  ASSERT_TRUE(l.model.ok()) << l.model.error().to_string();
  const auto qs = questions(kTwoQuestions);
  auto encoded = l.model->encode("hello world", qs);
  ASSERT_TRUE(encoded.ok()) << encoded.error().to_string();
  ASSERT_EQ(encoded->rows.size(), 2u);
  EXPECT_EQ(encoded->state_tokens, 2u);
  const auto& r0 = encoded->rows[0].ids;
  const auto& r1 = encoded->rows[1].ids;
  ASSERT_EQ(encoded->rows[0].markers.size(), 3u);
  ASSERT_EQ(encoded->rows[1].markers.size(), 2u);

  auto out = l.model->run("hello world", qs);
  ASSERT_TRUE(out.ok()) << out.error().to_string();
  ASSERT_EQ(out->scores.size(), 2u);
  // Row 0 is a choice (kind 0); row 1 a noul (kind 2), the second row of the batch.
  EXPECT_EQ(out->scores[0].logits, (std::vector<float>{kMask, kMask, kMask}));
  EXPECT_EQ(out->scores[1].logits, (std::vector<float>{kMask + 102000, kMask + 102000}));

  // The shorter row is padded with the pad id (7) and masked off under it.
  const std::size_t width = std::max(r0.size(), r1.size());
  auto sum = [](const std::vector<std::uint32_t>& ids) {
    return std::accumulate(ids.begin(), ids.end(), 0.0f, [](float a, std::uint32_t b) { return a + b; });
  };
  ASSERT_TRUE(out->scores[0].second && out->scores[1].second);
  EXPECT_EQ(*out->scores[0].second,
            (std::vector<float>{float(r0.size()), sum(r0) + 7.0f * float(width - r0.size())}));
  EXPECT_EQ(*out->scores[1].second,
            (std::vector<float>{float(r1.size()), sum(r1) + 7.0f * float(width - r1.size())}));

  EXPECT_EQ(out->tokens, r0.size() + r1.size());
  EXPECT_EQ(out->state_tokens, 2u);
  EXPECT_FALSE(out->truncated);
}

TEST(VeskRun, EachBatchReadsItsOwnOutputRows) {
  // Two rows of 20000 ids cannot share a batch (2 x 20000 > 32768), so the
  // noul question is row 0 of the second batch.
  auto l = load({{"max_len", 20000}});
  ASSERT_TRUE(l.model.ok()) << l.model.error().to_string();
  std::string state;
  for (int i = 0; i < 20000; ++i) state += "alpha ";
  auto out = l.model->run(state, questions(kTwoQuestions));
  ASSERT_TRUE(out.ok()) << out.error().to_string();
  EXPECT_EQ(out->scores[0].logits, (std::vector<float>{kMask, kMask, kMask}));
  EXPECT_EQ(out->scores[1].logits, (std::vector<float>{kMask + 2000, kMask + 2000}));
  EXPECT_EQ((*out->scores[1].second)[0], 20000.0f);
  EXPECT_TRUE(out->truncated);
  EXPECT_EQ(out->tokens, 40000u);
}

TEST(VeskRun, ConcurrentRunsMatchSequentialOnes) {
  auto l = load();
  ASSERT_TRUE(l.model.ok());
  test::expect_concurrent_runs_match(*l.model, {"hello world"}, {questions(kTwoQuestions)}, 3, 20);
}

TEST(VeskRun, MinMarkersWidensTheMarkerSlotsButNotTheLogits) {
  // The narrow probe answers one column fewer than it has slots: with four
  // slots it still covers two markers, with the batch's own two it would not.
  const char* two_noul = R"({"a": {"type": "noul", "instructions": "x"}, "b": {"type": "noul", "instructions": "y"}})";
  auto four = load({{"min_markers", 4}}, "vesk_narrow");
  ASSERT_TRUE(four.model.ok()) << four.model.error().to_string();
  auto out = four.model->run("hello", questions(two_noul));
  ASSERT_TRUE(out.ok()) << out.error().to_string();
  EXPECT_EQ(out->scores[0].logits, (std::vector<float>{2004, 2004}));
  EXPECT_EQ(out->scores[1].logits, (std::vector<float>{102004, 102004}));

  auto own = load({{"min_markers", 1}}, "vesk_narrow");
  ASSERT_TRUE(own.model.ok());
  auto narrow = own.model->run("hello", questions(two_noul));
  ASSERT_FALSE(narrow.ok());
  EXPECT_EQ(narrow.error().to_string(), "model files: logits has shape [2, 1] for 2 rows of up to 2 markers");
}

TEST(VeskRun, MarkerSlotsTooManyForMemoryAreAnErrorNotAnOverflow) {
  // 4 rows x 2^62 slots wraps to 0 cells in 64 bits; the batch must be
  // refused rather than filled through a buffer of the wrapped size.
  auto l = load({{"min_markers", std::uint64_t{1} << 62}});
  ASSERT_TRUE(l.model.ok()) << l.model.error().to_string();
  auto out = l.model->run("hello", questions(R"({"a": {"type": "noul", "instructions": "x"},
    "b": {"type": "noul", "instructions": "x"}, "c": {"type": "noul", "instructions": "x"},
    "d": {"type": "noul", "instructions": "x"}})"));
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().to_string(),
            "model files: a batch of 4 rows cannot hold 4611686018427387904 marker slots");
}

TEST(VeskRun, MisfitOutputsAreErrorsNeverGarbage) {
  const auto qs = questions(kTwoQuestions);
  // Each graph fails twice alike: a failed run keeps no lock and leaves the model usable.
  test::expect_misfit_outputs(
      load,
      {
          {"vesk_narrow", Error::Kind::Model, "model files: logits has shape [2, 2] for 2 rows of up to 3 markers"},
          {"vesk_logits_one_row", Error::Kind::Model,
           "model files: logits has shape [1, 3] for 2 rows of up to 3 markers"},
          {"vesk_act_one_row", Error::Kind::Model, "model files: act_logits has shape [1, 2] for 2 rows"},
          {"vesk_logits_3d", Error::Kind::Model, "model files: logits: shape [2, 3, 1] has 3 dimensions, expected 2"},
          {"vesk_logits_int", Error::Kind::Ort, "onnx runtime: output logits has element type 7, expected float"},
          {"vesk_no_act", Error::Kind::Model, "model files: the graph has no output act_logits"},
          {"vesk_no_qtype", Error::Kind::Ort, ""},
      },
      "hello", qs);
  // Wider logits than markers are fine: each question takes its own count.
  auto wide = load({}, "vesk_wide");
  ASSERT_TRUE(wide.model.ok());
  auto out = wide.model->run("hello", qs);
  ASSERT_TRUE(out.ok()) << out.error().to_string();
  EXPECT_EQ(out->scores[0].logits.size(), 3u);
  EXPECT_EQ(out->scores[1].logits.size(), 2u);
}

TEST(VeskRun, TooManyOptionsNamesTheQuestion) {
  auto l = load({{"max_len", 16}, {"head_max_len", 8}});
  ASSERT_TRUE(l.model.ok()) << l.model.error().to_string();
  auto out = l.model->run("hello", questions(R"({
    "q1": {"type": "noul", "instructions": "x"},
    "many": {"type": "choice", "instructions": "pick",
             "criteria": ["a", "b", "c", "x", "y", "z", "red", "green", "blue", "small"]}
  })"));
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().kind(), Error::Kind::Decision);
  EXPECT_EQ(out.error().to_string(),
            "question many: 10 options exceed the model's option budget (head_max_len=8)");
}

TEST(VeskRun, ALongStateIsCutButCountedWhole) {
  auto l = load({{"max_len", 24}});
  ASSERT_TRUE(l.model.ok()) << l.model.error().to_string();
  const std::string state = "alpha beta gamma delta alpha beta gamma delta alpha beta gamma delta alpha beta";
  auto out = l.model->run(state, questions(R"({"q": {"type": "noul", "instructions": "x"}})"));
  ASSERT_TRUE(out.ok()) << out.error().to_string();
  EXPECT_TRUE(out->truncated);
  EXPECT_EQ(out->state_tokens, 14u);
  EXPECT_EQ(out->tokens, 24u);
}

TEST(VeskRun, NoQuestionsStillTokenizesTheStateAndRunsNothing) {
  // The broken graph proves that no batch runs.
  auto l = load({}, "vesk_no_act");
  ASSERT_TRUE(l.model.ok());
  auto out = l.model->run(Json::parse(R"({"task": "sort"})"), QuestionMap());
  ASSERT_TRUE(out.ok()) << out.error().to_string();
  EXPECT_TRUE(out->scores.empty());
  EXPECT_EQ(out->tokens, 0u);
  EXPECT_EQ(out->state_tokens, 2u);  // {"task": "sort"} splits into two words
  EXPECT_FALSE(out->truncated);
}

TEST(VeskLoad, ConfigProblemsNameTheFile) {
  auto wrong = load({{"engine", "onnx "}});
  ASSERT_FALSE(wrong.model.ok());
  EXPECT_EQ(wrong.model.error().to_string(),
            "model files: unsupported engine/layout onnx /vesk-markers-v1; this runner serves onnx/vesk-markers-v1");

  Json config = test::vesk_config();
  config.erase("max_len");
  auto m = test::model("vesk_probe", config);
  auto missing = onnx::OnnxModel::load_files(m.files, Device::Cpu, 1);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message().rfind(m.files.config.string() + ": missing field `max_len`", 0), 0u)
      << missing.error().message();

  // Keys of other families are ignored.
  auto extra = load({{"contract", {{"seq_multiple", 0}}}, {"weights_in_memory", "BF16"}});
  EXPECT_TRUE(extra.model.ok()) << extra.model.error().to_string();
}

}  // namespace
}  // namespace mevaro_runner
