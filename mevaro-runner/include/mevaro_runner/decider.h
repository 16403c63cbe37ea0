// The runner of layout "decider-slots-v1": the state encoded once as a
// numbered context, every question as one or more labelled rows, scored in
// length-sorted, padded batches through the model's own session; one logit
// per label is read at each row's slot (its last token).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "mevaro_decision/calibration.h"
#include "mevaro_decision/decider.h"
#include "mevaro_runner/assets.h"
#include "mevaro_runner/engine.h"
#include "mevaro_runner/error.h"
#include "mevaro_runner/loaded.h"
#include "mevaro_runner/ort.h"

namespace mevaro_runner::decider {

using Tokenizer = onnx::Tokenizer;

// The family's session options: onnx::session_options (with its device
// refusals), plus the bf16 settings when `bf16`.
Result<onnx::SessionOptions> session_options(engine::Device device, std::optional<std::size_t> threads,
                                             bool bf16) noexcept;

// session_options, then opens the graph at `path`.
Result<onnx::Session> session(const std::filesystem::path& path, engine::Device device,
                              std::optional<std::size_t> threads, bool bf16) noexcept;

// The encoding of one run: the shared context and each question's rows.
struct DeciderEncoded {
  mevaro_decision::decider::DeciderContext context;
  std::vector<mevaro_decision::decider::DeciderEncoding> questions;  // in question order
};

// A loaded decider model. Runs may be made from many threads at once; the
// session lock is held for the whole batch loop of one run.
class DeciderModel final : public engine::Engine {
 public:
  static constexpr std::uint64_t kMaxTokens = 8192;
  static constexpr std::uint64_t kMaxRows = 4096;

  // Loads, in order: config (engine/layout, layout validation,
  // seq_multiple > 0), calibration, tokenizer, session (bf16 settings from
  // weights_in_memory), graph contract.
  static Result<DeciderModel> load_files(const engine::ModelFiles& files, engine::Device device,
                                         std::optional<std::size_t> threads) noexcept;

  Result<engine::RunOutput> run(const engine::Json& state,
                                const engine::QuestionMap& questions) const noexcept override;

  // The context once, then each question in order (Decision errors).
  Result<DeciderEncoded> encode(const engine::Json& state, const engine::QuestionMap& questions) const noexcept;

  // The label logits of every row of every question, question after
  // question. Output "label_logits" must have the batch's row count and at
  // least the run's label need (the largest option count, at least 2)
  // columns, else a Model error; every column is kept.
  Result<std::vector<std::vector<float>>> label_logits(const DeciderEncoded& encoded) const noexcept;

  const mevaro_decision::calibration::Calibration& calibration() const noexcept { return core_.calibration(); }
  const mevaro_decision::decider::DeciderLayout& layout() const noexcept { return layout_; }
  std::uint64_t seq_multiple() const noexcept { return core_.seq_multiple(); }

 private:
  DeciderModel(loaded::Core core, mevaro_decision::decider::DeciderLayout layout);

  loaded::Core core_;
  mevaro_decision::decider::DeciderLayout layout_;
};

}  // namespace mevaro_runner::decider
