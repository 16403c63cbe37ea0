// A hosted decision service on 127.0.0.1 for the clients' tests: it records
// every POST it receives and answers with a scripted status and body.
#pragma once

#include <httplib.h>

#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/error_of.h"
#include "net/servers.h"
#include "support/error.h"

namespace tovra::test {

// What the service saw of one request.
struct Received {
  std::string method;
  std::string path;
  std::string authorization;
  std::string content_type;
  std::string body;
};

class FakeService {
 public:
  // Serves POST on every path.
  FakeService() {
    server_.server().Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      ++requests_;
      last_ = {req.method, req.path, req.get_header_value("Authorization"), req.get_header_value("Content-Type"),
               req.body};
      res.status = status_;
      for (const auto& [name, value] : headers_) res.set_header(name, value);
      res.set_content(reply_, "application/json");
    });
    server_.start();
  }

  std::string url(const std::string& path) const { return server_.url(path); }

  // The next answers: `status` with `body` and the extra `headers`.
  void reply(int status, std::string body, std::vector<std::pair<std::string, std::string>> headers = {}) {
    std::lock_guard lock(mu_);
    status_ = status;
    reply_ = std::move(body);
    headers_ = std::move(headers);
  }

  int requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  Received last() {
    std::lock_guard lock(mu_);
    return last_;
  }

 private:
  LoopbackServer server_;
  std::mutex mu_;
  int status_ = 200;
  std::string reply_;
  std::vector<std::pair<std::string, std::string>> headers_;
  int requests_ = 0;
  Received last_;
};

// The full text (message and causes) of the tovra::Error `fn` throws, or ""
// when it returns: what the command line would print, which must never hold
// a key.
inline std::string full_error_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const Error& e) {
    return e.full_text();
  }
  return "";
}

}  // namespace tovra::test
