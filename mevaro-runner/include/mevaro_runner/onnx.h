// The Vesk runner ("OnnxModel"). Tokenizer loading and calibration reading
// are in assets.h, session building in ort.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "mevaro_decision/calibration.h"
#include "mevaro_decision/layout.h"
#include "mevaro_runner/assets.h"
#include "mevaro_runner/engine.h"
#include "mevaro_runner/error.h"
#include "mevaro_runner/loaded.h"
#include "mevaro_runner/net.h"
#include "mevaro_runner/ort.h"

namespace mevaro_runner::onnx {

// The encoding of one Vesk run.
struct VeskEncoded {
  std::vector<mevaro_decision::layout::VeskRow> rows;  // one per question, in question order
  std::uint64_t state_tokens = 0;                      // ids of the whole scrubbed state
};

// The runner of layout "vesk-markers-v1": one row per question, one logit
// per option read at its marker, and the two-value "act_logits" row as
// `second`. Runs may be made from many threads at once; the Net's lock is
// held for one batch at a time, so batches of concurrent runs interleave.
class OnnxModel final : public engine::Engine {
 public:
  // The batch limits: padded cells per batch, and no row cap.
  static constexpr std::uint64_t kMaxTokens = 32768;

  // Loads config, calibration, tokenizer and Net, in that order; the first
  // failure ends the load.
  static Result<OnnxModel> load_files(const engine::ModelFiles& files, engine::Device device,
                                      std::optional<std::size_t> threads) noexcept;

  Result<engine::RunOutput> run(const engine::Json& state,
                                const engine::QuestionMap& questions) const noexcept override;

  // Serializes and tokenizes the state once, then encodes each question in
  // order. Layout errors are Decision errors (TooManyOptions gets the id).
  Result<VeskEncoded> encode(const engine::Json& state, const engine::QuestionMap& questions) const noexcept;

  // Scores the rows in unsorted batches. Output shapes are checked before
  // they are read: too small an output is a Model error, never a read past
  // its end. A batch whose rows x marker slots (min_markers) would not fit
  // a size_t is a Model error too.
  Result<engine::RunOutput> run_encoded(const VeskEncoded& encoded,
                                        const engine::QuestionMap& questions) const noexcept;

  const mevaro_decision::calibration::Calibration& calibration() const noexcept { return core_.calibration(); }
  const mevaro_decision::layout::VeskLayout& layout() const noexcept { return layout_; }
  std::uint64_t min_markers() const noexcept { return min_markers_; }

 private:
  OnnxModel(loaded::Core core, mevaro_decision::layout::VeskLayout layout, std::uint64_t min_markers) noexcept;

  loaded::Core core_;
  mevaro_decision::layout::VeskLayout layout_;
  std::uint64_t min_markers_;
};

}  // namespace mevaro_runner::onnx
