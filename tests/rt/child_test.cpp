#include "rt/child.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "rt/cancel.h"
#include "rt/test_pipe.h"
#include "support/error.h"

using namespace std::chrono_literals;
namespace rt = tovra::rt;
using rt::Clock;
using tovra::test::read_to_end;

namespace {

rt::Child sh(const std::string& script, rt::Stdio in = rt::Stdio::null, bool group = false) {
  rt::ChildOptions o;
  o.program = "/bin/sh";
  o.args = {"sh", "-c", script};
  o.stdin_mode = in;
  o.new_process_group = group;
  return rt::Child::spawn(o);
}

// True once `pid` is gone or a zombie (nobody may reap a grandchild here).
bool dead(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

// Answers from the check that saw the process gone: asking again could find
// a new process that has taken over the number.
bool eventually_dead(pid_t pid) {
  auto until = Clock::now() + 5s;
  for (;;) {
    if (dead(pid)) return true;
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(5ms);
  }
}

}  // namespace

TEST(Child, StartsWithDefaultSignalsEmptyMaskAndOnlyStdio) {
  // Set up what a careless spawn would pass on: an ignored SIGPIPE, a blocked
  // signal and a descriptor without close-on-exec.
  auto old_pipe = signal(SIGPIPE, SIG_IGN);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &block, &old_mask);
  int leaked = open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 3);

  rt::CancelScope limit(Clock::now() + 10s, "test limit");
  // The mask is read by grep started directly: a shell clears its own mask.
  rt::ChildOptions o;
  o.program = "/bin/grep";
  o.args = {"grep", "-E", "^Sig(Blk|Ign):", "/proc/self/status"};
  auto status = rt::Child::spawn(o);
  std::string out = read_to_end(status.stdout_pipe().get());
  EXPECT_TRUE(status.wait().success());
  auto lister = sh("ls /proc/$$/fd");
  out += read_to_end(lister.stdout_pipe().get());
  EXPECT_TRUE(lister.wait().success());

  close(leaked);
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  signal(SIGPIPE, old_pipe);

  std::istringstream lines(out);
  std::string line;
  std::vector<std::string> fds;
  while (std::getline(lines, line)) {
    if (line.rfind("SigBlk:", 0) == 0) {
      EXPECT_EQ(std::stoull(line.substr(7), nullptr, 16), 0u) << line;
    } else if (line.rfind("SigIgn:", 0) == 0) {
      // Only the standard signals: glibc's spawn leaves its two internal
      // real-time signals (32, 33) ignored, and every glibc program resets them.
      EXPECT_EQ(std::stoull(line.substr(7), nullptr, 16) & 0x7fffffffu, 0u) << line;
    } else {
      fds.push_back(line);
    }
  }
  EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2"})) << out;
}

// Our own roles started as children keep what the user had ignored (a
// hangup under nohup); a signal that is caught here still starts at its
// default, and none is blocked.
TEST(Child, OneThatKeepsIgnoredSignalsGetsOnlyThose) {
  auto old_hup = signal(SIGHUP, SIG_IGN);
  struct sigaction caught {}, old_usr;
  caught.sa_handler = [](int) {};
  sigaction(SIGUSR1, &caught, &old_usr);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &block, &old_mask);

  rt::CancelScope limit(Clock::now() + 10s, "test limit");
  rt::ChildOptions o;
  o.program = "/bin/grep";
  o.args = {"grep", "-E", "^Sig(Blk|Ign):", "/proc/self/status"};
  o.keep_ignored_signals = true;
  auto status = rt::Child::spawn(o);
  const std::string out = read_to_end(status.stdout_pipe().get());
  EXPECT_TRUE(status.wait().success());

  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  sigaction(SIGUSR1, &old_usr, nullptr);
  signal(SIGHUP, old_hup);

  std::istringstream lines(out);
  int seen = 0;
  for (std::string line; std::getline(lines, line); ++seen) {
    const unsigned long long bits = std::stoull(line.substr(7), nullptr, 16) & 0x7fffffffu;
    if (line.starts_with("SigBlk:")) {
      EXPECT_EQ(bits, 0u) << line;
    } else {
      // SIGUSR1, caught here, is not ignored there.
      EXPECT_EQ(bits, 1ull << (SIGHUP - 1)) << line;
    }
  }
  EXPECT_EQ(seen, 2) << out;
}

