// The decision-endpoint runner against the probe graph, which echoes its
// inputs: logits[r][k] = input_ids[r][cand_pos[r][k]] + 1000 * query_pos[r]
// + 100000 * width. The id at every candidate endpoint is "</option>",
// unknown to the word-level tokenizer ([UNK] 1), so a logit tells the row's
// length (query_pos + 1) and the batch's padded width.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mevaro_runner/decision.h"
#include "runner_fixtures.h"

namespace mevaro_runner {
namespace {

using test::Json;
using test::questions;

const test::Family<decision::DecisionModel> load{test::decision_config, "decision_probe"};

float logit(std::size_t length, std::size_t width) { return float(1 + 1000 * (length - 1) + 100000 * width); }

// With the empty state a row is: "Context:", "Task", "type:", the kind,
// "Question:", the instruction words, "Options:", three words per option
// block, then the twelve words of the tail.
// "long": 18 + 5 + 3 * 3 = 32 ids; "short": 18 + 3 + 3 = 24 ids.
const char* kLongThenShort = R"({
  "long": {"type": "choice", "instructions": "pick the best one now", "criteria": {"red": null, "green": null, "blue": "x"}},
  "short": {"type": "choice", "instructions": "pick the best", "criteria": {"red": null}}
})";

TEST(DecisionRun, PadsToTheSeqMultipleAndAnswersInQuestionOrder) {
  auto l = load({{"contract", {{"seq_multiple", 10}}}});  // 32 -> 40, 24 -> 30: one batch of width 40
  ASSERT_TRUE(l.model.ok()) << l.model.error().to_string();
  // The short row's slots 1 and 2 are padding: only its own option is read.
  test::expect_answers(*l.model, questions(kLongThenShort),
                       {{std::vector<float>(3, logit(32, 40)), {logit(24, 40)}}, 56, 0});

  test::expect_logits_with(load, {{"contract", {{"seq_multiple", 1}}}}, questions(kLongThenShort),
                           {std::vector<float>(3, logit(32, 32)), {logit(24, 32)}});
}

TEST(DecisionRun, StateTokensAndEmptyRequests) {
  auto l = load();  // seq_multiple 8
  ASSERT_TRUE(l.model.ok());
  // A string state enters as its own text: two more words per row. Each
  // default noul description adds six words to its block.
  auto out = l.model->run("hello world", questions(R"({"n": {"type": "noul", "instructions": "x"}})"));
  ASSERT_TRUE(out.ok()) << out.error().to_string();
  EXPECT_EQ(out->state_tokens, 2u);
  EXPECT_EQ(out->scores[0].logits, (std::vector<float>(2, logit(39, 40))));
  EXPECT_EQ(out->tokens, 39u);

  auto none = l.model->run(Json::parse(R"({"b": "hello", "a": "world"})"), mevaro_decision::question::QuestionMap{});
  ASSERT_TRUE(none.ok()) << none.error().to_string();
  EXPECT_TRUE(none->scores.empty());
  EXPECT_EQ(none->tokens, 0u);
  EXPECT_EQ(none->state_tokens, 1u);  // {"a":"world","b":"hello"} is one word
}

TEST(DecisionRun, LayoutErrorsEndTheRun) {
  auto l = load({{"max_row_tokens", 26}});
  ASSERT_TRUE(l.model.ok());
  auto out = l.model->run("", questions(R"({
    "ok": {"type": "choice", "instructions": "x", "criteria": {"red": null}},
    "long": {"type": "choice", "instructions": "x y z", "criteria": {"red": null, "green": null}}
  })"));
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().kind(), Error::Kind::Decision);
  EXPECT_EQ(out.error().to_string(),
            "question \"long\": the row is 27 tokens; the model's limit is 26 and nothing is truncated");
  auto list = l.model->run("", questions(R"({"c": {"type": "choice", "instructions": "x", "criteria": ["a"]}})"));
  ASSERT_FALSE(list.ok());
  EXPECT_EQ(list.error().kind(), Error::Kind::Decision);
}

TEST(DecisionRun, MisfitOutputsAreErrorsAndReleaseTheLock) {
  // Each graph fails twice alike: a failed run keeps no lock and leaves the model usable.
  test::expect_misfit_outputs(
      load,
      {
          {"decision_wide", Error::Kind::Model, "model files: logits has shape [2, 4] for 2 rows of up to 3 options"},
          {"decision_logits_3d", Error::Kind::Model,
           "model files: logits: shape [2, 3, 1] has 3 dimensions, expected 2"},
          {"decision_logits_int", Error::Kind::Ort, "onnx runtime: output logits has element type 7, expected float"},
      },
      "", questions(kLongThenShort));
}

TEST(DecisionLoad, GraphsOutsideTheContractAreRefused) {
  test::expect_refused_graphs(
      load, R"( do not match the decision contract (["input_ids", "query_pos", "cand_pos"] -> "logits"))",
      {
          {"decision_extra_input", R"(["input_ids", "query_pos", "cand_pos", "attention_mask"])"},
          {"decision_wrong_inputs", R"(["input_ids", "attention_mask", "cand_pos"])"},
          {"decision_renamed_output", R"(["input_ids", "query_pos", "cand_pos"])"},
          {"ruxa_probe", R"(["input_ids", "decide_pos", "opt_pos"])"},
      });
}

TEST(DecisionLoad, ConfigChecksComeFirstAndNameTheFile) {
  // Each message follows "{config path}: ", or is the whole text when no_path.
  test::expect_config_errors(load, {
      {{{"layout", "decider-slots-v1"}},
       "unsupported engine/layout onnx/decider-slots-v1; this engine serves onnx/decision-endpoint-v1",
       true},
      {{{"engine", "mlx"}},
       "unsupported engine/layout mlx/decision-endpoint-v1; this engine serves onnx/decision-endpoint-v1",
       true},
      {{{"prompt_version", "abc"}},
       "prompt_version \"abc\" is not \"structured-segmented-candidate-endpoints-global-query-v2\""},
      {{{"min_options", 0}}, "min_options=0 does not fit max_options=6 and max_score_levels=5"},
      {{{"contract", {{"seq_multiple", 0}}}}, "contract.seq_multiple must be positive"},
      {{{"choice_null_description", "label"}},
       "unknown variant `label`, expected `null` or `key` at line 12 column 36"},
  });
  Json no_contract = test::decision_config();
  no_contract.erase("contract");
  auto m = test::model("decision_probe", no_contract);
  auto missing = decision::DecisionModel::load_files(m.files, engine::Device::Cpu, 1);
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().message().find(m.files.config.string() + ": missing field `contract`"), std::string::npos)
      << missing.error().message();

  auto keyed = load({{"choice_null_description", "key"}});
  ASSERT_TRUE(keyed.model.ok()) << keyed.model.error().to_string();
  EXPECT_EQ(keyed.model->layout().choice_null_description, mevaro_decision::decision::NullDescription::Key);
}

}  // namespace
}  // namespace mevaro_runner
