/*
 * Scores questions that may each need several token rows. The rows of all questions are flattened
 * into one list, sorted by length, run in batches, and their logits written back to the flattened
 * positions. A run then walks the questions again, takes as many lines as each one has rows, and
 * lets the layout combine them into option logits. The two walks have to visit questions and rows
 * in the same order, as nothing else ties a line to its question.
 */
#include "mevaro_runner/sarn.h"

#include <algorithm>
#include <numeric>
#include <utility>

#include "internal.h"
#include "mevaro_decision/config.h"

namespace mevaro_runner::sarn {

namespace ds = mevaro_decision::sarn;

SarnModel::SarnModel(loaded::Core core, ds::SarnLayout layout, std::uint64_t min_markers) noexcept
    : core_(std::move(core)), layout_(std::move(layout)), min_markers_(min_markers) {}

Result<SarnModel> SarnModel::load_files(const engine::ModelFiles& files, engine::Device device,
                                        std::optional<std::size_t> threads) noexcept {
  return detail::guarded<SarnModel>([&]() -> Result<SarnModel> {
    auto cfg = detail::read_config(files.config, mevaro_decision::config::read_sarn_config, "sarn-option-marker-v1");
    if (!cfg.ok()) return std::move(cfg).error();
    const loaded::Contract contract{
        "contract M", {"input_ids", "attention_mask", "marker_pos", "marker_mask", "qtype"}, "logits"};
    // The layout's validation result goes in with nullopt in the second place, so no length
    // multiple is given; row_logits uses a fixed 8 instead.
    auto core = loaded::Core::load(
        files, {cfg->sarn.validate(), std::nullopt}, [&] { return net::session(files, device, threads); }, &contract);
    if (!core.ok()) return std::move(core).error();
    // A batch has at least one marker slot.
    return SarnModel(std::move(core).value(), std::move(cfg->sarn), std::max<std::uint64_t>(1, cfg->min_markers));
  });
}

// The state is encoded once and shared by the questions. Results follow the map's iteration order,
// and the first question that fails ends the call.
Result<SarnEncodedRun> SarnModel::encode(const engine::Json& state,
                                         const engine::QuestionMap& questions) const noexcept {
  return detail::guarded<SarnEncodedRun>([&]() -> Result<SarnEncodedRun> {
    const auto& tokenizer = core_.tokenizer();
    auto s = layout_.encode_state(tokenizer, state);
    if (!s.ok()) return Error::decision(std::move(s).error());
    SarnEncodedRun out;
    out.state_tokens = s->state_tokens;
    out.questions.reserve(questions.size());
    for (const auto& [id, question] : questions) {
      auto e = layout_.encode(tokenizer, *s, id, question);
      if (!e.ok()) return Error::decision(std::move(e).error());
      out.questions.push_back(std::move(e).value());
    }
    return out;
  });
}

// Returns one line per flattened row: the rows of question 0, then those of question 1, and so on,
// regardless of the order in which they ran.
Result<std::vector<std::vector<float>>> SarnModel::row_logits(
    const std::vector<ds::SarnEncoded>& encoded) const noexcept {
  using Logits = std::vector<std::vector<float>>;
  return detail::guarded<Logits>([&]() -> Result<Logits> {
    // The entries point into `encoded`, which must stay unchanged until the batches have run. Each
    // row also carries the kind of its question.
    std::vector<net::BatchRow> flat;
    for (const auto& q : encoded) {
      for (const auto& row : q.rows) flat.push_back(net::BatchRow{&row.ids, &row.markers, q.kind});
    }
    // Shortest rows first; equal lengths keep their order.
    std::vector<std::size_t> order(flat.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      return flat[a].ids->size() < flat[b].ids->size();
    });
    std::vector<std::uint64_t> lengths;
    lengths.reserve(order.size());
    // Short rows count as 8 tokens, so a row of 3 ids is budgeted as 8. batch_inputs below is
    // given the same 8; change the two together, or the token limit would be tested against other
    // widths than those built.
    for (std::size_t i : order) lengths.push_back(std::max<std::uint64_t>(flat[i].ids->size(), 8));

    Logits out(flat.size());
    const auto pad = static_cast<std::int64_t>(layout_.special_tokens.pad);
    const std::vector<std::string> names = {"logits"};
    for (const auto& [start, end] : engine::batches(lengths, kMaxTokens, kMaxRows)) {
      std::vector<net::BatchRow> batch;
      // Place k in the sorted order maps to flat row order[k]; the write-back below uses the same
      // mapping.
      for (std::size_t k = start; k < end; ++k) batch.push_back(flat[order[k]]);
      auto in = net::batch_inputs(batch, 8, pad, min_markers_);
      if (!in.ok()) return std::move(in).error();
      const std::size_t n = batch.size();
      // Read before `in` is moved into run, after which its markers are gone.
      const std::size_t m = in->markers->slots;
      auto outputs = core_.net().run(std::move(in).value(), names);
      if (!outputs.ok()) return std::move(outputs).error();
      const net::FloatArray& logits = (*outputs)[0];
      // The row count must match exactly, but extra columns are accepted because the copy below
      // takes a prefix of each line.
      if (logits.rows != n || logits.cols < m) {
        return detail::shape_error("logits", logits, n, " of up to " + std::to_string(m) + " markers");
      }
      for (std::size_t j = 0; j < n; ++j) {
        const std::size_t k = batch[j].markers->size();
        // Undoes the sort: with start 2 and j 1, an order[3] of 0 sends this line to out[0].
        // Columns past the row's own markers are left out.
        out[order[start + j]].assign(logits.row(j), logits.row(j) + k);
      }
    }
    return out;
  });
}

Result<engine::RunOutput> SarnModel::run(const engine::Json& state,
                                         const engine::QuestionMap& questions) const noexcept {
  auto encoded = encode(state, questions);
  if (!encoded.ok()) return std::move(encoded).error();
  auto logits = row_logits(encoded->questions);
  if (!logits.ok()) return std::move(logits).error();
  return detail::guarded<engine::RunOutput>([&]() -> Result<engine::RunOutput> {
    engine::RunOutput out;
    out.state_tokens = encoded->state_tokens;
    std::size_t next = 0;
    for (const auto& q : encoded->questions) {
      std::vector<std::vector<float>> rows(logits->begin() + static_cast<std::ptrdiff_t>(next),
                                           logits->begin() + static_cast<std::ptrdiff_t>(next + q.rows.size()));
      next += q.rows.size();
      // Counts each row's ids without padding, so a question with several rows adds all of their
      // lengths.
      for (const auto& row : q.rows) out.tokens += row.ids.size();
      // One truncated question marks the whole run as truncated.
      out.truncated = out.truncated || q.truncated;
      // The layout gets the question with all of its lines at once and reduces them to a single
      // score entry, so the output has one entry per question however many rows were run.
      out.scores.push_back(engine::QuestionScores{layout_.option_logits(q, rows), std::nullopt});
    }
    return out;
  });
}

}  // namespace mevaro_runner::sarn
