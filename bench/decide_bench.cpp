// The local decision engine as `tovra decide` uses it, in-process, beside its
// raw ONNX Runtime work, for one 64-question request:
//   - in-process: Mevaro::run (files locked, calibration read, runner loaded
//     on its worker thread, one engine run per question);
//   - raw ONNX Runtime: opening the bare session plus the 64 one-question
//     scoring calls on inputs encoded beforehand;
// alternating, after one untimed run of each. Prints the medians of RUNS
// (default 5) runs of each in milliseconds on one line: "inprocess_ms
// raw_ms". Run through bench/decide_bench.sh, which runs it with RUNS=1 in
// rounds that alternate with tovra decide.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "decision/local/loaded_model.h"
#include "decision/local/mevaro.h"
#include "mevaro_runner/onnx.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace engine = mevaro_runner::engine;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "decide_bench: %s\n", what.c_str());
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) fail("usage: decide_bench MODEL_DIR REQUEST_JSON [RUNS]");
  const std::filesystem::path dir = argv[1];
  const int runs = argc == 4 ? std::atoi(argv[3]) : 5;
  if (runs < 1) fail("RUNS must be at least 1");
  std::stringstream text;
  text << std::ifstream(argv[2]).rdbuf();
  try {
    const auto request = tovra::decision::DecisionRequest::from_json_text(text.str());
    const tovra::decision::local::Mevaro mevaro{tovra::decision::local::ModelStore(dir)};

    engine::ModelFiles files{dir / "vesk-en.onnx", dir / "vesk-en.tokenizer.json", dir / "vesk-en.json", std::nullopt};
    auto model = mevaro_runner::onnx::OnnxModel::load_files(files, engine::Device::Cpu, 4);
    if (!model.ok()) fail(model.error().to_string());
    const auto questions = tovra::decision::local::in_house_questions(request);
    std::vector<mevaro_decision::question::QuestionMap> ones;
    std::vector<mevaro_runner::onnx::VeskEncoded> encoded;
    for (const auto& [id, q] : questions) {
      mevaro_decision::question::QuestionMap one;
      one.emplace(id, mevaro_decision::question::Question(q));
      auto e = model->encode(request.state, one);
      if (!e.ok()) fail(e.error().to_string());
      encoded.push_back(std::move(e).value());
      ones.push_back(std::move(one));
    }
    const auto in_process = [&] {
      const auto t0 = Clock::now();
      (void)mevaro.run(request);
      return ms_since(t0);
    };
    const auto bare = [&] {
      auto t0 = Clock::now();
      auto session = mevaro_runner::onnx::session(files.model, engine::Device::Cpu, 4);
      if (!session.ok()) fail(session.error().to_string());
      double total = ms_since(t0);
      t0 = Clock::now();
      for (std::size_t k = 0; k < ones.size(); ++k) {
        auto out = model->run_encoded(encoded[k], ones[k]);
        if (!out.ok()) fail(out.error().to_string());
      }
      return total + ms_since(t0);
    };
    // One untimed run of each first, so that one-time start-up costs of the
    // process fall on neither side; then the two alternate, the first of the
    // two changing from round to round.
    (void)in_process();
    (void)bare();
    std::vector<double> inprocess, raw;
    for (int i = 0; i < runs; ++i) {
      if (i % 2 == 1) raw.push_back(bare());
      inprocess.push_back(in_process());
      if (i % 2 == 0) raw.push_back(bare());
    }
    std::printf("%.3f %.3f\n", median(inprocess), median(raw));
  } catch (const tovra::Error& e) {
    fail(e.full_text());
  }
  return 0;
}
