/*
 * Loads and runs the "decision-endpoint-v1" layout, which turns each question into exactly one row
 * with a query position and a list of candidate positions. A run encodes the rows, scores them in
 * batches through the shared Net, and moves the resulting lists into the output. Since one row
 * stands for one question, the scores need no regrouping, but rows and score lists must keep the
 * question order throughout.
 */
#include "mevaro_runner/decision.h"

#include <string>
#include <utility>

#include "internal.h"
#include "mevaro_decision/config.h"
#include "position_rows.h"

namespace mevaro_runner::decision {

namespace dd = mevaro_decision::decision;

namespace {

// The order matters: load_files and logits pick these names by index, and the batching receives
// them as token ids, query position, candidate positions, the same order as the fields of a
// PositionRow.
constexpr const char* kInputs[] = {"input_ids", "query_pos", "cand_pos"};
constexpr const char* kOutput = "logits";

}  // namespace

Result<onnx::Session> session(const std::filesystem::path& path, engine::Device device,
                              std::optional<std::size_t> threads) noexcept {
  return onnx::session(path, device, threads);
}

DecisionModel::DecisionModel(loaded::Core core, dd::DecisionLayout layout)
    : core_(std::move(core)), layout_(std::move(layout)) {}

Result<DecisionModel> DecisionModel::load_files(const engine::ModelFiles& files, engine::Device device,
                                                std::optional<std::size_t> threads) noexcept {
  return detail::guarded<DecisionModel>([&]() -> Result<DecisionModel> {
    auto cfg = detail::read_config(files.config, mevaro_decision::config::read_decision_config, "decision-endpoint-v1");
    if (!cfg.ok()) return std::move(cfg).error();
    const loaded::Contract contract{"the decision contract", {kInputs[0], kInputs[1], kInputs[2]}, kOutput};
    // The contract is a local passed by address, so the pointer is good only for the duration of
    // this call. A failure in validation, loading or the contract check leaves through core's
    // error, before the layout is moved out of cfg.
    auto core = loaded::Core::load(
        files, {cfg->decision.validate(), cfg->contract.seq_multiple},
        [&] { return session(files.model, device, threads); }, &contract);
    if (!core.ok()) return std::move(core).error();
    return DecisionModel(std::move(core).value(), std::move(cfg->decision));
  });
}

Result<DecisionEncoded> DecisionModel::encode(const engine::Json& state,
                                              const engine::QuestionMap& questions) const noexcept {
  return detail::guarded<DecisionEncoded>([&]() -> Result<DecisionEncoded> {
    const auto& tokenizer = core_.tokenizer();
    DecisionEncoded out;
    out.rows.reserve(questions.size());
    // The state goes into the encoding of every question, so no tokenized context is shared
    // between the rows. The first question that fails ends the whole encoding.
    for (const auto& [id, question] : questions) {
      auto row = layout_.encode(tokenizer, state, id, question);
      if (!row.ok()) return Error::decision(std::move(row).error());
      out.rows.push_back(std::move(row).value());
    }
    // The state is tokenized once more on its own, only to report its length; the ids are dropped
    // and do not enter any row. A failure here still fails the run, although the rows are complete
    // by then.
    auto ids = tokenizer.encode(dd::payload(state));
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
    // Only pointers to the ids and candidate positions are stored, so rows must stay alive and
    // unchanged until scoring returns.
    for (const auto& row : rows) input.push_back({&row.input_ids, row.query_pos, &row.cand_pos});
    const detail::RowBatching batching{true,
                                       core_.seq_multiple(),
                                       kMaxTokens,
                                       kMaxRows,
                                       static_cast<std::int64_t>(layout_.pad),
                                       {kInputs[0], kInputs[1], kInputs[2]},
                                       kOutput};
    return detail::score_option_rows(core_.net(), input, batching);
  });
}

Result<engine::RunOutput> DecisionModel::run(const engine::Json& state,
                                             const engine::QuestionMap& questions) const noexcept {
  auto encoded = encode(state, questions);
  if (!encoded.ok()) return std::move(encoded).error();
  auto scored = logits(encoded->rows);
  if (!scored.ok()) return std::move(scored).error();
  return detail::guarded<engine::RunOutput>([&]() -> Result<engine::RunOutput> {
    engine::RunOutput out;
    out.scores.reserve(scored->size());
    // Each list is moved out, so scored holds only emptied lists afterwards; its size was read
    // before for the reserve.
    for (auto& s : *scored) out.scores.push_back(engine::QuestionScores{std::move(s), std::nullopt});
    // Counts the encoded lengths without padding. State tokens are reported separately below and
    // are not added to this sum.
    for (const auto& row : encoded->rows) out.tokens += row.input_ids.size();
    out.state_tokens = encoded->state_tokens;
    // The encoding of this layout carries no truncation flag, so the output reports a fixed false.
    out.truncated = false;
    return out;
  });
}

}  // namespace mevaro_runner::decision
