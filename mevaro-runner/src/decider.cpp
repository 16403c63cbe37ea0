/*
 * Loads and runs the "decider-slots-v1" layout, in which a question may spread over several rows
 * and is read at a slot on the last token of a row. A run first encodes the state once, as a
 * context that the encoding of the questions shares. It then flattens the rows of all questions
 * into one list for detail::score_rows, and finally cuts the returned lines back into questions.
 * That last step relies on the lines having the same order as the encoded rows.
 */
#include "mevaro_runner/decider.h"

#include <algorithm>
#include <string>
#include <utility>

#include "internal.h"
#include "mevaro_decision/config.h"
#include "position_rows.h"

namespace mevaro_runner::decider {

namespace dd = mevaro_decision::decider;

namespace {

// These names must match the graph's own, because load_files puts them into the contract that the
// graph is checked against. Both load_files and label_logits pick them by index, so reordering the
// array changes which name is used for token ids and which for slots.
constexpr const char* kInputs[] = {"input_ids", "slot_pos"};
constexpr const char* kOutput = "label_logits";

}  // namespace

Result<onnx::SessionOptions> session_options(engine::Device device, std::optional<std::size_t> threads,
                                             bool bf16) noexcept {
  return onnx::with_bf16(onnx::session_options(device, threads), bf16);
}

Result<onnx::Session> session(const std::filesystem::path& path, engine::Device device,
                              std::optional<std::size_t> threads, bool bf16) noexcept {
  return onnx::open_session(path, session_options(device, threads, bf16));
}

DeciderModel::DeciderModel(loaded::Core core, dd::DeciderLayout layout)
    : core_(std::move(core)), layout_(std::move(layout)) {}

Result<DeciderModel> DeciderModel::load_files(const engine::ModelFiles& files, engine::Device device,
                                              std::optional<std::size_t> threads) noexcept {
  return detail::guarded<DeciderModel>([&]() -> Result<DeciderModel> {
    namespace config = mevaro_decision::config;
    auto cfg = detail::read_config(files.config, config::read_decider_config, "decider-slots-v1");
    if (!cfg.ok()) return std::move(cfg).error();
    const bool bf16 = cfg->weights_in_memory == config::WeightsDtype::Bf16;
    const loaded::Contract contract{"the decider contract", {kInputs[0], kInputs[1]}, kOutput};
    // The session is handed over as a callable, so opening the graph is left to Core::load. The
    // result of validate() is an argument, so it is computed before load is entered.
    auto core = loaded::Core::load(
        files, {cfg->decider.validate(), cfg->contract.seq_multiple},
        [&] { return session(files.model, device, threads, bf16); }, &contract);
    if (!core.ok()) return std::move(core).error();
    // The layout may be moved out only here, since validate() reads it above.
    return DeciderModel(std::move(core).value(), std::move(cfg->decider));
  });
}

Result<DeciderEncoded> DeciderModel::encode(const engine::Json& state,
                                            const engine::QuestionMap& questions) const noexcept {
  return detail::guarded<DeciderEncoded>([&]() -> Result<DeciderEncoded> {
    const auto& tokenizer = core_.tokenizer();
    auto context = layout_.encode_context(tokenizer, state);
    if (!context.ok()) return Error::decision(std::move(context).error());
    DeciderEncoded out;
    out.context = std::move(context).value();
    out.questions.reserve(questions.size());
    // The results carry over the map's iteration order, and run returns its scores in that same
    // order.
    for (const auto& [id, question] : questions) {
      auto e = layout_.encode(tokenizer, out.context.ids, id, question);
      if (!e.ok()) return Error::decision(std::move(e).error());
      out.questions.push_back(std::move(e).value());
    }
    return out;
  });
}

Result<std::vector<std::vector<float>>> DeciderModel::label_logits(const DeciderEncoded& encoded) const noexcept {
  using Lines = std::vector<std::vector<float>>;
  return detail::guarded<Lines>([&]() -> Result<Lines> {
    // The widest question of the run, and at least 2, sets the column count demanded of every
    // batch. With questions of 2 and 5 options, need is 5, even for a batch that holds only rows
    // of the first.
    std::uint64_t need = 2;
    std::vector<detail::PositionRow> input;
    // The input entries point into encoded, so rows must be bound by reference; a pointer to a
    // loop copy would dangle by the time score_rows uses it.
    for (const auto& q : encoded.questions) {
      need = std::max(need, q.options);
      // A row's slot is its last token; an empty row has none and points at 0.
      for (const auto& row : q.rows) input.push_back({&row, row.empty() ? 0 : row.size() - 1, nullptr});
    }
    const detail::RowBatching batching{true,
                                       core_.seq_multiple(),
                                       kMaxTokens,
                                       kMaxRows,
                                       static_cast<std::int64_t>(layout_.special_tokens.pad),
                                       {kInputs[0], kInputs[1]},
                                       kOutput};
    return detail::score_rows(core_.net(), input, batching,
                              [need](const net::FloatArray& a, std::size_t r, std::size_t) -> Result<void> {
                                // The row count must match exactly, while extra columns are
                                // accepted: with need 5, an output 8 wide passes and one 4 wide is
                                // a Model error.
                                if (a.rows == r && a.cols >= need) return {};
                                return detail::shape_error(kOutput, a, r,
                                                           " of up to " + std::to_string(need) + " options");
                              });
  });
}

Result<engine::RunOutput> DeciderModel::run(const engine::Json& state,
                                            const engine::QuestionMap& questions) const noexcept {
  auto encoded = encode(state, questions);
  if (!encoded.ok()) return std::move(encoded).error();
  auto lines = label_logits(*encoded);
  if (!lines.ok()) return std::move(lines).error();
  return detail::guarded<engine::RunOutput>([&]() -> Result<engine::RunOutput> {
    engine::RunOutput out;
    out.scores.reserve(encoded->questions.size());
    std::size_t next = 0;
    for (const auto& q : encoded->questions) {
      const std::vector<std::vector<float>> rows(lines->begin() + static_cast<std::ptrdiff_t>(next),
                                                 lines->begin() + static_cast<std::ptrdiff_t>(next + q.rows.size()));
      next += q.rows.size();
      out.scores.push_back(engine::QuestionScores{layout_.option_logits(q.isolated, q.options, rows), std::nullopt});
      // Sums the lengths as encoded, so padding added for batching is not counted.
      for (const auto& row : q.rows) out.tokens += row.size();
    }
    out.state_tokens = encoded->context.tokens;
    out.truncated = encoded->context.truncated;
    return out;
  });
}

}  // namespace mevaro_runner::decider
