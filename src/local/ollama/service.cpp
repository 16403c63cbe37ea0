/*
 * Turns the app's command lines into start and stop tasks and reports each model's state back as
 * JSON lines. One loop waits on the input and on the running tasks together, and model_tasks holds
 * the current task of each model so that the next command can replace it. A load request pending
 * in ManagedState is answered by the end of a start, by a stop or by a deny. The pending load and
 * the current generation are each used here only under their own mutex.
 */
#include "local/ollama/service.h"

#include <map>
#include <mutex>

#include "rt/line_reader.h"
#include "rt/private_stdin.h"
#include "rt/select.h"
#include "rt/task.h"
#include "support/error.h"

namespace tovra::local::ollama {

namespace {

constexpr size_t kMaxCommandLine = 8192;

// Without an error the line has no "error" member at all, rather than a null or empty one.
void emit_status(std::string_view model_id, std::string_view status, const std::string* error = nullptr) {
  json::Value line = json::Value::object();
  line["type"] = "model";
  line["modelId"] = std::string(model_id);
  line["status"] = std::string(status);
  if (error) line["error"] = *error;
  emit(line);
}

}  // namespace

Control parse_control(std::string_view line) {
  try {
    json::Document doc(line);
    Control c;
    json::RecordReader r("Control", json::Unknown::Reject);
    r.field("action", json::Need::Required, c.action).field("modelId", json::Need::Required, c.model_id);
    r.read(doc.root());
    return c;
  } catch (const Error& e) {
    throw e.context("Invalid model service command");
  }
}

void answer_load_request(ManagedState& managed, std::string_view model_id, std::optional<std::string> outcome) {
  std::lock_guard lock(managed.pending_load_mu);
  if (!managed.pending_load || managed.pending_load->model_id != model_id) return;
  (void)managed.pending_load->reply.send(std::move(outcome));
  // Clearing under the same lock makes the reply one-shot: once a stop has answered, a start that
  // still finishes finds nothing pending.
  managed.pending_load.reset();
}

std::string start_model(const std::shared_ptr<ManagedState>& managed, const std::string& model_id,
                        const std::shared_ptr<const RuntimeStorage>& storage, const Backend& backend) {
  std::optional<std::string> failure;
  // Only Error becomes a "failed" status. A cancellation is not an Error, so an aborted start
  // leaves without status or reply, and the command that replaced it takes over the pending
  // request.
  try {
    const models::ModelStore store = storage->models();
    backend.start(store, model_id);
  } catch (const Error& e) {
    failure = e.full_text();
  }
  if (failure) emit_status(model_id, "failed", &*failure);
  else emit_status(model_id, "running");
  answer_load_request(*managed, model_id, failure);
  return model_id;
}

std::string stop_model(const std::string& model_id, const Backend& backend) {
  backend.stop(model_id);
  emit_status(model_id, "stopped");
  return model_id;
}

void run_model_service(const std::shared_ptr<ManagedState>& managed, const std::shared_ptr<const RuntimeStorage>& storage,
                       const Backend& backend) {
  harness_client::BufReader reader(std::make_unique<harness_client::PrivateStdin>());
  rt::TaskSet<std::string> tasks;
  std::map<std::string, rt::TaskSet<std::string>::Id, std::less<>> model_tasks;

  // The previous start or stop task of a model is aborted by the next one.
  auto replace_task = [&](const std::string& model_id) {
    if (auto it = model_tasks.find(model_id); it != model_tasks.end()) {
      tasks.abort(it->second);
      model_tasks.erase(it);
    }
  };

  for (;;) {
    std::vector<rt::ReadySource> sources{reader.ready_source()};
    // The input is index 0 and the tasks, when there are some, index 1, which is what the test for
    // 1 relies on.
    if (!tasks.empty()) sources.push_back(rt::on_fd(tasks.ready_fd()));
    if (rt::pick_random(rt::select(sources)) == 1) {
      auto done = tasks.try_next_finished();
      if (!done) continue;
      auto& [id, outcome] = *done;
      // An aborted task matches neither branch and is dropped, because being replaced is normal; a
      // failed one ends the whole loop.
      if (outcome.returned()) {
        auto it = model_tasks.find(*outcome.value);
        // A replaced task may still have ended normally. If start 1 was replaced by stop 2, the
        // result of 1 finds the entry for 2, and erasing it would hide the running stop from
        // replace_task.
        if (it != model_tasks.end() && it->second == id) model_tasks.erase(it);
      } else if (outcome.failed()) {
        try {
          std::rethrow_exception(outcome.error);
        } catch (const Error& e) {
          throw e.context("A model service task failed");
        } catch (const std::exception& e) {
          throw Error("A model service task failed", {e.what()});
        } catch (...) {
          throw Error("A model service task failed");
        }
      }
      continue;
    }

    harness_client::LineAttempt attempt = harness_client::try_read_line(reader, kMaxCommandLine);
    // No whole line yet: going back to the wait keeps finished tasks being handled meanwhile.
    if (attempt.kind == harness_client::LineAttempt::pending) continue;
    if (attempt.kind == harness_client::LineAttempt::end) {
      tasks.abort_all_and_join();
      return;
    }
    const Control control = parse_control(attempt.text);
    const std::string& m = control.model_id;
    if (control.action == "start") {
      replace_task(m);
      // Written before the spawn, so that it comes ahead of the task's own "running" or "failed".
      emit_status(m, "starting");
      // m refers into control, which dies with this pass; the captures copy it, so the task needs
      // none of the loop's locals.
      model_tasks[m] = tasks.spawn("model-start", [managed, m, storage, backend] {
        return start_model(managed, m, storage, backend);
      });
    } else if (control.action == "stop") {
      replace_task(m);
      {
        // Only a generation of this same model is cancelled. The block ends before
        // answer_load_request takes the other mutex, so the two are not held together.
        std::lock_guard lock(managed->generation_mu);
        if (managed->generation && managed->generation->model_id == m) {
          managed->generation->abort.cancel("stopped");
          managed->generation.reset();
        }
      }
      answer_load_request(*managed, m, "Model start was cancelled");
      model_tasks[m] = tasks.spawn("model-stop", [m, backend] { return stop_model(m, backend); });
    } else if (control.action == "deny") {
      answer_load_request(*managed, m, "Model start was cancelled");
    } else {
      throw Error("Unknown model service command");
    }
  }
}

}  // namespace tovra::local::ollama
