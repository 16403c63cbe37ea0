/*
 * Wraps the ONNX Runtime C API: a function table fetched once, one process-wide environment,
 * deleters that release handles through that table, and helpers that build options and open
 * sessions. Opening a session takes the environment, creates the session from the options and
 * reads its output names, which are stored with it. Options can be handed over as a Result, so an
 * error in building them comes out of the call that opens the session. Options have to be complete
 * before that call, because the runtime reads them while creating the session.
 */
#include "mevaro_runner/ort.h"

#include <climits>
#include <mutex>

#include "internal.h"

namespace mevaro_runner::onnx {

using detail::check;

// The lambda runs once, on the first call, and the language makes concurrent first callers wait
// for it. A null table is remembered as well, so a library without this api version gives the same
// error on later calls.
Result<const OrtApi*> api() noexcept {
  // The table is owned by the shared library and lives as long as it does.
  static const OrtApi* const table = [] {
    const OrtApiBase* base = OrtGetApiBase();
    return base == nullptr ? nullptr : base->GetApi(ORT_API_VERSION);
  }();
  if (table == nullptr) {
    return Error::ort("the loaded library does not offer api version " +
                      std::to_string(ORT_API_VERSION));
  }
  return table;
}

// The lock covers both the test and the creation, so two threads cannot each make an environment.
// A failure leaves env null, and the next call tries again.
Result<OrtEnv*> environment() noexcept {
  static std::mutex lock;
  static OrtEnv* env = nullptr;  // deliberately never released
  auto a = api();
  if (!a.ok()) return std::move(a).error();
  const OrtApi* ort = *a;
  std::lock_guard<std::mutex> guard(lock);
  if (env != nullptr) return env;
  OrtEnv* made = nullptr;
  if (auto r = check(ort, ort->CreateEnv(ORT_LOGGING_LEVEL_WARNING, "mevaro", &made)); !r.ok()) {
    return std::move(r).error();
  }
  // env is set only after this succeeds, so no caller receives an environment whose telemetry
  // setting failed; the half-prepared one is released here.
  if (auto r = check(ort, ort->DisableTelemetryEvents(made)); !r.ok()) {
    ort->ReleaseEnv(made);
    return std::move(r).error();
  }
  env = made;
  return env;
}

namespace {

// Handles exist only after api() succeeded, so the table is there.
const OrtApi& table() noexcept { return **api(); }

}  // namespace

// The null test comes before table(), which dereferences api() unchecked and so relies on a handle
// having been made. The other deleters follow the same pattern.
void OrtDeleter::operator()(OrtSessionOptions* p) const noexcept {
  if (p != nullptr) table().ReleaseSessionOptions(p);
}
void OrtDeleter::operator()(OrtSession* p) const noexcept {
  if (p != nullptr) table().ReleaseSession(p);
}
void OrtDeleter::operator()(OrtValue* p) const noexcept {
  if (p != nullptr) table().ReleaseValue(p);
}
void OrtDeleter::operator()(OrtMemoryInfo* p) const noexcept {
  if (p != nullptr) table().ReleaseMemoryInfo(p);
}
void OrtDeleter::operator()(OrtTensorTypeAndShapeInfo* p) const noexcept {
  if (p != nullptr) table().ReleaseTensorTypeAndShapeInfo(p);
}
void OrtDeleter::operator()(OrtStatus* p) const noexcept {
  if (p != nullptr) table().ReleaseStatus(p);
}

// Metal is refused before the runtime is touched. Cuda is refused last, so an error from the
// earlier steps is reported ahead of that refusal.
Result<SessionOptions> session_options(Device device, std::optional<std::size_t> threads) noexcept {
  return detail::guarded<SessionOptions>([&]() -> Result<SessionOptions> {
    if (device == Device::Metal) return Error::model("the Metal device runs on MLX, not ONNX Runtime");
    auto a = api();
    if (!a.ok()) return std::move(a).error();
    const OrtApi* ort = *a;
    OrtSessionOptions* raw = nullptr;
    if (auto r = check(ort, ort->CreateSessionOptions(&raw)); !r.ok()) return std::move(r).error();
    // Ownership passes to `options` here, so the early returns below release the handle; raw stays
    // usable as a plain alias.
    SessionOptions options(raw);
    // Level 3 (layout optimizations), not "all" (99): the models were tuned with it.
    if (auto r = check(ort, ort->SetSessionGraphOptimizationLevel(raw, ORT_ENABLE_LAYOUT)); !r.ok()) {
      return std::move(r).error();
    }
    if (threads.has_value()) {
      // The runtime takes an int, so larger requests are clamped: with a 32-bit int, 3000000000
      // becomes 2147483647 instead of wrapping to a negative count. Without a value the runtime
      // keeps its own default.
      const int n = *threads > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(*threads);
      if (auto r = check(ort, ort->SetIntraOpNumThreads(raw, n)); !r.ok()) return std::move(r).error();
    }
    if (device == Device::Cuda) return Error::model("this build of mevaro has no CUDA support");
    return options;
  });
}

// Changes the options in place. If the second call fails the first entry is already set, so
// options that got an error here should be dropped, as with_bf16 does.
Result<void> add_bf16_settings(OrtSessionOptions* options) noexcept {
  auto a = api();
  if (!a.ok()) return std::move(a).error();
  const OrtApi* ort = *a;
  if (auto r = check(ort, ort->AddSessionConfigEntry(
                              options, "optimization.constant_folding_max_output_size_in_bytes",
                              "1048576"));
      !r.ok()) {
    return r;
  }
  // Severity 3 is the runtime's error level, so warnings from sessions made with these options are
  // not logged.
  return check(ort, ort->SetSessionLogSeverityLevel(options, 3));
}

// A failed Result passes through unchanged, which lets callers chain this onto a builder without
// testing first.
Result<SessionOptions> with_bf16(Result<SessionOptions> options, bool bf16) noexcept {
  if (!options.ok() || !bf16) return options;
  if (auto r = add_bf16_settings(options->get()); !r.ok()) return std::move(r).error();
  return options;
}

namespace {

enum class Side { Inputs, Outputs };

// Names come back in the graph's index order, so position i in the result is input or output i.
Result<std::vector<std::string>> graph_names(OrtSession* session, Side side) noexcept {
  return detail::guarded<std::vector<std::string>>([&]() -> Result<std::vector<std::string>> {
    auto a = api();
    if (!a.ok()) return std::move(a).error();
    const OrtApi* ort = *a;
    OrtAllocator* allocator = nullptr;
    // This allocator belongs to the runtime and must not be released.
    if (auto r = check(ort, ort->GetAllocatorWithDefaultOptions(&allocator)); !r.ok()) {
      return std::move(r).error();
    }
    std::size_t count = 0;
    auto counted = side == Side::Inputs ? ort->SessionGetInputCount(session, &count)
                                        : ort->SessionGetOutputCount(session, &count);
    if (auto r = check(ort, counted); !r.ok()) return std::move(r).error();
    std::vector<std::string> names;
    names.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      char* name = nullptr;
      auto got = side == Side::Inputs ? ort->SessionGetInputName(session, i, allocator, &name)
                                      : ort->SessionGetOutputName(session, i, allocator, &name);
      if (auto r = check(ort, got); !r.ok()) return std::move(r).error();
      // The runtime allocates the name, so it has to go back to the same allocator. The destructor
      // does that after the copy below, also when the copy throws, and releases the returned
      // status because a destructor cannot report it.
      struct Free {
        const OrtApi* ort;
        OrtAllocator* allocator;
        char* p;
        ~Free() { ort->ReleaseStatus(ort->AllocatorFree(allocator, p)); }
      } release{ort, allocator, name};
      names.emplace_back(name);
    }
    return names;
  });
}

}  // namespace

