// An HTTPS server on 127.0.0.1 that serves model files the way a model host
// would, and the ways one can fail. The first path segment picks the
// behaviour, the last one names the file (bodies registered with put()):
//   /ok/.../NAME       the body with its Content-Length
//   /chunked/.../NAME  the body without a length
//   /short/.../NAME    without a length, 10 bytes short
//   /long/.../NAME     without a length, one byte too many
//   /lengthoff/.../NAME  a Content-Length one more than the body
//   /cut/.../NAME      the length, half the body, then the connection closes
//   /stall/.../NAME    the length, half the body, then silence until release()
//   /slow/.../NAME     the body in 64 KiB pieces, 15 ms apart
//   /paced/.../NAME    the body with its length in 64 KiB pieces: the first
//                      at once, the second 400 ms later, the third once
//                      reported() has passed the second's start, the fourth
//                      1 s later, the rest once reported() has passed the
//                      fourth's start (a wait for reported() gives up after
//                      5 s, counted by late())
//   /pieces/.../NAME   the body with its length, in pieces of ever-changing
//                      sizes from 1 byte to over 1 MiB
//   /redirect/.../NAME a 302 to /ok/NAME;  /to-http/...  a 302 to plain http
//   /status/CODE       that status with a small body
#pragma once

#include <atomic>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "common/test_ca.h"
#include "models_service/download.h"
#include "net/servers.h"

