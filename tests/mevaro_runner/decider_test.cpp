// The decider runner against the probe graph, which echoes its inputs:
// label_logits[r][k] = k + 10 * input_ids[r][slot_pos[r]] + 100 * slot_pos[r]
// + 100000 * width, for 8 columns (3 in decider_three_columns). Every slot
// holds "(", unknown to the word-level tokenizer ([UNK] 1).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mevaro_decision/decider.h"
#include "mevaro_runner/decider.h"
#include "runner_fixtures.h"

namespace mevaro_runner {
namespace {

using mevaro_decision::question::QuestionMap;
using test::Json;
using test::questions;

const test::Family<decider::DeciderModel> load{test::decider_config, "decider_probe"};

// The first n label logits of a row of `length` ids in a batch `width` wide.
std::vector<float> labels(std::size_t n, std::size_t length, std::size_t width) {
  std::vector<float> out;
  for (std::size_t k = 0; k < n; ++k) out.push_back(float(k + 10 + 100 * (length - 1) + 100000 * width));
  return out;
}

// With the empty state a text-form row is: "Context:", "Question:", the
// instruction words, "Options:", two words per option, "Answer:", "(".
// "long": 5 + 5 + 2 * 3 = 16 ids; "short": 5 + 4 + 2 * 2 = 13 ids.
const char* kLongThenShort = R"({
  "long": {"type": "choice", "instructions": "pick the best one now", "criteria": ["red", "green", "blue"]},
  "short": {"type": "choice", "instructions": "pick the best one", "criteria": {"red": null, "green": ""}}
})";

TEST(DeciderRun, PadsToTheSeqMultipleAndAnswersInQuestionOrder) {
  auto l = load();  // seq_multiple 8: both rows count 16, one batch 16 wide
  ASSERT_TRUE(l.model.ok()) << l.model.error().to_string();
  // The short row's slot is 12.
  test::expect_answers(*l.model, questions(kLongThenShort), {{labels(3, 16, 16), labels(2, 13, 16)}, 29, 1});

  test::expect_logits_with(load, {{"contract", {{"seq_multiple", 64}}}}, questions(kLongThenShort),
                           {labels(3, 16, 64), labels(2, 13, 64)});
}

TEST(DeciderRun, IsolatedLevelsAndTheLabelNeed) {
  auto l = load({{"isolated_levels", true}, {"isolated_row_temperature", 2}});
  ASSERT_TRUE(l.model.ok()) << l.model.error().to_string();
  const auto score = questions(R"({"s": {"type": "score", "instructions": "rate it",
                                         "criteria": ["small", "big", "a", "b", "c"]}})");
  auto out = l.model->run("", score);
  ASSERT_TRUE(out.ok()) << out.error().to_string();
  // Five yes/no rows; yes - no is always 1 in the probe.
  const float each = static_cast<float>(mevaro_decision::decider::log_sigmoid(0.5));
  EXPECT_EQ(out->scores[0].logits, std::vector<float>(5, each));

  // Three columns serve noul questions (need 2) but not a four-option
  // choice, nor five isolated levels (the need counts levels).
  auto narrow = load({{"isolated_levels", true}}, "decider_three_columns");
  ASSERT_TRUE(narrow.model.ok()) << narrow.model.error().to_string();
  EXPECT_TRUE(narrow.model->run("", questions(R"({"n": {"type": "noul", "instructions": "x"}})")).ok());
  auto four = narrow.model->run("", questions(R"({"n": {"type": "noul", "instructions": "x"},
      "c": {"type": "choice", "instructions": "x", "criteria": ["a", "b", "c", "x"]}})"));
  ASSERT_FALSE(four.ok());
  EXPECT_EQ(four.error().to_string(), "model files: label_logits has shape [2, 3] for 2 rows of up to 4 options");
  auto levels = narrow.model->run("", score);
  ASSERT_FALSE(levels.ok());
  EXPECT_EQ(levels.error().to_string(), "model files: label_logits has shape [5, 3] for 5 rows of up to 5 options");
}

