// The runner of layout "decision-endpoint-v1": one structured row per
// question, scored in length-sorted, padded batches through the model's own
// session at each row's candidate endpoints.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "mevaro_decision/calibration.h"
#include "mevaro_decision/decision.h"
#include "mevaro_runner/assets.h"
#include "mevaro_runner/engine.h"
#include "mevaro_runner/error.h"
#include "mevaro_runner/loaded.h"
#include "mevaro_runner/ort.h"

namespace mevaro_runner::decision {

using Tokenizer = onnx::Tokenizer;

// The session of the decision-endpoint and guard families: the common
// options (onnx::session_options, with its device refusals) and no extras.
Result<onnx::Session> session(const std::filesystem::path& path, engine::Device device,
                              std::optional<std::size_t> threads) noexcept;

// The encoding of one run: the rows in question order and the state's own
// token count.
struct DecisionEncoded {
  std::vector<mevaro_decision::decision::DecisionRow> rows;
  std::uint64_t state_tokens = 0;
};

// A loaded decision-endpoint model. Runs may be made from many threads at
// once; the session lock is held for the whole batch loop of one run.
class DecisionModel final : public engine::Engine {
 public:
  static constexpr std::uint64_t kMaxTokens = 8192;
  static constexpr std::uint64_t kMaxRows = 4096;

  // Loads, in order: config (engine/layout, layout validation,
  // seq_multiple > 0), calibration, tokenizer, session, graph contract.
  static Result<DecisionModel> load_files(const engine::ModelFiles& files, engine::Device device,
                                          std::optional<std::size_t> threads) noexcept;

  Result<engine::RunOutput> run(const engine::Json& state,
                                const engine::QuestionMap& questions) const noexcept override;

  // One row per question, then the state's own tokens (Decision errors).
  Result<DecisionEncoded> encode(const engine::Json& state, const engine::QuestionMap& questions) const noexcept;

  // Each row's option logits, in row order. Output "logits" must be exactly
  // [rows, slots] for each batch, else a Model error.
  Result<std::vector<std::vector<float>>> logits(
      const std::vector<mevaro_decision::decision::DecisionRow>& rows) const noexcept;

  const mevaro_decision::calibration::Calibration& calibration() const noexcept { return core_.calibration(); }
  const mevaro_decision::decision::DecisionLayout& layout() const noexcept { return layout_; }
  std::uint64_t seq_multiple() const noexcept { return core_.seq_multiple(); }

 private:
  DecisionModel(loaded::Core core, mevaro_decision::decision::DecisionLayout layout);

  loaded::Core core_;
  mevaro_decision::decision::DecisionLayout layout_;
};

}  // namespace mevaro_runner::decision
