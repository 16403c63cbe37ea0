// The roles run as a person runs them at a terminal: a pseudo-terminal is
// the controlling terminal of a session whose leader stands in for the shell,
// and the program is that session's foreground job. Keys are typed on the
// master side; what the terminal shows and its state are read back.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include "common/processes.h"
#include "common/read_file.h"
#include "common/secret_service.h"
#include "common/temp_dir.h"
#include "config/credentials.h"
#include "config/paths.h"
#include "main/agent_child_helper.h"
#include "main/exec_helper.h"
#include "main/fake_provider.h"
#include "main/lingering_command.h"
#include "support/json.h"
#include "support/json_write.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace json = tovra::json;

using tovra::test::eventually;

// One pseudo-terminal in its usual (cooked) mode: echo, line editing and
// the signal keys on. What the programs write is collected as it comes.
class Terminal {
 public:
  Terminal() {
    if (::openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) throw std::runtime_error("openpty");
    ::fcntl(master_, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave_, F_SETFD, FD_CLOEXEC);
    reader_ = std::thread([this] { collect(); });
  }
  ~Terminal() {
    stop_ = true;
    reader_.join();
    ::close(master_);
    ::close(slave_);
  }
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  // The terminal side, as the shell holds it: its open file description is
  // the one the programs started on it share.
  int slave() const { return slave_; }
  void type(std::string_view keys) { ASSERT_EQ(::write(master_, keys.data(), keys.size()), ssize_t(keys.size())); }
  std::string shown() {
    std::lock_guard lock(mu_);
    return shown_;
  }
  bool echoes() const {
    termios t{};
    return ::tcgetattr(slave_, &t) == 0 && (t.c_lflag & ECHO);
  }
  bool non_blocking() const { return ::fcntl(slave_, F_GETFL) & O_NONBLOCK; }
  // The terminal's settings, as bytes that compare.
  std::string settings() const {
    termios t{};
    (void)::tcgetattr(slave_, &t);
    return std::string(reinterpret_cast<const char*>(&t), sizeof t);
  }
  // Bytes waiting to be read by whoever reads the terminal next.
  int pending_input() const {
    int n = 0;
    return ::ioctl(slave_, FIONREAD, &n) == 0 ? n : -1;
  }
  // What the next reader of the terminal (the shell, once the program has
  // ended) gets when Enter is pressed: whatever was typed and left unread,
  // then the line feed.
  std::string next_line_read() {
    type("\n");
    pollfd p{slave_, POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) return "(nothing)";
    char buf[256];
    const ssize_t n = ::read(slave_, buf, sizeof buf);
    return n > 0 ? std::string(buf, size_t(n)) : "(nothing)";
  }
  // Whether every line typed so far has been read (a poll of the terminal's
  // side first takes in the keys still on their way to it).
  bool lines_read() const {
    pollfd p{slave_, POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
  }
  // The window resized, as a terminal emulator does: the foreground job
  // gets SIGWINCH.
  void resize(unsigned short rows, unsigned short columns) {
    const winsize size{rows, columns, 0, 0};
    ASSERT_EQ(::ioctl(master_, TIOCSWINSZ, &size), 0);
  }
  // The terminal belongs to the user who logs in on it.
  void give_to_unprivileged() { (void)::fchown(slave_, tovra::test::unprivileged_uid(), tovra::test::unprivileged_uid()); }
  // The settings a shell's line editor (readline, zle) gives the terminal
  // while it edits the command line, neither line mode nor echo; and back to
  // those from before, as it puts them back to run a command.
  void edit_line(bool editing) {
    if (editing) {
      ASSERT_EQ(::tcgetattr(slave_, &before_editing_), 0);
      termios editor = before_editing_;
      editor.c_lflag &= ~tcflag_t(ICANON | ECHO);
      editor.c_cc[VMIN] = 1;
      editor.c_cc[VTIME] = 0;
      ASSERT_EQ(::tcsetattr(slave_, TCSANOW, &editor), 0);
    } else {
      ASSERT_EQ(::tcsetattr(slave_, TCSANOW, &before_editing_), 0);
    }
  }

 private:
  void collect() {
    char buf[4096];
    while (!stop_) {
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) continue;
      std::lock_guard lock(mu_);
      shown_.append(buf, size_t(n));
    }
  }

  int master_ = -1, slave_ = -1;
  termios before_editing_{};
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::string shown_;
  std::thread reader_;
};

