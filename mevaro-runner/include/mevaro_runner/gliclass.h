// The runner of layout "gliclass-uni-v1": one row per question, scored in
// question order through the shared Net, one logit per label marker.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "mevaro_decision/calibration.h"
#include "mevaro_decision/gliclass.h"
#include "mevaro_runner/assets.h"
#include "mevaro_runner/engine.h"
#include "mevaro_runner/error.h"
#include "mevaro_runner/loaded.h"
#include "mevaro_runner/net.h"

namespace mevaro_runner::gliclass {

using Tokenizer = onnx::Tokenizer;

struct GliclassEncoded {
  std::vector<mevaro_decision::gliclass::GliclassRow> rows;  // one per question, in question order
  std::uint64_t state_tokens = 0;                            // the state text tokenized alone
};

// Runs may be made from many threads at once; the Net's lock is held for one
// batch at a time.
class GliclassModel final : public engine::Engine {
 public:
  static constexpr std::uint64_t kMaxTokens = 32768;
  static constexpr std::uint64_t kMaxRows = 1024;

  // Config, engine/layout, calibration, tokenizer, Net; no graph check.
  static Result<GliclassModel> load_files(const engine::ModelFiles& files, engine::Device device,
                                          std::optional<std::size_t> threads) noexcept;

  Result<engine::RunOutput> run(const engine::Json& state,
                                const engine::QuestionMap& questions) const noexcept override;

  // A layout Invalid error becomes "question {quoted id}: {message}";
  // TooManyOptions gets the id; tokenizer errors pass unchanged.
  Result<GliclassEncoded> encode(const engine::Json& state, const engine::QuestionMap& questions) const noexcept;

  // Scores the rows in question order. An output with fewer rows than the
  // batch or fewer columns than a row's labels is a Model error.
  Result<engine::RunOutput> run_encoded(const GliclassEncoded& encoded,
                                        const engine::QuestionMap& questions) const noexcept;

  const mevaro_decision::calibration::Calibration& calibration() const noexcept { return core_.calibration(); }
  const mevaro_decision::gliclass::GliclassLayout& layout() const noexcept { return layout_; }
  std::uint64_t min_markers() const noexcept { return min_markers_; }

 private:
  GliclassModel(loaded::Core core, mevaro_decision::gliclass::GliclassLayout layout,
                std::uint64_t min_markers) noexcept;

  loaded::Core core_;
  mevaro_decision::gliclass::GliclassLayout layout_;
  std::uint64_t min_markers_;
};

}  // namespace mevaro_runner::gliclass
