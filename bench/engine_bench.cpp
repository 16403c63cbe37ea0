// Load time and run latency of the decision runner on the bench probe
// models (real per-token work), for the Vesk, Ruxa, Sarn, NLI and GLiClass
// families:
//   - load: median of several engine::load calls;
//   - one run of a 64-question request;
//   - 64 runs of one question each, as the decision front end calls it;
// and side by side the reference: ONNX Runtime's own work, i.e. building the
// bare session with the same options, and the scoring part of the 64-question
// run (tensors + session runs) apart from the encoding (state and rows).
// Prints one table row per family. Run through bench/engine_bench.sh.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "mevaro_decision/question.h"
#include "mevaro_runner/engine.h"
#include "mevaro_runner/onnx.h"
#include "mevaro_runner/ort.h"
#include "mevaro_runner/gliclass.h"
#include "mevaro_runner/nli.h"
#include "mevaro_runner/ruxa.h"
#include "mevaro_runner/sarn.h"

namespace {

using Clock = std::chrono::steady_clock;
using Json = nlohmann::ordered_json;
namespace engine = mevaro_runner::engine;
namespace question = mevaro_decision::question;

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "engine_bench: %s\n", what.c_str());
  std::exit(1);
}

// 64 questions of the three kinds, with 2 to 5 options.
question::QuestionMap request() {
  const char* colors[] = {"red", "green", "blue", "small", "big"};
  Json all = Json::object();
  for (int i = 0; i < 64; ++i) {
    Json q;
    const int kind = i % 3;
    if (kind == 0) {
      q["type"] = "choice";
      Json criteria = Json::object();
      for (int k = 0; k < 2 + i % 4; ++k) criteria[colors[k]] = nullptr;
      q["criteria"] = criteria;
    } else if (kind == 1) {
      q["type"] = "score";
      q["criteria"] = Json::array({"small", "big", "best"});
    } else {
      q["type"] = "noul";
    }
    q["instructions"] = "pick the best answer for the task of the items one " + std::to_string(i);
    all["q" + std::to_string(i)] = q;
  }
  auto parsed = question::parse_questions(all);
  if (!parsed.ok()) fail(parsed.error().to_string());
  return std::move(parsed).value();
}

// A state of about 300 words.
Json state() {
  Json items = Json::array();
  const char* words[] = {"alpha", "beta", "gamma", "delta", "hello", "world", "x", "y", "z"};
  for (int i = 0; i < 60; ++i) {
    items.push_back({{"name", std::string(words[i % 9]) + " " + words[(i * 7) % 9]},
                     {"note", std::string(words[(i * 5) % 9]) + " sky grass"}});
  }
  return Json{{"task", "sort the items"}, {"items", items}};
}

struct Row {
  double load_ms = 0;
  double session_ms = 0;  // the bare ONNX Runtime session alone
  double encode_ms = 0;   // of the 64-question run: encoding
  double score_ms = 0;    // of the 64-question run: tensors and session runs
  double run64_ms = 0;
  double singles_ms = 0;
  std::uint64_t tokens = 0;
};

// The 64-question run in its two halves, with the family's own model type.
template <class Model, class OpenSession, class Score>
void split(Row& row, const engine::ModelFiles& files, OpenSession open, Score score) {
  std::vector<double> sessions, encodes, scores;
  for (int i = 0; i < 7; ++i) {
    const auto t0 = Clock::now();
    auto s = open(files.model);
    sessions.push_back(ms_since(t0));
    if (!s.ok()) fail(s.error().to_string());
  }
  auto model = Model::load_files(files, engine::Device::Cpu, 4);
  if (!model.ok()) fail(model.error().to_string());
  const auto qs = request();
  const Json st = state();
  for (int round = 0; round < 5; ++round) {
    auto t0 = Clock::now();
    auto encoded = model->encode(st, qs);
    encodes.push_back(ms_since(t0));
    if (!encoded.ok()) fail(encoded.error().to_string());
    t0 = Clock::now();
    auto out = score(*model, *encoded, qs);
    scores.push_back(ms_since(t0));
    if (!out.ok()) fail(out.error().to_string());
  }
  row.session_ms = median(sessions);
  row.encode_ms = median(encodes);
  row.score_ms = median(scores);
}

Row measure(const engine::ModelFiles& files) {
  Row row;
  std::vector<double> loads;
  std::unique_ptr<engine::Engine> model;
  for (int i = 0; i < 7; ++i) {
    const auto t0 = Clock::now();
    auto m = engine::load(files, engine::Device::Cpu, 4);
    loads.push_back(ms_since(t0));
    if (!m.ok()) fail(m.error().to_string());
    model = std::move(m).value();
  }
  row.load_ms = median(loads);

  const auto qs = request();
  std::vector<question::QuestionMap> ones;
  for (const auto& [id, q] : qs) {
    question::QuestionMap one;
    one.emplace(id, question::Question(q));
    ones.push_back(std::move(one));
  }
  const Json st = state();
  std::vector<double> whole, singles;
  for (int round = 0; round < 5; ++round) {
    auto t0 = Clock::now();
    auto out = model->run(st, qs);
    whole.push_back(ms_since(t0));
    if (!out.ok()) fail(out.error().to_string());
    row.tokens = out->tokens;

    t0 = Clock::now();
    for (const auto& one : ones) {
      auto r = model->run(st, one);
      if (!r.ok()) fail(r.error().to_string());
    }
    singles.push_back(ms_since(t0));
  }
  row.run64_ms = median(whole);
  row.singles_ms = median(singles);
  return row;
}

