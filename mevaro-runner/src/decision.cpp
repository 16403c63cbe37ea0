#include "mevaro_runner/decision.h"

#include <string>
#include <utility>

#include "internal.h"
#include "mevaro_decision/config.h"
#include "position_rows.h"

namespace mevaro_runner::decision {

namespace calibration = mevaro_decision::calibration;
namespace dd = mevaro_decision::decision;

namespace {

constexpr const char* kInputs[] = {"input_ids", "query_pos", "cand_pos"};
constexpr const char* kOutput = "logits";

}  // namespace

Result<onnx::Session> session(const std::filesystem::path& path, Device device,
                              std::optional<std::size_t> threads) noexcept {
  return onnx::session(path, device, threads);
}

DecisionModel::DecisionModel(Tokenizer tokenizer, calibration::Calibration calibration, onnx::Session session,
                             std::uint64_t seq_multiple, dd::DecisionLayout layout)
    : tokenizer_(std::move(tokenizer)),
      calibration_(std::move(calibration)),
      session_(std::make_unique<onnx::Session>(std::move(session))),
      lock_(std::make_unique<std::mutex>()),
      seq_multiple_(seq_multiple),
      layout_(std::move(layout)) {}

Result<DecisionModel> DecisionModel::load_files(const ModelFiles& files, Device device,
                                                std::optional<std::size_t> threads) noexcept {
  return detail::guarded<DecisionModel>([&]() -> Result<DecisionModel> {
    namespace config = mevaro_decision::config;
    auto cfg = detail::read_config(files.config, config::read_decision_config, "decision-endpoint-v1");
    if (!cfg.ok()) return std::move(cfg).error();
    if (auto v = cfg->decision.validate(); !v.ok()) return detail::path_error(files.config, v.error().to_string());
    if (cfg->contract.seq_multiple == 0) return detail::path_error(files.config, config::kSeqMultipleNotPositive);
    auto assets = detail::load_assets(files);
    if (!assets.ok()) return std::move(assets).error();
    auto s = session(files.model, device, threads);
    if (!s.ok()) return std::move(s).error();
    // Nothing else can reach the session yet, so the check needs no lock.
    if (auto c = detail::check_contract(*s, "the decision contract", {kInputs[0], kInputs[1], kInputs[2]}, kOutput);
        !c.ok()) {
      return std::move(c).error();
    }
    return DecisionModel(std::move(assets->tokenizer), std::move(assets->calibration), std::move(s).value(),
                         cfg->contract.seq_multiple, std::move(cfg->decision));
  });
}

Result<DecisionEncoded> DecisionModel::encode(const Json& state, const QuestionMap& questions) const noexcept {
  return detail::guarded<DecisionEncoded>([&]() -> Result<DecisionEncoded> {
    DecisionEncoded out;
    out.rows.reserve(questions.size());
    for (const auto& [id, question] : questions) {
      auto row = layout_.encode(tokenizer_, state, id, question);
      if (!row.ok()) return Error::decision(std::move(row).error());
      out.rows.push_back(std::move(row).value());
    }
    auto ids = tokenizer_.encode(dd::payload(state));
    if (!ids.ok()) return Error::decision(std::move(ids).error());
    out.state_tokens = ids->size();
    return out;
  });
}

Result<std::vector<std::vector<float>>> DecisionModel::logits(const std::vector<dd::DecisionRow>& rows) const noexcept {
  using Lines = std::vector<std::vector<float>>;
  return detail::guarded<Lines>([&]() -> Result<Lines> {
    std::vector<detail::PositionRow> input;
    input.reserve(rows.size());
    for (const auto& row : rows) input.push_back({&row.input_ids, row.query_pos, &row.cand_pos});
    const detail::RowBatching batching{true, seq_multiple_, kMaxTokens, kMaxRows, static_cast<std::int64_t>(layout_.pad),
                                       {kInputs[0], kInputs[1], kInputs[2]}, kOutput};
    return detail::score_option_rows(*session_, *lock_, input, batching);
  });
}

Result<RunOutput> DecisionModel::run(const Json& state, const QuestionMap& questions) const noexcept {
  auto encoded = encode(state, questions);
  if (!encoded.ok()) return std::move(encoded).error();
  auto scored = logits(encoded->rows);
  if (!scored.ok()) return std::move(scored).error();
  return detail::guarded<RunOutput>([&]() -> Result<RunOutput> {
    RunOutput out;
    out.scores.reserve(scored->size());
    for (auto& s : *scored) out.scores.push_back(engine::QuestionScores{std::move(s), std::nullopt});
    for (const auto& row : encoded->rows) out.tokens += row.input_ids.size();
    out.state_tokens = encoded->state_tokens;
    out.truncated = false;
    return out;
  });
}

}  // namespace mevaro_runner::decision
