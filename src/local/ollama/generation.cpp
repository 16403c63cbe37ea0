/*
 * Answers one chat or generate request over a stream, with at most one generation at a time in the
 * process. serve_generation() takes the permit, then either evicts other models and generates on
 * its own task, or, in managed mode, runs the work in a second task recorded in ManagedState.
 * stream_generation() first makes sure a managed model runs, then spawns the backend call,
 * forwards or collects its deltas until the channel ends, and joins the task to learn whether to
 * send the closing event or an error.
 */
#include "local/ollama/generation.h"

#include <chrono>
#include <mutex>

#include "rt/output.h"
#include "rt/task.h"
#include "support/error.h"
#include "support/json_write.h"

namespace tovra::local::ollama {

namespace {

std::atomic<bool> generating{false};
std::atomic<uint64_t> last_task_id{0};

constexpr std::string_view kStreamHead =
    "HTTP/1.1 200 OK\r\nContent-Type: application/x-ndjson\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";

void write_line(Stream& stream, const json::Value& value) { stream.write(json::dump_line(value) + "\n"); }

json::Value error_object(std::string_view message) {
  json::Value v = json::Value::object();
  v["error"] = std::string(message);
  return v;
}

// Managed mode: makes sure the model runs, asking the app to start it when no
// engine is registered. Returns nothing when it runs, else the 503 answer's
// message.
std::optional<std::string> ensure_running(const GenerationRequest& request, ManagedState& managed,
                                          const Backend& backend) {
  if (backend.has_engine(request.model)) return std::nullopt;
  // Two levels of optional: an empty outer one means the sender was dropped without a reply, an
  // empty inner one means the model runs, and a text is the reason for refusal.
  auto [reply, answer] = rt::oneshot<std::optional<std::string>>();
  {
    std::lock_guard lock(managed.pending_load_mu);
    // Tested again under the lock, since an engine may have been registered after the first test.
    if (backend.has_engine(request.model)) return std::nullopt;
    // Replacing an earlier entry drops its sender: that waiter sees the end.
    managed.pending_load = ManagedState::PendingLoad{request.model, std::move(reply)};
    json::Value line = json::Value::object();
    line["type"] = "loadRequested";
    line["modelId"] = request.model;
    // Sent only after the pending entry is stored, so a quick reply finds its waiter.
    emit(line);
  }
  // Waits with the lock released, so that pending_load can be answered or replaced meanwhile.
  std::optional<std::optional<std::string>> outcome = answer.recv();
  if (!outcome) return "Local model service stopped";
  return *outcome;
}

}  // namespace

std::optional<Permit> Permit::acquire() noexcept {
  bool expected = false;
  // Only the caller that turns false into true gets a permit; others are refused at once rather
  // than queued.
  if (!generating.compare_exchange_strong(expected, true)) return std::nullopt;
  return Permit();
}

Permit::~Permit() {
  // A permit that no longer holds the flag must not clear it, or it would free another
  // generation's turn.
  if (held_) generating.store(false);
}

void emit(const json::Value& value) { (void)rt::stdout_writer().write_line(json::dump_line(value)); }

json::Value event(const GenerationRequest& request, std::string_view text, bool done,
                  const GenerationSummary* summary, unsigned __int128 total_duration) {
  json::Value v = json::Value::object();
  v["model"] = request.model;
  v["created_at"] = timestamp();
  v["done"] = done;
  if (request.chat) {
    json::Value message = json::Value::object();
    message["role"] = "assistant";
    message["content"] = std::string(text);
    v["message"] = std::move(message);
  } else {
    v["response"] = std::string(text);
  }
  if (summary) {
    v["done_reason"] = summary->truncated ? "length" : "stop";
    // Capped at the largest 64-bit value instead of wrapping round.
    v["total_duration"] = total_duration > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(total_duration);
    v["prompt_eval_count"] = summary->input_tokens;
    v["eval_count"] = summary->output_tokens;
  }
  return v;
}

void stream_generation(Stream& stream, const GenerationRequest& request, Permit permit, const models::ModelStore& store,
                       const std::shared_ptr<ManagedState>& managed, const Backend& backend) {
  // The permit is given back before the answer's last bytes go out: a client
  // that has read a whole answer may send its next request at once.
  std::optional<Permit> held(std::move(permit));
  if (managed) {
    if (std::optional<std::string> refused = ensure_running(request, *managed, backend)) {
      held.reset();
      write_error(stream, 503, *refused);
      return;
    }
  }

  const auto start = std::chrono::steady_clock::now();
  auto [deltas, received] = rt::unbounded<std::string>();
  // The task works on its own copies of the backend, store and request, and is aborted if this
  // function leaves by an exception. It also owns the sender, so the loop below ends once the
  // generation has let go of it.
  rt::AbortOnDrop<GenerationSummary> task(rt::spawn(
      "generation", [backend, store, request, tx = std::move(deltas)]() mutable {
        return backend.generate(store, request.model, request.messages, std::move(tx), request.num_ctx,
                                request.num_predict, request.json);
      }));

  if (request.stream) stream.write(kStreamHead);
  std::string output;
  while (std::optional<std::string> delta = received.recv()) {
    // Collected even when streaming, for the size limit and the JSON test after the loop.
    output += *delta;
    // Tested before forwarding, so the delta that crosses the limit is never sent.
    if (output.size() > kMaxOutput) {
      task->abort();
      throw Error("Model output exceeded its limit");
    }
    if (request.stream) write_line(stream, event(request, *delta, false, nullptr, 0));
  }

  rt::TaskOutcome<GenerationSummary> outcome = task->join();
  held.reset();
  if (outcome.aborted()) throw Error("The generation was cancelled");
  if (outcome.failed()) {
    std::optional<Error> failure;
    try {
      // Only a tovra Error has its message passed to the client; any other exception is replaced
      // by a general error.
      std::rethrow_exception(outcome.error);
    } catch (const Error& e) {
      failure = e;
    } catch (...) {
      throw Error("The generation ended abnormally");
    }
    // With no engine registered the failure concerns the model itself, so the app is told, with
    // the full text; the client gets only the message. If the engine is still there, only this
    // request failed.
    if (managed && !backend.has_engine(request.model)) {
      json::Value line = json::Value::object();
      line["type"] = "model";
      line["modelId"] = request.model;
      line["status"] = "failed";
      line["error"] = failure->full_text();
      emit(line);
    }
    // A streamed answer has already sent its 200 head, so the failure can only follow as a line;
    // otherwise a real 500 status is still possible.
    if (request.stream) write_line(stream, error_object(failure->message()));
    else write_error(stream, 500, failure->message());
    return;
  }

  if (request.json) {
    bool valid = true;
    // Only the whole output can be tested, so a streaming client may already have the deltas; it
    // then gets an error line in place of the done event.
    try {
      (void)json::parse(output);
    } catch (const Error&) {
      valid = false;
    }
    if (!valid) {
      if (request.stream) write_line(stream, error_object("Local model returned invalid JSON"));
      else write_error(stream, 500, "Local model returned invalid JSON");
      return;
    }
  }

  // `start` was taken after ensure_running(), so waiting for the app to start a model is not
  // counted.
  const auto elapsed = std::chrono::steady_clock::now() - start;
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
  const GenerationSummary summary = *outcome.value;
  // When streaming, the text has already gone out as deltas, so the last event carries none;
  // otherwise it carries the whole output.
  const json::Value last = event(request, request.stream ? std::string_view() : std::string_view(output), true,
                                 &summary, static_cast<unsigned __int128>(nanos < 0 ? 0 : nanos));
  if (request.stream) write_line(stream, last);
  else write_response(stream, 200, last);
}

void serve_generation(std::unique_ptr<Stream> stream, const GenerationRequest& request, const GenerationContext& ctx) {
  std::optional<Permit> permit = Permit::acquire();
  if (!permit) {
    write_error(*stream, 503, "A Tovra local model is already generating");
    stream->finish();
    return;
  }
  const Backend& backend = *ctx.backend;
  if (!ctx.managed) {
    // Runs with the permit held, so no other generation from here is using an engine being
    // evicted.
    backend.evict_others(request.model);
    const models::ModelStore store = ctx.storage->models();
    stream_generation(*stream, request, std::move(*permit), store, nullptr, backend);
    stream->finish();
    return;
  }

  const models::ModelStore store = ctx.storage->models();
  ManagedState& managed = *ctx.managed;
  const uint64_t id = ++last_task_id;
  // The stream comes back with a complete answer, to be finished here, after
  // the generation has left the shared state.
  rt::Task<std::unique_ptr<Stream>> task;
  {
    // Held across spawning and recording, so whoever takes this lock never finds the task started
    // but not yet recorded.
    std::lock_guard lock(managed.generation_mu);
    task = rt::spawn("generation-conn", [stream = std::move(stream), request, permit = std::move(*permit), store,
                                         state = ctx.managed, backend]() mutable {
      stream_generation(*stream, request, std::move(permit), store, state, backend);
      return std::move(stream);
    });
    managed.generation = ManagedState::ActiveGeneration{request.model, task.token(), id};
  }
  // Dropping the connection task here (its deadline, the server's stop)
  // drops `task`, which aborts the generation with it.
  rt::TaskOutcome<std::unique_ptr<Stream>> outcome = task.join();
  {
    std::lock_guard lock(managed.generation_mu);
    // The permit is given back before this point, so a later request may have recorded itself
    // already. If task 7 ends here while task 8 is recorded, the ids differ and the entry stays.
    if (managed.generation && managed.generation->task == id) managed.generation.reset();
  }
  // A task that was aborted or threw returns no stream, so there is nothing to finish.
  if (outcome.value) (*outcome.value)->finish();
}

}  // namespace tovra::local::ollama