namespace tovra::test {

class ModelServer {
 public:
  ModelServer() : tls_(ca_.server_cert_file().string(), ca_.server_key_file().string()) {
    plain_.server().Get(R"(/.*)", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("plain", "text/plain");
    });
    plain_.start();
    tls_.server().Get(R"(/(\w[\w-]*)/(?:.*/)?([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
      handle(req.matches[1], req.matches[2], res);
    });
    tls_.start();
  }
  ~ModelServer() { release(); }

  void put(const std::string& name, std::string body) {
    std::lock_guard lock(mu_);
    bodies_[name] = std::move(body);
  }
  // Ends every stalled response (they then close the connection).
  void release() { stalled_.open(); }
  int requests() const { return requests_.load(); }
  // Stalled responses of the file `name` that have ended their stall.
  int stalls_ended(const std::string& name) {
    std::lock_guard lock(mu_);
    return stalls_ended_[name];
  }

  // The download progress a paced response waits for: bytes reported.
  void reported(std::uint64_t bytes) {
    {
      std::lock_guard lock(mu_);
      reported_ = std::max(reported_, bytes);
    }
    progress_.notify_all();
  }
  // Paced pieces sent without the report they waited for, since start.
  int late() const { return late_.load(); }

  std::string url(const std::string& path) const { return tls_.url(path); }
  std::string host() const { return "127.0.0.1:" + std::to_string(tls_.port()); }
  const TestCa& ca() const { return ca_; }

  models_service::DownloadSettings settings() const {
    models_service::DownloadSettings s;
    s.host = host();
    s.ca_file = ca_.ca_file().string();
    s.idle_timeout = std::chrono::milliseconds(700);
    s.connect_timeout = std::chrono::seconds(10);
    return s;
  }

 private:
  std::string body_of(const std::string& name) {
    std::lock_guard lock(mu_);
    auto it = bodies_.find(name);
    return it == bodies_.end() ? std::string() : it->second;
  }

  // Sends `body` from `offset` in pieces, pausing between them.
  static bool send_pieces(const std::string& body, size_t offset, httplib::DataSink& sink,
                          std::chrono::milliseconds pause) {
    constexpr size_t kPiece = 64 * 1024;
    if (offset >= body.size()) return true;
    const size_t n = std::min(kPiece, body.size() - offset);
    if (pause.count() > 0) std::this_thread::sleep_for(pause);
    return sink.write(body.data() + offset, n);
  }

  void handle(const std::string& mode, const std::string& name, httplib::Response& res) {
    ++requests_;
    if (mode == "status") {
      res.status = std::stoi(name);
      res.set_content("no model here", "text/plain");
      return;
    }
    if (mode == "to-http") {
      res.set_redirect(plain_.url("/ok/" + name), 302);
      return;
    }
    if (mode == "redirect") {
      res.set_redirect(tls_.url("/ok/" + name), 302);
      return;
    }
    std::string body = body_of(name);
    const auto type = "application/octet-stream";
    if (mode == "ok") {
      res.set_content(body, type);
    } else if (mode == "lengthoff") {
      res.set_content(body + "x", type);
      res.set_header("Content-Length", std::to_string(body.size() + 1));
    } else if (mode == "chunked" || mode == "short" || mode == "long") {
      if (mode == "short") body.resize(body.size() > 10 ? body.size() - 10 : 0);
      if (mode == "long") body += "x";
      res.set_chunked_content_provider(type, [body](size_t offset, httplib::DataSink& sink) {
        if (offset >= body.size()) {
          sink.done();
          return true;
        }
        return send_pieces(body, offset, sink, std::chrono::milliseconds(0));
      });
    } else if (mode == "cut" || mode == "stall") {
      const bool stall = mode == "stall";
      res.set_content_provider(body.size(), type, [this, body, stall, name](size_t offset, size_t,
                                                                            httplib::DataSink& sink) {
        if (offset < body.size() / 2) return send_pieces(body.substr(0, body.size() / 2), offset, sink, {});
        if (stall) {
          stalled_.wait(std::chrono::seconds(20));
          std::lock_guard lock(mu_);
          ++stalls_ended_[name];
        }
        return false;
      });
    } else if (mode == "pieces") {
      res.set_content_provider(body.size(), type, [body](size_t offset, size_t, httplib::DataSink& sink) {
        static constexpr size_t kSizes[] = {1, 7, 4096, 16385, 65536, (1 << 20) + 7, 3, 300'000};
        const size_t n = std::min(kSizes[(offset / 7) % std::size(kSizes)], body.size() - offset);
        return sink.write(body.data() + offset, n);
      });
    } else if (mode == "paced") {
      {
        std::lock_guard lock(mu_);
        reported_ = 0;
      }
      res.set_content_provider(body.size(), type, [this, body](size_t offset, size_t, httplib::DataSink& sink) {
        switch (offset / (64 * 1024)) {
          case 1: std::this_thread::sleep_for(std::chrono::milliseconds(400)); break;
          case 3: std::this_thread::sleep_for(std::chrono::seconds(1)); break;
          case 2:
          case 4: {
            std::unique_lock lock(mu_);
            // The link may hand a piece over in parts: some of it will do.
            const auto some_of_the_last = [&] { return reported_ > offset - 64 * 1024; };
            if (!progress_.wait_for(lock, std::chrono::seconds(5), some_of_the_last)) ++late_;
            break;
          }
        }
        return send_pieces(body, offset, sink, {});
      });
    } else if (mode == "slow") {
      res.set_content_provider(body.size(), type, [body](size_t offset, size_t, httplib::DataSink& sink) {
        return send_pieces(body, offset, sink, std::chrono::milliseconds(15));
      });
    } else {
      res.status = 400;
    }
  }

  // Declared so that the servers stop (and their handlers end) before the
  // state the handlers use goes away.
  TestCa ca_;
  Gate stalled_;
  std::mutex mu_;
  std::condition_variable progress_;
  std::map<std::string, std::string> bodies_;
  std::map<std::string, int> stalls_ended_;
  std::uint64_t reported_ = 0;
  std::atomic<int> late_{0};
  std::atomic<int> requests_{0};
  LoopbackServer plain_;
  LoopbackServer tls_;
};

// `n` bytes of deterministic, non-repeating-looking content.
inline std::string model_bytes(size_t n, unsigned seed = 1) {
  std::string s(n, '\0');
  unsigned x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    s[i] = static_cast<char>(x >> 24);
  }
  return s;
}

}  // namespace tovra::test