Result<Session> open_session(const std::filesystem::path& path,
                             const SessionOptions& options) noexcept {
  return detail::guarded<Session>([&]() -> Result<Session> {
    auto env = environment();
    if (!env.ok()) return std::move(env).error();
    // Dereferenced without a test because environment() succeeds only after api() has.
    const OrtApi* ort = *api();
    OrtSession* raw = nullptr;
    if (auto r = check(ort, ort->CreateSession(*env, path.c_str(), options.get(), &raw)); !r.ok()) {
      return std::move(r).error();
    }
    // Owned before the names are read, so a failure there closes the session.
    OrtPtr<OrtSession> owned(raw);
    auto outputs = graph_names(raw, Side::Outputs);
    if (!outputs.ok()) return std::move(outputs).error();
    return Session(std::move(owned), std::move(outputs).value());
  });
}

// The options are held by value and released on return, which the runtime allows once the session
// exists.
Result<Session> open_session(const std::filesystem::path& path, Result<SessionOptions> options) noexcept {
  if (!options.ok()) return std::move(options).error();
  return open_session(path, *options);
}

Result<Session> session(const std::filesystem::path& path, Device device, std::optional<std::size_t> threads) noexcept {
  return open_session(path, session_options(device, threads));
}

Result<std::vector<std::string>> input_names(const Session& session) noexcept {
  return graph_names(session.get(), Side::Inputs);
}

bool has_name(std::string_view name, const std::vector<std::string>& names) noexcept {
  for (const auto& n : names) {
    if (n == name) return true;
  }
  return false;
}

}  // namespace mevaro_runner::onnx