TEST(Child, EachConcurrentChildSeesEndOfItsOwnInput) {
  rt::CancelScope limit(Clock::now() + 10s, "test limit");
  auto a = sh("cat; echo a-done", rt::Stdio::piped);
  auto b = sh("cat; echo b-done", rt::Stdio::piped);
  rt::write_all(a.stdin_pipe().get(), "to a\n");
  a.close_stdin();
  EXPECT_EQ(read_to_end(a.stdout_pipe().get()), "to a\na-done\n");
  EXPECT_TRUE(a.wait().success());
  EXPECT_FALSE(b.try_wait()) << "b still waits for its own input";
  b.close_stdin();
  EXPECT_EQ(read_to_end(b.stdout_pipe().get()), "b-done\n");
  EXPECT_TRUE(b.wait().success());
}

TEST(Child, ExitStatusWorkingFolderAndEnvironment) {
  rt::CancelScope limit(Clock::now() + 10s, "test limit");
  rt::ChildOptions o;
  o.program = "sh";  // looked up in PATH
  o.args = {"sh", "-c", "pwd; echo \"$GREETING\"; echo \"${HOME-unset}\"; exit 3"};
  o.env = std::vector<std::string>{"GREETING=hello", "PATH=/usr/bin:/bin"};
  o.cwd = "/tmp";
  auto child = rt::Child::spawn(o);
  EXPECT_EQ(read_to_end(child.stdout_pipe().get()), "/tmp\nhello\nunset\n");
  auto status = child.wait();
  EXPECT_EQ(status.code(), 3);
  EXPECT_EQ(status.to_string(), "exit status: 3");
  EXPECT_EQ(child.wait().code(), 3) << "a second wait gives the same status";
}