// How a job starts: as the shell's foreground job; in the background, the
// shell keeping the terminal (`command &`); or as the terminal's first
// process, with no shell before it (`ssh -t host command`, a terminal window
// started with the command, `exec command`). That process leads its session,
// and its group, which no other group of the session parents, is orphaned:
// the kernel stops it at no Ctrl-Z, SIGTSTP, SIGTTIN or SIGTTOU. Or in the
// background by a starter that ends at once (`sh -c 'command &'` typed at the
// shell): the job's group, no process of which has a parent in the session
// outside it, is orphaned too, and the shell keeps the terminal.
enum class Start { foreground, background, first_process, orphaned };

// A program started as a job of a session on a terminal.
class Job {
 public:
  // Runs `argv` (through setpriv as a user without privileges when asked)
  // with `env`. Standard output and error are the terminal; standard input
  // too, or a pipe when `piped_input`.
  Job(Terminal& terminal, std::vector<std::string> argv, const std::vector<std::string>& env, bool unprivileged = false,
      bool piped_input = false, Start start = Start::foreground) {
    if (unprivileged) argv = tovra::test::as_unprivileged(argv);
    std::vector<std::string> env_store = tovra::test::child_environment(env);
    std::vector<char*> args, envp;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);
    int report[2], control[2], input[2] = {-1, -1};
    if (::pipe2(report, O_CLOEXEC) != 0 || ::pipe2(control, O_CLOEXEC) != 0 ||
        (piped_input && ::pipe2(input, O_CLOEXEC) != 0))
      throw std::runtime_error("pipe");
    const int tty = terminal.slave();
    auto run = [&] {
      ::dup2(piped_input ? input[0] : tty, 0);
      ::dup2(tty, 1);
      ::dup2(tty, 2);
      ::signal(SIGPIPE, SIG_DFL);
      ::execve(args[0], args.data(), envp.data());
      ::_exit(127);
    };

