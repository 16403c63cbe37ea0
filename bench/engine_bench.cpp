// Load time and run latency of the decision runner, for the Vesk, Ruxa,
// Sarn, NLI, GLiClass, decision-endpoint, decider and guard families, each
// beside its reference: ONNX Runtime's own work on the same graph, through a
// bare session built with the family's own session options (same threads),
// fed the same batches (the family's rows from its own encoder, cut, sorted
// and padded as the runner does it, tensors built beforehand; only the
// session's Run calls timed).
//
// Two modes:
//
//   engine_bench PROBE_DIR TOKENIZER_JSON WORK_DIR
//     The table, on the small *_bench probes of make_probes.py (vesk_bench
//     for Vesk, Sarn and GLiClass): per family the median load time beside
//     bare session builds, one run of a 64-question request split into
//     encoding and scoring, 64 one-question runs as the decision front end
//     makes them, and 64-question runs alternating with the bare runs of the
//     same batches (21 rounds; medians, and in brackets minimums).
//
//   engine_bench --rounds N PROBE_DIR TOKENIZER_JSON WORK_DIR [FAMILY...]
//     On the transformer-size *_encoder graphs of `make_probes.py
//     --encoders`, for the FAMILY names given (vesk, ruxa, sarn, nli,
//     gliclass, decision, decider, guard; all without): per family one
//     untimed run of each side, then N rounds of one 64-question Engine::run
//     and one bare pass over the same batches, the first of the two
//     alternating from round to round. Prints per family a line "# FAMILY
//     rows R batches B encode_ms E" (the request's rows and batches, and the
//     median time of the runner's encoding alone), then one line per round,
//     "FAMILY RUNNER_SECONDS RAW_SECONDS", for bench/benchstat.py
//     (bench/runner_bench.sh).
//
// The guard answers only its four preset questions, so its request holds
// those.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <list>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "mevaro_decision/question.h"
#include "mevaro_runner/decider.h"
#include "mevaro_runner/decision.h"
#include "mevaro_runner/engine.h"
#include "mevaro_runner/gliclass.h"
#include "mevaro_runner/nli.h"
#include "mevaro_runner/onnx.h"
#include "mevaro_runner/ort.h"
#include "mevaro_runner/qwen3guard.h"
#include "mevaro_runner/ruxa.h"
#include "mevaro_runner/sarn.h"