TEST(DeciderRun, TokenFormRowsAndALongContext) {
  auto l = load({{"max_ctx_tokens", 3}});
  ASSERT_TRUE(l.model.ok());
  // Five options (narrow 4): head, then open id, label id, ")" and the
  // option per option, then "Answer:" "(".
  auto out = l.model->run("alpha beta gamma delta hello", questions(R"({
    "wide": {"type": "choice", "instructions": "x", "criteria": ["red", "green", "blue", "small", "big"]},
    "n1": {"type": "noul", "instructions": "x"},
    "n2": {"type": "noul", "instructions": "x y"}
  })"));
  ASSERT_TRUE(out.ok()) << out.error().to_string();
  EXPECT_TRUE(out->truncated);
  EXPECT_EQ(out->state_tokens, 6u);
  // Rows: 3 + 3 + 20 + 2 = 28, 3 + 3 + 4 + 2 = 12, 3 + 4 + 4 + 2 = 13.
  EXPECT_EQ(out->tokens, 53u);
  EXPECT_EQ(out->scores[0].logits, labels(5, 28, 32));
  // One batch: its width is the longest row's, rounded.
  EXPECT_EQ(out->scores[1].logits, labels(2, 12, 32));
  EXPECT_EQ(out->scores[2].logits, labels(2, 13, 32));
}

TEST(DeciderRun, ConcurrentRunsMatchSequentialOnes) {
  auto l = load();
  ASSERT_TRUE(l.model.ok());
  const std::vector<QuestionMap> sets = {questions(kLongThenShort),
                                         questions(R"({"n": {"type": "noul", "instructions": "x y"}})")};
  test::expect_concurrent_runs_match(*l.model, {"", "hello world"}, sets, 3, 10);
}

TEST(DeciderRun, MisfitOutputsAreErrorsAndReleaseTheLock) {
  // Each graph fails twice alike: a failed run keeps no lock and leaves the model usable.
  test::expect_misfit_outputs(load,
                              {
                                  {"decider_logits_3d", Error::Kind::Model,
                                   "model files: label_logits: shape [2, 8, 1] has 3 dimensions, expected 2"},
                                  {"decider_logits_int", Error::Kind::Ort,
                                   "onnx runtime: output label_logits has element type 7, expected float"},
                              },
                              "", questions(kLongThenShort));
  auto l = load();
  ASSERT_TRUE(l.model.ok());
  auto bad = l.model->run("", questions(R"({"q": {"type": "choice", "instructions": "", "criteria": ["a"]}})"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind(), Error::Kind::Decision);
  EXPECT_EQ(bad.error().to_string(), "question \"q\": empty 'instructions'; add the text the model should answer");
}

TEST(DeciderLoad, GraphsOutsideTheContractAreRefused) {
  test::expect_refused_graphs(load,
                              R"( do not match the decider contract (["input_ids", "slot_pos"] -> "label_logits"))",
                              {
                                  {"decider_extra_input", R"(["input_ids", "slot_pos", "attention_mask"])"},
                                  {"decider_wrong_inputs", R"(["input_ids", "attention_mask"])"},
                                  {"decider_renamed_output", R"(["input_ids", "slot_pos"])"},
                              });
}

TEST(DeciderLoad, ConfigChecksComeFirstAndNameTheFile) {
  // Each message follows "{config path}: ", or is the whole text when no_path.
  test::expect_config_errors(load, {
      {{{"layout", "decision-endpoint-v1"}},
       "unsupported engine/layout onnx/decision-endpoint-v1; this engine serves onnx/decider-slots-v1",
       true},
      {{{"labels", {{"ids", {31, 32}}}}}, "labels: 6 strings but 2 ids"},
      {{{"isolated_row_temperature", 0}}, "isolated_row_temperature must be positive, got 0"},
      {{{"independent_rows", false}}, "neutralize_none and packed rows (independent_rows=false) are not supported"},
      {{{"contract", {{"seq_multiple", 0}}}}, "contract.seq_multiple must be positive"},
  });
  test::expect_weights_in_memory(load);
  // The labels record may also be written as an array of its values.
  auto array = load({{"labels", Json::parse(R"([4, ["a", "b", "c", "x", "y", "z"], [31, 32, 33, 49, 50, 51], []])")}});
  ASSERT_TRUE(array.model.ok()) << array.model.error().to_string();
  EXPECT_TRUE(array.model->layout().labels.open_ids.empty());
}

}  // namespace
}  // namespace mevaro_runner