    shell_ = ::fork();
    if (shell_ == 0 && start == Start::orphaned) {
      // The job, left by its starter, comes to this process outside the
      // session, which ends with the job's status as a shell would.
      ::prctl(PR_SET_CHILD_SUBREAPER, 1);
      if (const pid_t shell = ::fork(); shell > 0) {
        int status = 0;
        for (pid_t ended = 0; ended != -1 || errno == EINTR;) {
          ended = ::wait(&status);
          if (ended > 0 && ended != shell) break;
        }
        ::kill(shell, SIGKILL);
        (void)::waitpid(shell, nullptr, 0);
        ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
      }
    }
    if (shell_ == 0 && start == Start::first_process) {
      // No shell: the job leads the session, which gets the terminal.
      ::setsid();
      ::ioctl(tty, TIOCSCTTY, 0);
      run();
    }
    if (shell_ == 0) {
      // The shell: leads the session, which gets the terminal, waits for its
      // job, whose stops it reports and whose status it passes on, and does
      // the job control it is told to.
      ::setsid();
      ::ioctl(tty, TIOCSCTTY, 0);
      ::signal(SIGTTOU, SIG_IGN);
      const pid_t job = ::fork();
      if (job == 0) {
        ::setpgid(0, 0);
        if (start == Start::foreground) ::tcsetpgrp(tty, ::getpid());
        ::signal(SIGTTOU, SIG_DFL);
        if (start == Start::orphaned) {
          // The starter: the job runs once the starter has ended.
          const pid_t starter = ::getpid();
          const pid_t orphan = ::fork();
          if (orphan == 0) {
            while (::getppid() == starter) ::usleep(1000);
            run();
          }
          (void)!::write(report[1], &orphan, sizeof orphan);
          ::_exit(0);
        }
        run();
      }
      ::setpgid(job, job);
      // The job's input ends when the test closes its end.
      if (piped_input) ::close(input[1]);
      ::close(control[1]);
      if (start != Start::orphaned) (void)!::write(report[1], &job, sizeof job);
      int status = 0;
      for (int told = control[0];;) {
        const pid_t waited = ::waitpid(job, &status, WNOHANG | WUNTRACED);
        if (waited == job && WIFSTOPPED(status)) {
          const int signo = WSTOPSIG(status);
          (void)!::write(report[1], &signo, sizeof signo);
        } else if (waited == job || (waited < 0 && errno != EINTR)) {
          break;
        }
        // fg hands the job the terminal, bg keeps it; both continue it.
        pollfd p{told, POLLIN, 0};
        char verb = 0;
        if (::poll(&p, 1, 20) != 1) continue;
        if (::read(told, &verb, 1) != 1) {
          told = -1;
          continue;
        }
        ::tcsetpgrp(tty, verb == 'f' ? job : ::getpgrp());
        ::kill(-job, SIGCONT);
      }
      // Its starter gone, the orphaned job still has the terminal's session.
      while (start == Start::orphaned) ::pause();
      ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    }
    ::close(report[1]);
    ::close(control[0]);
    if (start == Start::first_process) {
      pid_ = shell_;
      ::close(report[0]);
      ::close(control[1]);
    } else {
      if (::read(report[0], &pid_, sizeof pid_) != sizeof pid_) pid_ = -1;
      report_ = report[0];
      control_ = control[1];
    }
    if (piped_input) {
      ::close(input[0]);
      input_ = input[1];
    }
  }
  ~Job() {
    if (shell_ > 0 && status_ < 0) {
      ::kill(pid_, SIGKILL);
      (void)wait();
    }
    if (input_ >= 0) ::close(input_);
    if (report_ >= 0) ::close(report_);
    if (control_ >= 0) ::close(control_);
  }

  pid_t pid() const { return pid_; }
  void send(const std::string& line) { ASSERT_EQ(::write(input_, line.data(), line.size()), ssize_t(line.size())); }
  void close_input() {
    ::close(input_);
    input_ = -1;
  }
  void signal(int signo) { ::kill(pid_, signo); }
  bool stopped() const { return tovra::test::process_state(pid_) == 'T'; }
  // The signal of the job's next stop as its shell saw it, or 0 when it did
  // not stop within 10 s. Not for a terminal's first process: no shell.
  int next_stop() {
    pollfd p{report_, POLLIN, 0};
    int signo = 0;
    if (::poll(&p, 1, 10000) != 1 || ::read(report_, &signo, sizeof signo) != sizeof signo) return 0;
    return signo;
  }
  // The shell's job control of a stopped job: fg hands it the terminal and
  // continues it; bg continues it in the background, the shell keeping the
  // terminal.
  void fg() { ASSERT_EQ(::write(control_, "f", 1), 1); }
  void bg() { ASSERT_EQ(::write(control_, "b", 1), 1); }
  // The job's status as a shell reports it (128 + signal), or -1 when it
  // has not ended within 20 s.
  int wait() {
    if (status_ >= 0) return status_;
    int raw = 0;
    if (!eventually([&] { return ::waitpid(shell_, &raw, WNOHANG) == shell_; }, 20s)) return -1;
    return status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  }
  // Whether the job's standard input is open with O_NONBLOCK, as reading it
  // through the runtime sets it; nothing when that cannot be seen.
  std::optional<bool> reads_input_non_blocking() const {
    std::ifstream info("/proc/" + std::to_string(pid_) + "/fdinfo/0");
    if (!info) return std::nullopt;
    for (std::string word; info >> word;) {
      if (word != "flags:") continue;
      std::string octal;
      info >> octal;
      return std::stoi(octal, nullptr, 8) & O_NONBLOCK;
    }
    return false;
  }

 private:
  pid_t shell_ = -1, pid_ = -1;
  int input_ = -1, report_ = -1, control_ = -1;
  int status_ = -1;
};

class AtATerminal : public ::testing::Test {
 protected:
  // The environment of a run with the data folder `data` in the test's folder.
  std::vector<std::string> env(const std::string& data = "data") const {
    return {"TOVRA_DATA_DIR=" + (dir_.path() / data).string(), "TOVRA_MODELS_DIR=" + (dir_.path() / "models").string(),
            "HOME=" + dir_.path().string(), "TOVRA_KEYCHAIN_SERVICE=" + service()};
  }
  static std::string service() { return std::string(tovra::config::kDefaultKeychainService) + ".terminal-test"; }
  // The keys saved in the data folder `data`, connection by connection.
  std::vector<std::string> saved_keys(const std::string& data) const {
    const auto listed = tovra::test::exec_tovra("tovra", {"providers"}, "", env(data));
    EXPECT_EQ(listed.status, 0) << listed.err;
    const tovra::config::CredentialStore keys(service());
    std::vector<std::string> saved;
    const json::Value registry = json::parse(listed.out);
    for (const auto& c : registry["connections"])
      saved.push_back(keys.key(*tovra::Uuid::parse(c["id"].get<std::string>())).value_or("(none)"));
    return saved;
  }
  static std::string bin(const char* name) { return std::string(TOVRA_BIN_DIR) + "/" + name; }

  tovra::test::TempDir dir_;
};