TEST(Child, StartsInAnOpenFolderWhateverItsPathNamesNow) {
  rt::CancelScope limit(Clock::now() + 10s, "test limit");
  char dir_template[] = "/tmp/tovra-child-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  ASSERT_EQ(mkdir((dir + "/a").c_str(), 0700), 0);
  rt::UniqueFd folder(open((dir + "/a").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(folder);
  ASSERT_EQ(rename((dir + "/a").c_str(), (dir + "/b").c_str()), 0);
  ASSERT_EQ(mkdir((dir + "/a").c_str(), 0700), 0);
  rt::ChildOptions o;
  o.program = "/bin/sh";
  o.args = {"sh", "-c", "pwd -P"};
  o.cwd = dir + "/a";
  o.cwd_fd = folder.get();
  auto child = rt::Child::spawn(o);
  EXPECT_EQ(read_to_end(child.stdout_pipe().get()), dir + "/b\n");
  EXPECT_TRUE(child.wait().success());
  rmdir((dir + "/a").c_str());
  rmdir((dir + "/b").c_str());
  rmdir(dir.c_str());
}

TEST(Child, StartFailureIsTheSystemErrorAlone) {
  // Callers put their own message in front, and the system error must be
  // its only cause: "Could not start the command.: Not a directory (os error 20)".
  struct {
    const char* name;
    std::string program;
    std::optional<std::string> cwd;
    std::string expected;
  } cases[] = {
      {"missing program", "/nonexistent/program", std::nullopt, "No such file or directory (os error 2)"},
      {"working folder is a file", "/bin/sh", "/etc/passwd", "Not a directory (os error 20)"},
      {"missing working folder", "/bin/sh", "/nonexistent/folder", "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rt::ChildOptions o;
    o.program = c.program;
    o.cwd = c.cwd;
    try {
      rt::Child::spawn(o);
      ADD_FAILURE() << "started";
    } catch (const tovra::Error& e) {
      EXPECT_EQ(e.context("Could not start the command.").full_text(), "Could not start the command.: " + c.expected);
    }
  }
}

TEST(Child, WaitIsCancellableThenKillEndsIt) {
  auto child = sh("sleep 100");
  {
    rt::CancelScope scope(Clock::now() + 20ms, "deadline");
    auto start = Clock::now();
    EXPECT_THROW(child.wait(), rt::Cancelled);
    EXPECT_LT(Clock::now() - start, 2s);
  }
  child.kill();
  rt::CancelScope limit(Clock::now() + 10s, "test limit");
  auto status = child.wait();
  EXPECT_EQ(status.signal(), SIGKILL);
  EXPECT_EQ(status.to_string(), "signal: 9 (SIGKILL)");
}

TEST(Child, KillGuardKillsTheWholeGroupWithoutWaiting) {
  rt::CancelScope limit(Clock::now() + 10s, "test limit");
  pid_t shell, background;
  {
    rt::KillGuard guard(sh("sleep 100 & echo $!; wait", rt::Stdio::null, true));
    shell = guard->pid();
    EXPECT_EQ(guard->process_group(), shell);
    std::string line;
    char c;
    while (rt::read_some(guard->stdout_pipe().get(), std::span(&c, 1)) == 1 && c != '\n') line += c;
    background = std::stoi(line);
    EXPECT_EQ(getpgid(background), shell);
  }
  EXPECT_TRUE(eventually_dead(background));
  EXPECT_TRUE(eventually_dead(shell)) << "the reaper reaps the shell";
}

TEST(Child, DroppedChildIsReapedInTheBackground) {
  pid_t pid;
  {
    auto child = sh("exit 0");
    pid = child.pid();
  }
  auto until = Clock::now() + 5s;
  bool gone = false;
  while (!gone && Clock::now() < until) {
    struct stat st;
    gone = stat(("/proc/" + std::to_string(pid)).c_str(), &st) != 0;
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(gone) << "no zombie is left behind";
}

TEST(Child, ExitWaiterClosesStdinAndYieldsTheStatus) {
  auto child = sh("cat >/dev/null; exit 4", rt::Stdio::piped);
  auto output = std::move(child.stdout_pipe());
  auto waiter = rt::exit_waiter(std::move(child));
  rt::CancelScope limit(Clock::now() + 10s, "test limit");
  EXPECT_EQ(read_to_end(output.get()), "");
  auto out = waiter.join();
  ASSERT_TRUE(out.returned());
  EXPECT_EQ(out.value->code(), 4);
}

// A server raises its own descriptor limit; what it starts gets the limit
// it began with, as programs written for select(2) expect.
TEST(Child, ARaisedDescriptorLimitIsNotPassedOn) {
  rt::CancelScope limit(Clock::now() + 10s, "test limit");
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_max != RLIM_INFINITY && saved.rlim_max <= 256) GTEST_SKIP() << "hard limit " << saved.rlim_max;
  rlimit low = saved;
  low.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);

  rt::raise_descriptor_limit();
  rlimit now{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
  EXPECT_EQ(now.rlim_cur, saved.rlim_max);
  EXPECT_EQ(now.rlim_max, saved.rlim_max);

  // The limit is set on the child by the time spawn returns.
  auto child = sh("read go; ulimit -Sn; ulimit -Hn", rt::Stdio::piped);
  ASSERT_EQ(::write(child.stdin_pipe().get(), "\n", 1), 1);
  const std::string hard = saved.rlim_max == RLIM_INFINITY ? "unlimited" : std::to_string(saved.rlim_max);
  EXPECT_EQ(read_to_end(child.stdout_pipe().get()), "256\n" + hard + "\n");
  EXPECT_TRUE(child.wait().success());
}
