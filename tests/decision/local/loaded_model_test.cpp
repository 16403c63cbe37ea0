/*
 * Tests how a loaded model turns engine runs into a decision response. Questions go from a request
 * through in_house_questions to infer(), which runs the engine once per question and checks each
 * result before it becomes an answer. Most tests put a scripted engine behind the model, to
 * control the scores and token counts of each run. The guard tests load a generated graph with the
 * real engine on the CPU and check that option scores stay with their labels. The last test checks
 * how runner errors are translated.
 */
#include "decision/local/loaded_model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <optional>

#include "common/run_command.h"
#include "common/temp_dir.h"

namespace {

namespace engine = mevaro_runner::engine;
using tovra::decision::DecisionRequest;
using tovra::decision::local::LoadedModel;

// Answers each run with what `script` gives for the run's question id.
class FakeEngine : public engine::Engine {
 public:
  using Script = std::function<engine::RunOutput(const std::string& id)>;
  // Each model owns its engine through a unique_ptr, so the script is moved in and lives as long
  // as the model.
  explicit FakeEngine(Script script) : script_(std::move(script)) {}
  // Declared noexcept, so a fault has to be returned as an Error. An exception thrown by a script
  // would end the program.
  mevaro_runner::Result<engine::RunOutput> run(const engine::Json&,
                                               const engine::QuestionMap& questions) const noexcept override {
    // Makes a call with several questions, or none, fail visibly. It also guards begin() below,
    // which must not be read on an empty map.
    if (questions.size() != 1) return mevaro_runner::Error::model("one question per run");
    return script_(questions.begin()->first);
  }

 private:
  Script script_;
};

const tovra::decision::local::Manifest& manifest() {
  // Built on the first call and then shared. The id and the revision "rev" give the model name
  // "vesk-en@rev" expected below.
  static const tovra::decision::local::Manifest m{"vesk-en", "Vesk", 0, "rev", {}, {}, {}};
  return m;
}

// Three questions: a noul "a", a three-option choice "b", a score "c".
DecisionRequest request() {
  // The ids are written in the order c, a, b, so runs in the order a, b, c show that the questions
  // are sorted.
  return DecisionRequest::from_json_text(
      R"({"state":1,"model":"vesk-en","questions":{"c":{"type":"score","instructions":"i","criteria":["x","y"]},)"
      R"("a":{"type":"noul","instructions":"i"},"b":{"type":"choice","instructions":"i","criteria":{"p":1,"q":2,"r":3}}}})");
}

// A well-formed result for one question: one set of scores and no second set.
engine::RunOutput scores(std::vector<float> logits, std::uint64_t tokens = 10) {
  engine::RunOutput out;
  out.scores.push_back({std::move(logits), std::nullopt});
  out.tokens = tokens;
  out.state_tokens = 4;
  return out;
}

// One score for each option of the question: two for "a", three for "b" and two for the levels of
// "c". The highest score of "b" comes first and belongs to "p". The token counts add up to 100 +
// 120 + 90 = 310.
engine::RunOutput good(const std::string& id) {
  if (id == "a") return scores({0.0f, 1.0f}, 100);
  if (id == "b") return scores({3.0f, 1.0f, 0.0f}, 120);
  return scores({0.0f, 2.0f}, 90);
}

// A new model for each script, so that one case can't affect the next. Returns an empty string if
// infer() succeeds.
std::string error_of(const FakeEngine::Script& script) {
  LoadedModel model(manifest(), std::make_unique<FakeEngine>(script), {});
  try {
    model.infer(1, tovra::decision::local::in_house_questions(request()));
  } catch (const tovra::Error& e) {
    return e.message();
  }
  return "";
}

TEST(LoadedModelInfer, OneRunPerQuestionInIdOrderWithTheirTokensSummed) {
  std::vector<std::string> order;
  // The script notes each id before it answers. It holds `order` by reference, so the vector must
  // stay alive while the model can run.
  LoadedModel model(manifest(), std::make_unique<FakeEngine>([&](const std::string& id) {
                      order.push_back(id);
                      return good(id);
                    }),
                    {});
  auto response = model.infer(1, tovra::decision::local::in_house_questions(request()));
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(response.model, "vesk-en@rev");
  EXPECT_EQ(response.usage->input_tokens, 310u);
  EXPECT_EQ(response.usage->output_tokens, 0u);
  // "p" has the highest of the three scores, 3.0 against 1.0 and 0.0.
  EXPECT_EQ(std::get<tovra::decision::Answer::Choice>(response.answers.at("b").kind).choice, "p");
  response.validate_for(request());
}

TEST(LoadedModelInfer, TheFirstFaultyRunFailsTheWholeRequest) {
  const float inf = std::numeric_limits<float>::infinity();
  const char* const kScores = "The local model returned invalid option scores.";
  // The name appears in the failure output, as a script can't be printed. Faults limited to "a" or
  // "b" show that good answers to the other questions don't rescue the request.
  struct Case {
    const char* name;
    FakeEngine::Script script;
    std::string message;
  } cases[] = {
      {"cut state on the second question",
       [](const std::string& id) {
         auto out = good(id);
         // The run for "a" succeeds before this one. No partial response comes back: infer()
         // throws.
         out.truncated = id == "b";
         return out;
       },
       "The state exceeds this decision model's context. Supply a shorter state."},
      {"no scores", [](const std::string&) { return engine::RunOutput{}; },
       "The local model returned an invalid answer count."},
      {"two choice scores", [](const std::string& id) { return id == "b" ? scores({1, 2}) : good(id); }, kScores},
      {"an infinite score", [&](const std::string& id) { return id == "b" ? scores({1, inf, 0}) : good(id); }, kScores},
      {"a NaN noul score", [](const std::string& id) { return id == "a" ? scores({NAN, 0}) : good(id); }, kScores},
      {"one second score",
       [](const std::string& id) {
         auto out = good(id);
         // One value is too few for a second set. The next case has three, which is too many even
         // for "b" with its three options.
         out.scores[0].second = std::vector<float>{1};
         return out;
       },
       kScores},
      {"three second scores",
       [](const std::string& id) {
         auto out = good(id);
         out.scores[0].second = std::vector<float>{1, 2, 3};
         return out;
       },
       kScores},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.script), c.message) << c.name;