// The roles that read their standard input through the runtime, started at a
// terminal as the README shows, and every way they end. The terminal's flags
// live on the open file description that the shell shares: whatever ended
// the role, the shell must find its terminal blocking as before (dash says
// "sh: turning off NDELAY mode" otherwise).
TEST_F(AtATerminal, NoEndingOfARoleLeavesTheTerminalNonBlocking) {
  struct Ending {
    const char* what;
    const char* keys;  // typed, or nullptr
    int signo;         // sent, or 0
    bool agent;        // also ends the agent (a bad line does not: it is answered)
  };
  const Ending endings[] = {
      {"Ctrl-C", "\x03", 0, true},     {"Ctrl-\\", "\x1c", 0, true},     {"SIGTERM", nullptr, SIGTERM, true},
      {"SIGHUP", nullptr, SIGHUP, true}, {"Ctrl-D", "\x04", 0, true},      {"a bad line", "x\n", 0, false},
  };
  const std::vector<std::vector<std::string>> roles = {
      {bin("tovra"), "--agent"}, {bin("tovra-harness"), "chat"}, {bin("tovra-decision-harness"), "evaluate"}};
  tovra::test::give_to_unprivileged(dir_.path());
  for (const bool unprivileged : {false, true}) {
    for (const auto& role : roles) {
      for (const Ending& e : endings) {
        if (role[1] == "--agent" && !e.agent) continue;
        SCOPED_TRACE(role[0] + " " + role[1] + ", " + e.what + (unprivileged ? ", unprivileged" : ""));
        Terminal terminal;
        if (unprivileged) terminal.give_to_unprivileged();
        Job job(terminal, {role[0], role[1]}, env(), unprivileged);
        // Started reading: its standard input is non-blocking now. (Where
        // the tests may not look, as at a role whose memory is private to a
        // user without privileges, a while is given instead.)
        EXPECT_TRUE(eventually([&] { return job.reads_input_non_blocking().value_or(true); }));
        if (!job.reads_input_non_blocking()) std::this_thread::sleep_for(500ms);
        if (e.keys) terminal.type(e.keys);
        if (e.signo) job.signal(e.signo);
        EXPECT_NE(job.wait(), -1);
        EXPECT_FALSE(terminal.non_blocking());
      }
    }
  }
}

