// The runner of layout "nli-pairs-v1": premise/hypothesis rows scored
// through the shared Net; option logits read from the class scores.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "mevaro_decision/calibration.h"
#include "mevaro_decision/nli.h"
#include "mevaro_runner/assets.h"
#include "mevaro_runner/engine.h"
#include "mevaro_runner/error.h"
#include "mevaro_runner/loaded.h"
#include "mevaro_runner/net.h"

namespace mevaro_runner::nli {

using Tokenizer = onnx::Tokenizer;

struct NliEncodedRun {
  std::vector<mevaro_decision::nli::NliEncoding> questions;  // in question order
  std::uint64_t state_tokens = 0;                            // the whole state text
};

// Runs may be made from many threads at once; the Net's lock is held for one
// batch at a time.
class NliModel final : public engine::Engine {
 public:
  static constexpr std::uint64_t kMaxTokens = 32768;
  static constexpr std::uint64_t kMaxRows = 4096;

  // Config, engine/layout, validate, calibration, tokenizer, Net, then the
  // graph contract "P"; the first failure ends the load.
  static Result<NliModel> load_files(const engine::ModelFiles& files, engine::Device device,
                                     std::optional<std::size_t> threads) noexcept;

  Result<engine::RunOutput> run(const engine::Json& state,
                                const engine::QuestionMap& questions) const noexcept override;

  Result<NliEncodedRun> encode(const engine::Json& state, const engine::QuestionMap& questions) const noexcept;

  // The class scores of every row of every encoding, in row order. An output
  // with another row count or too few columns is a Model error.
  Result<std::vector<std::vector<float>>> scores(
      const std::vector<mevaro_decision::nli::NliEncoding>& encodings) const noexcept;

  const mevaro_decision::calibration::Calibration& calibration() const noexcept { return core_.calibration(); }
  const mevaro_decision::nli::NliLayout& layout() const noexcept { return layout_; }

 private:
  NliModel(loaded::Core core, mevaro_decision::nli::NliLayout layout) noexcept;

  loaded::Core core_;
  mevaro_decision::nli::NliLayout layout_;
};

}  // namespace mevaro_runner::nli
