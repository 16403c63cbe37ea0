// `tovra local-models serve` as a child process of a test: a test catalog,
// its own data and model folders, a free port, and raw socket clients.
#pragma once

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "common/run_command.h"
#include "common/temp_dir.h"
#include "main/agent_child_helper.h"
#include "main/exec_helper.h"

namespace tovra::test {

// One catalog row of a test model.
struct CatalogModel {
  std::string id;
  std::string file;
  bool disable_thinking = false;
};

inline std::string catalog_text(const std::vector<CatalogModel>& models) {
  std::string rows;
  for (const auto& m : models) {
    if (!rows.empty()) rows += ",";
    rows += "{\"id\":\"" + m.id + "\",\"name\":\"Tiny " + m.id + "\",\"architecture\":\"qwen2\",\"file\":\"" + m.file +
            "\",\"repository\":\"\",\"revision\":\"\",\"size\":1234,\"sha256\":\"" + std::string(64, 'c') +
            "\",\"disable_thinking\":" + (m.disable_thinking ? "true" : "false") + "}";
  }
  return "{\"models\":[" + rows + "]}";
}

// Folders and environment for the served executable.
class ServeEnvironment {
 public:
  explicit ServeEnvironment(const std::vector<CatalogModel>& models) {
    std::filesystem::create_directories(models_dir());
    std::ofstream(dir_ / "catalog.json") << catalog_text(models);
  }
  virtual ~ServeEnvironment() = default;
  std::filesystem::path models_dir() const { return dir_ / "models"; }
  // What the served executable's environment replaces; a test may point a
  // folder elsewhere.
  virtual std::vector<std::string> env() const {
    return {"TOVRA_DATA_DIR=" + (dir_ / "data").string(), "TOVRA_MODELS_DIR=" + models_dir().string(),
            "HOME=" + dir_.path().string(), "TOVRA_TEST_LOCAL_CATALOG=" + (dir_ / "catalog.json").string()};
  }

 private:
  TempDir dir_;
};

// A running server; stopped with SIGTERM when destroyed.
class ServeProcess {
 public:
  ServeProcess(const ServeEnvironment& env, std::vector<std::string> extra = {}, StartState start = {}) {
    std::vector<std::string> args = {"local-models", "serve", "--port", "0"};
    args.insert(args.end(), extra.begin(), extra.end());
    child = std::make_unique<AgentChild>(env.env(), TOVRA_TEST_BUILD, args, -1, std::move(start));
    const std::string marker = "Tovra local model API listening on http://127.0.0.1:";
    if (!child->wait_for_stderr(marker) || child->err().find('\n', child->err().find(marker)) == std::string::npos) {
      child->wait_for_stderr("\n");
    }
    const size_t at = child->err().find(marker);
    if (at != std::string::npos) port = std::stoi(child->err().substr(at + marker.size()));
    EXPECT_GT(port, 0) << child->err();
  }
  ~ServeProcess() {
    if (child && !stopped) stop();
  }
  // `signo` (SIGTERM unless named), then the exit status.
  int stop(int signo = SIGTERM) {
    stopped = true;
    ::kill(child->pid(), signo);
    return child->wait(false);
  }
  std::string url(const std::string& path = "") const { return "http://127.0.0.1:" + std::to_string(port) + path; }

  std::unique_ptr<AgentChild> child;
  int port = 0;
  bool stopped = false;
};

// A client socket connected to the server.
inline int connect_to(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline void send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// What the server sends until `done` holds for all received so far, it
// closes, or 30 s pass in silence. With `reset`, whether the connection
// ended in a reset rather than an orderly close.
template <typename Done>
std::string read_until(int fd, Done done, bool* reset = nullptr) {
  std::string out;
  char buf[65536];
  if (reset) *reset = false;
  while (!done(out)) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 30000) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && reset) *reset = errno == ECONNRESET;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Everything the server sends until it closes (or 30 s of silence).
inline std::string read_all(int fd, bool* reset = nullptr) {
  return read_until(fd, [](const std::string&) { return false; }, reset);
}

// What the server sends until the answer is whole, as a client that reads
// no further sees it: the body of its Content-Length, or a streamed answer
// up to its final line (done, or an error).
inline std::string read_answer(int fd) {
  return read_until(fd, [](const std::string& out) {
    const size_t head_end = out.find("\r\n\r\n");
    if (head_end == std::string::npos) return false;
    const std::string head = out.substr(0, head_end);
    const size_t length_at = head.find("Content-Length: ");
    if (length_at != std::string::npos)
      return out.size() - head_end - 4 >= std::stoul(head.substr(length_at + 16));
    const size_t last_line = out.rfind('\n', out.size() - 2);
    return out.ends_with("\n") && last_line != std::string::npos && last_line >= head_end + 3 &&
           (out.find("\"done\":true", last_line) != std::string::npos ||
            out.compare(last_line + 1, 9, "{\"error\":") == 0);
  });
}

// Sends `request` (then half-closes when asked) and returns the whole answer.
inline std::string http_exchange(int port, std::string_view request, bool half_close = false) {
  int fd = connect_to(port);
  if (fd < 0) return "";
  send_all(fd, request);
  if (half_close) ::shutdown(fd, SHUT_WR);
  std::string answer = read_all(fd);
  ::close(fd);
  return answer;
}

// The body of an HTTP answer (after its head).
inline std::string body_of(const std::string& answer) {
  const size_t at = answer.find("\r\n\r\n");
  return at == std::string::npos ? "" : answer.substr(at + 4);
}

}  // namespace tovra::test
