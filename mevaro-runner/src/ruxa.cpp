#include "mevaro_runner/ruxa.h"

#include <algorithm>
#include <limits>
#include <numeric>
#include <utility>

#include "internal.h"
#include "position_rows.h"
#include "mevaro_decision/config.h"
#include "mevaro_decision/pyjson.h"
#include "mevaro_runner/net.h"

namespace mevaro_runner::ruxa {

namespace calibration = mevaro_decision::calibration;
namespace dr = mevaro_decision::ruxa;
using detail::check;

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
    auto cfg = detail::read_config(files.config, config::read_ruxa_config, "ruxa-pointer-v1");
    if (!cfg.ok()) return std::move(cfg).error();
    if (auto v = cfg->ruxa.validate(); !v.ok()) {
      return detail::path_error(files.config, v.error().to_string());
    }
    if (cfg->contract.seq_multiple == 0) {
      return detail::path_error(files.config, config::kSeqMultipleNotPositive);
    }
    auto assets = detail::load_assets(files);
    if (!assets.ok()) return std::move(assets).error();
    auto s = session(files.model, device, threads, cfg->weights_in_memory == config::WeightsDtype::Bf16);
    if (!s.ok()) return std::move(s).error();
    // Nothing else can reach the session yet, so the check needs no lock.
    if (auto c = detail::check_contract(*s, "the ruxa contract", {kInputs[0], kInputs[1], kInputs[2]}, kOutput);
        !c.ok()) {
      return std::move(c).error();
    }
    return RuxaModel(std::move(assets->tokenizer), std::move(assets->calibration), std::move(s).value(),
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
    std::vector<detail::PositionRow> input;
    input.reserve(rows.size());
    for (const auto& row : rows) input.push_back({&row.ids, row.decide_pos, &row.opt_pos});
    const detail::RowBatching batching{true, seq_multiple_, kMaxTokens, kMaxRows,
                                       static_cast<std::int64_t>(layout_.special_tokens.pad),
                                       {kInputs[0], kInputs[1], kInputs[2]}, kOutput};
    return detail::score_option_rows(*session_, *lock_, input, batching);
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
