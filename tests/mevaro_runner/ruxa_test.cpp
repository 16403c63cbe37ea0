// The Ruxa runner against the probe graph, which echoes its inputs:
// scores[r][k] = input_ids[r][opt_pos[r][k]] + 1000 * decide_pos[r] + 100000 * width.
// The id at every option position is option_close (8), so a score tells the
// row's length (decide_pos + 1) and the batch's padded width.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mevaro_runner/ruxa.h"
#include "runner_fixtures.h"

namespace mevaro_runner {
namespace {

using engine::Device;
using mevaro_decision::question::QuestionMap;
using test::Json;

const test::Family<ruxa::RuxaModel> load{test::ruxa_config, "ruxa_probe"};

using test::questions;

// Every option of a row scores the same, because the id read is option_close each time. score(17,
// 24) is 8 + 16000 + 2400000 = 2416008, small enough for a float to hold exactly, so the tests can
// compare with ==.
float score(std::size_t length, std::size_t width) { return float(8 + 1000 * (length - 1) + 100000 * width); }

// With the empty state, a row is: state, question, the instruction words,
// (open, option word, close) per option, decide.
// "long": 5 + 3 * 3 + 3 = 17 ids; "short": 3 + 3 + 3 = 9 ids.
const char* kLongThenShort = R"({
  "long": {"type": "choice", "instructions": "pick the best one now", "criteria": {"red": null, "green": null, "blue": null}},
  "short": {"type": "choice", "instructions": "pick the best", "criteria": {"red": null}}
})";

TEST(RuxaRun, PadsToTheSeqMultipleAndAnswersInQuestionOrder) {
  auto l = load();  // seq_multiple 8: 17 -> 24, 9 -> 16; one batch of width 24
  ASSERT_TRUE(l.model.ok()) << l.model.error().to_string();
  // The short row is padded to the batch's 24 and not to its own 16, so its score carries the same
  // width term. The 26 tokens are 17 + 9, without padding, and the empty state counts 0.
  test::expect_answers(*l.model, questions(kLongThenShort),
                       {{std::vector<float>(3, score(17, 24)), {score(9, 24)}}, 26, 0});

  // A multiple of 1 turns rounding off, leaving the batch as wide as its longest row, 17. The
  // patch replaces this one key and keeps the rest of "contract".
  test::expect_logits_with(load, {{"contract", {{"seq_multiple", 1}}}}, questions(kLongThenShort),
                           {std::vector<float>(3, score(17, 17)), {score(9, 17)}});
}

TEST(RuxaRun, RowsOfEqualLengthKeepQuestionOrder) {
  // 10 ids each: two options with one instruction word, one option with four.
  auto l = load();
  ASSERT_TRUE(l.model.ok());
  auto out = l.model->run("", questions(R"({
    "two": {"type": "choice", "instructions": "pick", "criteria": {"red": null, "green": null}},
    "one": {"type": "choice", "instructions": "pick the best one", "criteria": {"blue": null}},
    "noul": {"type": "noul", "instructions": "x y z"}
  })"));
  ASSERT_TRUE(out.ok()) << out.error().to_string();
  ASSERT_EQ(out->scores.size(), 3u);
  // Both 10-id rows score 8 + 9000 + 1600000 = 1609008, so the number of logits, 2 against 1, is
  // what would reveal swapped answers.
  EXPECT_EQ(out->scores[0].logits, (std::vector<float>(2, score(10, 16))));
  EXPECT_EQ(out->scores[1].logits, (std::vector<float>{score(10, 16)}));
  // A noul question has the two options no and yes: 2 markers, 3 words, 6 option ids and decide
  // make 12, which also rounds up to 16.
  EXPECT_EQ(out->scores[2].logits, (std::vector<float>(2, score(12, 16))));
}

TEST(RuxaRun, ALongStateStillRunsAndIsCountedWhole) {
  // The limit of 3 includes the state marker, so two of the five words are kept. state_tokens
  // still reports all five.
  auto l = load({{"max_state_tokens", 3}});
  ASSERT_TRUE(l.model.ok());
  auto out = l.model->run("alpha beta gamma delta hello", questions(R"({"q": {"type": "noul", "instructions": "x"}})"));
  ASSERT_TRUE(out.ok()) << out.error().to_string();
  EXPECT_TRUE(out->truncated);
  EXPECT_EQ(out->state_tokens, 5u);
  // state + 2 kept words, question, x, (open, no, close), (open, yes, close), decide
  EXPECT_EQ(out->tokens, 12u);
  EXPECT_EQ(out->scores[0].logits, (std::vector<float>(2, score(12, 16))));
}

