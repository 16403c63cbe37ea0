/*
 * Runs the test servers. LoopbackServer hands its accept loop to a thread and lets start() return
 * once that loop runs, while RawServer serves one connection at a time in a thread of its own with
 * poll, read and write. RawServer's log of requests is shared with the test thread under mu_; its
 * stop flag and request count are atomics. Both destructors end the loop and join the thread, so a
 * Gate given to a RawServer must outlive it.
 */
#include "net/servers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <stdexcept>
#include <thread>

namespace tovra::test {

namespace {

// Peers that vanish mid-write must not kill the test process.
const bool kSigpipeIgnored = [] {
  signal(SIGPIPE, SIG_IGN);
  return true;
}();

size_t content_length(const std::string& head) {
  std::string lower;
  for (char c : head) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  size_t at = lower.find("\r\ncontent-length:");
  if (at == std::string::npos) return 0;
  // 17 is the length of the text searched for, line break included. That line break keeps a name
  // such as x-content-length from matching. strtoul skips blanks and stops at the end of the
  // number.
  return std::strtoul(lower.c_str() + at + 17, nullptr, 10);
}

}  // namespace

void Gate::open() {
  std::lock_guard lock(mu_);
  open_ = true;
  cv_.notify_all();
}

bool Gate::wait(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  // The predicate makes a wait after open() return at once, and keeps spurious wakeups from ending
  // a wait early.
  return cv_.wait_for(lock, limit, [&] { return open_; });
}

LoopbackServer::LoopbackServer() : server_(std::make_unique<httplib::Server>()), scheme_("http") {}

LoopbackServer::LoopbackServer(const std::string& cert_file, const std::string& key_file)
    : server_(std::make_unique<httplib::SSLServer>(cert_file.c_str(), key_file.c_str())), scheme_("https") {
  if (!server_->is_valid()) throw std::runtime_error("the TLS server did not take its certificate");
}

LoopbackServer::~LoopbackServer() {
  server_->stop();
  // Not joinable if start() was never called or could not bind.
  if (thread_.joinable()) thread_.join();
}

void LoopbackServer::start() {
  // Short keep-alive so that stopping does not wait on idle connections.
  server_->set_keep_alive_timeout(1);
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("could not bind a loopback port");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // A stop() that comes before the accept loop runs is lost, and the loop
  // would then never end: wait until it is running.
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

std::string LoopbackServer::url(const std::string& path) const {
  return scheme_ + "://127.0.0.1:" + std::to_string(port_) + path;
}

RawServer::RawServer(std::string reply, End end, Gate* before_end)
    : reply_(std::move(reply)), end_(end), before_end_(before_end) {
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listen_fd_, 8) != 0 || getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::runtime_error("could not listen on a loopback port");
  // The address was bound with port 0, so getsockname has filled in the port the kernel chose.
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { run(); });
}

RawServer::~RawServer() {
  // The flag is set first, so the loop ends once the shutdown wakes its poll. The socket is closed
  // after the join, when the thread can no longer use its number.
  stopping_ = true;
  shutdown(listen_fd_, SHUT_RDWR);
  thread_.join();
  close(listen_fd_);
}

std::string RawServer::last_head() const {
  std::lock_guard lock(mu_);
  return heads_.empty() ? std::string() : heads_.back();
}

std::vector<std::string> RawServer::heads() const {
  std::lock_guard lock(mu_);
  return heads_;
}

size_t RawServer::last_body_size() const {
  std::lock_guard lock(mu_);
  return last_body_size_;
}

std::string RawServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void RawServer::run() {
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      pollfd c{fd, POLLIN, 0};
      if (poll(&c, 1, 10000) <= 0) break;
      ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) break;
      head.append(buf, static_cast<size_t>(n));
    }
    size_t end = head.find("\r\n\r\n");
    if (end != std::string::npos) {
      // Bytes past the blank line already belong to the body: 150 bytes read with the blank line
      // found at 96 leave 150 - 96 - 4 = 50.
      size_t body = head.size() - end - 4;
      size_t length = content_length(head.substr(0, end));
      while (body < length) {
        pollfd c{fd, POLLIN, 0};
        if (poll(&c, 1, 10000) <= 0) break;
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        body += static_cast<size_t>(n);
      }
      {
        // Logged before the reply is written, so a client that has its answer finds its request
        // here.
        std::lock_guard lock(mu_);
        heads_.push_back(head.substr(0, end + 4));
        last_body_size_ = body;
      }
      ++requests_;
    }
    // Sent even when no full head arrived. With an empty reply_ the connection ends without an
    // answer.
    if (!reply_.empty()) [[maybe_unused]] ssize_t w = write(fd, reply_.data(), reply_.size());
    if (before_end_) before_end_->wait();
    if (end_ == End::reset) {
      linger l{1, 0};  // close with RST instead of FIN
      setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    close(fd);
  }
}

}  // namespace tovra::test
