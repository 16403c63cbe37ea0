/*
 * Puts on disk what the runner tests load and hands back the paths. A script generates the probe
 * graphs on the first request, and later requests in the process share that folder and its
 * outcome. Each model gets a folder of its own for its config, which is a JSON fixture with a
 * test's patch merged in, while the graph and tokenizer are shared and must not be modified by a
 * test.
 */
#include "runner_fixtures.h"
#include "common/read_file.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <mutex>
#include <vector>

#include "common/run_command.h"

namespace mevaro_runner::test {

namespace {

struct Probes {
  tovra::test::TempDir dir;
  bool ok = false;
  std::string log;
};

Probes& probes() {
  // Removed when the process exits.
  static const std::unique_ptr<Probes> made = [] {
    // A failed script is remembered and not run again, so each later probe() call reports the same
    // log.
    auto p = std::make_unique<Probes>();
    const std::vector<std::string> argv = {TOVRA_PYTHON, TOVRA_MAKE_PROBES, p->dir.path().string()};
    auto r = tovra::test::run_command(argv);
    p->ok = r.exit_code == 0;
    p->log = tovra::test::command_text(argv) + "\n" + r.output;
    return p;
  }();
  return *made;
}

// Merging {"classes": {"entailment": 1}} changes that one entry and keeps its siblings. Anything
// deeper, or any value that is not an object on both sides, is replaced whole.
Json merged(Json base, const Json& patch) {
  for (auto it = patch.begin(); it != patch.end(); ++it) {
    if (it.value().is_object() && base.contains(it.key()) && base[it.key()].is_object()) {
      for (auto inner = it.value().begin(); inner != it.value().end(); ++inner) {
        base[it.key()][inner.key()] = inner.value();
      }
    } else {
      base[it.key()] = it.value();
    }
  }
  return base;
}

}  // namespace

void write_text(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

std::filesystem::path probe(const std::string& name) {
  Probes& p = probes();
  // ADD_FAILURE does not return, so the caller still gets a path, to a file that may not exist.
  if (!p.ok) ADD_FAILURE() << "probe script failed: " << p.log;
  return p.dir / (name + ".onnx");
}

std::filesystem::path fixture(const std::string& name) {
  return std::filesystem::path(TOVRA_FIXTURES_DIR) / "runner" / name;
}

Json fixture_json(const std::string& name) {
  return Json::parse(tovra::test::read_file(fixture(name)));
}

Model model(const std::string& graph, const Json& config) {
  Model m;
  m.files.model = probe(graph);
  m.files.tokenizer = fixture("wordlevel.tokenizer.json");
  m.files.config = m.dir / "model.json";
  // The stream closes when write_text returns, so the config is complete before a load reads it.
  write_text(m.files.config, config.dump(2));
  return m;
}

Json vesk_config(const Json& patch) { return merged(fixture_json("vesk.json"), patch); }
Json ruxa_config(const Json& patch) { return merged(fixture_json("ruxa.json"), patch); }
Json sarn_config(const Json& patch) { return merged(fixture_json("sarn.json"), patch); }
Json nli_config(const Json& patch) { return merged(fixture_json("nli.json"), patch); }
Json gliclass_config(const Json& patch) { return merged(fixture_json("gliclass.json"), patch); }
Json decision_config(const Json& patch) { return merged(fixture_json("decision.json"), patch); }
Json decider_config(const Json& patch) { return merged(fixture_json("decider.json"), patch); }
Json guard_config(const Json& patch) { return merged(fixture_json("guard.json"), patch); }

mevaro_decision::question::QuestionMap questions(const char* json) {
  // ASSERT macros need a void function, hence EXPECT and an empty map on failure.
  auto q = mevaro_decision::question::parse_questions(Json::parse(json));
  EXPECT_TRUE(q.ok()) << q.error().to_string();
  return q.ok() ? std::move(q).value() : mevaro_decision::question::QuestionMap();
}

}  // namespace mevaro_runner::test
