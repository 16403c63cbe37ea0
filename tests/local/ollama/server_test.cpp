// `tovra local-models serve` as a process: start-up, raw HTTP through curl
// and sockets, clients that misbehave, signals, and the managed protocol.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>

#include "common/processes.h"
#include "common/sanitizers.h"
#include "local/ollama/server_process.h"
#include "support/json.h"

using namespace tovra::test;
using tovra::json::Value;

namespace {

const std::vector<CatalogModel> kModels = {{"tiny-a", "a.gguf"}, {"tiny-b", "b.gguf"}};

// A model folder where tiny-a's file is present (the tag list looks only at
// the file's presence) and tiny-b's is not.
struct Installed : ServeEnvironment {
  Installed() : ServeEnvironment(kModels) { std::ofstream(models_dir() / "a.gguf") << "gguf"; }
};

CommandResult curl(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"curl", "-s", "-i", "--max-time", "30"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_command(argv);
}

TEST(Serve, CurlSeesTheRawAnswers) {
  Installed env;
  ServeProcess server(env);
  auto tags = curl({server.url("/api/tags")});
  ASSERT_EQ(tags.exit_code, 0) << tags.output;
  const std::string head = tags.output.substr(0, tags.output.find("\r\n\r\n") + 4);
  const std::string body = body_of(tags.output);
  EXPECT_EQ(head, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n");
  const Value list = Value::parse(body);
  ASSERT_EQ(list["models"].size(), 1u);
  EXPECT_EQ(list["models"][0]["name"], "tiny-a");
  EXPECT_EQ(list["models"][0]["digest"], "sha256:" + std::string(64, 'c'));

  auto missing = curl({"-d", R"({"model":"tiny-b","messages":[["user","hi"]]})", server.url("/api/chat")});
  EXPECT_TRUE(missing.output.starts_with("HTTP/1.1 404 Not Found\r\n")) << missing.output;
  EXPECT_EQ(body_of(missing.output), R"({"error":"Model is not installed"})");
  auto unknown = curl({"-d", R"({"model":"nope","prompt":"hi"})", server.url("/api/generate")});
  EXPECT_EQ(body_of(unknown.output), R"({"error":"Model is not installed"})");
  auto bad = curl({"-d", R"({"model":"tiny-a","messages":[]})", server.url("/api/chat")});
  EXPECT_TRUE(bad.output.starts_with("HTTP/1.1 400 Bad Request\r\n"));
  auto head_method = curl({"-X", "HEAD", server.url("/api/tags")});
  EXPECT_TRUE(head_method.output.starts_with("HTTP/1.1 405 Method Not Allowed\r\n")) << head_method.output;
  auto other = curl({server.url("/api/version")});
  EXPECT_EQ(body_of(other.output), R"({"error":"Unknown endpoint"})");

  // A page elsewhere reaching the port: through DNS rebinding, or by a
  // cross-site request. Nothing is listed or started for either.
  auto rebound = curl({"-H", "Host: attacker.example:11435", server.url("/api/tags")});
  EXPECT_TRUE(rebound.output.starts_with("HTTP/1.1 403 Forbidden\r\n")) << rebound.output;
  EXPECT_EQ(body_of(rebound.output), R"({"error":"Only loopback clients are allowed"})");
  auto cross = curl({"-H", "Origin: https://attacker.example", "-H", "Content-Type: text/plain", "-d",
                     R"({"model":"tiny-a","prompt":"hi"})", server.url("/api/generate")});
  EXPECT_TRUE(cross.output.starts_with("HTTP/1.1 403 Forbidden\r\n")) << cross.output;
  auto local_page = curl({"-H", "Origin: http://localhost:3000", server.url("/api/tags")});
  EXPECT_TRUE(local_page.output.starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_EQ(server.stop(), 0);
  EXPECT_EQ(server.child->out(), "");
}

TEST(Serve, RestrictedListener) {
  Installed env;
  std::ofstream(env.models_dir() / "b.gguf") << "gguf";
  ServeProcess server(env, {"--model", "tiny-a"});
  const Value list = Value::parse(body_of(curl({server.url("/api/tags")}).output));
  ASSERT_EQ(list["models"].size(), 1u);
  EXPECT_EQ(list["models"][0]["name"], "tiny-a");
  auto other = curl({"-d", R"({"model":"tiny-b","prompt":"hi"})", server.url("/api/generate")});
  EXPECT_EQ(body_of(other.output), R"({"error":"Model is not available on this listener"})");
}

TEST(Serve, StartUpFailures) {
  Installed env;
  AgentChild missing(env.env(), TOVRA_TEST_BUILD, {"local-models", "serve", "--port", "0", "--model", "tiny-b"});
  EXPECT_EQ(missing.wait(), 1);
  EXPECT_EQ(missing.err(),
            "tovra: Tiny tiny-b is not installed. Choose it in the chat model picker or open Models → Local Models to "
            "download it.\n");
  AgentChild unknown(env.env(), TOVRA_TEST_BUILD, {"local-models", "serve", "--port", "0", "--model", "nope"});
  EXPECT_EQ(unknown.wait(), 1);
  EXPECT_EQ(unknown.err(), "tovra: Unknown Tovra local model: nope\n");

  ServeProcess first(env);
  AgentChild taken(env.env(), TOVRA_TEST_BUILD, {"local-models", "serve", "--port", std::to_string(first.port)});
  EXPECT_EQ(taken.wait(), 1);
  EXPECT_EQ(taken.err(), "tovra: Could not bind the local model API on 127.0.0.1:" + std::to_string(first.port) +
                             ": Address already in use (os error 98)\n");
}

TEST(Serve, MisbehavingClientsGetTheirAnswerAndTheServerStaysUp) {
  Installed env;
  ServeProcess server(env);
  const int port = server.port;

  // Idle connections that never send anything, left open throughout.
  std::vector<int> idle;
  for (int i = 0; i < 200; ++i) idle.push_back(connect_to(port));

  // A slow client that trickles its head out byte by byte.
  std::thread slow([port] {
    const std::string request = "GET /api/tags HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    int fd = connect_to(port);
    for (char c : request) {
      send_all(fd, std::string_view(&c, 1));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const std::string answer = read_all(fd);
    ::close(fd);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
  });

  auto error_of = [](const std::string& answer) { return body_of(answer); };
  EXPECT_EQ(error_of(http_exchange(port, "GET /api/tags HTTP/1.1\r\nX: " + std::string(9000, 'a') + "\r\n\r\n")),
            R"({"error":"HTTP headers too large"})");
  EXPECT_EQ(error_of(http_exchange(port, "GET / HTTP/1.1\r\nX: " + std::string(150000, 'a'))),
            R"({"error":"Request too large"})");
  EXPECT_EQ(error_of(http_exchange(port, "POST /api/chat HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}{}")),
            R"({"error":"Unexpected request data"})");
  EXPECT_EQ(error_of(http_exchange(port, "POST /api/chat HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n")),
            R"({"error":"Chunked requests are not supported"})");
  EXPECT_EQ(error_of(http_exchange(port, "GET /api/tags HTTP/1.1\r\n", true)), R"({"error":"Incomplete HTTP request"})");
  EXPECT_EQ(error_of(http_exchange(port, "POST /api/chat HTTP/1.1\r\nContent-Length: 9\r\n\r\n{}", true)),
            R"({"error":"Incomplete request body"})");
  EXPECT_EQ(error_of(http_exchange(port, "GET /api/tags HTTP/1.0\r\n\r\n")), R"({"error":"HTTP/1.1 is required"})");
  // A client that resets its connection before the server reads it.
  for (int i = 0; i < 20; ++i) {
    int fd = connect_to(port);
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd);
  }
  slow.join();
  EXPECT_TRUE(http_exchange(port, "GET /api/tags HTTP/1.1\r\n\r\n").starts_with("HTTP/1.1 200 OK\r\n"));
  for (int fd : idle) ::close(fd);
  EXPECT_TRUE(http_exchange(port, "GET /api/tags HTTP/1.1\r\n\r\n").starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_EQ(server.stop(), 0);
}

// A client that sends `head` and then `filler` bytes as fast as the server
// takes them (the head and the first of them in one write, so that the
// server's first read leaves some unread), reading all the while, until the
// server closes. Returns what arrived; `reset` tells whether a call saw the
// connection reset rather than closed.
std::string send_while_reading(int port, const std::string& head, size_t filler, bool& reset) {
  reset = false;
  const int fd = connect_to(port);
  if (fd < 0) return "";
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  const std::string chunk(65536, 'x');
  std::string pending = head + chunk;
  filler -= std::min(filler, chunk.size());
  std::string out;
  char buf[65536];
  for (;;) {
    pollfd p{fd, static_cast<short>(POLLIN | (pending.empty() ? 0 : POLLOUT)), 0};
    if (::poll(&p, 1, 30000) <= 0) break;
    if (p.revents & POLLOUT) {
      const ssize_t n = ::send(fd, pending.data(), pending.size(), MSG_NOSIGNAL);
      if (n > 0) {
        pending.erase(0, static_cast<size_t>(n));
        if (pending.empty() && filler > 0) {
          pending.assign(chunk, 0, std::min(filler, chunk.size()));
          filler -= pending.size();
        }
      } else if (errno != EAGAIN) {
        reset = reset || errno == ECONNRESET;
        pending.clear();  // the server stopped taking them
      }
    }
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0) {
        out.append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EAGAIN) {
        reset = reset || (n < 0 && errno == ECONNRESET);
        break;
      }
    }
  }
  ::close(fd);
  return out;
}

std::string error_answer(const std::string& message) {
  const std::string body = R"({"error":")" + message + "\"}";
  return "HTTP/1.1 400 Bad Request\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n" + body;
}

// A refusal that leaves request bytes unread arrives whole and ends in an
// orderly close, even while the client goes on sending: closing a socket with
// unread input resets it, and the reset drops whatever of the answer is
// still queued.
TEST(Serve, RefusalsWithRequestBytesUnreadArriveWholeAndCloseCleanly) {
  Installed env;
  ServeProcess server(env);
  const struct {
    std::string head;
    std::string message;
  } cases[] = {
      {"POST /api/chat HTTP/1.1\r\nContent-Length: 18446744073709551615\r\n\r\n", "Request exceeds 128 KiB"},
      {"POST /api/chat HTTP/1.1\r\nX: ", "Request too large"},
      {"GET /api/tags HTTP/1.1\r\nX: " + std::string(9000, 'a') + "\r\n\r\n", "HTTP headers too large"},
  };
  constexpr int kClients = 8, kTries = 3;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    std::atomic<int> cut{0}, reset{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
      clients.emplace_back([&] {
        for (int t = 0; t < kTries; ++t) {
          bool was_reset = false;
          const std::string answer = send_while_reading(server.port, c.head, 4 << 20, was_reset);
          if (answer != error_answer(c.message)) ++cut;
          if (was_reset) ++reset;
        }
      });
    }
    for (auto& t : clients) t.join();
    EXPECT_EQ(cut.load(), 0) << "answers cut short or wrong";
    EXPECT_EQ(reset.load(), 0) << "connections reset";
  }
  EXPECT_EQ(server.stop(), 0);
}