void write(const std::filesystem::path& path, const Json& value) { std::ofstream(path) << value.dump(2); }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) fail("usage: engine_bench PROBE_DIR TOKENIZER_JSON WORK_DIR");
  const std::filesystem::path probes = argv[1], tokenizer = argv[2], work = argv[3];

  const Json vesk = {{"engine", "onnx"},
                     {"layout", "vesk-markers-v1"},
                     {"special_tokens", {{"cls", 2}, {"sep", 3}, {"pad", 0}, {"mask", 4}, {"mask_text", "[MASK]"}}},
                     {"max_len", 512},
                     {"head_max_len", 128}};
  const Json ruxa = {{"engine", "onnx"},
                     {"layout", "ruxa-pointer-v1"},
                     {"contract", {{"seq_multiple", 8}}},
                     {"max_state_tokens", 384},
                     {"max_row_tokens", 512},
                     {"min_options", 1},
                     {"max_options", 8},
                     {"special_tokens",
                      {{"state", 5}, {"question", 6}, {"option_open", 7}, {"option_close", 8}, {"decide", 9}, {"pad", 0}}}};
  const Json sarn = {{"engine", "onnx"},
                     {"layout", "sarn-option-marker-v1"},
                     {"max_len", 512},
                     {"special_tokens",
                      {{"cls", 2}, {"sep", 3}, {"mask", 4}, {"pad", 0}, {"mask_text", "[MASK]"}, {"sep_text", "[SEP]"}}},
                     {"noul",
                      {{"row_order", {"true", "false"}},
                       {"default_true", "yes"},
                       {"default_false", "no"},
                       {"zero_shot_prior", {{"a", 0.5}, {"b", 0.1}}}}}};
  const Json nli = {{"engine", "onnx"},
                    {"layout", "nli-pairs-v1"},
                    {"max_len", 512},
                    {"special_tokens", {{"cls", 2}, {"sep", 3}, {"pad", 0}}},
                    {"classes", {{"entailment", 0}, {"not_entailment", 2}}},
                    {"templates",
                     {{"choice", {{"with_description", "{instructions} {option}"},
                                  {"without_description", "{instructions} {label}"}}},
                      {"score", "{instructions} level {level}"},
                      {"noul_pair", "{instructions} {description}"},
                      {"noul_single", "{instructions}"}}}};
  const Json gliclass = {{"engine", "onnx"},
                         {"layout", "gliclass-uni-v1"},
                         {"max_len", 512},
                         {"special_tokens",
                          {{"cls", 2}, {"sep", 3}, {"pad", 0}, {"label", 4}, {"label_text", "[MASK] "},
                           {"text_sep_text", " [SEP] "}}},
                         {"sanitize", {"[MASK]"}}};
  write(work / "vesk.json", vesk);
  write(work / "ruxa.json", ruxa);
  write(work / "sarn.json", sarn);
  write(work / "nli.json", nli);
  write(work / "gliclass.json", gliclass);

  std::printf("%-8s %8s %11s %8s %12s %10s %9s %13s %8s\n", "family", "load ms", "session ms", "ratio",
              "1x64 run ms", "encode ms", "score ms", "64x1 runs ms", "tokens");
  for (const char* family : {"vesk", "ruxa", "sarn", "nli", "gliclass"}) {
    engine::ModelFiles files;
    const std::string f = family;
    // Sarn and GLiClass read the Vesk graph: its inputs and "logits" fit them.
    files.model = probes / ((f == "sarn" || f == "gliclass" ? std::string("vesk") : f) + "_bench.onnx");
    files.tokenizer = tokenizer;
    files.config = work / (std::string(family) + ".json");
    Row r = measure(files);
    const auto net_session = [](const auto& path) { return mevaro_runner::onnx::session(path, engine::Device::Cpu, 4); };
    if (f == "vesk") {
      split<mevaro_runner::onnx::OnnxModel>(
          r, files, net_session,
          [](const auto& m, const auto& encoded, const auto& qs) { return m.run_encoded(encoded, qs); });
    } else if (f == "sarn") {
      split<mevaro_runner::sarn::SarnModel>(
          r, files, net_session,
          [](const auto& m, const auto& encoded, const auto&) { return m.row_logits(encoded.questions); });
    } else if (f == "nli") {
      split<mevaro_runner::nli::NliModel>(
          r, files, net_session,
          [](const auto& m, const auto& encoded, const auto&) { return m.scores(encoded.questions); });
    } else if (f == "gliclass") {
      split<mevaro_runner::gliclass::GliclassModel>(
          r, files, net_session,
          [](const auto& m, const auto& encoded, const auto& qs) { return m.run_encoded(encoded, qs); });
    } else {
      split<mevaro_runner::ruxa::RuxaModel>(
          r, files,
          [](const auto& path) { return mevaro_runner::ruxa::session(path, engine::Device::Cpu, 4, false); },
          [](const auto& m, const auto& encoded, const auto&) { return m.scores(encoded.rows); });
    }
    std::printf("%-8s %8.1f %11.1f %8.2f %12.1f %10.1f %9.1f %13.1f %8llu\n", family, r.load_ms, r.session_ms,
                r.load_ms / r.session_ms, r.run64_ms, r.encode_ms, r.score_ms, r.singles_ms,
                static_cast<unsigned long long>(r.tokens));
  }
  return 0;
}
