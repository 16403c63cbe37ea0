// One validated chat or generate request turned into model output on its
// connection: the process-wide generation permit, the engine choice (and in
// managed mode the load request to the app), the NDJSON stream or single
// JSON answer, the output cap and the JSON-format check.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "local/models/store.h"
#include "local/ollama/api.h"
#include "local/ollama/http.h"
#include "rt/cancel.h"
#include "rt/channel.h"
#include "rt/sync.h"
#include "support/json.h"

namespace tovra::local::ollama {

// Most bytes of visible output one generation may produce.
inline constexpr size_t kMaxOutput = 2'097'152;

// What a finished generation reports.
struct GenerationSummary {
  uint64_t input_tokens = 0;
  uint64_t output_tokens = 0;
  bool truncated = false;  // the output limit was reached
};

// The engine work the server hands off, so that the server's own logic can
// run against scripted engines in tests. default_backend() is the process's
// engine registry and local generation. Every member is thread-safe and
// cancellable.
struct Backend {
  // Whether an engine is registered for exactly this model id.
  std::function<bool(std::string_view id)> has_engine;
  // Removes and drops every registered engine except the one for `keep`.
  std::function<void(std::string_view keep)> evict_others;
  // Runs one generation (see local::inference::generate): sends each piece
  // of visible output on `deltas`, drops `deltas` at its end, and returns
  // the summary or throws.
  std::function<GenerationSummary(const models::ModelStore& store, std::string_view id,
                                  const std::vector<Message>& messages, rt::Sender<std::string> deltas,
                                  uint64_t context, uint64_t limit, bool json)>
      generate;
  // Loads and registers the engine of `id` unless one is registered; holds
  // the registry for the whole load. Throws the engine's errors.
  std::function<void(const models::ModelStore& store, std::string_view id)> start;
  // Removes and drops the engine of `id`, if any.
  std::function<void(std::string_view id)> stop;
  // Takes every engine out of the registry and drops it.
  std::function<void()> shutdown;
};

// The registry of local::api_engines() and local::inference::generate.
const Backend& default_backend();

// The one generation the process may run at a time. Never waits or queues.
class Permit {
 public:
  // A permit if none is held now, else nothing.
  static std::optional<Permit> acquire() noexcept;
  Permit(Permit&& o) noexcept : held_(std::exchange(o.held_, false)) {}
  Permit& operator=(Permit&&) = delete;
  Permit(const Permit&) = delete;
  ~Permit();

 private:
  Permit() noexcept : held_(true) {}
  bool held_;
};

// The shared state of managed mode: the one pending load request and the
// one running generation, each behind its own mutex. Shared by pointer
// between the serve loop, the connection tasks and the model service.
struct ManagedState {
  struct PendingLoad {
    std::string model_id;
    // Nothing when the model now runs; else why it will not.
    rt::OneshotSender<std::optional<std::string>> reply;
  };
  struct ActiveGeneration {
    std::string model_id;
    rt::CancelToken abort;  // the running stream_generation task
    uint64_t task = 0;      // identity of that task
  };

  rt::Mutex pending_load_mu;
  std::optional<PendingLoad> pending_load;  // guarded by pending_load_mu
  rt::Mutex generation_mu;
  std::optional<ActiveGeneration> generation;  // guarded by generation_mu
};

// Writes `value` as one compact JSON line (json::dump_line) on standard
// output and flushes.
// Lines from different threads never interleave.
void emit(const json::Value& value);

// The event object of a delta (`summary` absent) or of the final line.
json::Value event(const GenerationRequest& request, std::string_view text, bool done,
                  const GenerationSummary* summary, unsigned __int128 total_duration);

// Everything serve_generation needs besides the request.
struct GenerationContext {
  std::shared_ptr<const RuntimeStorage> storage;
  std::shared_ptr<ManagedState> managed;  // managed listeners only
  const Backend* backend = nullptr;
};

// Answers an installed model's request on `stream` (which it owns from now
// on): the permit (503 "A Tovra local model is already generating"), then
// on an ordinary listener the eviction of other engines and the generation
// in this task, on a managed listener the generation as a task of its own
// that the model service can stop. A complete answer is ended with
// Stream::finish. Throws when the connection is to be closed without
// anything further.
void serve_generation(std::unique_ptr<Stream> stream, const GenerationRequest& request, const GenerationContext& ctx);

// The generation itself, holding `permit` until the model run ends (given
// back before the answer's last bytes are written): the managed load
// request, the delta stream, the outcome. Throws when the connection is to
// be closed without anything further.
void stream_generation(Stream& stream, const GenerationRequest& request, Permit permit, const models::ModelStore& store,
                       const std::shared_ptr<ManagedState>& managed, const Backend& backend);

}  // namespace tovra::local::ollama
