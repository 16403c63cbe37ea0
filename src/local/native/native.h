// The native layer: the only owner of shim handles and the only caller of the
// shim's chat call. It turns the shim's C contract into a shared loaded
// model, a cancellation flag the shim polls, the reading of shim strings, a
// blocking load, and a chat run whose deltas and result reach a waiting
// thread through a channel while the shim works on a blocking worker.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "model_storage/locks.h"
#include "rt/channel.h"
#include "support/error.h"
#include "support/json.h"

struct yk_model;

namespace tovra::local::native {

// Sole owner of one shim handle; destroying it frees the handle.
class Handle {
 public:
  explicit Handle(yk_model* h) noexcept : h_(h) {}
  ~Handle();
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  yk_model* get() const noexcept { return h_; }

 private:
  yk_model* h_;
};

// A loaded GGUF model, always held through a shared pointer: the engines
// keep one, every running call another. The handle is freed and the file's
// shared lock released when the last holder lets go, on that holder's
// thread. One shim call at a time: take lock() around every call.
class Model {
 public:
  Model(yk_model* handle, model_storage::Lock file) noexcept : file_(std::move(file)), handle_(handle) {}

  // Exclusive use of the handle for one shim call. Ending the guard while an
  // exception unwinds through it marks the model broken: the shim may have
  // been left half-way, so no later call may use it.
  class Guard {
   public:
    yk_model* handle() const noexcept { return model_->handle_.get(); }
    ~Guard();
    Guard(Guard&&) = delete;

   private:
    friend class Model;
    Guard(Model* m, std::unique_lock<std::mutex> lock) : model_(m), lock_(std::move(lock)) {}
    Model* model_;
    std::unique_lock<std::mutex> lock_;
    int uncaught_ = std::uncaught_exceptions();
  };

  // Waits (blocking, not cancellably: use it on a blocking worker) for the
  // handle. Throws "Local model lock failed" once the model is broken.
  std::unique_ptr<Guard> lock();

 private:
  std::mutex mu_;
  bool broken_ = false;  // guarded by mu_
  // Declared before the handle so that it is destroyed after it: the file
  // stays locked until llama.cpp has let go of the model.
  model_storage::Lock file_;
  Handle handle_;
};

// The cancellation flag of one load or chat run. The guard owns a shared
// atomic flag, false until the guard is destroyed, then true for good.
class Cancellation {
 public:
  Cancellation() : flag_(std::make_shared<std::atomic<bool>>(false)) {}
  ~Cancellation() { flag_->store(true); }
  Cancellation(const Cancellation&) = delete;
  Cancellation& operator=(const Cancellation&) = delete;

  // A copy of the flag for a shim call; keep it alive for the whole call.
  std::shared_ptr<std::atomic<bool>> flag() const { return flag_; }

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
};

// What travels from the worker to the waiting thread of one chat run.
struct RunMessage {
  struct Event {
    json::Value value;
  };
  struct Final {
    std::optional<json::Value> value;  // the result; empty when `error` is set
    std::optional<Error> error;
  };
  std::variant<Event, Final> item;
};
using RunSender = rt::Sender<RunMessage>;

// Owned text of a shim string, which is always released (null is allowed).
// Throws "The local runtime returned no response." for null and "The local
// runtime returned invalid UTF-8" for bytes that are not UTF-8.
std::string text(char* s);

// text(), then the JSON value it holds. Throws "Invalid local runtime
// response" (the reader's error as cause) for text that is not JSON, and an
// error whose message is exactly the text of a string "error" member; an
// "error" member of another type is an ordinary value.
json::Value response(char* s);

// The shim's cancellation callback over a std::atomic<bool>* (acquire load).
bool cancelled(void* flag);

// The shim's event callback over a RunSender*: parses the event and queues
// it; false (stop) when it is not JSON or the receiver is gone.
bool event(void* sender, const char* json_text);

// The error "Local model lock failed" (the failed lock holds nothing).
Error lock_error();

// Loads a GGUF with yk_model_load on the calling (blocking) thread. `file`
// is the model file, open under its shared lock; it is kept by the model, or
// closed when loading fails. Throws the shim's message, or "Local model
// loading failed" when the shim gave no readable one.
std::shared_ptr<Model> load_blocking(const std::string& path, model_storage::Lock file, int32_t n_ctx,
                                     bool with_chat_template, std::shared_ptr<std::atomic<bool>> flag);

// Runs one yk_chat under the model's lock on the calling (blocking) thread
// and sends every event and then the Final result on `sender` (dropped
// when the receiver is gone). Never throws.
void chat_blocking(std::shared_ptr<Model> model, std::string request, std::shared_ptr<std::atomic<bool>> flag,
                   RunSender sender) noexcept;

// One chat run started on a blocking worker, which is never waited for.
// Destroying the run raises its cancellation flag and drops the receiver:
// the shim stops at its next test and the worker's result is dropped.
class ChatRun {
 public:
  // Writes `request` as JSON text and starts chat_blocking with a copy of
  // the run's flag. Throws tovra::Error when no worker can be started.
  ChatRun(std::shared_ptr<Model> model, const json::Value& request);

  // The next message, waiting cancellably; nothing once the worker is gone
  // without a Final message.
  std::optional<RunMessage> next() { return rx_.recv(); }
  // The next message if one is queued now (see ready_fd).
  std::optional<RunMessage> try_next() { return rx_.try_recv(); }
  // Readable while a message is queued or the worker is gone.
  int ready_fd() const noexcept { return rx_.ready_fd(); }
  // True once the worker is gone and nothing is queued.
  bool disconnected() const { return rx_.closed(); }

 private:
  Cancellation cancellation_;
  rt::Receiver<RunMessage> rx_;
};

// The final result of a Final message, or its error thrown.
json::Value final_result(RunMessage::Final& f);

// One chat run: starts chat_blocking on a blocking worker without waiting
// for it, passes the "text" of every event to `deltas` (dropped if its
// receiver is gone), and returns the final result or throws its error, or
// "The local inference worker disconnected" when the worker ended without
// one. Cancellable: a caller that stops waiting raises the run's flag, so
// the shim stops at its next test, and the worker's result is dropped.
json::Value chat(std::shared_ptr<Model> model, const json::Value& request, rt::Sender<std::string> deltas);

// Shim calls still running on blocking workers, abandoned ones included.
int live_workers() noexcept;

// Waits (not cancellably) until no shim worker runs, at most `limit`:
// abandoned workers stop within one token or one prompt chunk. Returns
// whether none was left.
bool wait_for_workers(std::chrono::milliseconds limit) noexcept;

// Marks one running shim worker for as long as it lives.
class WorkerMark {
 public:
  WorkerMark() noexcept;
  ~WorkerMark();
  WorkerMark(const WorkerMark&) = delete;
  WorkerMark& operator=(const WorkerMark&) = delete;
};

}  // namespace tovra::local::native
