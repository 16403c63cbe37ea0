/*
 * Scores questions with a graph that returns one logit per candidate token at a single position of
 * each row. Encoding produces token rows plus one preset per question, and several presets can
 * share a row. A run encodes, scores the rows in their given order, then lets the layout turn the
 * line that belongs to each preset into option logits. That last step finds lines by fixed index,
 * so the order of the rows must survive batching.
 */
#include "mevaro_runner/qwen3guard.h"

#include <string>
#include <utility>

#include "internal.h"
#include "mevaro_decision/config.h"
#include "mevaro_runner/decision.h"
#include "position_rows.h"

namespace mevaro_runner::qwen3guard {

namespace dq = mevaro_decision::qwen3guard;

namespace {

// The order is binding: score_rows adds the ids tensor first and the position tensor second.
constexpr const char* kInputs[] = {"input_ids", "last_pos"};
constexpr const char* kOutput = "cand_logits";

}  // namespace

GuardModel::GuardModel(loaded::Core core, dq::GuardLayout layout, std::uint64_t overhead)
    : core_(std::move(core)), layout_(std::make_unique<dq::GuardLayout>(std::move(layout))), overhead_(overhead) {}

// Loading the assets apart from opening the core makes the tokenizer available for computing the
// overhead, so a failure there ends the load before a session is opened.
Result<GuardModel> GuardModel::load_files(const engine::ModelFiles& files, engine::Device device,
                                          std::optional<std::size_t> threads) noexcept {
  return detail::guarded<GuardModel>([&]() -> Result<GuardModel> {
    auto cfg = detail::read_config(files.config, mevaro_decision::config::read_guard_config, "qwen3guard-gen-v1");
    if (!cfg.ok()) return std::move(cfg).error();
    // The guard's layout checks itself as it is built, from the config it takes over.
    auto layout = dq::GuardLayout::create(std::move(cfg->guard));
    // The layout is built from config values, so its error is reported against the config's path.
    if (!layout.ok()) return detail::path_error(files.config, layout.error().to_string());
    auto assets = loaded::load_assets(files);
    if (!assets.ok()) return std::move(assets).error();
    // The guard's own step, between the tokenizer and the session.
    auto overhead = layout->overhead(assets->tokenizer);
    if (!overhead.ok()) return Error::decision(std::move(overhead).error());
    const loaded::Contract contract{"the qwen3guard contract", {kInputs[0], kInputs[1]}, kOutput};
    auto core = loaded::Core::open(
        std::move(assets).value(), [&] { return decision::session(files.model, device, threads); }, &contract);
    if (!core.ok()) return std::move(core).error();
    return GuardModel(std::move(core).value(), std::move(layout).value(), *overhead);
  });
}

// Returns one line per encoding row, as wide as the safety and category candidates together: 3
// safety and 9 category ids require exactly 12 columns.
Result<std::vector<std::vector<float>>> GuardModel::cand_logits(const dq::GuardEncoding& encoding) const noexcept {
  using Lines = std::vector<std::vector<float>>;
  return detail::guarded<Lines>([&]() -> Result<Lines> {
    const auto [safety, category] = layout_->candidate_ids();
    const std::size_t candidates = safety.size() + category.size();
    std::vector<detail::PositionRow> input;
    input.reserve(encoding.rows.size());
    // The scored position is the row's last token: 5 ids give 4. An empty row gives 0, since 0 - 1
    // would wrap to a huge unsigned value. The null list fits a graph with two inputs.
    for (const auto& row : encoding.rows) input.push_back({&row, row.empty() ? 0 : row.size() - 1, nullptr});
    // No sorting, no rounding of widths and no row cap, so the token limit alone splits the rows
    // into batches.
    const detail::RowBatching batching{false, 1, kMaxTokens, engine::kNoRowCap,
                                       static_cast<std::int64_t>(layout_->pad()), {kInputs[0], kInputs[1]}, kOutput};
    return detail::score_rows(core_.net(), input, batching,
                              [candidates](const net::FloatArray& a, std::size_t r, std::size_t) -> Result<void> {
                                if (a.rows == r && a.cols == candidates) return {};
                                return detail::shape_error(kOutput, a, r,
                                                           " of " + std::to_string(candidates) + " candidates");
                              });
  });
}

Result<dq::GuardEncoding> GuardModel::encode(const engine::Json& state,
                                             const engine::QuestionMap& questions) const noexcept {
  auto encoded = layout_->encode(core_.tokenizer(), state, questions);
  if (!encoded.ok()) return Error::decision(std::move(encoded).error());
  return std::move(encoded).value();
}

Result<engine::RunOutput> GuardModel::run(const engine::Json& state,
                                          const engine::QuestionMap& questions) const noexcept {
  auto encoded = encode(state, questions);
  if (!encoded.ok()) return std::move(encoded).error();
  auto lines = cand_logits(*encoded);
  if (!lines.ok()) return std::move(lines).error();
  return detail::guarded<engine::RunOutput>([&]() -> Result<engine::RunOutput> {
    engine::RunOutput out;
    out.scores.reserve(encoded->presets.size());
    for (dq::GuardPreset preset : encoded->presets) {
      const auto& row = (*lines)[preset == dq::GuardPreset::Category ? 1 : 0];
      out.scores.push_back(engine::QuestionScores{layout_->option_logits(preset, row), std::nullopt});
    }
    // Counts the rows' own ids, without the padding added for batching. A row shared by several
    // presets counts once.
    for (const auto& row : encoded->rows) out.tokens += row.size();
    // front() needs at least one row, so the encoding must not be empty here.
    const std::uint64_t safety = encoded->rows.front().size();
    // Row 0 less the fixed overhead: 300 ids with an overhead of 120 leave 180. A row no longer
    // than the overhead gives 0 instead of wrapping around.
    out.state_tokens = safety > overhead_ ? safety - overhead_ : 0;
    out.truncated = false;
    return out;
  });
}

}  // namespace mevaro_runner::qwen3guard
