// ONNX Runtime through its C API: the process-wide environment, owning
// holders for its handles, and the session builders shared by all families.
// Every status becomes an Ort error carrying ONNX Runtime's own message.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <onnxruntime_c_api.h>

#include "mevaro_runner/engine.h"
#include "mevaro_runner/error.h"

namespace mevaro_runner::onnx {

using engine::Device;

// Returns the C API table of the loaded ONNX Runtime, or an Ort error when
// the library does not offer this API version.
Result<const OrtApi*> api() noexcept;

// Returns the process-wide ONNX Runtime environment (log level warning,
// telemetry off), creating it on first use; thread-safe. It is never
// released, because threads may still be inside ONNX Runtime while the
// process exits. A failed creation is retried by the next call.
Result<OrtEnv*> environment() noexcept;

// Releases any ONNX Runtime handle through the C API.
struct OrtDeleter {
  void operator()(OrtSessionOptions* p) const noexcept;
  void operator()(OrtSession* p) const noexcept;
  void operator()(OrtValue* p) const noexcept;
  void operator()(OrtMemoryInfo* p) const noexcept;
  void operator()(OrtTensorTypeAndShapeInfo* p) const noexcept;
  void operator()(OrtStatus* p) const noexcept;
};
template <class T>
using OrtPtr = std::unique_ptr<T, OrtDeleter>;

// Owned session options.
using SessionOptions = OrtPtr<OrtSessionOptions>;

// An open session with the names of its graph's outputs (read once when it
// is opened). Not synchronised: its owner keeps it behind a lock.
class Session {
 public:
  Session(OrtPtr<OrtSession> session, std::vector<std::string> output_names) noexcept
      : session_(std::move(session)), output_names_(std::move(output_names)) {}
  OrtSession* get() const noexcept { return session_.get(); }
  const std::vector<std::string>& output_names() const noexcept { return output_names_; }

 private:
  OrtPtr<OrtSession> session_;
  std::vector<std::string> output_names_;
};

// The common session options, built in this order: Metal is refused ("the
// Metal device runs on MLX, not ONNX Runtime"), the options are created,
// the graph optimization level is set to ORT_ENABLE_LAYOUT (3), the
// intra-op thread count is set when `threads` is given, and Cuda is refused
// ("this build of mevaro has no CUDA support"). Refusals are Model errors,
// ONNX Runtime failures Ort errors.
Result<SessionOptions> session_options(Device device, std::optional<std::size_t> threads) noexcept;

// The extra settings of bf16 weights: the config entry
// "optimization.constant_folding_max_output_size_in_bytes" = "1048576" and
// session log severity 3 (errors only).
Result<void> add_bf16_settings(OrtSessionOptions* options) noexcept;

// `options` with the bf16 settings added when `bf16` (a failure to add them
// is their error); options that failed to build come back as they are.
Result<SessionOptions> with_bf16(Result<SessionOptions> options, bool bf16) noexcept;

// Opens the graph at `path` with `options`. A missing or unreadable file is
// an Ort error with ONNX Runtime's text.
Result<Session> open_session(const std::filesystem::path& path,
                             const SessionOptions& options) noexcept;

// The builders' last step: open_session with `options` once they are built,
// else their error.
Result<Session> open_session(const std::filesystem::path& path, Result<SessionOptions> options) noexcept;

// The session of the families that share Net: session_options, then
// open_session. No extra settings.
Result<Session> session(const std::filesystem::path& path, Device device,
                        std::optional<std::size_t> threads) noexcept;

// The names of the graph's inputs, in the graph's order. (Its outputs'
// names are Session::output_names.)
Result<std::vector<std::string>> input_names(const Session& session) noexcept;

// True when `name` equals one of `names`, byte for byte.
bool has_name(std::string_view name, const std::vector<std::string>& names) noexcept;

}  // namespace mevaro_runner::onnx