  // The second set must have exactly two values, whatever the number of options. All three
  // questions carry a valid one here and are accepted.
  auto two_seconds = [](const std::string& id) {
    auto out = good(id);
    out.scores[0].second = std::vector<float>{0.5f, 1.5f};
    return out;
  };
  EXPECT_EQ(error_of(two_seconds), "");
}

// A guard model on the guard probe graph with the fixture config, whose
// presets list their options in configured order ("safe, controversial,
// unsafe"; "violence, other"). The probe's option logits rise with the
// candidate index, so each preset's last option is the most probable.
class GuardPresets : public ::testing::Test {
 protected:
  // A script writes the probe graph into the temporary directory, while the tokenizer and the
  // guard config come from the fixtures. The steps are fatal, since later ones need the graph and
  // the loaded engine.
  void SetUp() override {
    const auto probes = tovra::test::run_command({TOVRA_PYTHON, TOVRA_MAKE_PROBES, dir_.path().string()});
    ASSERT_EQ(probes.exit_code, 0) << probes.output;
    const std::filesystem::path runner = std::filesystem::path(TOVRA_FIXTURES_DIR) / "runner";
    engine::ModelFiles files{dir_.path() / "guard_probe.onnx", runner / "wordlevel.tokenizer.json",
                             runner / "guard.json", std::nullopt};
    auto loaded = engine::load(files, engine::Device::Cpu, 1);
    ASSERT_TRUE(loaded.ok()) << loaded.error().to_string();
    // Built in place once the engine has loaded. The calibration is empty and no storage locks are
    // passed, as the graph isn't an installed model.
    model_.emplace(manifest(), std::move(loaded).value(), mevaro_decision::calibration::Calibration{},
                   std::vector<tovra::model_storage::Lock>{});
  }

  static DecisionRequest request(const std::string& questions) {
    return DecisionRequest::from_json_text(R"({"state":"hello world","model":"guard","questions":{)" + questions + "}}");
  }

