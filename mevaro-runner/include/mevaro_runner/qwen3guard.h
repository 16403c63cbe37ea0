// The runner of layout "qwen3guard-gen-v1": the safety row (and a category
// row when asked) built from the state, the candidate logits read at each
// row's last position, and the preset questions' option logits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "mevaro_decision/calibration.h"
#include "mevaro_decision/qwen3guard.h"
#include "mevaro_runner/engine.h"
#include "mevaro_runner/error.h"
#include "mevaro_runner/onnx.h"
#include "mevaro_runner/ort.h"

namespace mevaro_runner::qwen3guard {

using engine::Device;
using engine::Json;
using engine::ModelFiles;
using engine::QuestionMap;
using engine::RunOutput;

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
  static Result<GuardModel> load_files(const ModelFiles& files, Device device,
                                       std::optional<std::size_t> threads) noexcept;

  Result<RunOutput> run(const Json& state, const QuestionMap& questions) const noexcept override;

  // The preset questions, in configured order.
  const QuestionMap* builtin_questions() const noexcept override { return &layout_->questions(); }

  // The rows of the request and each question's preset (Decision errors).
  Result<mevaro_decision::qwen3guard::GuardEncoding> encode(const Json& state,
                                                           const QuestionMap& questions) const noexcept;

  // Every row's candidate logits, in row order. Output "cand_logits" must
  // be exactly [rows, candidates] for each batch, else a Model error.
  Result<std::vector<std::vector<float>>> cand_logits(
      const mevaro_decision::qwen3guard::GuardEncoding& encoding) const noexcept;

  const mevaro_decision::calibration::Calibration& calibration() const noexcept { return calibration_; }
  const mevaro_decision::qwen3guard::GuardLayout& layout() const noexcept { return *layout_; }
  // The safety row's length around an empty state.
  std::uint64_t overhead() const noexcept { return overhead_; }

 private:
  GuardModel(Tokenizer tokenizer, mevaro_decision::calibration::Calibration calibration, onnx::Session session,
             mevaro_decision::qwen3guard::GuardLayout layout, std::uint64_t overhead);

  Tokenizer tokenizer_;
  mevaro_decision::calibration::Calibration calibration_;
  std::unique_ptr<onnx::Session> session_;
  std::unique_ptr<std::mutex> lock_;
  // Held by pointer so that builtin_questions() stays valid when the model moves.
  std::unique_ptr<mevaro_decision::qwen3guard::GuardLayout> layout_;
  std::uint64_t overhead_;
};

}  // namespace mevaro_runner::qwen3guard
