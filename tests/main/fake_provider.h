// A scripted chat-completions provider on 127.0.0.1 for the tests that run
// chats through the real executables, and the streams it answers with.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "harness/input.h"
#include "net/servers.h"
#include "support/json.h"
#include "support/json_write.h"

namespace tovra::test {

// One server-sent event carrying `payload`.
inline std::string sse_event(const std::string& payload) { return "data: " + payload + "\n\n"; }

// The events carrying `payloads`, then the stream's end marker.
inline std::string sse(const std::vector<std::string>& payloads) {
  std::string out;
  for (const auto& p : payloads) out += sse_event(p);
  return out + "data: [DONE]\n\n";
}

// The payload of one chunk whose first choice carries `delta`.
inline std::string delta_payload(const json::Value& delta) {
  return json::dump({{"choices", json::Value::array({{{"index", 0}, {"delta", delta}}})}});
}

// The choices of a chunk that ends the turn for `reason`.
inline json::Value finish_choices(const std::string& reason) {
  return json::Value::array({{{"index", 0}, {"delta", json::Value::object()}, {"finish_reason", reason}}});
}

// The payload that ends the turn for `reason`.
inline std::string finish_payload(const std::string& reason) { return json::dump({{"choices", finish_choices(reason)}}); }

// The payload of one piece of answer text.
inline std::string content_payload(const std::string& text) { return delta_payload({{"content", text}}); }

// The payload that ends a turn of text, with its usage.
inline std::string stop_payload() {
  return json::dump({{"choices", finish_choices("stop")}, {"usage", {{"prompt_tokens", 7}, {"completion_tokens", 2}}}});
}

// A turn that answers `text` in one piece.
inline std::string text_turn(const std::string& text) { return sse({content_payload(text), stop_payload()}); }

// A turn that calls the tool `name` with `arguments`, as the call `id`.
inline std::string tool_call_turn(const std::string& name, const json::Value& arguments,
                                  const std::string& id = "call_1") {
  json::Value call = {{"index", 0}, {"id", id}, {"type", "function"},
                      {"function", {{"name", name}, {"arguments", json::dump(arguments)}}}};
  return sse({delta_payload({{"tool_calls", json::Value::array({call})}}), finish_payload("tool_calls")});
}

// The run input of a chat with an openai-compatible provider at `url` on
// `project`, with `api_key` when given.
inline harness::Input run_input(const std::string& url, const std::filesystem::path& project,
                                std::optional<std::string> api_key = std::nullopt) {
  harness::Input input;
  input.request.connection_id = "8c1c5a5e-7a5b-4f63-9f0e-2b1f2a0c9d11";
  input.request.model = "m1";
  input.request.messages = {{"user", "go", {}}};
  input.request.project_path = project.string();
  input.connection.id = *Uuid::parse(input.request.connection_id);
  input.connection.name = "fake";
  input.connection.provider = config::ProviderKind::kOpenaiCompatible;
  input.connection.stored_base_url = url;
  input.connection.model_id = "m1";
  input.api_key = std::move(api_key);
  return input;
}

// A chat-completions provider that answers each request with the next
// scripted stream. A stream marked `hang` sends its bytes and then keeps the
// response open until the server stops. A stream with `pieces` sends them
// first, 20 ms apart, for as long as the client takes them; a stream whose
// client went away before its end counts as dropped.
class FakeProvider {
 public:
  struct Reply {
    std::string body;
    bool hang = false;
    std::vector<std::string> pieces;
  };

  explicit FakeProvider(std::deque<Reply> replies) : replies_(std::move(replies)) {
    server_.server().Post("/v1/chat/completions", [this](const httplib::Request& req, httplib::Response& res) {
      Reply reply;
      {
        std::lock_guard lock(mu_);
        bodies_.push_back(req.body);
        if (replies_.empty()) {
          res.status = 500;
          return;
        }
        reply = replies_.front();
        replies_.pop_front();
      }
      res.set_chunked_content_provider("text/event-stream", [this, reply](size_t, httplib::DataSink& sink) {
        for (size_t i = 0; i < reply.pieces.size(); ++i) {
          if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
          if (stopping_ || !sink.write(reply.pieces[i].data(), reply.pieces[i].size())) {
            count_dropped();
            return false;
          }
        }
        sink.write(reply.body.data(), reply.body.size());
        while (reply.hang && !stopping_ && sink.is_writable())
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        sink.done();
        return true;
      });
    });
    server_.start();
  }
  ~FakeProvider() { stopping_ = true; }

  std::string url() const { return server_.url("/v1"); }
  std::vector<std::string> bodies() {
    std::lock_guard lock(mu_);
    return bodies_;
  }

  // True once `n` streams have been dropped; false if 20 s passed first.
  bool wait_dropped(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return dropped_ >= n; });
  }

 private:
  void count_dropped() {
    std::lock_guard lock(mu_);
    ++dropped_;
    cv_.notify_all();
  }

  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Reply> replies_;
  std::vector<std::string> bodies_;
  int dropped_ = 0;
  LoopbackServer server_;
};

}  // namespace tovra::test