TEST(RuxaRun, LayoutErrorsEndTheRun) {
  // One question over the limit fails the whole run: the valid "ok" question before it gets no
  // answer either.
  auto l = load({{"max_options", 2}});
  ASSERT_TRUE(l.model.ok());
  auto out = l.model->run("", questions(R"({
    "ok": {"type": "noul", "instructions": "x"},
    "q1": {"type": "choice", "instructions": "x", "criteria": {"a": null, "b": null, "c": null}}
  })"));
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().kind(), Error::Kind::Decision);
  EXPECT_EQ(out.error().to_string(), "question q1: 3 options exceed the model's option budget (head_max_len=2)");
}

TEST(RuxaRun, ConcurrentRunsMatchSequentialOnes) {
  auto l = load();
  ASSERT_TRUE(l.model.ok());
  // The sets differ in row count and in options per row (3 and 1, then 2, then 4), so results
  // mixed up between threads would not compare equal. Set i runs with state i, so the two lists
  // must stay the same length.
  const std::vector<QuestionMap> sets = {questions(kLongThenShort),
                                         questions(R"({"n": {"type": "noul", "instructions": "x y"}})"),
                                         questions(R"({"s": {"type": "score", "instructions": "rate it",
                                                             "criteria": ["small", "big", "a", "b"]}})")};
  // Thread t starts at set t % 3 and moves on by one each round, so the threads begin on different
  // inputs. The sequential results are collected first, before any thread starts.
  test::expect_concurrent_runs_match(*l.model, {"", "hello world", "alpha beta gamma"}, sets, 4, 20);
}

TEST(RuxaRun, MisfitOutputsAreErrorsAndReleaseTheLock) {
  // The long and short questions make the 2 rows in these shapes, and the long one sets the 3
  // options. Four columns are refused even though the three needed ones are there.
  test::expect_misfit_outputs(
      load,
      {
          {"ruxa_wide", Error::Kind::Model, "model files: scores has shape [2, 4] for 2 rows of up to 3 options"},
          {"ruxa_scores_3d", Error::Kind::Model, "model files: scores: shape [2, 3, 1] has 3 dimensions, expected 2"},
          {"ruxa_scores_int", Error::Kind::Ort, "onnx runtime: output scores has element type 7, expected float"},
      },
      "", questions(kLongThenShort));
}

TEST(RuxaLoad, GraphsOutsideTheContractAreRefused) {
  // The second graph has the right number of inputs with attention_mask in place of decide_pos, so
  // a check on the count alone would accept it.
  test::expect_refused_graphs(load,
                              R"( do not match the ruxa contract (["input_ids", "decide_pos", "opt_pos"] -> "scores"))",
                              {
                                  {"ruxa_extra_input", R"(["input_ids", "decide_pos", "opt_pos", "attention_mask"])"},
                                  {"ruxa_wrong_inputs", R"(["input_ids", "attention_mask", "opt_pos"])"},
                                  {"ruxa_renamed_output", R"(["input_ids", "decide_pos", "opt_pos"])"},
                              });
}

// Some messages quote values the patch does not set, such as max_row_tokens=128 and max_options=6.
// They come from ruxa.json, so a change there must be repeated here.
TEST(RuxaLoad, ConfigChecksComeFirstAndNameTheFile) {
  // Each message follows "{config path}: ", or is the whole text when no_path.
  test::expect_config_errors(load, {
      {{{"layout", "ruxa-pointer-v2"}},
       "unsupported engine/layout onnx/ruxa-pointer-v2; this engine serves onnx/ruxa-pointer-v1",
       true},
      {{{"max_state_tokens", 0}}, "max_state_tokens=0 and max_row_tokens=128 must be positive"},
      {{{"min_options", 7}}, "min_options=7 does not fit max_options=6"},
      {{{"contract", {{"seq_multiple", 0}}}}, "contract.seq_multiple must be positive"},
  });
  // This shows that the precision name is case-sensitive: "bf16" loads and "BF16" does not.
  test::expect_weights_in_memory(load);
}

}  // namespace
}  // namespace mevaro_runner