// Out of descriptors, accept fails with EMFILE: the server backs off and
// serves again once connections end, rather than stopping.
TEST(Serve, RunningOutOfDescriptorsIsNotTheEnd) {
  if (tovra::test::kUndefinedSanitizer) GTEST_SKIP() << tovra::test::kDescriptorLimitSkip;
  Installed env;
  auto server = std::make_unique<ServeProcess>(env);
  ASSERT_TRUE(server->port > 0);
  // Both limits, once it runs: the server raises a soft limit to the hard one.
  const rlimit low{48, 48};
  ASSERT_EQ(::prlimit(server->child->pid(), RLIMIT_NOFILE, &low, nullptr), 0);

  std::vector<int> idle;
  for (int i = 0; i < 80; ++i) idle.push_back(connect_to(server->port));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  for (int fd : idle) ::close(fd);
  std::string answer;
  for (int i = 0; i < 100 && !answer.starts_with("HTTP/1.1 200 OK\r\n"); ++i) {
    answer = http_exchange(server->port, "GET /api/tags HTTP/1.1\r\n\r\n");
    if (!answer.starts_with("HTTP/1.1 200")) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
  EXPECT_EQ(server->stop(), 0);
}

// Under a low soft limit on descriptors, idle clients (each holding a socket
// and its task's events) do not starve the others: the server runs with its
// hard limit.
TEST(Serve, IdleConnectionsUnderALowSoftLimitLeaveRoomForRequests) {
  Installed env;
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  constexpr int kIdle = 150;
  if (saved.rlim_max != RLIM_INFINITY && saved.rlim_max < 4 * kIdle + 64) GTEST_SKIP() << "hard limit too low";
  rlimit low = saved;
  low.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::unique_ptr<ServeProcess> server;
  try {
    server = std::make_unique<ServeProcess>(env);
  } catch (...) {
  }
  ::setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_TRUE(server && server->port > 0);

  std::vector<int> idle;
  for (int i = 0; i < kIdle; ++i) idle.push_back(connect_to(server->port));
  // Taken after every idle one, and answered while they stay open.
  EXPECT_TRUE(http_exchange(server->port, "GET /api/tags HTTP/1.1\r\n\r\n").starts_with("HTTP/1.1 200 OK\r\n"));
  for (int fd : idle) ::close(fd);
  EXPECT_EQ(server->stop(), 0);
}

// A closed terminal ends serving as SIGTERM does, not by SIGHUP's default.
TEST(Serve, AHangupStopsLikeSigterm) {
  Installed env;
  ServeProcess server(env);
  EXPECT_EQ(server.stop(SIGHUP), 0);
  EXPECT_EQ(server.child->out(), "");
}

// A parent that blocked SIGTERM or SIGINT in the mask it passes on: each
// still stops serving. One that ignored SIGINT (a shell's background job)
// leaves it ignored: the server answers on, and SIGTERM still stops it.
TEST(Serve, TheSignalStateOfTheParentCannotMakeItUnstoppable) {
  Installed env;
  for (const int signo : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sigabbrev_np(signo));
    ServeProcess server(env, {}, {.blocked = {signo}});
    EXPECT_EQ(server.stop(signo), 0);
  }
  ServeProcess server(env, {}, {.ignored = {SIGINT}});
  ::kill(server.child->pid(), SIGINT);
  const CommandResult tags = curl({server.url("/api/tags")});
  EXPECT_NE(tags.output.find("\"models\""), std::string::npos) << tags.output;
  EXPECT_EQ(server.stop(), 0);
}

