#include "mevaro_runner/gliclass.h"

#include <algorithm>
#include <utility>

#include "internal.h"
#include "mevaro_decision/config.h"
#include "mevaro_decision/pyjson.h"

namespace mevaro_runner::gliclass {

namespace calibration = mevaro_decision::calibration;
namespace dg = mevaro_decision::gliclass;

GliclassModel::GliclassModel(calibration::Calibration calibration, Tokenizer tokenizer, dg::GliclassLayout layout,
                             std::uint64_t min_markers, net::Net net) noexcept
    : calibration_(std::move(calibration)),
      tokenizer_(std::move(tokenizer)),
      layout_(std::move(layout)),
      min_markers_(min_markers),
      net_(std::move(net)) {}

Result<GliclassModel> GliclassModel::load_files(const ModelFiles& files, Device device,
                                                std::optional<std::size_t> threads) noexcept {
  return detail::guarded<GliclassModel>([&]() -> Result<GliclassModel> {
    namespace config = mevaro_decision::config;
    auto cfg = detail::read_config(files.config, config::read_gliclass_config, "gliclass-uni-v1");
    if (!cfg.ok()) return std::move(cfg).error();
    auto assets = detail::load_assets(files);
    if (!assets.ok()) return std::move(assets).error();
    auto net = net::load(files, device, threads);
    if (!net.ok()) return std::move(net).error();
    return GliclassModel(std::move(assets->calibration), std::move(assets->tokenizer), std::move(cfg->gliclass),
                         cfg->min_markers, std::move(net).value());
  });
}

Result<GliclassEncoded> GliclassModel::encode(const Json& state, const QuestionMap& questions) const noexcept {
  return detail::guarded<GliclassEncoded>([&]() -> Result<GliclassEncoded> {
    const std::string text = layout_.state_text(state);
    GliclassEncoded out;
    out.rows.reserve(questions.size());
    for (const auto& [id, question] : questions) {
      auto row = layout_.encode(tokenizer_, text, question);
      if (!row.ok()) {
        mevaro_decision::Error e = std::move(row).error();
        if (const auto* invalid = e.as_invalid()) {
          return Error::decision(mevaro_decision::Error::invalid(
              "question " + mevaro_decision::pyjson::quoted(id) + ": " + invalid->message));
        }
        return Error::decision(mevaro_decision::Error::for_question(std::move(e), id));
      }
      out.rows.push_back(std::move(row).value());
    }
    auto ids = tokenizer_.encode(text);
    if (!ids.ok()) return Error::decision(std::move(ids).error());
    out.state_tokens = ids->size();
    return out;
  });
}

Result<RunOutput> GliclassModel::run_encoded(const GliclassEncoded& encoded,
                                             const QuestionMap& questions) const noexcept {
  return detail::guarded<RunOutput>([&]() -> Result<RunOutput> {
    const auto& rows = encoded.rows;
    auto kinds = detail::question_kinds(questions, rows.size());
    if (!kinds.ok()) return std::move(kinds).error();
    const std::vector<std::int64_t>& qtype = *kinds;

    RunOutput out;
    out.state_tokens = encoded.state_tokens;
    const std::vector<std::uint64_t> lengths = detail::count_rows(rows, out);
    const auto pad = static_cast<std::int64_t>(layout_.special_tokens.pad);
    const std::vector<std::string> names = {"logits"};
    for (const auto& [start, end] : engine::batches(lengths, kMaxTokens, kMaxRows)) {
      std::vector<net::BatchRow> batch;
      std::size_t longest = 0;
      for (std::size_t i = start; i < end; ++i) {
        batch.push_back(net::BatchRow{&rows[i].ids, &rows[i].positions, qtype[i]});
        longest = std::max(longest, rows[i].positions.size());
      }
      auto in = net::batch_inputs(batch, 8, pad, min_markers_);
      if (!in.ok()) return std::move(in).error();
      auto outputs = net_.run(std::move(in).value(), names);
      if (!outputs.ok()) return std::move(outputs).error();
      const net::FloatArray& logits = (*outputs)[0];
      const std::size_t r = end - start;
      // Too small an output is refused before anything is read from it.
      if (logits.rows < r || logits.cols < longest) {
        return Error::model("logits has shape " + logits.shape_text() + " for " + std::to_string(r) +
                            " rows of up to " + std::to_string(longest) + " markers");
      }
      for (std::size_t j = 0; j < r; ++j) {
        const auto& row = rows[start + j];
        std::vector<float> label(logits.row(j), logits.row(j) + row.positions.size());
        out.scores.push_back(engine::QuestionScores{dg::option_logits(row.mode, label), std::nullopt});
      }
    }
    return out;
  });
}

Result<RunOutput> GliclassModel::run(const Json& state, const QuestionMap& questions) const noexcept {
  auto encoded = encode(state, questions);
  if (!encoded.ok()) return std::move(encoded).error();
  return run_encoded(*encoded, questions);
}

}  // namespace mevaro_runner::gliclass
