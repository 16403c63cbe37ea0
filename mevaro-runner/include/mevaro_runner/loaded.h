// The loaded-model core every family runner keeps: the model's tokenizer,
// its calibration and its ONNX Runtime session behind the run lock, with the
// load steps all families share. A family adds only its layout, its own
// load steps and its encode and run.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mevaro_decision/calibration.h"
#include "mevaro_decision/error.h"
#include "mevaro_runner/assets.h"
#include "mevaro_runner/engine.h"
#include "mevaro_runner/error.h"
#include "mevaro_runner/net.h"
#include "mevaro_runner/ort.h"

namespace mevaro_runner::loaded {

// What every load reads after its config checks.
struct Assets {
  mevaro_decision::calibration::Calibration calibration;
  onnx::Tokenizer tokenizer;
};

// onnx::load_calibration(files.calibration), then
// onnx::load_tokenizer(files.tokenizer); the first failure is returned.
Result<Assets> load_assets(const engine::ModelFiles& files) noexcept;

// The checks of a read config, in this order: the layout's own validation,
// made by the caller (a failure becomes Model "{config path}: {message}"),
// then, for the families whose config has a graph contract, its
// seq_multiple, which must be positive (Model "{config path}: " and
// config::kSeqMultipleNotPositive).
struct ConfigChecks {
  mevaro_decision::Result<void> layout;
  std::optional<std::uint64_t> seq_multiple;
};

// The graph names a family accepts, checked at load: exactly inputs.size()
// inputs, each of `inputs` among them, and `output` among the outputs;
// otherwise the Model error "graph inputs {graph's} do not match {name}
// ({inputs} -> {output})".
struct Contract {
  std::string_view name;
  std::vector<std::string> inputs;
  std::string output;
};

// Opens the family's session (its own builder's settings and refusals).
using OpenSession = std::function<Result<onnx::Session>()>;

// The tokenizer, the calibration and the session of one loaded model, built
// once and read-only afterwards; any number of threads may use it at once.
// Movable; not copyable.
class Core {
 public:
  // A whole load after the config is read, in this order; the first failure
  // ends it: `checks` against the config path, load_assets, then open().
  static Result<Core> load(const engine::ModelFiles& files, ConfigChecks checks, const OpenSession& session,
                           const Contract* contract) noexcept;

  // The rest of a load once the assets are read: opens the session, then
  // checks `contract` (when given) under the session's lock. `seq_multiple`
  // is the config's (positive), 1 for families without a contract.
  static Result<Core> open(Assets assets, const OpenSession& session, const Contract* contract,
                           std::uint64_t seq_multiple = 1) noexcept;

  const onnx::Tokenizer& tokenizer() const noexcept { return assets_.tokenizer; }
  const mevaro_decision::calibration::Calibration& calibration() const noexcept { return assets_.calibration; }
  // The session behind its lock: Net::run holds the lock for one batch,
  // detail::score_rows for a whole batch loop.
  const net::Net& net() const noexcept { return net_; }
  // Row widths round up to a multiple of this (> 0).
  std::uint64_t seq_multiple() const noexcept { return seq_multiple_; }

 private:
  Core(Assets assets, net::Net net, std::uint64_t seq_multiple) noexcept;

  Assets assets_;
  net::Net net_;
  std::uint64_t seq_multiple_;
};

}  // namespace mevaro_runner::loaded