TEST(Managed, StatusLinesAndTheEndOfInput) {
  Installed env;
  ServeProcess server(env, {"--managed"});
  auto first = server.child->next_line();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, R"({"type":"service","address":"http://127.0.0.1:)" + std::to_string(server.port) + "\"}");
  // A deny nobody waits for writes nothing; a stop of a model that is not
  // loaded still reports it stopped, in both command forms.
  server.child->send("{\"action\":\"deny\",\"modelId\":\"tiny-a\"}\n");
  server.child->send("  [\"stop\", \"tiny-b\"]  \n");
  EXPECT_EQ(server.child->next_line(), R"({"type":"model","modelId":"tiny-b","status":"stopped"})");
  server.child->send("{\"action\":\"stop\",\"modelId\":\"tiny-a\"}\n");
  EXPECT_EQ(server.child->next_line(), R"({"type":"model","modelId":"tiny-a","status":"stopped"})");
  // A line of exactly 8192 bytes with its line feed is a command.
  const std::string pad(8192 - std::string("{\"action\":\"stop\",\"modelId\":\"x\"}\n").size(), ' ');
  server.child->send("{\"action\":\"stop\",\"modelId\":\"x\"}" + pad + "\n");
  EXPECT_EQ(server.child->next_line(), R"({"type":"model","modelId":"x","status":"stopped"})");
  server.stopped = true;
  EXPECT_EQ(server.child->wait(true), 0);
  EXPECT_EQ(server.child->out(), "");
}

