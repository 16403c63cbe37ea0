/*
 * Scores questions with a graph that takes a decision position and a list of option positions for
 * each token row. Session options are built in steps, common settings first, then this family's
 * optimizer setting and the bf16 settings, before the session is opened. A run encodes the state
 * once, makes one row per question from its ids, and sends the rows through the shared option-row
 * scorer. Since that scorer returns lines in row order, line k can be used directly as the scores
 * of question k.
 */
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

namespace dr = mevaro_decision::ruxa;
using detail::check;

// Switches off one graph optimizer by name and leaves the optimization level alone. It must run
// before the session is created, because that is when the runtime applies its graph optimizations.
Result<void> tune_session(OrtSessionOptions* options) noexcept {
  auto a = onnx::api();
  if (!a.ok()) return std::move(a).error();
  return check(*a, (*a)->AddSessionConfigEntry(options, "optimization.disable_specified_optimizers",
                                               "GemmTransposeFusion"));
}

// The tuning writes through the raw pointer while `options` keeps ownership; if it fails, the
// options are released on return.
Result<onnx::SessionOptions> session_options(engine::Device device, std::optional<std::size_t> threads,
                                             bool bf16) noexcept {
  auto options = onnx::session_options(device, threads);
  if (!options.ok()) return options;
  if (auto r = tune_session(options->get()); !r.ok()) return std::move(r).error();
  return onnx::with_bf16(std::move(options), bf16);
}

Result<onnx::Session> session(const std::filesystem::path& path, engine::Device device,
                              std::optional<std::size_t> threads, bool bf16) noexcept {
  // A failed options Result is passed on as it is, and open_session returns its error without
  // touching the path.
  return onnx::open_session(path, session_options(device, threads, bf16));
}

namespace {

// The order must match the tensors score_rows adds: ids, position, option positions. Having three
// names is also what makes it build the third tensor.
constexpr const char* kInputs[] = {"input_ids", "decide_pos", "opt_pos"};
constexpr const char* kOutput = "scores";

}  // namespace

RuxaModel::RuxaModel(loaded::Core core, dr::RuxaLayout layout) : core_(std::move(core)), layout_(std::move(layout)) {}

Result<RuxaModel> RuxaModel::load_files(const engine::ModelFiles& files, engine::Device device,
                                        std::optional<std::size_t> threads) noexcept {
  return detail::guarded<RuxaModel>([&]() -> Result<RuxaModel> {
    namespace config = mevaro_decision::config;
    auto cfg = detail::read_config(files.config, config::read_ruxa_config, "ruxa-pointer-v1");
    if (!cfg.ok()) return std::move(cfg).error();
    // The bf16 flag comes from the config's in-memory weight type and affects nothing here but the
    // session options.
    const bool bf16 = cfg->weights_in_memory == config::WeightsDtype::Bf16;
    const loaded::Contract contract{"the ruxa contract", {kInputs[0], kInputs[1], kInputs[2]}, kOutput};
    // The layout is validated while the arguments are built, and the outcome is handed to
    // Core::load together with the length multiple from the config.
    auto core = loaded::Core::load(
        files, {cfg->ruxa.validate(), cfg->contract.seq_multiple},
        [&] { return session(files.model, device, threads, bf16); }, &contract);
    if (!core.ok()) return std::move(core).error();
    return RuxaModel(std::move(core).value(), std::move(cfg->ruxa));
  });
}

// Rows follow the map's iteration order, which run relies on when it pairs scores with questions.
// The first failure drops the rows made so far.
Result<RuxaEncoded> RuxaModel::encode(const engine::Json& state, const engine::QuestionMap& questions) const noexcept {
  return detail::guarded<RuxaEncoded>([&]() -> Result<RuxaEncoded> {
    const auto& tokenizer = core_.tokenizer();
    auto encoded_state = layout_.encode_state(tokenizer, state);
    if (!encoded_state.ok()) return Error::decision(std::move(encoded_state).error());
    RuxaEncoded out;
    out.state = std::move(encoded_state).value();
    out.rows.reserve(questions.size());
    for (const auto& [id, question] : questions) {
      // The layout receives the question's id itself, so its error is passed on without the id
      // being added here.
      auto row = layout_.encode(tokenizer, out.state.ids, id, question);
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
    // The input holds pointers into `rows`, so that vector must not change until scoring returns.
    for (const auto& row : rows) input.push_back({&row.ids, row.decide_pos, &row.opt_pos});
    // Rows are sorted and their widths rounded up to the core's multiple; with a multiple of 64, a
    // row of 100 ids counts as 128 against the token limit. The row cap applies as well.
    const detail::RowBatching batching{true,
                                       core_.seq_multiple(),
                                       kMaxTokens,
                                       kMaxRows,
                                       static_cast<std::int64_t>(layout_.special_tokens.pad),
                                       {kInputs[0], kInputs[1], kInputs[2]},
                                       kOutput};
    return detail::score_option_rows(core_.net(), input, batching);
  });
}

Result<engine::RunOutput> RuxaModel::run(const engine::Json& state,
                                         const engine::QuestionMap& questions) const noexcept {
  auto encoded = encode(state, questions);
  if (!encoded.ok()) return std::move(encoded).error();
  auto scored = scores(encoded->rows);
  if (!scored.ok()) return std::move(scored).error();
  return detail::guarded<engine::RunOutput>([&]() -> Result<engine::RunOutput> {
    engine::RunOutput out;
    out.scores.reserve(scored->size());
    // Each line is moved out, so `scored` must not be read after this loop.
    for (auto& s : *scored) out.scores.push_back(engine::QuestionScores{std::move(s), std::nullopt});
    // Adds up row lengths before padding: rows of 100 and 130 ids give 230, whatever width they
    // ran at.
    for (const auto& row : encoded->rows) out.tokens += row.ids.size();
    out.state_tokens = encoded->state.tokens;
    out.truncated = encoded->state.truncated;
    return out;
  });
}

}  // namespace mevaro_runner::ruxa
