// The processes of the program that hold an API key, each run as a user
// without privileges and caught while it reads, saves or sends one: no other
// process of that user may open its memory, and a crash leaves no core file.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <thread>

#include "common/processes.h"
#include "common/secret_service.h"
#include "common/temp_dir.h"
#include "main/exec_helper.h"
#include "rt/child.h"
#include "rt/fd.h"
#include "support/json.h"

namespace {

namespace fs = std::filesystem;
namespace json = tovra::json;
namespace rt = tovra::rt;

// A socket that the process under test connects to and that never answers:
// the connection shows the process got there, and keeps it there.
class Listener {
 public:
  // On 127.0.0.1, a free port.
  Listener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0 || ::listen(fd_.get(), 4) != 0)
      throw std::runtime_error("no loopback listener");
    url_ = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  }
  // At `path`, open to every user: a session bus that never authenticates.
  explicit Listener(const fs::path& path) : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_.get(), 4) != 0)
      throw std::runtime_error("no socket at " + path.string());
    fs::permissions(path, fs::perms::all);
    url_ = "unix:path=" + path.string();
  }

  const std::string& url() const { return url_; }

  // Whether a connection came within 30 s; it is kept open, unanswered.
  bool accepted() {
    pollfd p{fd_.get(), POLLIN, 0};
    if (::poll(&p, 1, 30'000) != 1) return false;
    peer_.reset(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    return bool(peer_);
  }

 private:
  rt::UniqueFd fd_, peer_;
  std::string url_;
};

// Whether another process of the unprivileged user may open `pid`'s memory.
bool memory_open_to_user(pid_t pid) {
  rt::ChildOptions o;
  o.args = tovra::test::as_unprivileged({"/bin/sh", "-c", "exec 3</proc/" + std::to_string(pid) + "/mem"});
  o.program = o.args[0];
  o.stdout_mode = rt::Stdio::null;
  return rt::Child::spawn(o).wait().success();
}

// Whether `pid` runs `name` (it is past the prlimit and setpriv in front)
// within 10 s.
bool runs_as(pid_t pid, const std::string& name) {
  for (int i = 0; i < 1000; ++i) {
    std::string comm;
    std::ifstream("/proc/" + std::to_string(pid) + "/comm") >> comm;
    if (comm == name) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

class KeyHolders : public ::testing::Test {
 protected:
  void SetUp() override {
    // Connections for the commands to find: the default one and a decision
    // service with a key, saved by the tests' own user.
    add({"--name", "fake", "--provider", "openai-compatible", "--base-url", "http://127.0.0.1:9/v1", "--model", "m1",
         "--default", "--api-key-stdin"});
    add({"--name", "q", "--provider", "quov", "--model", "quov-latest", "--api-key-stdin"});
    default_id_ = json::parse(tovra::test::exec_tovra("tovra", {"providers"}, "", env()).out)["defaultConnectionId"];
    fs::create_directory(cwd_);
    tovra::test::give_to_unprivileged(dir_.path());
  }

  std::vector<std::string> env() const {
    return {"TOVRA_DATA_DIR=" + (dir_ / "data").string(), "TOVRA_MODELS_DIR=" + (dir_ / "models").string(),
            "HOME=" + dir_.path().string(), "TOVRA_KEYCHAIN_SERVICE=test.tovra.private"};
  }

  void add(std::vector<std::string> args) {
    args.insert(args.begin(), "add-provider");
    auto r = tovra::test::exec_tovra("tovra", args, "sk-saved-0123456789abcdef\n", env());
    ASSERT_EQ(r.status, 0) << r.err;
  }

  // Starts `argv` as the unprivileged user in cwd_, free to write a core
  // file of any size, with `input` on its standard input (closed after it
  // when `close_input`) and `bus` as its session bus.
  rt::Child start(const std::vector<std::string>& argv, const std::string& input, bool close_input,
                  const std::string& bus) {
    rt::ChildOptions o;
    o.args = {"/usr/bin/prlimit", "--core=unlimited", "--"};
    for (const auto& a : tovra::test::as_unprivileged(argv)) o.args.push_back(a);
    o.program = o.args[0];
    auto vars = env();
    vars.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus);
    o.env = tovra::test::child_environment(vars);
    o.cwd = cwd_.string();
    o.stdin_mode = rt::Stdio::piped;
    o.stdout_mode = rt::Stdio::null;
    rt::Child child = rt::Child::spawn(o);
    if (!input.empty()) rt::write_all(child.stdin_pipe().get(), input);
    if (close_input) child.close_stdin();
    return child;
  }

  // Ends `child` with SIGABRT; whether it dumped core (a file in cwd_ or
  // the system's core handler).
  bool dumps_core(rt::Child& child) {
    ::kill(child.pid(), SIGABRT);
    const rt::ExitStatus status = child.wait();
    EXPECT_EQ(status.signal(), SIGABRT);
    bool file = false;
    for (const auto& entry : fs::directory_iterator(cwd_)) file |= entry.path().filename().string().starts_with("core");
    fs::remove_all(cwd_);
    fs::create_directory(cwd_);
    tovra::test::give_to_unprivileged(cwd_);
    return WCOREDUMP(status.raw) || file;
  }

  // The tests' own keyring, for the keys saved in SetUp.
  tovra::test::SecretServiceSandbox sandbox_;
  tovra::test::TempDir dir_;
  fs::path cwd_ = dir_ / "cwd";
  std::string default_id_;
};

TEST_F(KeyHolders, NoOtherProcessOfTheUserReadsTheirMemoryAndACrashWritesNoCore) {
  // What the checks see of an ordinary process of the same user. Where it
  // leaves no core either, or where the system keeps cores of private
  // processes for root (suid_dumpable 2), only the memory is checked.
  auto control = start({"/bin/sleep", "60"}, "", false, "unix:path=/nonexistent");
  ASSERT_TRUE(runs_as(control.pid(), "sleep"));
  EXPECT_TRUE(memory_open_to_user(control.pid()));
  int policy = -1;
  std::ifstream("/proc/sys/fs/suid_dumpable") >> policy;
  const bool check_cores = dumps_core(control) && policy == 0;
  if (!check_cores) std::cout << "No core file check on this system.\n";

  const std::string bin = TOVRA_BIN_DIR;
  const std::string decision = R"({"state":{},"model":"quov-latest","questions":{"n":{"type":"noul","instructions":"x"}}})";
  const std::string key = "sk-held-0123456789abcdef";
  const std::string connection =
      R"({"id":"8c1c5a5e-7a5b-4f63-9f0e-2b1f2a0c9d11","name":"n","provider":"openai-compatible","baseUrl":")";
  const std::string chat_request =
      R"({"connectionId":"8c1c5a5e-7a5b-4f63-9f0e-2b1f2a0c9d11","model":"m1","messages":[{"role":"user","content":"go"}]})";

  // Each process waits on the listener it was sent to: the session bus while
  // it reads or saves a key, the provider or service while it sends one.
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    bool on_bus;  // else on the loopback listener
    std::function<std::string(const std::string& url)> input;
    bool close_input;
  } cases[] = {
      {"agent chat", {bin + "/tovra", "--agent"}, true,
       [&](const std::string&) {
         return R"({"id":"c","method":"chat","params":{"connectionId":")" + default_id_ +
                R"(","model":"m1","messages":[{"role":"user","content":"go"}]}})" "\n";
       },
       false},
      {"chat", {bin + "/tovra", "chat", "go"}, true, [](const std::string&) { return ""; }, false},
      {"models", {bin + "/tovra", "models"}, true, [](const std::string&) { return ""; }, false},
      {"decide", {bin + "/tovra", "decide", "--connection", "q"}, true, [&](const std::string&) { return decision; }, true},
      {"add-provider",
       {bin + "/tovra", "add-provider", "--name", "new", "--provider", "openai", "--model", "m", "--api-key-stdin"}, true,
       [&](const std::string&) { return key + "\n"; }, true},
      {"chat harness", {bin + "/tovra-harness", "chat"}, false,
       [&](const std::string& url) {
         return R"({"request":)" + chat_request + R"(,"connection":)" + connection + url +
                R"(/v1","modelId":"m1"},"apiKey":")" + key + "\"}\n";
       },
       false},
      {"decision harness", {bin + "/tovra-decision-harness", "evaluate"}, false,
       [&](const std::string& url) {
         return R"({"request":)" + decision + R"(,"backend":{"kind":"quov","endpoint":")" + url +
                R"(/v1/unoform"},"apiKey":")" + key + "\"}\n";
       },
       false},
  };
  for (const auto& c : cases) {
    Listener bus(dir_ / "bus");
    Listener service;
    Listener& waited = c.on_bus ? bus : service;
    rt::Child child = start(c.argv, c.input(service.url()), c.close_input, bus.url());
    ASSERT_TRUE(waited.accepted()) << c.name;
    EXPECT_FALSE(memory_open_to_user(child.pid())) << c.name;
    // A core file that root alone may read is the system's choice
    // (suid_dumpable 2); with 0 there is none at all.
    const bool cored = dumps_core(child);
    if (check_cores) {
      EXPECT_FALSE(cored) << c.name;
    }
    fs::remove(dir_ / "bus");
  }
}

}  // namespace