TEST(Managed, FatalCommands) {
  Installed env;
  const struct {
    std::string line;
    std::string error;
  } cases[] = {
      {"{\"action\":\"start\"}\n", "tovra: Invalid model service command: missing field `modelId` at line 1 column 18\n"},
      {"{\"action\":\"stop\",\"modelId\":\"m\",\"x\":1}\n", ""},
      {"{\"action\":\"stop\",\"modelId\":5}\n", ""},
      {"{\"action\":\"Start\",\"modelId\":\"m\"}\n", "tovra: Unknown model service command\n"},
      {"{\"action\":\"stop\",\"modelId\":\"m\"}" + std::string(8192, ' ') + "\n",
       "tovra: Protocol line exceeded its size limit.\n"},
      {"{\"action\":\"stop\"", "tovra: Protocol ended in an incomplete line.\n"},
  };
  for (const auto& c : cases) {
    ServeProcess server(env, {"--managed"});
    server.child->send(c.line);
    server.stopped = true;
    EXPECT_EQ(server.child->wait(true), 1) << c.line.substr(0, 60);
    const std::string& err = server.child->err();
    const std::string last = err.substr(err.find('\n') + 1);
    if (c.error.empty()) {
      EXPECT_TRUE(last.starts_with("tovra: Invalid model service command: ")) << last;
    } else {
      EXPECT_EQ(last, c.error);
    }
  }
}