namespace {

using Clock = std::chrono::steady_clock;
using Json = nlohmann::ordered_json;
namespace engine = mevaro_runner::engine;
namespace onnx = mevaro_runner::onnx;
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

template <class T>
T ok_or_fail(mevaro_runner::Result<T> r) {
  if (!r.ok()) fail(r.error().to_string());
  return std::move(r).value();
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

// A state of `items` items of five words each (60 items: about 300 words).
Json state(int items) {
  Json list = Json::array();
  const char* words[] = {"alpha", "beta", "gamma", "delta", "hello", "world", "x", "y", "z"};
  for (int i = 0; i < items; ++i) {
    list.push_back({{"name", std::string(words[i % 9]) + " " + words[(i * 7) % 9]},
                    {"note", std::string(words[(i * 5) % 9]) + " sky grass"}});
  }
  return Json{{"task", "sort the items"}, {"items", list}};
}

void check(const OrtApi* ort, OrtStatus* status) {
  if (status == nullptr) return;
  std::string message = ort->GetErrorMessage(status);
  ort->ReleaseStatus(status);
  fail("onnx runtime: " + message);
}

// One row as the graph receives it: ids, for the families with one a row
// position, a list of positions (options or markers) and the question kind.
struct RawRow {
  std::vector<std::uint32_t> ids;
  std::int64_t pos = 0;
  std::vector<std::uint64_t> positions;
  std::int64_t qtype = 0;
};

// How a family cuts and fills its batches, as its runner does.
struct RawPlan {
  // The graph's inputs. "input_ids" and "attention_mask" are [rows, width];
  // "marker_pos", "marker_mask" (bool) and "qtype" the marker inputs; any
  // other name is the row position [rows] in second place, or the option
  // positions [rows, slots] in third place.
  std::vector<const char*> inputs;
  std::vector<const char*> outputs;
  bool sort = false;               // shortest rows first (stable)
  std::uint64_t multiple = 1;      // batching lengths rounded up to this
  std::uint64_t floor = 0;         // and raised to at least this
  std::size_t min_width = 0;       // no batch narrower
  std::uint64_t max_tokens = 0;    // engine::batches limits
  std::uint64_t max_rows = 0;
  std::int64_t pad = 0;
};

// The reference: a bare session and the family's batches built as plain
// tensors beforehand; pass() times only the OrtApi::Run calls over all of
// them. Slots are the batch's longest position list (every family's rows
// have at least as many as the configured minimum here).
class RawBatches {
 public:
  RawBatches(onnx::Session session, RawPlan plan, const std::vector<RawRow>& rows)
      : ort_(ok_or_fail(onnx::api())), session_(std::move(session)), plan_(std::move(plan)) {
    std::vector<std::size_t> order(rows.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    if (plan_.sort) {
      std::stable_sort(order.begin(), order.end(),
                       [&](std::size_t a, std::size_t b) { return rows[a].ids.size() < rows[b].ids.size(); });
    }
    std::vector<std::uint64_t> lengths;
    for (std::size_t i : order) {
      const std::uint64_t m = plan_.multiple;
      lengths.push_back(std::max<std::uint64_t>((rows[i].ids.size() + m - 1) / m * m, plan_.floor));
    }
    check(ort_, ort_->CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &memory_));
    for (const auto& [start, end] : engine::batches(lengths, plan_.max_tokens, plan_.max_rows)) {
      const std::size_t n = end - start;
      std::size_t width = plan_.min_width, slots = 0;
      for (std::size_t k = start; k < end; ++k) {
        width = std::max<std::size_t>(width, lengths[k]);
        slots = std::max(slots, rows[order[k]].positions.size());
      }
      Batch b;
      for (std::size_t i = 0; i < plan_.inputs.size(); ++i) {
        const std::string name = plan_.inputs[i];
        const bool cells = name == "input_ids" || name == "attention_mask";
        const bool per_slot = name == "marker_pos" || name == "marker_mask" || (i == 2 && name != "qtype");
        std::vector<std::int64_t> shape = {std::int64_t(n)};
        if (cells) shape.push_back(std::int64_t(width));
        if (per_slot) shape.push_back(std::int64_t(slots));
        const std::size_t size = cells ? n * width : per_slot ? n * slots : n;
        std::vector<std::int64_t> v(size, name == "input_ids" ? plan_.pad : 0);
        std::vector<std::uint8_t> flags;
        for (std::size_t j = 0; j < n; ++j) {
          const RawRow& row = rows[order[start + j]];
          if (cells) {
            for (std::size_t c = 0; c < row.ids.size(); ++c) {
              v[j * width + c] = name == "input_ids" ? std::int64_t(row.ids[c]) : 1;
            }
          } else if (per_slot) {
            for (std::size_t c = 0; c < row.positions.size(); ++c) {
              v[j * slots + c] = name == "marker_mask" ? 1 : std::int64_t(row.positions[c]);
            }
          } else {
            v[j] = name == "qtype" ? row.qtype : row.pos;
          }
        }
        OrtValue* value = nullptr;
        if (name == "marker_mask") {
          b.flags.emplace_back(v.begin(), v.end());
          check(ort_, ort_->CreateTensorWithDataAsOrtValue(memory_, b.flags.back().data(), b.flags.back().size(),
                                                           shape.data(), shape.size(),
                                                           ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL, &value));
        } else {
          b.buffers.push_back(std::move(v));
          check(ort_, ort_->CreateTensorWithDataAsOrtValue(memory_, b.buffers.back().data(),
                                                           b.buffers.back().size() * 8, shape.data(), shape.size(),
                                                           ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64, &value));
        }
        b.values.push_back(value);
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

  std::size_t batches() const { return batches_.size(); }

  double pass() {
    const auto t0 = Clock::now();
    std::vector<OrtValue*> out(plan_.outputs.size(), nullptr);
    for (auto& b : batches_) {
      check(ort_, ort_->Run(session_.get(), nullptr, plan_.inputs.data(), b.values.data(), b.values.size(),
                            plan_.outputs.data(), out.size(), out.data()));
      for (OrtValue*& v : out) {
        ort_->ReleaseValue(v);
        v = nullptr;
      }
    }
    return ms_since(t0);
  }

 private:
  struct Batch {
    // Lists, so that a tensor's buffer never moves once it is made.
    std::list<std::vector<std::int64_t>> buffers;
    std::list<std::vector<std::uint8_t>> flags;
    std::vector<OrtValue*> values;
  };
  const OrtApi* ort_;
  onnx::Session session_;
  RawPlan plan_;
  OrtMemoryInfo* memory_ = nullptr;
  std::vector<Batch> batches_;
};

std::int64_t kind_of(const question::Question& q) { return static_cast<std::int64_t>(q.kind); }

// The reference of one family, and what its runner's own encoding costs.
struct Reference {
  std::unique_ptr<RawBatches> raw;
  double encode_ms = 0;  // median of 5 encodings of the request
  std::size_t rows = 0;
};

// The family's model type's encoding of (st, qs), and the median time of 5
// more encodings in `ms`.
template <class Model>
auto encoded(const engine::ModelFiles& files, const Json& st, const question::QuestionMap& qs, double& ms) {
  const auto model = ok_or_fail(Model::load_files(files, engine::Device::Cpu, 4));
  std::vector<double> times;
  for (int i = 0; i < 5; ++i) {
    const auto t0 = Clock::now();
    (void)model.encode(st, qs);
    times.push_back(ms_since(t0));
  }
  ms = median(times);
  return ok_or_fail(model.encode(st, qs));
}

// The bare reference of one family over the rows its own encoder makes of
// (st, qs), with the family's session builder.
Reference reference(const std::string& family, const engine::ModelFiles& files, const Json& config, const Json& st,
                    const question::QuestionMap& qs) {
  Reference out;
  const auto cpu = engine::Device::Cpu;
  const std::uint64_t multiple = config.contains("contract") ? config["contract"].value("seq_multiple", 1u) : 1u;
  std::vector<RawRow> rows;
  std::vector<std::int64_t> kinds;
  for (const auto& [id, q] : qs) kinds.push_back(kind_of(q));
  RawPlan plan;
  plan.multiple = multiple;
  const std::vector<const char*> net_inputs = {"input_ids", "attention_mask", "marker_pos", "marker_mask", "qtype"};
  if (family == "vesk") {
    auto e = encoded<onnx::OnnxModel>(files, st, qs, out.encode_ms);
    for (std::size_t i = 0; i < e.rows.size(); ++i) rows.push_back({e.rows[i].ids, 0, e.rows[i].markers, kinds[i]});
    plan = {net_inputs, {"logits", "act_logits"}, false, 1, 0, 0, onnx::OnnxModel::kMaxTokens, engine::kNoRowCap, 0};
  } else if (family == "sarn") {
    using M = mevaro_runner::sarn::SarnModel;
    auto e = encoded<M>(files, st, qs, out.encode_ms);
    for (const auto& q : e.questions) {
      for (const auto& row : q.rows) rows.push_back({row.ids, 0, row.markers, q.kind});
    }
    plan = {net_inputs, {"logits"}, true, 1, 8, 8, M::kMaxTokens, M::kMaxRows, 0};
  } else if (family == "gliclass") {
    using M = mevaro_runner::gliclass::GliclassModel;
    auto e = encoded<M>(files, st, qs, out.encode_ms);
    for (std::size_t i = 0; i < e.rows.size(); ++i) rows.push_back({e.rows[i].ids, 0, e.rows[i].positions, kinds[i]});
    plan = {net_inputs, {"logits"}, false, 1, 0, 8, M::kMaxTokens, M::kMaxRows, 0};
  } else if (family == "nli") {
    using M = mevaro_runner::nli::NliModel;
    auto e = encoded<M>(files, st, qs, out.encode_ms);
    for (const auto& q : e.questions) {
      for (const auto& row : q.rows) rows.push_back({row, 0, {}, 0});
    }
    plan = {{"input_ids", "attention_mask"}, {"scores"}, false, 1, 0, 8, M::kMaxTokens, M::kMaxRows, 0};
  } else if (family == "ruxa") {
    using M = mevaro_runner::ruxa::RuxaModel;
    auto e = encoded<M>(files, st, qs, out.encode_ms);
    for (const auto& row : e.rows) rows.push_back({row.ids, std::int64_t(row.decide_pos), row.opt_pos, 0});
    plan = {{"input_ids", "decide_pos", "opt_pos"}, {"scores"}, true, multiple, 0, 0, M::kMaxTokens, M::kMaxRows, 0};
  } else if (family == "decision") {
    using M = mevaro_runner::decision::DecisionModel;
    auto e = encoded<M>(files, st, qs, out.encode_ms);
    for (const auto& row : e.rows) rows.push_back({row.input_ids, std::int64_t(row.query_pos), row.cand_pos, 0});
    plan = {{"input_ids", "query_pos", "cand_pos"}, {"logits"}, true, multiple, 0, 0, M::kMaxTokens, M::kMaxRows, 0};
  } else if (family == "decider") {
    using M = mevaro_runner::decider::DeciderModel;
    auto e = encoded<M>(files, st, qs, out.encode_ms);
    for (const auto& q : e.questions) {
      for (const auto& row : q.rows) rows.push_back({row, std::int64_t(row.size()) - 1, {}, 0});
    }
    plan = {{"input_ids", "slot_pos"}, {"label_logits"}, true, multiple, 0, 0, M::kMaxTokens, M::kMaxRows, 0};
  } else if (family == "guard") {
    using M = mevaro_runner::qwen3guard::GuardModel;
    auto e = encoded<M>(files, st, qs, out.encode_ms);
    for (const auto& row : e.rows) rows.push_back({row, std::int64_t(row.size()) - 1, {}, 0});
    plan = {{"input_ids", "last_pos"}, {"cand_logits"}, false, 1, 0, 0, M::kMaxTokens, engine::kNoRowCap, 0};
  } else {
    fail("no reference for family " + family);
  }
  auto session = family == "ruxa"      ? mevaro_runner::ruxa::session(files.model, cpu, 4, false)
                 : family == "decider" ? mevaro_runner::decider::session(files.model, cpu, 4, false)
                 : family == "decision" || family == "guard" ? mevaro_runner::decision::session(files.model, cpu, 4)
                                                             : onnx::session(files.model, cpu, 4);
  out.rows = rows.size();
  out.raw = std::make_unique<RawBatches>(ok_or_fail(std::move(session)), std::move(plan), rows);
  return out;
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
  double raw_ms = 0, raw_min = 0;  // the bare session runs of the same batches
  std::uint64_t tokens = 0;
};

// The 64-question run in its two halves, with the family's own model type.
template <class Model, class OpenSession, class Score>
void split(Row& row, const engine::ModelFiles& files, OpenSession open, Score score, const question::QuestionMap& qs) {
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
  auto model = ok_or_fail(Model::load_files(files, engine::Device::Cpu, 4));
  const Json st = state(60);
  for (int round = 0; round < 5; ++round) {
    auto t0 = Clock::now();
    auto encoded = model.encode(st, qs);
    encodes.push_back(ms_since(t0));
    if (!encoded.ok()) fail(encoded.error().to_string());
    t0 = Clock::now();
    auto out = score(model, *encoded, qs);
    scores.push_back(ms_since(t0));
    if (!out.ok()) fail(out.error().to_string());
  }
  row.session_ms = median(sessions);
  row.encode_ms = median(encodes);
  row.score_ms = median(scores);
}

// 64x1 runs, and 64-question runs alternating with the bare passes of the
// same batches.
void measure(Row& row, const std::string& family, const engine::ModelFiles& files, const Json& config,
             const question::QuestionMap& qs) {
  auto model = ok_or_fail(engine::load(files, engine::Device::Cpu, 4));
  std::vector<question::QuestionMap> ones;
  for (const auto& [id, q] : qs) {
    question::QuestionMap one;
    one.emplace(id, question::Question(q));
    ones.push_back(std::move(one));
  }
  const Json st = state(60);
  std::vector<double> singles;
  for (int round = 0; round < 5; ++round) {
    const auto t0 = Clock::now();
    for (const auto& one : ones) (void)ok_or_fail(model->run(st, one));
    singles.push_back(ms_since(t0));
  }
  row.singles_ms = median(singles);

  auto reference = ::reference(family, files, config, st, qs).raw;
  // Untimed, as the runner's first runs were the 64x1 ones above, so that the
  // bare session's first-run costs fall outside the rounds too.
  (void)reference->pass();
  std::vector<double> whole, bare;
  for (int round = 0; round < 21; ++round) {
    if (round % 2 == 1) bare.push_back(reference->pass());
    const auto t0 = Clock::now();
    auto out = ok_or_fail(model->run(st, qs));
    whole.push_back(ms_since(t0));
    row.tokens = out.tokens;
    if (round % 2 == 0) bare.push_back(reference->pass());
  }
  row.run64_ms = median(whole);
  row.run64_min = *std::min_element(whole.begin(), whole.end());
  row.raw_ms = median(bare);
  row.raw_min = *std::min_element(bare.begin(), bare.end());
}

void write(const std::filesystem::path& path, const Json& value) { std::ofstream(path) << value.dump(2); }

struct Family {
  const char* name;
  const char* probe;  // the graph stem of make_probes.py's *_bench and *_encoder graphs
  Json config;
};

std::vector<Family> families() {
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
  // Sarn and GLiClass read the Vesk contract's inputs and "logits".
  return {{"vesk", "vesk", vesk},         {"ruxa", "ruxa", ruxa},         {"sarn", "markers", sarn},
          {"nli", "nli", nli},            {"gliclass", "markers", gliclass}, {"decision", "decision", decision},
          {"decider", "decider", decider}, {"guard", "guard", guard}};
}

// The question map of a family's request: the guard's four presets, else
// the 64 questions.
question::QuestionMap questions_of(const std::string& family, const engine::ModelFiles& files) {
  if (family != "guard") return request();
  auto g = ok_or_fail(mevaro_runner::qwen3guard::GuardModel::load_files(files, engine::Device::Cpu, 4));
  return *g.builtin_questions();
}

engine::ModelFiles files_of(const Family& f, const std::filesystem::path& graph,
                            const std::filesystem::path& tokenizer, const std::filesystem::path& work) {
  engine::ModelFiles files;
  files.model = graph;
  files.tokenizer = tokenizer;
  files.config = work / (std::string(f.name) + ".json");
  write(files.config, f.config);
  return files;
}

void table(const std::filesystem::path& probes, const std::filesystem::path& tokenizer,
           const std::filesystem::path& work) {
  std::printf("medians; each ratio compares medians, and in brackets minimums, of rounds that alternate the sides\n");
  std::printf("%-8s %8s %11s %14s %12s %10s %9s %13s %8s %8s %14s\n", "family", "load ms", "session ms",
              "load/session", "1x64 run ms", "encode ms", "score ms", "64x1 runs ms", "tokens", "raw ms", "run/raw");
  for (const Family& family : families()) {
    const std::string f = family.name;
    // The small Sarn and GLiClass runs read the Vesk probe.
    const std::string stem = std::string(family.probe) == "markers" ? "vesk" : family.probe;
    const auto files = files_of(family, probes / (stem + "_bench.onnx"), tokenizer, work);
    const auto qs = questions_of(f, files);
    Row r;
    const auto net_session = [](const auto& path) { return onnx::session(path, engine::Device::Cpu, 4); };
    const auto own_session = [](const auto& path) {
      return mevaro_runner::decision::session(path, engine::Device::Cpu, 4);
    };
    if (f == "vesk") {
      split<onnx::OnnxModel>(
          r, files, net_session,
          [](const auto& m, const auto& encoded, const auto& qs) { return m.run_encoded(encoded, qs); }, qs);
    } else if (f == "sarn") {
      split<mevaro_runner::sarn::SarnModel>(
          r, files, net_session,
          [](const auto& m, const auto& encoded, const auto&) { return m.row_logits(encoded.questions); }, qs);
    } else if (f == "nli") {
      split<mevaro_runner::nli::NliModel>(
          r, files, net_session,
          [](const auto& m, const auto& encoded, const auto&) { return m.scores(encoded.questions); }, qs);
    } else if (f == "gliclass") {
      split<mevaro_runner::gliclass::GliclassModel>(
          r, files, net_session,
          [](const auto& m, const auto& encoded, const auto& qs) { return m.run_encoded(encoded, qs); }, qs);
    } else if (f == "decision") {
      split<mevaro_runner::decision::DecisionModel>(
          r, files, own_session, [](const auto& m, const auto& encoded, const auto&) { return m.logits(encoded.rows); },
          qs);
    } else if (f == "decider") {
      split<mevaro_runner::decider::DeciderModel>(
          r, files, [](const auto& path) { return mevaro_runner::decider::session(path, engine::Device::Cpu, 4, false); },
          [](const auto& m, const auto& encoded, const auto&) { return m.label_logits(encoded); }, qs);
    } else if (f == "guard") {
      split<mevaro_runner::qwen3guard::GuardModel>(
          r, files, own_session, [](const auto& m, const auto& encoded, const auto&) { return m.cand_logits(encoded); },
          qs);
    } else {
      split<mevaro_runner::ruxa::RuxaModel>(
          r, files, [](const auto& path) { return mevaro_runner::ruxa::session(path, engine::Device::Cpu, 4, false); },
          [](const auto& m, const auto& encoded, const auto&) { return m.scores(encoded.rows); }, qs);
    }
    measure(r, f, files, family.config, qs);
    std::printf("%-8s %8.1f %11.1f %6.2f (%5.2f) %12.1f %10.1f %9.1f %13.1f %8llu %8.1f %6.2f (%5.2f)\n", family.name,
                r.load_ms, r.session_ms, r.load_ms / r.session_ms, r.load_min / r.session_min, r.run64_ms, r.encode_ms,
                r.score_ms, r.singles_ms, static_cast<unsigned long long>(r.tokens), r.raw_ms, r.run64_ms / r.raw_ms,
                r.run64_min / r.raw_min);
  }
}

// The runner's 64-question run against the bare passes, in rounds; one
// output line per round.
void rounds(int n, const std::filesystem::path& probes, const std::filesystem::path& tokenizer,
            const std::filesystem::path& work, const std::vector<std::string>& only) {
  // A state of about 30 words keeps the runs short; short rows leave the
  // runner's own work (encoding, batching, tensors) its largest share.
  const Json st = state(6);
  for (const Family& family : families()) {
    const std::string f = family.name;
    if (!only.empty() && std::find(only.begin(), only.end(), f) == only.end()) continue;
    const auto files = files_of(family, probes / (std::string(family.probe) + "_encoder.onnx"), tokenizer, work);
    const auto qs = questions_of(f, files);
    auto model = ok_or_fail(engine::load(files, engine::Device::Cpu, 4));
    auto reference = ::reference(f, files, family.config, st, qs);
    std::printf("# %s rows %zu batches %zu encode_ms %.3f\n", family.name, reference.rows, reference.raw->batches(),
                reference.encode_ms);
    const auto ours = [&] {
      const auto t0 = Clock::now();
      (void)ok_or_fail(model->run(st, qs));
      return ms_since(t0) / 1000;
    };
    const auto bare = [&] { return reference.raw->pass() / 1000; };
    // One untimed run of each, so that first-run costs fall on neither side.
    (void)ours();
    (void)bare();
    for (int i = 0; i < n; ++i) {
      double a = 0, b = 0;
      if (i % 2 == 0) {
        a = ours();
        b = bare();
      } else {
        b = bare();
        a = ours();
      }
      std::printf("%s %.6f %.6f\n", family.name, a, b);
      std::fflush(stdout);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 3) {
    table(args[0], args[1], args[2]);
    return 0;
  }
  if (args.size() >= 5 && args[0] == "--rounds" && std::atoi(args[1].c_str()) >= 1) {
    rounds(std::atoi(args[1].c_str()), args[2], args[3], args[4], {args.begin() + 5, args.end()});
    return 0;
  }
  fail("usage: engine_bench PROBE_DIR TOKENIZER_JSON WORK_DIR | engine_bench --rounds N PROBE_DIR TOKENIZER_JSON "
       "WORK_DIR [FAMILY...]");
}
