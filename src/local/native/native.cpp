/*
 * Runs the shim's blocking calls and brings their results back as C++ values. ChatRun hands the
 * model, the request text, a cancellation flag and a channel sender to chat_blocking on a blocking
 * worker; there yk_chat runs under the model's lock while its callbacks poll the flag and queue
 * events, and a Final message ends the run. chat() reads that queue on the waiting side. Loads and
 * chats each hold a WorkerMark, which keeps the mutex-guarded count behind live_workers() and
 * wait_for_workers().
 */
#include "local/native/native.h"

#include <condition_variable>
#include <exception>

#include "rt/offload.h"
#include "support/json_write.h"
#include "support/text.h"
#include "yk.h"

namespace tovra::local::native {

namespace {

std::mutex workers_mu;
std::condition_variable workers_cv;
int workers = 0;  // guarded by workers_mu

}  // namespace

WorkerMark::WorkerMark() noexcept {
  std::lock_guard lock(workers_mu);
  ++workers;
}

WorkerMark::~WorkerMark() {
  std::lock_guard lock(workers_mu);
  if (--workers == 0) workers_cv.notify_all();
}

int live_workers() noexcept {
  std::lock_guard lock(workers_mu);
  return workers;
}

bool wait_for_workers(std::chrono::milliseconds limit) noexcept {
  std::unique_lock lock(workers_mu);
  return workers_cv.wait_for(lock, limit, [] { return workers == 0; });
}

Handle::~Handle() { yk_model_free(h_); }

Model::Guard::~Guard() {
  // Compares with the count taken when the guard was made, so a guard used inside a destructor
  // during an earlier unwinding can still end normally. The mutex is still held here: lock_ is
  // released only after this body, which keeps broken_ guarded.
  if (std::uncaught_exceptions() > uncaught_) model_->broken_ = true;
}

std::unique_ptr<Model::Guard> Model::lock() {
  std::unique_lock lock(mu_);
  if (broken_) {
    lock.unlock();
    throw lock_error();
  }
  // Plain new, because the private constructor is open to Model as a friend but not to
  // std::make_unique.
  return std::unique_ptr<Guard>(new Guard(this, std::move(lock)));
}

Error lock_error() { return Error("Local model lock failed"); }

std::string text(char* s) {
  if (s == nullptr) throw Error("The local runtime returned no response.");
  // Copied and released before the UTF-8 test, so a rejected string is still freed.
  std::string out(s);
  yk_string_free(s);
  if (!text::is_utf8(out)) throw Error("The local runtime returned invalid UTF-8");
  return out;
}

json::Value response(char* s) {
  const std::string t = text(s);
  json::Value v;
  try {
    v = json::parse(t);
  } catch (const Error& e) {
    throw e.context("Invalid local runtime response");
  }
  if (v.is_object()) {
    auto it = v.find("error");
    if (it != v.end() && it->is_string()) throw Error(it->get<std::string>());
  }
  return v;
}

bool cancelled(void* flag) { return static_cast<std::atomic<bool>*>(flag)->load(std::memory_order_acquire); }

bool event(void* sender, const char* json_text) {
  // Called from C code, which an exception must not unwind through, so every failure becomes the
  // stop answer.
  try {
    json::Value v = json::parse(json_text);
    return static_cast<RunSender*>(sender)->send(RunMessage{RunMessage::Event{std::move(v)}});
  } catch (...) {
    return false;
  }
}

std::shared_ptr<Model> load_blocking(const std::string& path, model_storage::Lock file, int32_t n_ctx,
                                     bool with_chat_template, std::shared_ptr<std::atomic<bool>> flag) {
  WorkerMark mark;
  char* error = nullptr;
  yk_model* h = yk_model_load(path.c_str(), n_ctx, with_chat_template, cancelled, flag.get(), &error);
  if (h != nullptr) return std::make_shared<Model>(h, std::move(file));
  std::string message;
  try {
    // text() throws for a null message or one that is not UTF-8; both end in the general message.
    message = text(error);
  } catch (const Error&) {
    message = "Local model loading failed";
  }
  throw Error(std::move(message));
}

void chat_blocking(std::shared_ptr<Model> model, std::string request, std::shared_ptr<std::atomic<bool>> flag,
                   RunSender sender) noexcept {
  WorkerMark mark;
  RunMessage::Final final;
  // The function is noexcept, so an escaping exception would end the process; each failure is put
  // into final.error instead.
  try {
    char* raw = nullptr;
    {
      auto guard = model->lock();
      // The callbacks get raw pointers to the flag and to `sender`; both belong to this function's
      // parameters and so outlive the call.
      raw = yk_chat(guard->handle(), request.c_str(), cancelled, flag.get(), event, &sender);
    }
    // Read after unlocking: a failed call is an ordinary result, not a
    // holder that ended abnormally.
    final.value = response(raw);
  } catch (const Error& e) {
    final.error = e;
  } catch (const std::exception& e) {
    final.error = Error(e.what());
  } catch (...) {
    final.error = Error("The local inference worker failed");
  }
  try {
    sender.send(RunMessage{std::move(final)});
  } catch (...) {
  }
}

ChatRun::ChatRun(std::shared_ptr<Model> model, const json::Value& request) {
  // Written out on the caller's thread, so the worker keeps no reference to `request`.
  std::string text = json::dump(request);
  auto [tx, rx] = rt::unbounded<RunMessage>();
  rx_ = std::move(rx);
  auto flag = cancellation_.flag();
  rt::spawn_blocking([model = std::move(model), text = std::move(text), flag, tx = std::move(tx)]() mutable noexcept {
    chat_blocking(std::move(model), std::move(text), std::move(flag), std::move(tx));
  });
}

json::Value final_result(RunMessage::Final& f) {
  // Relies on chat_blocking setting either the error or the value. The value is moved out, so take
  // it once per message.
  if (f.error) throw *f.error;
  return std::move(*f.value);
}

json::Value chat(std::shared_ptr<Model> model, const json::Value& request, rt::Sender<std::string> deltas) {
  ChatRun run(std::move(model), request);
  for (;;) {
    std::optional<RunMessage> m = run.next();
    if (!m) throw Error("The local inference worker disconnected");
    if (auto* e = std::get_if<RunMessage::Event>(&m->item)) {
      const json::Value& v = e->value;
      if (v.is_object()) {
        auto it = v.find("text");
        if (it != v.end() && it->is_string()) deltas.send(it->get<std::string>());
      }
      continue;
    }
    return final_result(std::get<RunMessage::Final>(m->item));
  }
}

}  // namespace tovra::local::native
