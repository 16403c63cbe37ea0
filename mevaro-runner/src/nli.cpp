/*
 * Answers questions by scoring one or more token rows per question and combining the class scores
 * of those rows into option logits. The state is tokenized once and its ids are shared by the
 * questions' encodings. For batching, the rows of the questions are flattened into one list; the
 * result keeps that order, and run cuts it back into questions by their row counts. Encoding and
 * scoring must therefore see the questions in the same order.
 */
#include "mevaro_runner/nli.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "internal.h"
#include "mevaro_decision/config.h"
#include "mevaro_decision/layout.h"

namespace mevaro_runner::nli {

namespace dn = mevaro_decision::nli;

NliModel::NliModel(loaded::Core core, dn::NliLayout layout) noexcept
    : core_(std::move(core)), layout_(std::move(layout)) {}

Result<NliModel> NliModel::load_files(const engine::ModelFiles& files, engine::Device device,
                                      std::optional<std::size_t> threads) noexcept {
  return detail::guarded<NliModel>([&]() -> Result<NliModel> {
    auto cfg = detail::read_config(files.config, mevaro_decision::config::read_nli_config, "nli-pairs-v1");
    if (!cfg.ok()) return std::move(cfg).error();
    // The graph must have exactly these two inputs, which matches the batches built below without
    // markers.
    const loaded::Contract contract{"contract P", {"input_ids", "attention_mask"}, "scores"};
    auto core = loaded::Core::load(
        files, {cfg->nli.validate(), std::nullopt}, [&] { return net::session(files, device, threads); }, &contract);
    if (!core.ok()) return std::move(core).error();
    return NliModel(std::move(core).value(), std::move(cfg->nli));
  });
}

Result<NliEncodedRun> NliModel::encode(const engine::Json& state, const engine::QuestionMap& questions) const noexcept {
  return detail::guarded<NliEncodedRun>([&]() -> Result<NliEncodedRun> {
    const auto& tokenizer = core_.tokenizer();
    auto ids = tokenizer.encode(mevaro_decision::layout::serialize_state(state));
    if (!ids.ok()) return Error::decision(std::move(ids).error());
    NliEncodedRun out;
    out.state_tokens = ids->size();
    out.questions.reserve(questions.size());
    for (const auto& [id, question] : questions) {
      // The layout receives the question's id itself, so its errors are passed on without adding
      // the id here.
      auto e = layout_.encode(tokenizer, *ids, id, question);
      if (!e.ok()) return Error::decision(std::move(e).error());
      out.questions.push_back(std::move(e).value());
    }
    return out;
  });
}

Result<std::vector<std::vector<float>>> NliModel::scores(const std::vector<dn::NliEncoding>& encodings) const noexcept {
  using Scores = std::vector<std::vector<float>>;
  return detail::guarded<Scores>([&]() -> Result<Scores> {
    // Pointers into encodings avoid copying the token rows; the caller's vector outlives this
    // call.
    std::vector<const std::vector<std::uint32_t>*> rows;
    std::vector<std::uint64_t> lengths;
    for (const auto& e : encodings) {
      for (const auto& row : e.rows) {
        rows.push_back(&row);
        lengths.push_back(row.size());
      }
    }
    // Both class indexes must be valid columns, so the larger one decides: with classes 0 and 2,
    // top is 2 and 3 columns are needed.
    const std::uint64_t top = std::max(layout_.classes.entailment, layout_.classes.not_entailment);
    // Adding 1 to the largest 64-bit value would wrap to 0, so that one sum is written out as
    // text.
    const std::string need =
        top == std::numeric_limits<std::uint64_t>::max() ? "18446744073709551616" : std::to_string(top + 1);
    const auto pad = static_cast<std::int64_t>(layout_.special_tokens.pad);
    const std::vector<std::string> names = {"scores"};
    Scores out;
    out.reserve(rows.size());
    for (const auto& [start, end] : engine::batches(lengths, kMaxTokens, kMaxRows)) {
      std::vector<net::BatchRow> batch;
      for (std::size_t k = start; k < end; ++k) batch.push_back(net::BatchRow{rows[k]});
      // Passing no marker minimum leaves out the marker and qtype inputs.
      auto in = net::batch_inputs(batch, 8, pad, std::nullopt);
      if (!in.ok()) return std::move(in).error();
      auto outputs = core_.net().run(std::move(in).value(), names);
      if (!outputs.ok()) return std::move(outputs).error();
      const net::FloatArray& s = (*outputs)[0];
      const std::size_t r = end - start;
      // The row count must match exactly, while extra columns are accepted. Comparing with top
      // rather than top + 1 avoids the wrap here as well.
      if (s.rows != r || s.cols <= top) {
        return detail::shape_error("scores", s, r, "; the classes need " + need + " columns");
      }
      // Whole rows are kept, not just the two class columns; the layout picks from them later.
      for (std::size_t j = 0; j < r; ++j) out.emplace_back(s.row(j), s.row(j) + s.cols);
    }
    return out;
  });
}

Result<engine::RunOutput> NliModel::run(const engine::Json& state,
                                        const engine::QuestionMap& questions) const noexcept {
  auto encoded = encode(state, questions);
  if (!encoded.ok()) return std::move(encoded).error();
  auto scored = scores(encoded->questions);
  if (!scored.ok()) return std::move(scored).error();
  return detail::guarded<engine::RunOutput>([&]() -> Result<engine::RunOutput> {
    engine::RunOutput out;
    out.state_tokens = encoded->state_tokens;
    std::size_t next = 0;
    for (const auto& e : encoded->questions) {
      // Takes this question's share of the flat list. If the first question has 3 rows and the
      // second 2, they get [0, 3) and [3, 5). The ranges stay in bounds because scores returns one
      // entry per encoded row.
      std::vector<std::vector<float>> rows(scored->begin() + static_cast<std::ptrdiff_t>(next),
                                           scored->begin() + static_cast<std::ptrdiff_t>(next + e.rows.size()));
      next += e.rows.size();
      for (const auto& row : e.rows) out.tokens += row.size();
      // One truncated question marks the whole run as truncated.
      out.truncated = out.truncated || e.truncated;
      out.scores.push_back(engine::QuestionScores{layout_.option_logits(e.single, rows), std::nullopt});
    }
    return out;
  });
}

}  // namespace mevaro_runner::nli
