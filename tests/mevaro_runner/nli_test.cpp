// The NLI runner against the probe, which echoes its inputs:
// scores[r] = [row length + 1000 * r, width, sum of input_ids].
#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "mevaro_runner/nli.h"
#include "runner_fixtures.h"

namespace mevaro_runner {
namespace {

using test::Json;
using test::questions;

const test::Family<nli::NliModel> load{test::nli_config, "nli_probe"};

// One row per label makes five rows: 3 for q1 and 2 for q2. With two state words a q1 row has 7
// ids, and the extra instruction word makes a q2 row 8.
const char* kTwoChoices = R"({
  "q1": {"type": "choice", "instructions": "pick", "criteria": ["red", "green", "blue"]},
  "q2": {"type": "choice", "instructions": "pick one", "criteria": ["a", "b"]}
})";

TEST(NliRun, ReadsTheEntailmentColumnOfEachQuestionsRows) {
  auto l = load();
  ASSERT_TRUE(l.model.ok()) << l.model.error().to_string();
  const auto qs = questions(kTwoChoices);
  auto encoded = l.model->encode("hello world", qs);
  ASSERT_TRUE(encoded.ok()) << encoded.error().to_string();
  ASSERT_EQ(encoded->questions[0].rows.size(), 3u);
  ASSERT_EQ(encoded->questions[1].rows.size(), 2u);
  // cls, hello, world, sep, pick, label, sep.
  EXPECT_EQ(encoded->questions[0].rows[0], (std::vector<std::uint32_t>{2, 54, 55, 3, 14, 26, 3}));

  auto out = l.model->run("hello world", qs);
  ASSERT_TRUE(out.ok()) << out.error().to_string();
  ASSERT_EQ(out->scores.size(), 2u);
  // The row index runs on across questions: q1 owns rows 0 to 2, q2 rows 3 and 4. The first row of
  // q2 gives 8 + 1000 * 3 = 3008, so a slice starting at the wrong row would change the thousands.
  EXPECT_EQ(out->scores[0].logits, (std::vector<float>{7, 1007, 2007}));
  EXPECT_EQ(out->scores[1].logits, (std::vector<float>{3008, 4008}));
  // Ids are summed over the rows without padding, 21 + 16 = 37, so the state's two words count in
  // each row here but once in state_tokens.
  EXPECT_EQ(out->tokens, 3u * 7 + 2u * 8);
  EXPECT_EQ(out->state_tokens, 2u);
  EXPECT_FALSE(out->truncated);
}

TEST(NliRun, NarrowBatchesAreEightWideAndPaddedWithPad) {
  // entailment 1 reads the width; the single noul row gives [sum of ids, width].
  auto l = load({{"classes", {{"entailment", 1}, {"not_entailment", 2}}}, {"special_tokens", {{"pad", 7}}}});
  ASSERT_TRUE(l.model.ok()) << l.model.error().to_string();
  // The noul logits are not_entailment then entailment, here columns 2 and 1. Setting pad to 7
  // makes padding visible in the sum: 52 for the four real ids, 80 with four pads.
  auto out = l.model->run("", questions(R"({"q": {"type": "noul", "instructions": "sky"}})"));
  ASSERT_TRUE(out.ok()) << out.error().to_string();
  // Row cls, sep, sky, sep (4 tokens) plus four pads.
  EXPECT_EQ(out->scores[0].logits, (std::vector<float>{2 + 3 + 44 + 3 + 4 * 7, 8}));
  EXPECT_EQ(out->tokens, 4u);
}

TEST(NliRun, TooFewColumnsForTheClassesFailsEveryRun) {
  // The empty braces give a null patch, which merges nothing, so the base classes stay. The load
  // succeeds; the missing column shows once a run has an output shape to check.
  auto l = load({}, "nli_two_columns");
  ASSERT_TRUE(l.model.ok()) << l.model.error().to_string();
  auto out = l.model->run("hello", questions(kTwoChoices));
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().to_string(), "model files: scores has shape [5, 2] for 5 rows; the classes need 3 columns");
  auto fits = load({{"classes", {{"entailment", 1}, {"not_entailment", 0}}}}, "nli_two_columns");
  ASSERT_TRUE(fits.model.ok());
  EXPECT_TRUE(fits.model->run("hello", questions(kTwoChoices)).ok());
}

TEST(NliRun, StateCountsAndEmptyQuestionMaps) {
  // cls, sep, sky and sep take 4 of the 12 ids, leaving 8 for the 40 state words. state_tokens
  // reports the length before the cut.
  auto l = load({{"max_len", 12}});
  ASSERT_TRUE(l.model.ok());
  std::string state;
  for (int i = 0; i < 40; ++i) state += "alpha ";
  auto out = l.model->run(state, questions(R"({"q": {"type": "noul", "instructions": "sky"}})"));
  ASSERT_TRUE(out.ok()) << out.error().to_string();
  EXPECT_TRUE(out->truncated);
  EXPECT_EQ(out->state_tokens, 40u);
  EXPECT_EQ(out->tokens, 12u);

  // With no questions there is no row to cut, so truncated stays false although the same state was
  // cut above.
  auto none = l.model->run(state, {});
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->scores.empty());
  EXPECT_EQ(none->tokens, 0u);
  EXPECT_EQ(none->state_tokens, 40u);
  EXPECT_FALSE(none->truncated);

  auto tight = load({{"max_len", 4}});
  ASSERT_TRUE(tight.model.ok());
  auto fail = tight.model->run("hello", questions(R"({"q\t1": {"type": "noul", "instructions": "sky"}})"));
  ASSERT_FALSE(fail.ok());
  EXPECT_EQ(fail.error().kind(), Error::Kind::Decision);
  // The JSON escape puts a real tab in the id, and the message must show it escaped and quoted.
  // rfind from position 0 makes this a prefix test.
  EXPECT_EQ(fail.error().to_string().rfind("question \"q\\t1\": its hypothesis is 1 tokens", 0), 0u)
      << fail.error().to_string();
}

TEST(NliLoad, ContractAndConfigChecks) {
  test::expect_refused_graphs(load, R"( do not match contract P (["input_ids", "attention_mask"] -> "scores"))",
                              {
                                  {"nli_extra_input", R"(["input_ids", "attention_mask", "token_type_ids"])"},
                                  {"nli_renamed_output", R"(["input_ids", "attention_mask"])"},
                              });
  auto layout = load({{"layout", "vesk-markers-v1"}});
  ASSERT_FALSE(layout.model.ok());
  EXPECT_EQ(layout.model.error().message(),
            "unsupported engine/layout onnx/vesk-markers-v1; this engine serves onnx/nli-pairs-v1");
  auto shared = load({{"classes", {{"entailment", 1}, {"not_entailment", 1}}}});
  ASSERT_FALSE(shared.model.ok());
  EXPECT_EQ(shared.model.error().message(),
            shared.files.files.config.string() + ": classes: entailment and not_entailment share a column");
  // Nothing in this call names the NLI family, so engine::load has to pick it from the files.
  auto m = test::model("nli_probe", test::nli_config());
  auto e = engine::load(m.files, engine::Device::Cpu, 1);
  ASSERT_TRUE(e.ok()) << e.error().to_string();
}

}  // namespace
}  // namespace mevaro_runner
