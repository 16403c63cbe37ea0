// Load time and run latency of the decision runner on the bench probe
// models (real per-token work), for the Vesk, Ruxa, Sarn, NLI, GLiClass,
// decision-endpoint, decider and guard families:
//   - load: median of several engine::load calls, alternating with builds of
//     the bare session;
//   - one run of a 64-question request;
//   - 64 runs of one question each, as the decision front end calls it;
// and side by side the reference: ONNX Runtime's own work, i.e. building the
// bare session with the same options, and the scoring part of the 64-question
// run (tensors + session runs) apart from the encoding (state and rows).
// For the decision-endpoint, decider and guard families also the raw ONNX
// Runtime runs of the same batches (tensors built beforehand, only the
// session's Run calls timed) alternating with 64-question runs, and the
// ratio of the two medians (and of the two minimums). The
// guard answers only its four preset questions, so its request holds those.
// Prints one table row per family. Run through bench/engine_bench.sh.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <type_traits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "mevaro_decision/question.h"
#include "mevaro_runner/engine.h"
#include "mevaro_runner/onnx.h"
#include "mevaro_runner/ort.h"
#include "mevaro_runner/decider.h"
#include "mevaro_runner/decision.h"
#include "mevaro_runner/gliclass.h"
#include "mevaro_runner/nli.h"
#include "mevaro_runner/qwen3guard.h"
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

// Medians; the _min fields the minimums of the same rounds.
struct Row {
  double load_ms = 0, load_min = 0;
  double session_ms = 0, session_min = 0;  // the bare ONNX Runtime session alone
  double encode_ms = 0;   // of the 64-question run: encoding
  double score_ms = 0;    // of the 64-question run: tensors and session runs
  double run64_ms = 0;
  double singles_ms = 0;
  double run64_min = 0;
  double raw_ms = 0, raw_min = 0;  // the bare session runs of the same batches; 0 when not measured
  std::uint64_t tokens = 0;
};

// One row as the graph receives it: ids, one position and, for families
// with one, a list of positions.
struct RawRow {
  std::vector<std::uint32_t> ids;
  std::int64_t pos = 0;
  std::vector<std::uint64_t> positions;
};

void check(const OrtApi* ort, OrtStatus* status) {
  if (status == nullptr) return;
  std::string message = ort->GetErrorMessage(status);
  ort->ReleaseStatus(status);
  fail("onnx runtime: " + message);
}

// The reference: the family's batches built as plain tensors beforehand;
// pass() times only the OrtApi::Run calls over all of them.
class RawBatches {
 public:
  RawBatches(const mevaro_runner::onnx::Session& session, std::vector<const char*> inputs, const char* output,
             const std::vector<RawRow>& rows, bool sort, std::uint64_t multiple, std::uint64_t max_tokens,
             std::uint64_t max_rows, std::int64_t pad)
      : ort_(*mevaro_runner::onnx::api()), session_(session), inputs_(std::move(inputs)), output_(output) {
    std::vector<std::size_t> order(rows.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    if (sort) {
      std::stable_sort(order.begin(), order.end(),
                       [&](std::size_t a, std::size_t b) { return rows[a].ids.size() < rows[b].ids.size(); });
    }
    std::vector<std::uint64_t> lengths;
    for (std::size_t i : order) lengths.push_back((rows[i].ids.size() + multiple - 1) / multiple * multiple);
    check(ort_, ort_->CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &memory_));
    for (const auto& [start, end] : engine::batches(lengths, max_tokens, max_rows)) {
      const std::size_t n = end - start;
      std::size_t width = 0, slots = 0;
      for (std::size_t k = start; k < end; ++k) {
        width = std::max<std::size_t>(width, lengths[k]);
        slots = std::max(slots, rows[order[k]].positions.size());
      }
      Batch b;
      b.buffers.assign(inputs_.size(), {});
      b.buffers[0].assign(n * width, pad);
      b.buffers[1].assign(n, 0);
      if (inputs_.size() == 3) b.buffers[2].assign(n * slots, 0);
      for (std::size_t j = 0; j < n; ++j) {
        const RawRow& row = rows[order[start + j]];
        for (std::size_t c = 0; c < row.ids.size(); ++c) b.buffers[0][j * width + c] = row.ids[c];
        b.buffers[1][j] = row.pos;
        for (std::size_t c = 0; c < row.positions.size(); ++c) {
          b.buffers[2][j * slots + c] = static_cast<std::int64_t>(row.positions[c]);
        }
      }
      const std::vector<std::vector<std::int64_t>> shapes = {
          {std::int64_t(n), std::int64_t(width)}, {std::int64_t(n)}, {std::int64_t(n), std::int64_t(slots)}};
      for (std::size_t i = 0; i < inputs_.size(); ++i) {
        OrtValue* v = nullptr;
        check(ort_, ort_->CreateTensorWithDataAsOrtValue(memory_, b.buffers[i].data(), b.buffers[i].size() * 8,
                                                         shapes[i].data(), shapes[i].size(),
                                                         ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64, &v));
        b.values.push_back(v);
      }
      batches_.push_back(std::move(b));
    }
  }
  ~RawBatches() {
    for (auto& b : batches_) {
      for (OrtValue* v : b.values) ort_->ReleaseValue(v);
    }
    ort_->ReleaseMemoryInfo(memory_);
  }
  RawBatches(const RawBatches&) = delete;
  RawBatches& operator=(const RawBatches&) = delete;

