/*
 * Scores questions about one state by turning each question into a token row with label markers
 * and reading one logit per marker. Encoding and scoring are separate steps: the encoded rows
 * carry no question ids, so scoring must be given the same question map that produced them. The
 * marker logits become option logits according to the mode stored in the row, and the scores come
 * out in question order.
 */
#include "mevaro_runner/gliclass.h"

#include <algorithm>
#include <utility>

#include "internal.h"
#include "marker_rows.h"
#include "mevaro_decision/config.h"
#include "mevaro_decision/pyjson.h"

namespace mevaro_runner::gliclass {

namespace dg = mevaro_decision::gliclass;

GliclassModel::GliclassModel(loaded::Core core, dg::GliclassLayout layout, std::uint64_t min_markers) noexcept
    : core_(std::move(core)), layout_(std::move(layout)), min_markers_(min_markers) {}

Result<GliclassModel> GliclassModel::load_files(const engine::ModelFiles& files, engine::Device device,
                                                std::optional<std::size_t> threads) noexcept {
  return detail::guarded<GliclassModel>([&]() -> Result<GliclassModel> {
    auto cfg = detail::read_config(files.config, mevaro_decision::config::read_gliclass_config, "gliclass-uni-v1");
    if (!cfg.ok()) return std::move(cfg).error();
    // No layout validation and no graph contract in this family.
    auto core = loaded::Core::load(
        files, {}, [&] { return net::session(files, device, threads); }, nullptr);
    if (!core.ok()) return std::move(core).error();
    return GliclassModel(std::move(core).value(), std::move(cfg->gliclass), cfg->min_markers);
  });
}

Result<GliclassEncoded> GliclassModel::encode(const engine::Json& state,
                                              const engine::QuestionMap& questions) const noexcept {
  return detail::guarded<GliclassEncoded>([&]() -> Result<GliclassEncoded> {
    const auto& tokenizer = core_.tokenizer();
    // The state is rendered once and the same text goes into each question's row.
    const std::string text = layout_.state_text(state);
    GliclassEncoded out;
    out.rows.reserve(questions.size());
    for (const auto& [id, question] : questions) {
      auto row = layout_.encode(tokenizer, text, question);
      if (!row.ok()) {
        mevaro_decision::Error e = std::move(row).error();
        // The pointer refers into e, so the message is built while e is still whole. An
        // invalid-question error gets the quoted id put in front of its message; other errors are
        // passed on together with the id.
        if (const auto* invalid = e.as_invalid()) {
          return Error::decision(mevaro_decision::Error::invalid(
              "question " + mevaro_decision::pyjson::quoted(id) + ": " + invalid->message));
        }
        return Error::decision(mevaro_decision::Error::for_question(std::move(e), id));
      }
      out.rows.push_back(std::move(row).value());
    }
    // The state is tokenized on its own just for its count; the rows hold their own ids, which are
    // counted separately when scoring.
    auto ids = tokenizer.encode(text);
    if (!ids.ok()) return Error::decision(std::move(ids).error());
    out.state_tokens = ids->size();
    return out;
  });
}

Result<engine::RunOutput> GliclassModel::run_encoded(const GliclassEncoded& encoded,
                                                     const engine::QuestionMap& questions) const noexcept {
  return detail::guarded<engine::RunOutput>([&]() -> Result<engine::RunOutput> {
    const auto& rows = encoded.rows;
    engine::RunOutput out;
    out.state_tokens = encoded.state_tokens;
    // The 8 is the narrowest batch width: if the longest row has 5 ids, the batch is still 8 wide
    // and filled with pad.
    const detail::MarkerBatching batching{
        kMaxTokens, kMaxRows, 8, static_cast<std::int64_t>(layout_.special_tokens.pad), min_markers_, {"logits"}};
    // One logit per label marker; the question's mode turns them into option logits.
    auto read = [&](std::size_t start, std::size_t end, const std::vector<net::FloatArray>& outputs) -> Result<void> {
      const net::FloatArray& logits = outputs[0];
      for (std::size_t j = 0; j < end - start; ++j) {
        const auto& row = rows[start + j];
        // Logit rows can be wider than this row's marker list, because slots follow the longest
        // list in the batch and min_markers. With 3 markers in 5 slots, the first 3 logits are
        // taken and the padding slots are left out.
        std::vector<float> label(logits.row(j), logits.row(j) + row.positions.size());
        out.scores.push_back(engine::QuestionScores{dg::option_logits(row.mode, label), std::nullopt});
      }
      return {};
    };
    auto scored =
        detail::score_question_rows(core_.net(), rows, &dg::GliclassRow::positions, questions, batching, out, read);
    if (!scored.ok()) return std::move(scored).error();
    return out;
  });
}

Result<engine::RunOutput> GliclassModel::run(const engine::Json& state,
                                             const engine::QuestionMap& questions) const noexcept {
  auto encoded = encode(state, questions);
  if (!encoded.ok()) return std::move(encoded).error();
  return run_encoded(*encoded, questions);
}

}  // namespace mevaro_runner::gliclass
