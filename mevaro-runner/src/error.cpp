/*
 * Renders the runner's errors as text and provides the helpers that create them from errno values,
 * exceptions and ONNX Runtime statuses. The file reader, the memory-info builder and the graph
 * contract check build on these helpers, so their failures come back as Results.
 */
#include "mevaro_runner/error.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <string>

#include "internal.h"
#include "mevaro_decision/pyjson.h"

namespace mevaro_runner {

std::string Error::message() const {
  if (const auto* d = std::get_if<mevaro_decision::Error>(&v_)) return d->to_string();
  if (const auto* o = std::get_if<Ort>(&v_)) return o->message;
  return std::get<Model>(v_).message;
}

std::string Error::to_string() const {
  switch (kind()) {
    case Kind::Decision:
      return message();
    case Kind::Ort:
      return "onnx runtime: " + message();
    // Leaves the switch for the final return, which also gives the function a result after it.
    case Kind::Model:
      break;
  }
  return "model files: " + message();
}

namespace detail {

namespace {

// The system's text for errno `code`, as "No such file or directory (os
// error 2)".
std::string os_error_text(int code) {
  char buf[256];
  // The returned pointer must be used, not buf: this form of strerror_r may return a fixed string
  // and leave buf untouched.
  const char* text = strerror_r(code, buf, sizeof buf);
  return std::string(text) + " (os error " + std::to_string(code) + ")";
}

}  // namespace

Error path_error(const std::filesystem::path& path, std::string_view message) {
  std::string text = path.string();
  text += ": ";
  text += message;
  return Error::model(std::move(text));
}

Result<std::string> read_file(const std::filesystem::path& path) noexcept {
  return guarded<std::string>([&]() -> Result<std::string> {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return path_error(path, os_error_text(errno));
    struct Closer {
      int fd;
      // Closes the descriptor on every way out, including an exception while text grows.
      ~Closer() { ::close(fd); }
    } closer{fd};
    std::string text;
    char buf[1 << 16];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      // A read interrupted by a signal has failed without data and is simply repeated.
      if (n < 0 && errno == EINTR) continue;
      // A directory can be opened read-only and fails only here. The message is built before
      // closer runs, so close cannot change errno first.
      if (n < 0) {
        return path_error(path, os_error_text(errno));
      }
      if (n == 0) break;
      text.append(buf, static_cast<std::size_t>(n));
    }
    return text;
  });
}

// Must be given a non-null pointer, as rethrow_exception requires one.
Error from_exception(std::exception_ptr e) noexcept {
  try {
    std::rethrow_exception(e);
  } catch (const std::bad_alloc&) {
    return Error::model("out of memory");
  } catch (const std::exception& x) {
    // Copying the exception's text can itself throw; the generic message below then replaces it.
    try {
      return Error::model(x.what());
    } catch (...) {
    }
  } catch (...) {
  }
  return Error::model("unexpected failure");
}

// Takes over the status and releases it; null means success. The text belongs to the status, so it
// is copied before the release. If the copy fails, the error is still returned, with an empty
// message.
Result<void> check(const OrtApi* api, OrtStatus* status) noexcept {
  if (status == nullptr) return {};
  std::string message;
  try {
    message = api->GetErrorMessage(status);
  } catch (...) {
  }
  api->ReleaseStatus(status);
  return Error::ort(std::move(message));
}

Result<onnx::OrtPtr<OrtMemoryInfo>> cpu_memory(const OrtApi* ort) noexcept {
  OrtMemoryInfo* raw = nullptr;
  if (auto r = check(ort, ort->CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &raw)); !r.ok()) {
    return std::move(r).error();
  }
  return onnx::OrtPtr<OrtMemoryInfo>(raw);
}

Result<void> check_contract(const onnx::Session& session, std::string_view contract,
                            const std::vector<std::string>& inputs, const std::string& output) noexcept {
  return guarded<void>([&]() -> Result<void> {
    auto names = onnx::input_names(session);
    if (!names.ok()) return std::move(names).error();
    // Equal counts plus the search for each expected name refuse extra inputs but ignore their
    // order. Additional outputs are accepted: only the expected one must exist.
    bool ok = names->size() == inputs.size() && onnx::has_name(output, session.output_names());
    for (const auto& name : inputs) ok = ok && onnx::has_name(name, *names);
    if (ok) return {};
    namespace pyjson = mevaro_decision::pyjson;
    return Error::model("graph inputs " + pyjson::quoted_list(*names) + " do not match " + std::string(contract) +
                        " (" + pyjson::quoted_list(inputs) + " -> " + pyjson::quoted(output) + ")");
  });
}

// Gives "[2, 3]" for 2 and 3, and "[]" for no dimensions.
std::string dims_text(const std::vector<std::int64_t>& dims) {
  std::string out = "[";
  for (std::size_t i = 0; i < dims.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(dims[i]);
  }
  out += "]";
  return out;
}

}  // namespace detail
}  // namespace mevaro_runner