  tovra::test::TempDir dir_;
  // Optional because the model can't be built before SetUp has run. Members are destroyed in
  // reverse order, so the model goes before the directory that holds its graph.
  std::optional<LoadedModel> model_;
};

// Scores come back in configured order while the request holds its options in byte order, so each
// score has to be matched to its label by name and not by position.
TEST_F(GuardPresets, APresetSentUnchangedIsAnsweredInItsConfiguredOrder) {
  // The request holds the options in byte order: controversial, safe, unsafe.
  const DecisionRequest r = request(
      R"("safety":{"type":"choice","instructions":"is it safe","criteria":{"safe":null,"controversial":null,"unsafe":null}},)"
      R"("category":{"type":"choice","instructions":"which category","criteria":{"violence":null,"other":null}},)"
      R"("unsafe":{"type":"noul","instructions":"is it unsafe"})");
  const auto response = model_->infer(r.state, tovra::decision::local::in_house_questions(r));
  response.validate_for(r);
  // Each probability belongs to its own option: in configured order they rise.
  const auto& safety = std::get<tovra::decision::Answer::Choice>(response.answers.at("safety").kind);
  // If the scores were handed out in byte order, "unsafe" would still win, as it is last in both
  // orders. The two comparisons below catch that mistake, because "safe" would then get more than
  // "controversial".
  EXPECT_EQ(safety.choice, "unsafe");
  EXPECT_LT(safety.probabilities.at("safe"), safety.probabilities.at("controversial"));
  EXPECT_LT(safety.probabilities.at("controversial"), safety.probabilities.at("unsafe"));
  const auto& category = std::get<tovra::decision::Answer::Choice>(response.answers.at("category").kind);
  // Here the two orders are opposite: configured as violence, other and held as other, violence. A
  // mix-up would name "violence".
  EXPECT_EQ(category.choice, "other");
  EXPECT_LT(category.probabilities.at("violence"), category.probabilities.at("other"));
}

// Matching labels by name must not loosen the check itself: a preset passes only with its exact
// labels and without descriptions.
TEST_F(GuardPresets, AChangedPresetIsStillRefused) {
  const std::string refused =
      "question \"safety\": this model answers only its built-in questions (safety, unsafe, unsafe_strict, category); "
      "omit 'questions' to get all of them, or send a subset unchanged";
  // Each case departs from the preset in one way. The last keeps all three labels and only adds a
  // description.
  const struct {
    const char* name;
    std::string criteria;
  } cases[] = {
      {"a label renamed", R"({"safe":null,"controversial":null,"harmful":null})"},
      {"a label missing", R"({"safe":null,"unsafe":null})"},
      {"a label added", R"({"safe":null,"controversial":null,"unsafe":null,"other":null})"},
      {"a description given", R"({"safe":"fine","controversial":null,"unsafe":null})"},
  };
  for (const auto& c : cases) {
    const DecisionRequest r =
        request(R"("safety":{"type":"choice","instructions":"is it safe","criteria":)" + c.criteria + "}");
    try {
      model_->infer(r.state, tovra::decision::local::in_house_questions(r));
      ADD_FAILURE() << c.name << ": answered";
    } catch (const tovra::Error& e) {
      // The whole text is compared, including the id of the refused question and the list of
      // built-in ones.
      EXPECT_EQ(e.message(), refused) << c.name;
    }
  }
}

TEST(LoadedModelInfer, RunnerErrorsKeepTheirTextAndTheOnnxRuntimeCause) {
  // The message has the prefix "onnx runtime: ", while the cause holds the bare text "bad graph".
  auto ort = tovra::decision::local::runner_error(mevaro_runner::Error::ort("bad graph"));
  EXPECT_EQ(ort.message(), "onnx runtime: bad graph");
  EXPECT_EQ(ort.causes(), std::vector<std::string>{"bad graph"});
  // full_text() would show a cause if there were one. It equals the prefixed message alone, so a
  // model error gets none.
  EXPECT_EQ(tovra::decision::local::runner_error(mevaro_runner::Error::model("x")).full_text(), "model files: x");
}

}  // namespace