  double pass() {
    const auto t0 = Clock::now();
    for (auto& b : batches_) {
      OrtValue* out = nullptr;
      check(ort_, ort_->Run(session_.get(), nullptr, inputs_.data(), b.values.data(), b.values.size(), &output_, 1,
                            &out));
      ort_->ReleaseValue(out);
    }
    return ms_since(t0);
  }

 private:
  struct Batch {
    std::vector<std::vector<std::int64_t>> buffers;
    std::vector<OrtValue*> values;
  };
  const OrtApi* ort_;
  const mevaro_runner::onnx::Session& session_;
  std::vector<const char*> inputs_;
  const char* output_;
  OrtMemoryInfo* memory_ = nullptr;
  std::vector<Batch> batches_;
};

// The 64-question run in its two halves, with the family's own model type.
template <class Model, class OpenSession, class Score>
void split(Row& row, const engine::ModelFiles& files, OpenSession open, Score score,
           const question::QuestionMap& qs = request()) {
  // Engine loads and bare session builds alternate, the first of the two
  // changing from round to round, so that a busy machine slows both alike.
  std::vector<double> loads, sessions, encodes, scores;
  for (int i = 0; i < 7; ++i) {
    for (int side = 0; side < 2; ++side) {
      const auto t0 = Clock::now();
      if ((side + i) % 2 == 0) {
        auto m = engine::load(files, engine::Device::Cpu, 4);
        loads.push_back(ms_since(t0));
        if (!m.ok()) fail(m.error().to_string());
      } else {
        auto s = open(files.model);
        sessions.push_back(ms_since(t0));
        if (!s.ok()) fail(s.error().to_string());
      }
    }
  }
  row.load_ms = median(loads);
  row.load_min = *std::min_element(loads.begin(), loads.end());
  row.session_min = *std::min_element(sessions.begin(), sessions.end());
  auto model = Model::load_files(files, engine::Device::Cpu, 4);
  if (!model.ok()) fail(model.error().to_string());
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

Row measure(const engine::ModelFiles& files, const question::QuestionMap* preset = nullptr) {
  Row row;  // load and session figures come from split(), measured side by side
  auto loaded = engine::load(files, engine::Device::Cpu, 4);
  if (!loaded.ok()) fail(loaded.error().to_string());
  std::unique_ptr<engine::Engine> model = std::move(loaded).value();

  const auto qs = preset ? *preset : request();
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
  const Json decision = {{"engine", "onnx"},
                         {"layout", "decision-endpoint-v1"},
                         {"contract", {{"seq_multiple", 8}}},
                         {"prompt_version", "structured-segmented-candidate-endpoints-global-query-v2"},
                         {"max_row_tokens", 1024},
                         {"min_options", 1},
                         {"max_options", 8},
                         {"max_score_levels", 8},
                         {"choice_null_description", "key"},
                         {"pad", 0}};
  const Json decider = {{"engine", "onnx"},
                        {"layout", "decider-slots-v1"},
                        {"contract", {{"seq_multiple", 8}}},
                        {"max_ctx_tokens", 512},
                        {"max_options", 8},
                        {"min_options", 1},
                        {"max_levels", 8},
                        {"isolated_levels", false},
                        {"isolated_row_temperature", 1.0},
                        {"index_arrays_min_len", 2},
                        {"neutralize_none", false},
                        {"independent_rows", true},
                        {"labels",
                         {{"narrow", 8},
                          {"strings", {"a", "b", "c", "x", "y", "z", "red", "blue"}},
                          {"ids", {31, 32, 33, 49, 50, 51, 26, 28}},
                          {"open_ids", Json::array()}}},
                        {"special_tokens", {{"pad", 0}}}};
  const Json guard = {
      {"engine", "onnx"},
      {"layout", "qwen3guard-gen-v1"},
      {"preset_only", true},
      {"questions",
       {{"safety", {{"type", "choice"}, {"instructions", "is it safe"}, {"criteria", {"safe", "controversial", "unsafe"}}}},
        {"unsafe", {{"type", "noul"}, {"instructions", "is it unsafe"}}},
        {"unsafe_strict", {{"type", "noul"}, {"instructions", "is it unsafe or controversial"}}},
        {"category", {{"type", "choice"}, {"instructions", "which category"}, {"criteria", {"violence", "other"}}}}}},
      {"templates", {{"prompt_head", "[CLS] "}, {"prompt_tail", " [SEP] "}}},
      {"candidates",
       {{"safety", {{"labels", {"safe", "controversial", "unsafe"}}, {"ids", {24, 30, 25}}}},
        {"category", {{"labels", {"violence", "other"}}, {"ids", {26, 27}}}}}},
      {"max_len", 4096},
      {"special_tokens", {{"pad", 0}}}};
  write(work / "decision.json", decision);
  write(work / "decider.json", decider);
  write(work / "guard.json", guard);
  write(work / "vesk.json", vesk);
  write(work / "ruxa.json", ruxa);
  write(work / "sarn.json", sarn);
  write(work / "nli.json", nli);
  write(work / "gliclass.json", gliclass);

  std::printf("medians; each ratio compares medians, and in brackets minimums, of rounds that alternate the sides\n");
  std::printf("%-8s %8s %11s %14s %12s %10s %9s %13s %8s %8s %14s\n", "family", "load ms", "session ms",
              "load/session", "1x64 run ms", "encode ms", "score ms", "64x1 runs ms", "tokens", "raw ms", "run/raw");
  for (const char* family : {"vesk", "ruxa", "sarn", "nli", "gliclass", "decision", "decider", "guard"}) {
    engine::ModelFiles files;
    const std::string f = family;
    // Sarn and GLiClass read the Vesk graph: its inputs and "logits" fit them.
    files.model = probes / ((f == "sarn" || f == "gliclass" ? std::string("vesk") : f) + "_bench.onnx");
    files.tokenizer = tokenizer;
    files.config = work / (std::string(family) + ".json");
    std::optional<question::QuestionMap> presets;
    if (f == "guard") {
      auto g = mevaro_runner::qwen3guard::GuardModel::load_files(files, engine::Device::Cpu, 4);
      if (!g.ok()) fail(g.error().to_string());
      presets.emplace(*g->builtin_questions());
    }
    Row r = measure(files, presets ? &*presets : nullptr);
    const auto net_session = [](const auto& path) { return mevaro_runner::onnx::session(path, engine::Device::Cpu, 4); };
    const auto own_session = [](const auto& path) { return mevaro_runner::decision::session(path, engine::Device::Cpu, 4); };
    // The raw reference of an own-session family: its rows from its own
    // encoder, then bare session runs over the same batches.
    const auto raw = [&](auto& model_type, auto rows_of, std::vector<const char*> inputs, const char* output, bool sort,
                         std::uint64_t multiple, std::uint64_t max_rows, std::int64_t pad) {
      using Model = std::remove_reference_t<decltype(model_type)>;
      auto m = Model::load_files(files, engine::Device::Cpu, 4);
      if (!m.ok()) fail(m.error().to_string());
      auto encoded = m->encode(state(), presets ? *presets : request());
      if (!encoded.ok()) fail(encoded.error().to_string());
      auto session = own_session(files.model);
      if (!session.ok()) fail(session.error().to_string());
      RawBatches reference(*session, std::move(inputs), output, rows_of(*encoded), sort, multiple, 8192, max_rows, pad);
      // Whole runs and bare session runs alternate, so that a busy machine
      // slows both alike; the medians of 21 rounds are kept.
      const auto qs = presets ? *presets : request();
      const Json st = state();
      std::vector<double> whole, bare;
      for (int round = 0; round < 21; ++round) {
        if (round % 2 == 1) bare.push_back(reference.pass());
        const auto t0 = Clock::now();
        auto out = m->run(st, qs);
        whole.push_back(ms_since(t0));
        if (!out.ok()) fail(out.error().to_string());
        if (round % 2 == 0) bare.push_back(reference.pass());
      }
      r.run64_ms = median(whole);
      r.run64_min = *std::min_element(whole.begin(), whole.end());
      r.raw_ms = median(bare);
      r.raw_min = *std::min_element(bare.begin(), bare.end());
    };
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
    } else if (f == "decision") {
      using M = mevaro_runner::decision::DecisionModel;
      split<M>(r, files, own_session,
               [](const auto& m, const auto& encoded, const auto&) { return m.logits(encoded.rows); });
      M* type = nullptr;
      raw(*type,
          [](const auto& e) {
            std::vector<RawRow> rows;
            for (const auto& row : e.rows) {
              rows.push_back({row.input_ids, static_cast<std::int64_t>(row.query_pos), row.cand_pos});
            }
            return rows;
          },
          {"input_ids", "query_pos", "cand_pos"}, "logits", true, 8, 4096, 0);
    } else if (f == "decider") {
      using M = mevaro_runner::decider::DeciderModel;
      split<M>(
          r, files, [](const auto& path) { return mevaro_runner::decider::session(path, engine::Device::Cpu, 4, false); },
          [](const auto& m, const auto& encoded, const auto&) { return m.label_logits(encoded); });
      M* type = nullptr;
      raw(*type,
          [](const auto& e) {
            std::vector<RawRow> rows;
            for (const auto& q : e.questions) {
              for (const auto& row : q.rows) rows.push_back({row, static_cast<std::int64_t>(row.size()) - 1, {}});
            }
            return rows;
          },
          {"input_ids", "slot_pos"}, "label_logits", true, 8, 4096, 0);
    } else if (f == "guard") {
      using M = mevaro_runner::qwen3guard::GuardModel;
      split<M>(
          r, files, own_session, [](const auto& m, const auto& encoded, const auto&) { return m.cand_logits(encoded); },
          *presets);
      M* type = nullptr;
      raw(*type,
          [](const auto& e) {
            std::vector<RawRow> rows;
            for (const auto& row : e.rows) rows.push_back({row, static_cast<std::int64_t>(row.size()) - 1, {}});
            return rows;
          },
          {"input_ids", "last_pos"}, "cand_logits", false, 1, engine::kNoRowCap, 0);
    } else {
      split<mevaro_runner::ruxa::RuxaModel>(
          r, files,
          [](const auto& path) { return mevaro_runner::ruxa::session(path, engine::Device::Cpu, 4, false); },
          [](const auto& m, const auto& encoded, const auto&) { return m.scores(encoded.rows); });
    }
    std::printf("%-8s %8.1f %11.1f %6.2f (%5.2f) %12.1f %10.1f %9.1f %13.1f %8llu", family, r.load_ms,
                r.session_ms, r.load_ms / r.session_ms, r.load_min / r.session_min, r.run64_ms, r.encode_ms,
                r.score_ms, r.singles_ms, static_cast<unsigned long long>(r.tokens));
    if (r.raw_ms > 0) {
      std::printf(" %8.1f %6.2f (%5.2f)\n", r.raw_ms, r.run64_ms / r.raw_ms, r.run64_min / r.raw_min);
    } else {
      std::printf(" %8s %14s\n", "-", "-");
    }
  }
  return 0;
}
