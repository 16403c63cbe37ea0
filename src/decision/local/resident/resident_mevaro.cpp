/*
 * Runs one local model on a detached worker thread and passes it requests one at a time. Opening
 * checks and locks the files, then starts the worker; submitting sends a job through a one-slot
 * channel, and the answer returns on a channel made for that job. Session and worker share only
 * the busy flag, which the caller sets before sending and the worker clears before replying. The
 * model and the remembered failure belong to the worker alone, so they need no lock.
 */
#include "decision/local/resident/resident_mevaro.h"

#include <system_error>

#include "rt/task.h"
#include "support/text.h"

namespace tovra::decision::local::resident {

namespace {

constexpr const char* kUnresolved = "Could not resolve the installed decision model directory.";

}  // namespace

ResidentMevaro ResidentMevaro::open(const std::string& model_id, const ModelStore& store) {
  const Manifest& entry = manifest(model_id);
  if (entry.engine == Engine::Dorvik)
    throw Error("This model does not support resident ONNX evaluation; use one-shot evaluation.");
  const std::filesystem::path folder = installed_directory(store, model_id);
  std::error_code ec;
  std::filesystem::path canonical = std::filesystem::canonical(folder, ec);
  if (ec) throw Error(kUnresolved, {os_error_text(ec.value())});
  // The folder is reported as text; one without a text form is refused here
  // rather than mangled on the way out.
  if (!text::is_utf8(canonical.native())) throw Error(kUnresolved, {"path contains invalid UTF-8 characters"});

  std::vector<std::string> names;
  for (const ModelFile& f : entry.files) names.push_back(f.file);
  // The locks are taken before the worker exists, so a file that cannot be locked fails the open
  // itself and not a later request.
  std::vector<model_storage::Lock> locks = model_storage::lock_model_files(canonical, names);

  auto [sender, receiver] = rt::bounded<Job>(1);
  auto busy = std::make_shared<std::atomic<bool>>(false);
  auto state = std::make_shared<WorkerState>();
  state->jobs = std::move(receiver);
  state->locks = std::move(locks);
  state->directory = canonical;
  // The worker uses this pointer when it loads the model, so the catalog entry must outlive the
  // thread.
  state->manifest = &entry;
  state->busy = busy;
  // Linux cuts the name to "resident-mevaro"; that never fails the start.
  rt::start_detached("resident-mevaro-decision", [state] { worker_main(std::move(*state)); });

  ResidentMevaro resident;
  resident.sender_ = std::move(sender);
  resident.model_ = model_id;
  resident.label_ = model_label(entry);
  // The worker's state already has its own copy of the path, so this one can be moved.
  resident.directory_ = std::move(canonical);
  resident.busy_ = std::move(busy);
  return resident;
}

DecisionResponse ResidentMevaro::Reply::take() {
  std::optional<WorkerResult> result = receiver_.recv();
  // An empty result means the sending end went away without an answer.
  if (!result) throw Error("The resident decision worker stopped unexpectedly.");
  if (const Error* e = std::get_if<Error>(&*result)) throw *e;
  return std::get<DecisionResponse>(std::move(*result));
}

ResidentMevaro::Reply ResidentMevaro::submit(const DecisionRequest& request) {
  request.validate();
  if (request.model != model_) throw Error("Resident decisions cannot change the session model.");
  bool idle = false;
  // The swap from false to true claims the session in one step. It comes after the two checks
  // above, so a request they refuse never leaves the flag set.
  if (!busy_->compare_exchange_strong(idle, true, std::memory_order_acq_rel))
    throw Error("The resident decision session is busy; requests must be serial.");
  auto [reply, receiver] = rt::oneshot<WorkerResult>();
  Job job{request, std::move(reply)};
  // The busy flag keeps the one slot free, so this never has to wait.
  if (sender_.try_send(std::move(job)) != rt::TrySend::sent) {
    // No worker will clear the flag for a job that was not sent, so it is cleared here; otherwise
    // later calls would report a busy session instead of an unavailable worker.
    busy_->store(false, std::memory_order_release);
    throw Error("The resident decision worker is unavailable.");
  }
  return Reply(std::move(receiver));
}

DecisionResponse ResidentMevaro::run(const DecisionRequest& request) { return submit(request).take(); }

void worker_main(WorkerState state) noexcept {
  for (;;) {
    std::optional<Job> job;
    try {
      job = state.jobs.recv();
    } catch (...) {
      // The function is noexcept, so an exception from the wait must end the loop here instead of
      // terminating the process.
      return;
    }
    if (!job) break;
    std::optional<WorkerResult> result;
    if (state.failure) {
      result.emplace(Error(*state.failure));
    } else {
      try {
        // Loading sits inside the try, so a load failure reaches the caller as the reply to the
        // first job. Later jobs reuse the loaded model.
        if (!state.model) state.model.emplace(LoadedModel::load(*state.manifest, state.directory));
        DecisionResponse response = state.model->infer(job->request.state, in_house_questions(job->request));
        response.validate_for(job->request);
        result.emplace(std::move(response));
      } catch (const Error& e) {
        result.emplace(e);
      } catch (const std::exception& e) {
        result.emplace(Error(e.what()));
      }
      // A response that fails its own check counts as a failure too. The first caller receives the
      // original error object; later ones get its full text as a single message.
      if (const Error* e = std::get_if<Error>(&*result)) state.failure = e->full_text();
    }
    // The flag must be cleared before the reply goes out. In the other order, a caller that got
    // its answer and submitted again at once could still be told the session is busy.
    state.busy->store(false, std::memory_order_release);
    job->reply.send(std::move(*result));
  }
}

}  // namespace tovra::decision::local::resident
