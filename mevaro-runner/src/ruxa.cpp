#include "mevaro_runner/ruxa.h"

#include <algorithm>
#include <limits>
#include <numeric>
#include <utility>

#include "internal.h"
#include "mevaro_decision/config.h"
#include "mevaro_decision/pyjson.h"
#include "mevaro_runner/net.h"

namespace mevaro_runner::ruxa {

namespace calibration = mevaro_decision::calibration;
namespace dr = mevaro_decision::ruxa;
using detail::check;
using detail::tensor_over;

Result<void> tune_session(OrtSessionOptions* options) noexcept {
  auto a = onnx::api();
  if (!a.ok()) return std::move(a).error();
  return check(*a, (*a)->AddSessionConfigEntry(options, "optimization.disable_specified_optimizers",
                                               "GemmTransposeFusion"));
}

Result<onnx::SessionOptions> session_options(Device device, std::optional<std::size_t> threads,
                                             bool bf16) noexcept {
  auto options = onnx::session_options(device, threads);
  if (!options.ok()) return options;
  if (auto r = tune_session(options->get()); !r.ok()) return std::move(r).error();
  if (bf16) {
    if (auto r = onnx::add_bf16_settings(options->get()); !r.ok()) return std::move(r).error();
  }
  return options;
}

Result<onnx::Session> session(const std::filesystem::path& path, Device device,
                              std::optional<std::size_t> threads, bool bf16) noexcept {
  auto options = session_options(device, threads, bf16);
  if (!options.ok()) return std::move(options).error();
  return onnx::open_session(path, *options);
}

namespace {

constexpr const char* kInputs[] = {"input_ids", "decide_pos", "opt_pos"};
constexpr const char* kOutput = "scores";

// `length` rounded up to a multiple of `m` (m > 0); saturates instead of
// wrapping, so an absurd multiple fails at allocation, not with a tiny width.
std::uint64_t round_up(std::uint64_t length, std::uint64_t m) {
  const std::uint64_t rest = length % m;
  if (rest == 0) return length;
  const std::uint64_t add = m - rest;
  if (length > std::numeric_limits<std::uint64_t>::max() - add) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return length + add;
}

// The tensors of one batch, built before the session lock is taken.
struct Batch {
  std::vector<std::size_t> rows;  // row indexes, in batch order
  std::size_t width = 0;
  std::size_t options = 0;
  std::vector<std::int64_t> input_ids;
  std::vector<std::int64_t> decide_pos;
  std::vector<std::int64_t> opt_pos;
  std::vector<onnx::OrtPtr<OrtValue>> tensors;
};

}  // namespace

RuxaModel::RuxaModel(Tokenizer tokenizer, calibration::Calibration calibration, onnx::Session session,
                     std::uint64_t seq_multiple, dr::RuxaLayout layout)
    : tokenizer_(std::move(tokenizer)),
      calibration_(std::move(calibration)),
      session_(std::make_unique<onnx::Session>(std::move(session))),
      lock_(std::make_unique<std::mutex>()),
      seq_multiple_(seq_multiple),
      layout_(std::move(layout)) {}

Result<RuxaModel> RuxaModel::load_files(const ModelFiles& files, Device device,
                                        std::optional<std::size_t> threads) noexcept {
  return detail::guarded<RuxaModel>([&]() -> Result<RuxaModel> {
    namespace config = mevaro_decision::config;
    auto text = detail::read_file(files.config);
    if (!text.ok()) return std::move(text).error();
    auto cfg = config::read_ruxa_config(*text);
    if (!cfg.ok()) return detail::path_error(files.config, cfg.error().to_string());
    if (auto m = config::check_engine_layout(cfg->engine, cfg->layout, "ruxa-pointer-v1")) {
      return Error::model(std::move(*m));
    }
    if (auto v = cfg->ruxa.validate(); !v.ok()) {
      return detail::path_error(files.config, v.error().to_string());
    }
    if (cfg->contract.seq_multiple == 0) {
      return detail::path_error(files.config, config::kSeqMultipleNotPositive);
    }
    auto calibration = onnx::load_calibration(files.calibration);
    if (!calibration.ok()) return std::move(calibration).error();
    auto tokenizer = onnx::load_tokenizer(files.tokenizer);
    if (!tokenizer.ok()) return std::move(tokenizer).error();
    auto s = session(files.model, device, threads, cfg->weights_in_memory == config::WeightsDtype::Bf16);
    if (!s.ok()) return std::move(s).error();
    // Nothing else can reach the session yet, so the check needs no lock.
    if (auto c = detail::check_contract(*s, "the ruxa contract", {kInputs[0], kInputs[1], kInputs[2]}, kOutput);
        !c.ok()) {
      return std::move(c).error();
    }
    return RuxaModel(std::move(tokenizer).value(), std::move(calibration).value(), std::move(s).value(),
                     cfg->contract.seq_multiple, cfg->ruxa);
  });
}

Result<RuxaEncoded> RuxaModel::encode(const Json& state, const QuestionMap& questions) const noexcept {
  return detail::guarded<RuxaEncoded>([&]() -> Result<RuxaEncoded> {
    auto encoded_state = layout_.encode_state(tokenizer_, state);
    if (!encoded_state.ok()) return Error::decision(std::move(encoded_state).error());
    RuxaEncoded out;
    out.state = std::move(encoded_state).value();
    out.rows.reserve(questions.size());
    for (const auto& [id, question] : questions) {
      auto row = layout_.encode(tokenizer_, out.state.ids, id, question);
      if (!row.ok()) return Error::decision(std::move(row).error());
      out.rows.push_back(std::move(row).value());
    }
    return out;
  });
}

Result<std::vector<std::vector<float>>> RuxaModel::scores(
    const std::vector<dr::RuxaRow>& rows) const noexcept {
  using Scores = std::vector<std::vector<float>>;
  return detail::guarded<Scores>([&]() -> Result<Scores> {
    auto a = onnx::api();
    if (!a.ok()) return std::move(a).error();
    const OrtApi* ort = *a;

    // Shortest rows first; equal lengths keep question order.
    std::vector<std::size_t> order(rows.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
      return rows[x].ids.size() < rows[y].ids.size();
    });
    std::vector<std::uint64_t> padded;
    padded.reserve(order.size());
    for (std::size_t i : order) padded.push_back(round_up(rows[i].ids.size(), seq_multiple_));

    auto memory = detail::cpu_memory(ort);
    if (!memory.ok()) return std::move(memory).error();

    const auto pad = static_cast<std::int64_t>(layout_.special_tokens.pad);
    std::vector<Batch> work;
    for (const auto& [start, end] : engine::batches(padded, kMaxTokens, kMaxRows)) {
      Batch b;
      for (std::size_t k = start; k < end; ++k) {
        b.rows.push_back(order[k]);
        b.width = std::max<std::uint64_t>(b.width, padded[k]);
        b.options = std::max(b.options, rows[order[k]].opt_pos.size());
      }
      const std::size_t n = b.rows.size();
      b.input_ids.assign(n * b.width, pad);
      b.decide_pos.assign(n, 0);
      b.opt_pos.assign(n * b.options, 0);
      for (std::size_t j = 0; j < n; ++j) {
        const auto& row = rows[b.rows[j]];
        for (std::size_t c = 0; c < row.ids.size(); ++c) {
          b.input_ids[j * b.width + c] = static_cast<std::int64_t>(row.ids[c]);
        }
        b.decide_pos[j] = static_cast<std::int64_t>(row.decide_pos);
        for (std::size_t k = 0; k < row.opt_pos.size(); ++k) {
          b.opt_pos[j * b.options + k] = static_cast<std::int64_t>(row.opt_pos[k]);
        }
      }
      const auto r = static_cast<std::int64_t>(n);
      auto add = [&](Result<onnx::OrtPtr<OrtValue>> made) -> Result<void> {
        if (!made.ok()) return std::move(made).error();
        b.tensors.push_back(std::move(made).value());
        return {};
      };
      const auto width = static_cast<std::int64_t>(b.width);
      const auto options = static_cast<std::int64_t>(b.options);
      const auto i64 = ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64;
      if (auto e = add(tensor_over(ort, memory->get(), b.input_ids, {r, width}, i64)); !e.ok()) {
        return std::move(e).error();
      }
      if (auto e = add(tensor_over(ort, memory->get(), b.decide_pos, {r}, i64)); !e.ok()) {
        return std::move(e).error();
      }
      if (auto e = add(tensor_over(ort, memory->get(), b.opt_pos, {r, options}, i64)); !e.ok()) {
        return std::move(e).error();
      }
      work.push_back(std::move(b));
    }

    Scores out(rows.size());
    net::Outputs outputs;
    outputs.names = {kOutput};
    outputs.values.resize(1);
    std::lock_guard<std::mutex> guard(*lock_);
    for (auto& b : work) {
      const OrtValue* inputs[] = {b.tensors[0].get(), b.tensors[1].get(), b.tensors[2].get()};
      OrtValue* produced = nullptr;
      OrtStatus* status =
          ort->Run(session_->get(), nullptr, kInputs, inputs, 3, &kOutput, 1, &produced);
      outputs.values[0].reset(produced);
      if (auto r = check(ort, status); !r.ok()) return std::move(r).error();
      auto array = net::output(outputs, kOutput);
      if (!array.ok()) return std::move(array).error();
      if (array->rows != b.rows.size() || array->cols != b.options) {
        return Error::model(std::string(kOutput) + " has shape " + array->shape_text() + " for " +
                            std::to_string(b.rows.size()) + " rows of up to " + std::to_string(b.options) +
                            " options");
      }
      for (std::size_t j = 0; j < b.rows.size(); ++j) {
        const std::size_t k = rows[b.rows[j]].opt_pos.size();
        out[b.rows[j]].assign(array->row(j), array->row(j) + k);
      }
    }
    return out;
  });
}

Result<RunOutput> RuxaModel::run(const Json& state, const QuestionMap& questions) const noexcept {
  auto encoded = encode(state, questions);
  if (!encoded.ok()) return std::move(encoded).error();
  auto scored = scores(encoded->rows);
  if (!scored.ok()) return std::move(scored).error();
  return detail::guarded<RunOutput>([&]() -> Result<RunOutput> {
    RunOutput out;
    out.scores.reserve(scored->size());
    for (auto& s : *scored) out.scores.push_back(engine::QuestionScores{std::move(s), std::nullopt});
    for (const auto& row : encoded->rows) out.tokens += row.ids.size();
    out.state_tokens = encoded->state.tokens;
    out.truncated = encoded->state.truncated;
    return out;
  });
}

}  // namespace mevaro_runner::ruxa
