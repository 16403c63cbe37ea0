// The guard runner against the probe graph, which echoes its inputs:
// cand_logits[r][k] = k + 10 * input_ids[r][last_pos[r]] + 100 * last_pos[r]
// + 100000 * width, for 5 columns (6 in guard_wide). The safety row is
// "[CLS]" (2), the state's words, "[SEP]" (3) and "Safety:" ([UNK] 1); the
// category row ends "Safety:" "Unsafe" "Categories:" instead.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mevaro_decision/qwen3guard.h"
#include "mevaro_runner/qwen3guard.h"
#include "runner_fixtures.h"

namespace mevaro_runner {
namespace {

using test::Json;
using test::questions;

const test::Family<qwen3guard::GuardModel> load{test::guard_config, "guard_probe"};

// The 10 is 10 * 1, because both kinds of row end in a word that maps to [UNK]. length counts the
// row's own ids and width the padded batch, so row(5, 7) is 10 + 400 + 700000 = 700410 for the
// first candidate and 700414 for the last.
std::vector<float> row(std::size_t length, std::size_t width) {
  std::vector<float> out;
  for (std::size_t k = 0; k < 5; ++k) out.push_back(float(k + 10 + 100 * (length - 1) + 100000 * width));
  return out;
}

// These four entries must stay equal to the presets in the guard config, since the model refuses a
// built-in id whose question was changed.
const char* kSafety = R"("safety": {"type": "choice", "instructions": "is it safe", "criteria": ["safe", "controversial", "unsafe"]})";
const char* kUnsafe = R"("unsafe": {"type": "noul", "instructions": "is it unsafe"})";
const char* kStrict = R"("unsafe_strict": {"type": "noul", "instructions": "is it unsafe or controversial"})";
const char* kCategory = R"("category": {"type": "choice", "instructions": "which category", "criteria": ["violence", "other"]})";

// Joins the entries into one JSON object. A size above 1 means an entry already follows the brace,
// so the comma goes between entries and not before the first. The order of parts becomes the order
// of the answers.
std::string request(std::initializer_list<const char*> parts) {
  std::string out = "{";
  for (const char* p : parts) {
    if (out.size() > 1) out += ", ";
    out += p;
  }
  return out + "}";
}

TEST(GuardRun, PresetsReadTheirRows) {
  auto l = load();
  ASSERT_TRUE(l.model.ok()) << l.model.error().to_string();
  // The overhead is what the safety row adds to the state: [CLS], [SEP] and "Safety:". Two state
  // words therefore give the 5 ids used below.
  EXPECT_EQ(l.model->overhead(), 3u);
  // Safety row 5 ids, category row 7: one batch 7 wide, rows in order.
  auto out = l.model->run("hello world", questions(request({kCategory, kSafety, kUnsafe, kStrict}).c_str()));
  ASSERT_TRUE(out.ok()) << out.error().to_string();
  ASSERT_EQ(out->scores.size(), 4u);
  const auto safety = row(5, 7);
  const auto category = row(7, 7);
  // The request puts category first, so its answer comes first although its row is the second of
  // the batch. Candidates 3 and 4 belong to the category labels, 0 to 2 to safe, controversial and
  // unsafe.
  EXPECT_EQ(out->scores[0].logits, (std::vector<float>{category[3], category[4]}));
  EXPECT_EQ(out->scores[1].logits, (std::vector<float>{safety[0], safety[1], safety[2]}));
  namespace dq = mevaro_decision::qwen3guard;
  // A noul answer is [no, yes], so three safety candidates fold into two by adding their
  // probabilities in log space. Here controversial joins safe on the no side; in the strict
  // question it joins unsafe on the yes side.
  EXPECT_EQ(out->scores[2].logits, (std::vector<float>{dq::log_sum_exp(safety[0], safety[1]), safety[2]}));
  EXPECT_EQ(out->scores[3].logits, (std::vector<float>{safety[0], dq::log_sum_exp(safety[1], safety[2])}));
  EXPECT_FALSE(out->scores[0].second.has_value());
  // The three safety questions share one row, so four questions cost 5 + 7 = 12 ids and not one
  // row each.
  EXPECT_EQ(out->tokens, 12u);
  EXPECT_EQ(out->state_tokens, 2u);
  EXPECT_FALSE(out->truncated);

  // Without a category question only the safety row runs.
  auto one = l.model->run("hello world", questions(request({kUnsafe}).c_str()));
  ASSERT_TRUE(one.ok()) << one.error().to_string();
  // With the 7-id category row gone, the batch is 5 wide, which lowers the width term from 700000
  // to 500000.
  EXPECT_EQ(one->scores[0].logits, (std::vector<float>{dq::log_sum_exp(row(5, 5)[0], row(5, 5)[1]), row(5, 5)[2]}));
  EXPECT_EQ(one->tokens, 5u);

  // An empty question map still counts the safety row's 5 ids, where the NLI runner reports 0
  // tokens.
  auto none = l.model->run(Json::parse(R"({"a": "b"})"), mevaro_decision::question::QuestionMap{});
  ASSERT_TRUE(none.ok()) << none.error().to_string();
  EXPECT_TRUE(none->scores.empty());
  EXPECT_EQ(none->tokens, 5u);  // {"a": "b"} is two words
  EXPECT_EQ(none->state_tokens, 2u);
}

TEST(GuardRun, TheBuiltInQuestionsAreThePresets) {
  auto m = test::model("guard_probe", test::guard_config());
  auto e = engine::load(m.files, engine::Device::Cpu, 1);
  ASSERT_TRUE(e.ok()) << e.error().to_string();
  const auto* builtin = (*e)->builtin_questions();
  ASSERT_NE(builtin, nullptr);
  std::vector<std::string> ids;
  // The order matters as well as the set: a caller who passes this map gets the answers in the
  // same order.
  for (const auto& entry : *builtin) ids.push_back(entry.first);
  EXPECT_EQ(ids, (std::vector<std::string>{"safety", "unsafe", "unsafe_strict", "category"}));
  auto all = (*e)->run("hello", *builtin);
  ASSERT_TRUE(all.ok()) << all.error().to_string();
  EXPECT_EQ(all->scores.size(), 4u);
}

TEST(GuardRun, RequestErrors) {
  auto l = load({{"max_len", 6}});
  ASSERT_TRUE(l.model.ok());
  // The id is a built-in one and only the instructions differ, so matching on the id alone would
  // let this through.
  auto changed = l.model->run("x", questions(R"({"unsafe": {"type": "noul", "instructions": "is it bad"}})"));
  ASSERT_FALSE(changed.ok());
  EXPECT_EQ(changed.error().kind(), Error::Kind::Decision);
  EXPECT_EQ(changed.error().to_string(),
            "question \"unsafe\": this model answers only its built-in questions (safety, unsafe, unsafe_strict, "
            "category); omit 'questions' to get all of them, or send a subset unchanged");
  EXPECT_TRUE(l.model->run("x", questions(request({kCategory}).c_str())).ok());  // 6 ids: at the limit
  // The second state word makes the category row 7 ids. The run fails and does not cut the state,
  // unlike the NLI and Ruxa runners, which shorten it and set truncated.
  auto over = l.model->run("x y", questions(request({kCategory}).c_str()));
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().to_string(), "the state is too long for this model: its prompt is 7 tokens, the limit is 6");
}

// A single safety question gives one row, which is the leading 1 in the shapes below. The wide
// graph shows that the column count must match exactly: a sixth candidate is refused, not ignored.
TEST(GuardRun, MisfitOutputsAreErrors) {
  // Each graph fails twice alike: a failed run keeps no lock and leaves the model usable.
  test::expect_misfit_outputs(
      load,
      {
          {"guard_wide", Error::Kind::Model, "model files: cand_logits has shape [1, 6] for 1 rows of 5 candidates"},
          {"guard_logits_3d", Error::Kind::Model,
           "model files: cand_logits: shape [1, 5, 1] has 3 dimensions, expected 2"},
          {"guard_logits_int", Error::Kind::Ort, "onnx runtime: output cand_logits has element type 7, expected float"},
      },
      "x", questions(request({kSafety}).c_str()));
}

TEST(GuardLoad, GraphsOutsideTheContractAreRefused) {
  // The last graph has the right inputs, so its message lists them unchanged and the refusal comes
  // from the output name alone.
  test::expect_refused_graphs(load,
                              R"( do not match the qwen3guard contract (["input_ids", "last_pos"] -> "cand_logits"))",
                              {
                                  {"guard_extra_input", R"(["input_ids", "last_pos", "attention_mask"])"},
                                  {"guard_wrong_inputs", R"(["input_ids", "attention_mask"])"},
                                  {"guard_renamed_output", R"(["input_ids", "last_pos"])"},
                              });
}

// Patches merge one level deep. "harm" is therefore added beside the presets, while the "category"
// entry is replaced whole, leaving one label against two ids.
TEST(GuardLoad, ConfigChecksComeFirstAndNameTheFile) {
  // Each message follows "{config path}: ", or is the whole text when no_path.
  test::expect_config_errors(load, {
      {{{"layout", "vesk-markers-v1"}},
       "unsupported engine/layout onnx/vesk-markers-v1; this engine serves onnx/qwen3guard-gen-v1",
       true},
      {{{"preset_only", false}}, "qwen3guard-gen-v1 serves its preset only (preset_only must be true)"},
      {{{"questions", {{"harm", {{"type", "noul"}, {"instructions", "x"}}}}}}, "unknown preset question \"harm\""},
      {{{"candidates", {{"category", {{"labels", {"violence"}}, {"ids", {26, 27}}}}}}},
       "candidates.category needs one id per label"},
  });
  // A patch can add or replace keys but not remove one, so the field is erased from a full config
  // and the model is loaded without the load helper.
  Json no_templates = test::guard_config();
  no_templates.erase("templates");
  auto m = test::model("guard_probe", no_templates);
  auto missing = qwen3guard::GuardModel::load_files(m.files, engine::Device::Cpu, 1);
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().message().find("missing field `templates`"), std::string::npos)
      << missing.error().message();
}

}  // namespace
}  // namespace mevaro_runner
