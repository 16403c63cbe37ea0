// Net: one ONNX Runtime session behind a lock, shared by the families whose
// graphs take token rows with optional marker slots and question kinds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mevaro_runner/engine.h"
#include "mevaro_runner/error.h"
#include "mevaro_runner/ort.h"

namespace mevaro_runner::net {

// An owned two-dimensional array of 32-bit floats, row-major.
struct FloatArray {
  std::size_t rows = 0;
  std::size_t cols = 0;
  std::vector<float> values;  // rows * cols values

  const float* row(std::size_t r) const noexcept { return values.data() + r * cols; }
  // "[rows, cols]", as shape messages print it.
  std::string shape_text() const;
};

// The inputs of one batch of `rows` rows. Buffers are row-major; their sizes
// must match the shapes (an internal fault is a Model error, nothing runs).
struct Inputs {
  std::size_t rows = 0;
  std::size_t width = 0;
  std::vector<std::int64_t> input_ids;       // [rows, width]
  std::vector<std::int64_t> attention_mask;  // [rows, width]
  // "marker_pos" [rows, slots] (int64) and "marker_mask" [rows, slots]
  // (bool, one byte per cell): both or neither.
  struct Markers {
    std::size_t slots = 0;
    std::vector<std::int64_t> pos;
    std::vector<std::uint8_t> mask;
  };
  std::optional<Markers> markers;
  std::optional<std::vector<std::int64_t>> qtype;  // [rows]
};

// One row of a batch as the Net families give it: its ids, and for the
// families with marker slots its marker positions and question kind.
struct BatchRow {
  const std::vector<std::uint32_t>* ids = nullptr;
  const std::vector<std::uint64_t>* markers = nullptr;
  std::int64_t qtype = 0;
};

// The inputs of one batch: input_ids (every cell `pad`, then each row's ids
// from column 0) and attention_mask, `width` = the longest row but at least
// `min_width`. With `min_markers` also marker_pos and marker_mask, slots =
// the longest marker list but at least *min_markers, and qtype. Fails
// (Model) when rows x slots would not fit a size_t.
Result<Inputs> batch_inputs(const std::vector<BatchRow>& rows, std::size_t min_width, std::int64_t pad,
                            std::optional<std::uint64_t> min_markers) noexcept;

// The outputs of one session run, by name.
struct Outputs {
  std::vector<std::string> names;
  std::vector<onnx::OrtPtr<OrtValue>> values;  // values[i] is names[i]
};

// Returns output `name` of `outputs` as an owned array. Failures: Model "the
// graph has no output {}"; Ort "output {} has element type {}, expected
// float" for another element type; Model "{name}: {shape error}" unless it
// has exactly two dimensions.
Result<FloatArray> output(const Outputs& outputs, std::string_view name) noexcept;

// One session behind a mutual-exclusion lock. Movable; not copyable.
// Any number of threads may call run() at once: one batch runs at a time.
class Net {
 public:
  explicit Net(onnx::Session session);

  // Runs one batch: makes the tensors (outside the lock), runs the session
  // asking for every output, and returns the named outputs in name order.
  // Tensor, run and read failures are Ort errors; missing or misshapen
  // outputs are Model errors. A failed run leaves the Net usable.
  Result<std::vector<FloatArray>> run(Inputs inputs,
                                      const std::vector<std::string>& output_names) const noexcept;

  // Calls fn with the session under the lock and returns what it returns;
  // the lock is released when fn returns or throws. For graph-name checks
  // at load and for runs that keep the session across several batches.
  template <class Fn>
  auto with_session(Fn&& fn) const {
    std::lock_guard<std::mutex> guard(*lock_);
    return fn(*session_);
  }

 private:
  std::unique_ptr<onnx::Session> session_;
  std::unique_ptr<std::mutex> lock_;
};

// The session of a Net family, from files.model. Metal is refused first
// ("this build of mevaro has no MLX support"); then onnx::session's settings
// and refusals.
Result<onnx::Session> session(const engine::ModelFiles& files, engine::Device device,
                              std::optional<std::size_t> threads) noexcept;

// session(), wrapped in a new Net.
Result<Net> load(const engine::ModelFiles& files, engine::Device device,
                 std::optional<std::size_t> threads) noexcept;

}  // namespace mevaro_runner::net
