// Model files for runner tests: the probe graphs (generated once per test
// executable), the hand-written WordLevel tokenizer and config variants
// written into temporary folders.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "common/temp_dir.h"
#include "mevaro_decision/question.h"
#include "mevaro_runner/engine.h"

namespace mevaro_runner::test {

using Json = nlohmann::ordered_json;

// The probe graph "{name}.onnx", from the folder the probe script wrote
// for this process. Fails the current test if the script fails.
std::filesystem::path probe(const std::string& name);

// A file of tests/fixtures/runner.
std::filesystem::path fixture(const std::string& name);

// A fixture file parsed as JSON.
Json fixture_json(const std::string& name);

// Writes `text` to `path`, replacing the file.
void write_text(const std::filesystem::path& path, const std::string& text);

// A model in its own folder: `config` written as "{}.json", the probe
// graph `graph`, the WordLevel tokenizer and no calibration.
struct Model {
  tovra::test::TempDir dir;
  engine::ModelFiles files;
};
Model model(const std::string& graph, const Json& config);

// A family model loaded from `graph` and `config`, kept with its folder.
template <class ModelT>
struct Loaded {
  Model files;
  Result<ModelT> model;
};
template <class ModelT>
Loaded<ModelT> load_model(const std::string& graph, const Json& config) {
  auto m = model(graph, config);
  auto loaded = ModelT::load_files(m.files, engine::Device::Cpu, 1);
  return Loaded<ModelT>{std::move(m), std::move(loaded)};
}

// A family's load(patch, graph) for its tests: the family's base config
// with `patch` merged in, over its own probe graph or `graph`, loaded as
// load_model does.
template <class ModelT>
struct Family {
  Json (*config)(const Json& patch);
  const char* graph;

  Loaded<ModelT> operator()(const Json& patch = Json::object()) const {
    return load_model<ModelT>(graph, config(patch));
  }
  Loaded<ModelT> operator()(const Json& patch, const std::string& other_graph) const {
    return load_model<ModelT>(other_graph, config(patch));
  }
};

// Parses a question object; fails the current test when it does not parse.
mevaro_decision::question::QuestionMap questions(const char* json);

// The base configs of the families with `patch` merged in (top-level keys
// replaced; nested objects merged one level deep).
Json vesk_config(const Json& patch = Json::object());
Json ruxa_config(const Json& patch = Json::object());
Json sarn_config(const Json& patch = Json::object());
Json nli_config(const Json& patch = Json::object());
Json gliclass_config(const Json& patch = Json::object());
Json decision_config(const Json& patch = Json::object());
Json decider_config(const Json& patch = Json::object());
Json guard_config(const Json& patch = Json::object());

// The checks every family's tests share. `load` is a test's own
// load(patch, graph) function.

// A probe graph whose outputs do not fit the family, and the error its runs
// give (an empty message checks only the kind).
struct Misfit {
  const char* graph;
  Error::Kind kind;
  std::string message;
};
// Runs each misfit graph twice with `state` and `qs`: the second run failing
// the same way shows a failed run released the model (it would hang if its
// lock were kept) and left it usable.
template <class Load>
void expect_misfit_outputs(Load load, std::initializer_list<Misfit> cases, const Json& state,
                           const mevaro_decision::question::QuestionMap& qs) {
  for (const auto& c : cases) {
    auto l = load(Json::object(), c.graph);
    ASSERT_TRUE(l.model.ok()) << c.graph << ": " << l.model.error().to_string();
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto out = l.model->run(state, qs);
      ASSERT_FALSE(out.ok()) << c.graph;
      EXPECT_EQ(out.error().kind(), c.kind) << c.graph << ": " << out.error().to_string();
      if (!c.message.empty()) {
        EXPECT_EQ(out.error().to_string(), c.message) << c.graph;
      }
    }
  }
}

// A probe graph with the wrong inputs or outputs, and its inputs as the
// refusal lists them.
struct OffContract {
  const char* graph;
  const char* inputs;
};
// Each graph is refused at load with "model files: graph inputs {inputs}"
// followed by `contract` (" do not match ...").
template <class Load>
void expect_refused_graphs(Load load, const std::string& contract, std::initializer_list<OffContract> cases) {
  for (const auto& c : cases) {
    auto l = load(Json::object(), c.graph);
    ASSERT_FALSE(l.model.ok()) << c.graph;
    EXPECT_EQ(l.model.error().to_string(), std::string("model files: graph inputs ") + c.inputs + contract);
  }
}

