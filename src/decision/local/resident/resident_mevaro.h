// One in-house decision model kept ready for a whole resident session: its
// files locked at open, loaded on the first request, and served by one
// worker thread, strictly one request at a time.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "decision/local/mevaro.h"
#include "decision/local/model_store.h"
#include "decision/model.h"
#include "rt/channel.h"

namespace tovra::decision::local::resident {

// One request on its way to the worker, with the end its reply comes back on.
struct Job {
  DecisionRequest request;
  rt::OneshotSender<WorkerResult> reply;
};

// Owned by the session; not thread-safe (one caller), though the worker
// runs on its own thread. Dropping it ends the worker once the job in hand
// is done, and the worker then releases every file lock of the model.
class ResidentMevaro final : public DecisionModel {
 public:
  // Blocking (file-system work). Looks the model up in the catalog, refuses
  // a Dorvik model ("This model does not support resident ONNX evaluation;
  // use one-shot evaluation.") before touching any file, checks that it is
  // installed (the store's not-installed text), resolves its folder to the
  // canonical path ("Could not resolve the installed decision model
  // directory.", the OS error as cause; also for a path that is not UTF-8),
  // locks every file there for the session and starts the worker thread
  // "resident-mevaro-decision" (its OS error unchanged when it cannot
  // start). Does not load the model.
  static ResidentMevaro open(const std::string& model_id, const ModelStore& store);

  // The reply to one submitted request.
  class Reply {
   public:
    explicit Reply(rt::OneshotReceiver<WorkerResult> receiver) : receiver_(std::move(receiver)) {}
    // Readable once the worker has answered or gone.
    int ready_fd() const noexcept { return receiver_.ready_fd(); }
    // Waits (cancellably) for the reply and returns the response, which the
    // worker has already checked against its request. Throws the worker's
    // error unchanged, or "The resident decision worker stopped
    // unexpectedly." when it went without answering.
    DecisionResponse take();

   private:
    rt::OneshotReceiver<WorkerResult> receiver_;
  };

  // Hands `request` to the worker without waiting for it. Throws
  // tovra::Error: the request's validate() error; "Resident decisions cannot
  // change the session model." (compared byte for byte); "The resident
  // decision session is busy; requests must be serial." while an earlier
  // request has not been answered (also one whose caller stopped waiting);
  // "The resident decision worker is unavailable." when the worker is gone.
  // A refused request changes nothing.
  Reply submit(const DecisionRequest& request);

  // submit() and Reply::take().
  DecisionResponse run(const DecisionRequest& request);
  DecisionResponse evaluate(const DecisionRequest& request) override { return run(request); }

  const std::string& model() const noexcept { return model_; }
  // "{id}@{revision}".
  const std::string& label() const noexcept { return label_; }
  // The canonical installed folder; its text is valid UTF-8.
  const std::filesystem::path& directory() const noexcept { return directory_; }

 private:
  ResidentMevaro() = default;

  rt::Sender<Job> sender_;
  std::string model_;
  std::string label_;
  std::filesystem::path directory_;
  std::shared_ptr<std::atomic<bool>> busy_;
};

// What the worker thread owns.
struct WorkerState {
  rt::Receiver<Job> jobs;
  std::vector<model_storage::Lock> locks;  // taken at open, held for the session
  std::filesystem::path directory;
  const Manifest* manifest = nullptr;
  std::shared_ptr<std::atomic<bool>> busy;
  std::optional<LoadedModel> model;    // loaded by the first job
  std::optional<std::string> failure;  // the first failure, message and causes
};

// The worker loop: one job at a time until every sender is gone. After the
// first failure every later job is answered with that failure's full text.
void worker_main(WorkerState state) noexcept;

}  // namespace tovra::decision::local::resident