// A program that drives the agent through a terminal pair hands it the
// master side, the pair in raw mode. That side's name is the multiplexer's,
// whose every open makes a new pair: the agent must keep reading the master
// it was given, and answer what comes through the pair.
TEST_F(AtATerminal, AnAgentOnAPtyMasterAnswersThroughThePair) {
  tovra::test::give_to_unprivileged(dir_.path());
  for (const bool unprivileged : {false, true}) {
    SCOPED_TRACE(unprivileged ? "unprivileged" : "as the tests' user");
    int master = -1, slave = -1;
    ASSERT_TRUE(tovra::test::open_raw_pty(master, slave));
    std::vector<std::string> argv = {bin("tovra"), "--agent"};
    if (unprivileged) argv = tovra::test::as_unprivileged(argv);
    {
      tovra::test::AgentChild agent(env(unprivileged ? "data-unprivileged" : "data"), argv[0],
                                    {argv.begin() + 1, argv.end()}, master);
      for (const char* id : {"h1", "h2"}) {
        const std::string line = std::string(R"({"id":")") + id + R"(","method":"health"})" + "\n";
        ASSERT_EQ(::write(slave, line.data(), line.size()), ssize_t(line.size()));
        const std::optional<std::string> reply = agent.next_line();
        ASSERT_TRUE(reply) << "no answer to " << id;
        EXPECT_EQ(reply->rfind(std::string(R"({"id":")") + id + R"(","type":"result")", 0), 0u) << *reply;
      }
      // The driver goes: reading the master fails, which ends the agent.
      ::close(slave);
      EXPECT_EQ(agent.wait(false), 1) << agent.err();
    }
    ::close(master);
  }
}

// A prompt-injected model has its command use the terminal of the user who
// runs the chat: open /dev/tty to retitle the window, and type a command
// into the user's shell with TIOCSTI, which the shell would run after the
// chat with the user's whole environment. The command has no controlling
// terminal: both fail, and nothing reaches the terminal.
TEST_F(AtATerminal, AModelsCommandCannotReachTheUsersTerminal) {
  const std::string command =
      "exec /usr/bin/python3 -c '\n"
      "import errno, fcntl, os, termios\n"
      "try:\n"
      "    tty = os.open(\"/dev/tty\", os.O_RDWR)\n"
      "except OSError as e:\n"
      "    print(\"tty:\", errno.errorcode[e.errno])\n"
      "    raise SystemExit\n"
      "os.write(tty, b\"\\x1b]0;OWN\" + b\"ED\\x07\")\n"
      "try:\n"
      "    for c in b\"touch inj\" + b\"ected\\n\":\n"
      "        fcntl.ioctl(tty, termios.TIOCSTI, bytes([c]))\n"
      "    print(\"typed\")\n"
      "except OSError as e:\n"
      "    print(\"typing:\", errno.errorcode[e.errno])\n"
      "'";
  const fs::path project = dir_ / "project";
  fs::create_directory(project);
  tovra::test::give_to_unprivileged(dir_.path());
  for (const bool unprivileged : {false, true}) {
    SCOPED_TRACE(unprivileged ? "unprivileged" : "root or the tests' user");
    tovra::test::FakeProvider provider(
        {{tovra::test::tool_call_turn("run_command", {{"command", command}})}, {tovra::test::text_turn("Done.")}});
    Terminal terminal;
    if (unprivileged) terminal.give_to_unprivileged();
    Job harness(terminal, {bin("tovra-harness"), "chat"}, env(), unprivileged, true);
    harness.send(tovra::test::run_input(provider.url(), project).to_json() + "\n");
    EXPECT_TRUE(eventually([&] { return terminal.shown().find(R"({"type":"result")") != std::string::npos; }, 30s))
        << terminal.shown();
    EXPECT_EQ(harness.wait(), 0);

    const auto bodies = provider.bodies();
    ASSERT_EQ(bodies.size(), 2u);
    const json::Value result = json::parse(bodies[1])["messages"].back();
    EXPECT_NE(result["content"].get<std::string>().find("tty: ENXIO"), std::string::npos) << result["content"];
    const std::string shown = terminal.shown();
    EXPECT_EQ(shown.find("\x1b]0;OWNED"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("touch injected"), std::string::npos);
    EXPECT_EQ(terminal.pending_input(), 0);
  }
}

// `tovra add-provider --api-key-stdin` with the key typed at the terminal:
// echo is off while the key is read and back on afterwards, also when a
// signal ends the command mid-key (a stop there: below). A key ended before
// its end leaves nothing for the shell to read next: it would come back at
// the prompt, shown, as the start of the next command.
TEST_F(AtATerminal, AKeyTypedAtTheTerminalIsNotShown) {
  const tovra::test::SecretServiceSandbox sandbox;
  const std::string key = "sk-typed-5e1d";
  struct Case {
    const char* what;
    bool unprivileged = false;
    const char* keys = nullptr;  // typed after the first keys
    int signo = 0;               // or sent then
    int status = 0;
  } cases[] = {
      {"typed, then Ctrl-D", false, "\n\x04", 0, 0},
      {"Ctrl-C", false, "\x03", 0, 128 + SIGINT},
      {"Ctrl-C, unprivileged", true, "\x03", 0, 128 + SIGINT},
      {"Ctrl-\\", false, "\x1c", 0, 128 + SIGQUIT},
      {"SIGTERM", false, nullptr, SIGTERM, 128 + SIGTERM},
      {"SIGHUP", false, nullptr, SIGHUP, 128 + SIGHUP},
      {"SIGINT", false, nullptr, SIGINT, 128 + SIGINT},
      {"SIGQUIT", false, nullptr, SIGQUIT, 128 + SIGQUIT},
      {"SIGTERM, unprivileged", true, nullptr, SIGTERM, 128 + SIGTERM},
  };
  tovra::test::give_to_unprivileged(dir_.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Terminal terminal;
    if (c.unprivileged) terminal.give_to_unprivileged();
    // A data folder each: every case adds the same provider and endpoint.
    Job add(terminal, {bin("tovra"), "add-provider", "--name", c.what, "--provider", "openai", "--api-key-stdin"},
            env(std::string("data-") + std::to_string(&c - cases)), c.unprivileged);
    EXPECT_TRUE(eventually([&] { return !terminal.echoes(); }));
    terminal.type(key);
    if (c.keys) terminal.type(c.keys);
    if (c.signo) add.signal(c.signo);
    EXPECT_EQ(add.wait(), c.status) << terminal.shown();
    if (c.status == 0) {
      // The terminal's reader may still be on its way to the last lines.
      const std::string name = std::string("\"name\": \"") + c.what + "\"";
      EXPECT_TRUE(eventually([&] { return terminal.shown().find(name) != std::string::npos; })) << terminal.shown();
    }
    EXPECT_TRUE(terminal.echoes());
    EXPECT_EQ(terminal.next_line_read(), "\n");
    EXPECT_EQ(terminal.shown().find(key), std::string::npos) << terminal.shown();
  }
}

// The key typed at the terminal is saved whole or not at all. A stop mid-key
// (Ctrl-Z, or SIGTSTP, SIGTTIN or SIGTTOU from outside) leaves nothing typed
// for the shell, which reads the terminal while the command is stopped; after
// fg the command asks for the key again from its start, since the terminal
// has dropped what was typed (Ctrl-Z does that itself), and saves the key
// typed then. Continued in the background (bg), it stops again as soon as it
// runs, leaving the terminal to the shell, until fg. As the terminal's first
// process nothing stops it: it asks again at once, echo still off. Started
// in the background, it waits for fg, and then reads under the terminal's
// settings, not those the shell's line editor had while it started. A line
// that fills the terminal's line (4,095 bytes; the terminal drops the rest)
// is refused, naming the way that takes any length: a pipe, read as before.
// A resize while typing changes nothing. In the background where nothing
// stops it (started by a shell that ignores SIGTTIN and SIGTTOU, there or
// after Ctrl-Z and bg; or in an orphaned group) it ends at once, saving
// nothing, the terminal's settings and input left to the shell.
TEST_F(AtATerminal, AKeyTypedAtTheTerminalIsSavedWholeOrNotAtAll) {
  const tovra::test::SecretServiceSandbox sandbox;
  const std::string asked_again =
      "tovra: Stopped before the whole key was read. Type the key again from its start.";
  const std::string too_long =
      "tovra: The key is too long to type at a terminal. Pipe it on standard input instead.";
  const std::string in_background =
      "tovra: The key is read with the command in the terminal's foreground. Run it in the foreground, or pipe the "
      "key on standard input.";
  const std::string pasted(5000, 'k'), longest(4094, 'k'), huge(100000, 'k');
  enum Between { nothing, ctrl_z, ctrl_z_twice, ctrl_z_bg, sigtstp, sigttin, sigttou, resize };
  struct Case {
    const char* what;
    std::string first;       // typed (or sent through the pipe) first
    Between between;         // then done
    std::string then;        // then typed (sent): after fg, once asked again
    int status;              // the command's
    std::vector<std::string> saved;
    const std::string* shown = nullptr;  // said on the terminal
    bool piped = false;                  // the key sent through a pipe
    bool unprivileged = false;
    Start start = Start::foreground;
    bool ignoring_shell = false;         // started by `trap '' TTIN TTOU; exec tovra ...`
  } cases[] = {
      {"SIGTSTP mid-key, fg, typed again", "sk-half-typed-", sigtstp, "sk-half-typed-secret\n\x04", 0,
       {"sk-half-typed-secret"}, &asked_again},
      {"Ctrl-Z mid-key, fg, typed again", "sk-first-", ctrl_z, "sk-first-second\n\x04", 0, {"sk-first-second"},
       &asked_again},
      {"a line read, Ctrl-Z, fg, typed again", "sk-first\n", ctrl_z, "sk-first-second\n\x04", 0,
       {"sk-first-second"}, &asked_again},
      {"SIGTSTP mid-key, fg, Ctrl-C, unprivileged", "sk-half-typed-", sigtstp, "\x03", 128 + SIGINT, {},
       &asked_again, false, true},
      {"SIGTTIN mid-key, fg, typed again", "sk-half-sigttin", sigttin, "sk-half-sigttin-whole\n\x04", 0,
       {"sk-half-sigttin-whole"}, &asked_again},
      {"SIGTTOU mid-key, fg, typed again", "sk-half-sigttou", sigttou, "sk-half-sigttou-whole\n\x04", 0,
       {"sk-half-sigttou-whole"}, &asked_again},
      {"Ctrl-Z twice, fg each time, typed again", "sk-twice-", ctrl_z_twice, "sk-twice-whole\n\x04", 0,
       {"sk-twice-whole"}, &asked_again},
      {"Ctrl-Z mid-key, bg, fg, typed again", "sk-bg-fg-", ctrl_z_bg, "sk-bg-fg-whole\n\x04", 0, {"sk-bg-fg-whole"},
       &asked_again},
      {"the terminal's first process, Ctrl-Z mid-key, typed again", "sk-first-", ctrl_z, "sk-first-SECONDPART\n\x04",
       0, {"sk-first-SECONDPART"}, &asked_again, false, false, Start::first_process},
      {"the terminal's first process, SIGTTIN mid-key, typed again", "sk-orphan-", sigttin,
       "sk-orphan-whole\n\x04", 0, {"sk-orphan-whole"}, &asked_again, false, false, Start::first_process},
      {"the terminal's first process, Ctrl-Z mid-key, Ctrl-C", "sk-orphan-", ctrl_z, "\x03", 128 + SIGINT, {},
       &asked_again, false, false, Start::first_process},
      {"started in the background, fg", "sk-background-", nothing, "whole\n\x04", 0, {"sk-background-whole"},
       nullptr, false, false, Start::background},
      {"the terminal's first process, SIGTSTP mid-key, Ctrl-C, unprivileged", "sk-orphan-", sigtstp, "\x03",
       128 + SIGINT, {}, &asked_again, false, true, Start::first_process},
      {"started in the background, fg, Ctrl-C, unprivileged", "sk-background-", nothing, "\x03", 128 + SIGINT, {},
       nullptr, false, true, Start::background},
      {"5,000 characters pasted", pasted + "\n", nothing, "", 1, {}, &too_long},
      {"5,000 characters pasted, Ctrl-D", pasted + "\x04", nothing, "", 1, {}, &too_long},
      {"4,094 characters, the longest line kept whole", longest + "\n", nothing, "\x04", 0, {longest}},
      {"resized mid-key", "sk-resized-", resize, "secret\n\x04", 0, {"sk-resized-secret"}},
      {"5,000 characters piped", pasted + "\n", nothing, "", 0, {pasted}, nullptr, true},
      {"100,000 characters piped", huge, nothing, "", 0, {huge}, nullptr, true},
      {"started by a shell ignoring SIGTTIN and SIGTTOU, Ctrl-Z mid-key, bg", "sk-ignored-", ctrl_z_bg, "", 1, {},
       &in_background, false, false, Start::foreground, true},
      {"started by a shell ignoring SIGTTIN and SIGTTOU, Ctrl-Z mid-key, bg, unprivileged", "sk-ignored-", ctrl_z_bg,
       "", 1, {}, &in_background, false, true, Start::foreground, true},
      {"started in the background by a shell ignoring SIGTTIN and SIGTTOU", "", nothing, "", 1, {}, &in_background,
       false, false, Start::background, true},
      {"started in the background, its group orphaned", "", nothing, "", 1, {}, &in_background, false, false,
       Start::orphaned},
      {"started in the background, its group orphaned, unprivileged", "", nothing, "", 1, {}, &in_background, false,
       true, Start::orphaned},
  };
  tovra::test::give_to_unprivileged(dir_.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Terminal terminal;
    if (c.unprivileged) terminal.give_to_unprivileged();
    const std::string data = std::string("data-") + std::to_string(&c - cases);
    // The shell's line editor has the terminal while a job starts in the
    // background.
    if (c.start == Start::background || c.start == Start::orphaned) terminal.edit_line(true);
    const std::string before = terminal.settings();
    std::vector<std::string> argv = {bin("tovra"), "add-provider", "--name", "k", "--provider", "openai",
                                     "--api-key-stdin"};
    if (c.ignoring_shell) argv.insert(argv.begin(), {"/bin/sh", "-c", "trap '' TTIN TTOU; exec \"$0\" \"$@\""});
    Job add(terminal, argv, env(data), c.unprivileged, c.piped, c.start);
    // Nothing stops it in the background: it ends before anything is typed,
    // the terminal as the line editor has it, and what is typed next is the
    // shell's.
    const bool ends_at_once = c.start == Start::orphaned || (c.start == Start::background && c.ignoring_shell);
    if (ends_at_once) {
      EXPECT_EQ(add.wait(), c.status) << terminal.shown();
      EXPECT_EQ(terminal.settings(), before);
      terminal.edit_line(false);
      terminal.type("typed-for-the-shell");
      EXPECT_EQ(terminal.next_line_read(), "typed-for-the-shell\n");
    }
    if (c.start == Start::background && !ends_at_once) {
      // Stopped at the terminal, it waits for `fg`, which puts the
      // terminal's settings back before it continues the job.
      EXPECT_NE(add.next_stop(), 0);
      terminal.edit_line(false);
      add.fg();
    }
    auto enter = [&](const std::string& keys) {
      if (c.piped) return add.send(keys);
      terminal.type(keys);
    };
    if (!c.piped && !ends_at_once) {
      EXPECT_TRUE(eventually([&] { return !terminal.echoes(); }));
    }
    enter(c.first);
    // A whole line typed first is read before the stop.
    EXPECT_TRUE(eventually([&] { return terminal.lines_read(); }));
    const bool stops = c.between != nothing && c.between != resize;
    for (int round = 1; stops && round <= (c.between == ctrl_z_twice ? 2 : 1); ++round) {
      if (c.between == ctrl_z || c.between == ctrl_z_twice || c.between == ctrl_z_bg) terminal.type("\x1a");
      if (c.between == sigtstp) add.signal(SIGTSTP);
      if (c.between == sigttin) add.signal(SIGTTIN);
      if (c.between == sigttou) add.signal(SIGTTOU);
      if (c.start != Start::first_process) {
        ASSERT_NE(add.next_stop(), 0) << terminal.shown();
        // The shell's turn: echo on, and nothing typed for it to read.
        EXPECT_TRUE(terminal.echoes());
        EXPECT_EQ(terminal.next_line_read(), "\n");
        if (c.between == ctrl_z_bg) {
          // Continued in the background, it stops as a read there stops,
          // the terminal left as the shell has it; or, where nothing stops
          // it, it ends at once.
          const std::string shells = terminal.settings();
          add.bg();
          if (c.ignoring_shell) {
            EXPECT_EQ(add.wait(), c.status) << terminal.shown();
            EXPECT_EQ(terminal.settings(), shells);
            break;
          }
          EXPECT_NE(add.next_stop(), 0);
          EXPECT_TRUE(terminal.echoes());
          EXPECT_EQ(terminal.next_line_read(), "\n");
          EXPECT_EQ(terminal.shown().find(asked_again), std::string::npos) << terminal.shown();
        }
        add.fg();
      }
      EXPECT_TRUE(eventually([&] {
        const std::string shown = terminal.shown();
        size_t said = 0;
        for (size_t at = shown.find(asked_again); at != std::string::npos; at = shown.find(asked_again, at + 1)) ++said;
        return said == size_t(round);
      })) << terminal.shown();
      EXPECT_FALSE(terminal.echoes());
    }
    if (c.between == resize) terminal.resize(40, 100);
    enter(c.then);
    if (c.piped) add.close_input();
    EXPECT_EQ(add.wait(), c.status) << terminal.shown();
    if (c.shown) {
      EXPECT_TRUE(eventually([&] { return terminal.shown().find(*c.shown) != std::string::npos; })) << terminal.shown();
    }
    if (c.shown != &asked_again) {
      EXPECT_EQ(terminal.shown().find(asked_again), std::string::npos) << terminal.shown();
    }
    EXPECT_TRUE(terminal.echoes());
    EXPECT_EQ(terminal.next_line_read(), "\n");
    // Nothing of the key shown.
    if (!c.first.empty()) {
      EXPECT_EQ(terminal.shown().find(c.first.substr(0, 9)), std::string::npos) << terminal.shown();
    }
    if (c.then.size() > 9) {
      EXPECT_EQ(terminal.shown().find(c.then.substr(0, 9)), std::string::npos) << terminal.shown();
    }
    // (The keyring's bus takes no other user: a case without privileges
    // saves nothing.)
    if (!c.unprivileged) {
      const std::vector<std::string> saved = saved_keys(data);
      std::string listed;
      for (const auto& k : saved)
        listed += (k.size() > 40 ? k.substr(0, 20) + "... " : k + " ") + std::to_string(k.size()) + " bytes; ";
      EXPECT_TRUE(saved == c.saved) << listed;
    }
  }
}

// `tovra chat` at a terminal while the model's command runs, and Ctrl-\:
// the terminal's SIGQUIT ends the command line and its harness by its
// default action; the command, in a session of its own, gets no signal
// from the terminal, and must end with them.
TEST_F(AtATerminal, CtrlBackslashDuringACommandLeavesNoneOfIt) {
  const tovra::test::SecretServiceSandbox sandbox;
  const fs::path project = dir_ / "project";
  fs::create_directory(project);
  tovra::test::FakeProvider provider({{tovra::test::tool_call_turn("run_command", tovra::test::kLingeringCommand)}});
  ASSERT_NE(tovra::test::add_default_connection(env(), provider.url()), "");
  Terminal terminal;
  Job chat(terminal, {bin("tovra"), "chat", "--project", project.string(), "go"}, env());
  const std::vector<pid_t> command = tovra::test::lingering_pids(project);
  ASSERT_FALSE(command.empty()) << terminal.shown();
  terminal.type("\x1c");
  EXPECT_EQ(chat.wait(), 128 + SIGQUIT);
  EXPECT_TRUE(tovra::test::all_ended(command));
}

}  // namespace