// A config patch the load refuses, and the message: after
// "{config path}: ", or the whole text when no_path.
struct BadConfig {
  Json patch;
  std::string message;
  bool no_path = false;
};
// `load` takes the patch alone.
template <class Load>
void expect_config_errors(Load load, std::initializer_list<BadConfig> cases) {
  for (const auto& c : cases) {
    auto l = load(c.patch);
    ASSERT_FALSE(l.model.ok()) << c.message;
    EXPECT_EQ(l.model.error().kind(), Error::Kind::Model);
    EXPECT_EQ(l.model.error().message(), c.no_path ? c.message : l.files.files.config.string() + ": " + c.message);
  }
}

// What a run on the empty state should give: each answer's logits, in
// question order, none with a second vector; the ids fed and the state's
// token count; nothing cut.
struct Answers {
  std::vector<std::vector<float>> logits;
  std::uint64_t tokens = 0;
  std::uint64_t state_tokens = 0;
};
template <class ModelT>
void expect_answers(const ModelT& model, const mevaro_decision::question::QuestionMap& qs, const Answers& want) {
  auto out = model.run("", qs);
  ASSERT_TRUE(out.ok()) << out.error().to_string();
  ASSERT_EQ(out->scores.size(), want.logits.size());
  for (std::size_t i = 0; i < want.logits.size(); ++i) {
    EXPECT_EQ(out->scores[i].logits, want.logits[i]) << "answer " << i;
    EXPECT_FALSE(out->scores[i].second.has_value()) << "answer " << i;
  }
  EXPECT_EQ(out->tokens, want.tokens);
  EXPECT_EQ(out->state_tokens, want.state_tokens);
  EXPECT_FALSE(out->truncated);
}

// Loads through `load` with `patch` and expects each answer's logits of a
// run of `qs` on the empty state, in question order.
template <class Load>
void expect_logits_with(Load load, const Json& patch, const mevaro_decision::question::QuestionMap& qs,
                        const std::vector<std::vector<float>>& logits) {
  auto l = load(patch);
  ASSERT_TRUE(l.model.ok()) << l.model.error().to_string();
  auto out = l.model->run("", qs);
  ASSERT_TRUE(out.ok()) << out.error().to_string();
  ASSERT_EQ(out->scores.size(), logits.size());
  for (std::size_t i = 0; i < logits.size(); ++i) EXPECT_EQ(out->scores[i].logits, logits[i]) << "answer " << i;
}

// The families whose config names the weights' precision: "bf16" loads,
// "BF16" is refused with the reader's "unknown variant `BF16`".
template <class Load>
void expect_weights_in_memory(Load load) {
  auto bf16 = load({{"weights_in_memory", "bf16"}});
  EXPECT_TRUE(bf16.model.ok()) << bf16.model.error().to_string();
  auto upper = load({{"weights_in_memory", "BF16"}});
  ASSERT_FALSE(upper.model.ok());
  EXPECT_NE(upper.model.error().message().find("unknown variant `BF16`"), std::string::npos)
      << upper.model.error().message();
}

// Runs the (state, questions) pairs from `threads` threads `rounds` times
// each, round-robin, and expects every result to equal the sequential one.
template <class ModelT>
void expect_concurrent_runs_match(const ModelT& model, const std::vector<Json>& states,
                                  const std::vector<mevaro_decision::question::QuestionMap>& sets, std::size_t threads,
                                  int rounds) {
  std::vector<std::vector<engine::QuestionScores>> expected;
  for (std::size_t i = 0; i < sets.size(); ++i) {
    auto out = model.run(states[i], sets[i]);
    ASSERT_TRUE(out.ok()) << out.error().to_string();
    expected.push_back(out->scores);
  }
  std::vector<std::thread> running;
  std::vector<int> mismatches(threads, 0);
  for (std::size_t t = 0; t < threads; ++t) {
    running.emplace_back([&, t] {
      for (int round = 0; round < rounds; ++round) {
        const std::size_t i = (t + static_cast<std::size_t>(round)) % sets.size();
        auto out = model.run(states[i], sets[i]);
        if (!out.ok() || out->scores != expected[i]) ++mismatches[t];
      }
    });
  }
  for (auto& th : running) th.join();
  EXPECT_EQ(mismatches, std::vector<int>(threads, 0));
}

}  // namespace mevaro_runner::test
