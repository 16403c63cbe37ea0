// Loopback servers for the HTTP client's tests: cpp-httplib servers run in a
// thread of the test, and a raw TCP server that answers with scripted bytes
// (for broken peers cpp-httplib cannot imitate). Also reading a whole body.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "net/http.h"

namespace tovra::test {

// The rest of `r`'s body; every chunk handed out must be non-empty.
inline std::string read_all(net::Response& r) {
  std::string out;
  while (auto chunk = r.next_chunk()) {
    EXPECT_FALSE(chunk->empty());
    out += *chunk;
  }
  return out;
}

// Sets an environment variable (or, given none, removes it) for the lifetime
// of the guard, then restores what was there.
class EnvGuard {
 public:
  EnvGuard(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      setenv(name, value->c_str(), 1);
    else
      unsetenv(name);
  }
  ~EnvGuard() {
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A one-way latch between a test and a server thread. Waits are bounded, so a
// failing test never leaves a server thread blocked forever.
class Gate {
 public:
  void open();
  // True once opened; false if `limit` passed first.
  bool wait(std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// A cpp-httplib server (plain, or TLS when given a certificate and key) on
// 127.0.0.1 with an ephemeral port, listening until destroyed. Register
// handlers through server() before start().
class LoopbackServer {
 public:
  LoopbackServer();
  LoopbackServer(const std::string& cert_file, const std::string& key_file);
  // Stops the server and joins its thread.
  ~LoopbackServer();

  httplib::Server& server() { return *server_; }
  // Binds and starts the accept thread; clients may connect on return.
  void start();
  // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT".
  std::string url(const std::string& path = "") const;
  int port() const { return port_; }

 private:
  std::unique_ptr<httplib::Server> server_;
  std::string scheme_;
  int port_ = 0;
  std::thread thread_;
};

// A TCP server on 127.0.0.1 that, for each connection, reads the request head
// and a Content-Length body, writes `reply`, optionally waits for `before_end` to open, and then either
// closes cleanly or resets the connection (RST). Named as the proxy
// (http_proxy, https_proxy), it logs where each request was meant to go:
// the absolute URL of a plain request, or the authority of a CONNECT.
class RawServer {
 public:
  enum class End { close, reset };
  RawServer(std::string reply, End end, Gate* before_end = nullptr);
  ~RawServer();

  std::string url(const std::string& path = "/") const;
  // Request heads read so far.
  int requests() const { return requests_.load(); }
  // The bytes of the last request head, and the size of its body.
  std::string last_head() const;
  // Every request head read so far, in order.
  std::vector<std::string> heads() const;
  size_t last_body_size() const;

 private:
  void run();

  std::string reply_;
  End end_;
  Gate* before_end_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<int> requests_{0};
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  std::vector<std::string> heads_;
  size_t last_body_size_ = 0;
  std::thread thread_;
};

}  // namespace tovra::test
