// Helpers shared by the runner's modules; not part of the library's API.
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include <onnxruntime_c_api.h>

#include "mevaro_decision/calibration.h"
#include "mevaro_decision/config.h"
#include "mevaro_runner/engine.h"
#include "mevaro_runner/error.h"
#include "mevaro_runner/net.h"
#include "mevaro_runner/onnx.h"
#include "mevaro_runner/ort.h"

namespace mevaro_runner::detail {

// Reads a whole file. Failure: Model "{path}: {system error text}".
Result<std::string> read_file(const std::filesystem::path& path) noexcept;

// "{path}: {message}" as a Model error.
Error path_error(const std::filesystem::path& path, std::string_view message);

// The error for an exception caught at the library's boundary.
Error from_exception(std::exception_ptr e) noexcept;

// Success for a null status; otherwise an Ort error with ONNX Runtime's
// message, the status released.
Result<void> check(const OrtApi* api, OrtStatus* status) noexcept;

// The graph-name check several families run at load: the graph has exactly
// `inputs.size()` inputs, each of `inputs` among them, and `output` among its
// outputs; otherwise the Model error "graph inputs {graph's} do not match
// {contract} ({inputs} -> {output})", names in quoted form.
Result<void> check_contract(const onnx::Session& session, std::string_view contract,
                            const std::vector<std::string>& inputs, const std::string& output) noexcept;

// The config step every family's load starts with: reads the file at
// `path`, parses it with `read` and checks its engine and layout against
// `layout` (check_engine_layout). Failures: read_file's error, Model
// "{path}: {reader's message}", or check_engine_layout's message as a Model
// error.
template <class Cfg>
Result<Cfg> read_config(const std::filesystem::path& path,
                        mevaro_decision::Result<Cfg> (*read)(std::string_view) noexcept, std::string_view layout,
                        bool runner_wording = false) {
  auto text = read_file(path);
  if (!text.ok()) return std::move(text).error();
  auto cfg = read(*text);
  if (!cfg.ok()) return path_error(path, cfg.error().to_string());
  if (auto m = mevaro_decision::config::check_engine_layout(cfg->engine, cfg->layout, layout, runner_wording)) {
    return Error::model(std::move(*m));
  }
  return std::move(cfg).value();
}

// The shape message the families share: "{name} has shape {shape} for {rows}
// rows{what}" as a Model error.
Error shape_error(const char* name, const net::FloatArray& array, std::size_t rows, const std::string& what);

// "[a, b, c]".
std::string dims_text(const std::vector<std::int64_t>& dims);

// The CPU memory description the input tensors are made over.
Result<onnx::OrtPtr<OrtMemoryInfo>> cpu_memory(const OrtApi* ort) noexcept;

// A tensor of element `type` over a caller-owned buffer, which must outlive
// the tensor. Failure: an Ort error.
template <class T>
Result<onnx::OrtPtr<OrtValue>> tensor_over(const OrtApi* ort, const OrtMemoryInfo* memory,
                                           std::vector<T>& buffer, std::vector<std::int64_t> shape,
                                           ONNXTensorElementDataType type) {
  // An empty buffer has no data pointer; ONNX Runtime still wants one.
  static T empty{};
  void* data = buffer.empty() ? static_cast<void*>(&empty) : static_cast<void*>(buffer.data());
  OrtValue* raw = nullptr;
  if (auto r = check(ort, ort->CreateTensorWithDataAsOrtValue(memory, data, buffer.size() * sizeof(T),
                                                              shape.data(), shape.size(), type, &raw));
      !r.ok()) {
    return std::move(r).error();
  }
  return onnx::OrtPtr<OrtValue>(raw);
}

// Runs `body` (returning Result<T>) and turns any exception into an error,
// so that nothing throws out of the library.
template <class T, class Body>
Result<T> guarded(Body&& body) noexcept {
  try {
    return body();
  } catch (...) {
    return from_exception(std::current_exception());
  }
}

}  // namespace mevaro_runner::detail
