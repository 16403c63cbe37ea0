// Model files for runner tests: the probe graphs (generated once per test
// executable), the hand-written WordLevel tokenizer and config variants
// written into temporary folders.
#pragma once

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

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

}  // namespace mevaro_runner::test
