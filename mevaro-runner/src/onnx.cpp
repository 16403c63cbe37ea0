/*
 * Scores a map of questions against one state through an ONNX session. Loading reads the config
 * first and then opens the core, so a bad config stops before a session is made. A run has two
 * stages: encoding tokenizes the state once and lays out one token row per question, then scoring
 * batches those rows and copies the logits at each row's markers into the output. Errors travel as
 * Result values, and the first one ends the call without partial output.
 */
#include "mevaro_runner/onnx.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "internal.h"
#include "marker_rows.h"
#include "mevaro_decision/config.h"

namespace mevaro_runner::onnx {

namespace layout = mevaro_decision::layout;

OnnxModel::OnnxModel(loaded::Core core, layout::VeskLayout layout, std::uint64_t min_markers) noexcept
    : core_(std::move(core)), layout_(std::move(layout)), min_markers_(min_markers) {}

Result<OnnxModel> OnnxModel::load_files(const engine::ModelFiles& files, engine::Device device,
                                        std::optional<std::size_t> threads) noexcept {
  return detail::guarded<OnnxModel>([&]() -> Result<OnnxModel> {
    // The Vesk runner words the engine/layout refusal as "this runner serves".
    auto cfg = detail::read_config(files.config, mevaro_decision::config::read_vesk_config, "vesk-markers-v1", true);
    if (!cfg.ok()) return std::move(cfg).error();
    // No layout validation and no graph contract in this family.
    auto core = loaded::Core::load(
        files, {}, [&] { return net::session(files, device, threads); }, nullptr);
    if (!core.ok()) return std::move(core).error();
    // Moving cfg->vesk leaves cfg->min_markers readable, so the order in which the arguments are
    // evaluated does not matter.
    return OnnxModel(std::move(core).value(), std::move(cfg->vesk), cfg->min_markers);
  });
}

// The state ids are computed once and reused for each question. Rows are appended in the map's
// iteration order, so row k belongs to the k-th question.
Result<VeskEncoded> OnnxModel::encode(const engine::Json& state, const engine::QuestionMap& questions) const noexcept {
  return detail::guarded<VeskEncoded>([&]() -> Result<VeskEncoded> {
    const std::string text = layout::serialize_state(state);
    const auto& tokenizer = core_.tokenizer();
    auto state_ids = layout_.encode_state(tokenizer, text);
    if (!state_ids.ok()) return Error::decision(std::move(state_ids).error());
    VeskEncoded out;
    out.state_tokens = state_ids->size();
    out.rows.reserve(questions.size());
    for (const auto& [id, question] : questions) {
      auto row = layout_.encode(tokenizer, *state_ids, question);
      if (!row.ok()) {
        // layout_.encode is not given the question's id, so the id is attached to the error here;
        // otherwise the caller could not tell which question failed.
        return Error::decision(mevaro_decision::Error::for_question(std::move(row).error(), id));
      }
      out.rows.push_back(std::move(row).value());
    }
    return out;
  });
}

// Pass the same questions that `encoded` was built from, as rows and questions go to the scorer
// side by side.
Result<engine::RunOutput> OnnxModel::run_encoded(const VeskEncoded& encoded,
                                                 const engine::QuestionMap& questions) const noexcept {
  return detail::guarded<engine::RunOutput>([&]() -> Result<engine::RunOutput> {
    const auto& rows = encoded.rows;
    engine::RunOutput out;
    out.state_tokens = encoded.state_tokens;
    out.scores.reserve(rows.size());
    const detail::MarkerBatching batching{
        kMaxTokens,   engine::kNoRowCap,       0, static_cast<std::int64_t>(layout_.special_tokens.pad),
        min_markers_, {"logits", "act_logits"}};
    // One logit per option at its marker, and the act_logits row as `second`.
    auto read = [&](std::size_t start, std::size_t end, const std::vector<net::FloatArray>& outputs) -> Result<void> {
      // Index 0 is logits and index 1 is act_logits, the order in which batching lists the names.
      const net::FloatArray& logits = outputs[0];
      const net::FloatArray& act = outputs[1];
      // The range is half open: start 4 and end 7 give r = 3 and cover rows 4, 5 and 6.
      const std::size_t r = end - start;
      if (act.rows < r) return detail::shape_error("act_logits", act, r, "");
      for (std::size_t j = 0; j < r; ++j) {
        const std::size_t n = rows[start + j].markers.size();
        engine::QuestionScores scores;
        // Keeps one logit per marker of this row: with 2 markers and 5 columns, the last 3 columns
        // are dropped.
        scores.logits.assign(logits.row(j), logits.row(j) + n);
        scores.second = std::vector<float>(act.row(j), act.row(j) + act.cols);
        out.scores.push_back(std::move(scores));
      }
      return {};
    };
    auto scored =
        detail::score_question_rows(core_.net(), rows, &layout::VeskRow::markers, questions, batching, out, read);
    // `read` fills `out` by reference, so after a failure it may hold some batches; returning the
    // error discards them.
    if (!scored.ok()) return std::move(scored).error();
    return out;
  });
}

Result<engine::RunOutput> OnnxModel::run(const engine::Json& state,
                                         const engine::QuestionMap& questions) const noexcept {
  auto encoded = encode(state, questions);
  if (!encoded.ok()) return std::move(encoded).error();
  return run_encoded(*encoded, questions);
}

}  // namespace mevaro_runner::onnx