// Standard input is shared with whoever started the server (a terminal, the
// app's pipe): the non-blocking flag the service sets must not outlive it.
TEST(Managed, StandardInputFlagsAreRestored) {
  Installed env;
  int in[2], out[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  std::vector<std::string> env_store = child_environment(env.env());
  std::vector<std::string> args = {"tovra", "local-models", "serve", "--port", "0", "--managed"};
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 2);
    ::execve(TOVRA_TEST_BUILD, argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out[1]);
  char buf[256];
  ASSERT_GT(::read(out[0], buf, sizeof buf), 0);  // the service line: the service starts now
  bool nonblocking = false;
  for (int i = 0; i < 500 && !nonblocking; ++i) {
    nonblocking = (::fcntl(in[0], F_GETFL) & O_NONBLOCK) != 0;
    if (!nonblocking) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(nonblocking);
  ::close(in[1]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(::fcntl(in[0], F_GETFL) & O_NONBLOCK, 0);
  ::close(in[0]);
  ::close(out[0]);
}

}  // namespace

namespace {

// A chat request whose body of many small messages is just under the
// 131,072 bytes a request may have.
std::string chat_near_the_bound() {
  std::string body = R"({"model":"tiny-b","messages":[)";
  for (int i = 0;; ++i) {
    const std::string message = std::string(i ? "," : "") + R"({"role":"user","content":")" + std::to_string(i) + "\"}";
    if (body.size() + message.size() + 2 > 131'072) break;
    body += message;
  }
  body += "]}";
  return "POST /api/chat HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         body;
}

}  // namespace

// 64 requests at once, each near the request's bound (read, parsed, and
// refused for a model not installed): once they are answered, the idle
// server is back within 16 MiB of its size before them within 4 s (2 s
// asked, with room for a loaded machine).
TEST(Serve, TheIdleServerGivesBackWhatRequestsTook) {
  if (tovra::test::kAddressSanitizer) GTEST_SKIP() << tovra::test::kAllocatorSkip;
  ServeEnvironment env(kModels);
  ServeProcess server(env);
  const std::string request = chat_near_the_bound();
  ASSERT_NE(body_of(http_exchange(server.port, request)).find("Model is not installed"), std::string::npos);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const pid_t pid = server.child->pid();
  const std::size_t before = resident_size(pid);
  std::vector<std::thread> clients;
  std::atomic<int> refused{0};
  for (int i = 0; i < 64; ++i)
    clients.emplace_back([&] {
      if (body_of(http_exchange(server.port, request)).find("Model is not installed") != std::string::npos) ++refused;
    });
  for (auto& c : clients) c.join();
  EXPECT_EQ(refused, 64);
  const std::size_t replied = resident_size(pid);
  const std::size_t idle = resident_size_within(pid, before + (16u << 20), std::chrono::seconds(4));
  std::printf("[ figures  ] 64 requests near the bound: %.1f MiB before, %.1f MiB at the answers, %.1f MiB once idle\n",
              before / 1048576.0, replied / 1048576.0, idle / 1048576.0);
  EXPECT_LE(idle, before + (16u << 20));
}
