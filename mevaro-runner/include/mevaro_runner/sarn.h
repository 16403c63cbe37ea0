// The runner of layout "sarn-option-marker-v1": rows sorted by length and
// scored through the shared Net, one logit per option marker.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "mevaro_decision/calibration.h"
#include "mevaro_decision/sarn.h"
#include "mevaro_runner/assets.h"
#include "mevaro_runner/engine.h"
#include "mevaro_runner/error.h"
#include "mevaro_runner/loaded.h"
#include "mevaro_runner/net.h"

namespace mevaro_runner::sarn {

// The family's tokenizer; also its CharOffsetEncoder (see onnx::Tokenizer).
using Tokenizer = onnx::Tokenizer;

// The encoding of one run.
struct SarnEncodedRun {
  std::vector<mevaro_decision::sarn::SarnEncoded> questions;  // in question order
  std::uint64_t state_tokens = 0;
};

// Runs may be made from many threads at once; the Net's lock is held for one
// batch at a time.
class SarnModel final : public engine::Engine {
 public:
  static constexpr std::uint64_t kMaxTokens = 8192;
  static constexpr std::uint64_t kMaxRows = 1024;

  // Config, engine/layout, validate, calibration, tokenizer, Net, then the
  // graph contract "M"; the first failure ends the load.
  static Result<SarnModel> load_files(const engine::ModelFiles& files, engine::Device device,
                                      std::optional<std::size_t> threads) noexcept;

  Result<engine::RunOutput> run(const engine::Json& state,
                                const engine::QuestionMap& questions) const noexcept override;

  Result<SarnEncodedRun> encode(const engine::Json& state, const engine::QuestionMap& questions) const noexcept;

  // The marker logits of every row of every question, in question order
  // and row order. An output too small for a batch is a Model error.
  Result<std::vector<std::vector<float>>> row_logits(
      const std::vector<mevaro_decision::sarn::SarnEncoded>& encoded) const noexcept;

  const mevaro_decision::calibration::Calibration& calibration() const noexcept { return core_.calibration(); }
  const mevaro_decision::sarn::SarnLayout& layout() const noexcept { return layout_; }
  std::uint64_t min_markers() const noexcept { return min_markers_; }

 private:
  SarnModel(loaded::Core core, mevaro_decision::sarn::SarnLayout layout, std::uint64_t min_markers) noexcept;

  loaded::Core core_;
  mevaro_decision::sarn::SarnLayout layout_;
  std::uint64_t min_markers_;
};

}  // namespace mevaro_runner::sarn
