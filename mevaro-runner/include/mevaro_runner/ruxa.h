// The runner of layout "ruxa-pointer-v1": one row per question, scored in
// length-sorted, padded batches through the model's own session.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "mevaro_decision/calibration.h"
#include "mevaro_decision/ruxa.h"
#include "mevaro_runner/assets.h"
#include "mevaro_runner/engine.h"
#include "mevaro_runner/error.h"
#include "mevaro_runner/loaded.h"
#include "mevaro_runner/ort.h"

namespace mevaro_runner::ruxa {

// The family's tokenizer (see onnx::Tokenizer).
using Tokenizer = onnx::Tokenizer;

// Adds the family's fixed session setting:
// "optimization.disable_specified_optimizers" = "GemmTransposeFusion".
Result<void> tune_session(OrtSessionOptions* options) noexcept;

// The family's session options: onnx::session_options (with its device
// refusals), then tune_session, then the bf16 settings when `bf16`.
Result<onnx::SessionOptions> session_options(engine::Device device, std::optional<std::size_t> threads,
                                             bool bf16) noexcept;

// session_options, then opens the graph at `path`.
Result<onnx::Session> session(const std::filesystem::path& path, engine::Device device,
                              std::optional<std::size_t> threads, bool bf16) noexcept;

// The encoding of one run: the rows in question order and the shared state.
struct RuxaEncoded {
  std::vector<mevaro_decision::ruxa::RuxaRow> rows;
  mevaro_decision::ruxa::RuxaState state;
};

// A loaded Ruxa model. Runs may be made from many threads at once; the
// session lock is held for the whole batch loop of one run, so the batches
// of concurrent runs never interleave.
class RuxaModel final : public engine::Engine {
 public:
  // The batch limits: padded cells and rows per batch.
  static constexpr std::uint64_t kMaxTokens = 8192;
  static constexpr std::uint64_t kMaxRows = 4096;

  // Loads, in order: config (engine/layout, layout validation,
  // seq_multiple > 0), calibration, tokenizer, session, graph contract. The
  // first failure ends the load.
  static Result<RuxaModel> load_files(const engine::ModelFiles& files, engine::Device device,
                                      std::optional<std::size_t> threads) noexcept;

  Result<engine::RunOutput> run(const engine::Json& state,
                                const engine::QuestionMap& questions) const noexcept override;

  // Encodes the state once, then each question in order (Decision errors).
  Result<RuxaEncoded> encode(const engine::Json& state, const engine::QuestionMap& questions) const noexcept;

  // One score list per row, in row order. Output "scores" must be exactly
  // [rows, options] for each batch, else a Model error.
  Result<std::vector<std::vector<float>>> scores(
      const std::vector<mevaro_decision::ruxa::RuxaRow>& rows) const noexcept;

  const mevaro_decision::calibration::Calibration& calibration() const noexcept { return core_.calibration(); }
  const mevaro_decision::ruxa::RuxaLayout& layout() const noexcept { return layout_; }
  std::uint64_t seq_multiple() const noexcept { return core_.seq_multiple(); }

 private:
  RuxaModel(loaded::Core core, mevaro_decision::ruxa::RuxaLayout layout);

  loaded::Core core_;
  mevaro_decision::ruxa::RuxaLayout layout_;
};

}  // namespace mevaro_runner::ruxa
