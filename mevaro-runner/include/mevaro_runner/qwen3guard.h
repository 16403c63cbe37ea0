// The runner of layout "qwen3guard-gen-v1": the safety row (and a category
// row when asked) built from the state, the candidate logits read at each
// row's last position, and the preset questions' option logits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "mevaro_decision/calibration.h"
#include "mevaro_decision/qwen3guard.h"
#include "mevaro_runner/assets.h"
#include "mevaro_runner/engine.h"
#include "mevaro_runner/error.h"
#include "mevaro_runner/loaded.h"
#include "mevaro_runner/ort.h"

namespace mevaro_runner::qwen3guard {

using Tokenizer = onnx::Tokenizer;

// A loaded guard model. Runs may be made from many threads at once; the
// session lock is held for the whole batch loop of one run.
class GuardModel final : public engine::Engine {
 public:
  // Padded cells per batch, and no row cap.
  static constexpr std::uint64_t kMaxTokens = 8192;

  // Loads, in order: config (engine/layout, the guard layout and its preset
  // questions), calibration, tokenizer, the prompt overhead, session, graph
  // contract.
  static Result<GuardModel> load_files(const engine::ModelFiles& files, engine::Device device,
                                       std::optional<std::size_t> threads) noexcept;

  Result<engine::RunOutput> run(const engine::Json& state,
                                const engine::QuestionMap& questions) const noexcept override;

  // The preset questions, in configured order.
  const engine::QuestionMap* builtin_questions() const noexcept override { return &layout_->questions(); }

  // The rows of the request and each question's preset (Decision errors).
  Result<mevaro_decision::qwen3guard::GuardEncoding> encode(const engine::Json& state,
                                                            const engine::QuestionMap& questions) const noexcept;

  // Every row's candidate logits, in row order. Output "cand_logits" must
  // be exactly [rows, candidates] for each batch, else a Model error.
  Result<std::vector<std::vector<float>>> cand_logits(
      const mevaro_decision::qwen3guard::GuardEncoding& encoding) const noexcept;

  const mevaro_decision::calibration::Calibration& calibration() const noexcept { return core_.calibration(); }
  const mevaro_decision::qwen3guard::GuardLayout& layout() const noexcept { return *layout_; }
  // The safety row's length around an empty state.
  std::uint64_t overhead() const noexcept { return overhead_; }

 private:
  GuardModel(loaded::Core core, mevaro_decision::qwen3guard::GuardLayout layout, std::uint64_t overhead);

  loaded::Core core_;
  // Held by pointer so that builtin_questions() stays valid when the model moves.
  std::unique_ptr<mevaro_decision::qwen3guard::GuardLayout> layout_;
  std::uint64_t overhead_;
};

}  // namespace mevaro_runner::qwen3guard
