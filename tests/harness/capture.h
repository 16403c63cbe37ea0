// Collects the harness events written to standard output while it lives:
// descriptor 1 points at a temporary file until events() is called.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/json.h"

namespace tovra::test {

class EventCapture {
 public:
  EventCapture() {
    std::fflush(stdout);
    saved_ = ::dup(1);
    char name[] = "/tmp/tovra-events-XXXXXX";
    const int fd = ::mkstemp(name);
    path_ = name;
    ::dup2(fd, 1);
    ::close(fd);
  }
  ~EventCapture() {
    restore();
    ::unlink(path_.c_str());
  }

  // Restores standard output and returns every line written, parsed.
  std::vector<json::Value> events() {
    restore();
    std::ifstream in(path_);
    std::vector<json::Value> out;
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stdout);
    ::dup2(saved_, 1);
    ::close(saved_);
    saved_ = -1;
  }

  int saved_ = -1;
  std::string path_;
};

// The "type" of each event, in order.
inline std::vector<std::string> types_of(const std::vector<json::Value>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.value("type", ""));
  return out;
}

}  // namespace tovra::test
