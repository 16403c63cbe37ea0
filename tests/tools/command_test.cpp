// run_command through its registry entry: limits, the environment, the
// process group, time-outs and cancellation.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "common/error_of.h"
#include "common/processes.h"
#include "common/read_file.h"
#include "rt/cancel.h"
#include "support/json_write.h"
#include "tools/project.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace json = tovra::json;
namespace rt = tovra::rt;
using tovra::test::failure_of;
using tovra::test::Project;
using Clock = std::chrono::steady_clock;

const std::string kFailed = "The command did not complete successfully.";
const std::string kLimits = "Use a nonempty command (up to 32 KiB) and a timeout of 1–120 seconds.";

std::string args_for(const std::string& command, const std::string& more = "") {
  json::Value args = json::Value::object();
  args["command"] = command;
  std::string text = json::dump(args);
  if (!more.empty()) text.insert(text.size() - 1, "," + more);
  return text;
}

bool eventually_dead(pid_t pid) { return tovra::test::ends_within(pid, 10s); }

std::vector<pid_t> pids_in(const std::string& text) {
  std::vector<pid_t> out;
  std::istringstream in(text);
  for (pid_t pid; in >> pid;) out.push_back(pid);
  return out;
}

TEST(RunCommand, ResultsAndSuccessRule) {
  Project p;
  auto out = p.call("run_command", args_for("echo out; echo err >&2"));
  EXPECT_FALSE(out.failed());
  EXPECT_EQ(json::dump(out.output),
            R"({"exit_code":0,"timed_out":false,"stdout":"out\n","stderr":"err\n","truncated":false})");

  out = p.call("run_command", args_for("echo partial; exit 3"));
  EXPECT_EQ(failure_of(out), kFailed);
  EXPECT_EQ(json::dump(out.output),
            R"({"exit_code":3,"timed_out":false,"stdout":"partial\n","stderr":"","truncated":false})");

  out = p.call("run_command", args_for("kill -9 $$"));
  EXPECT_EQ(failure_of(out), kFailed);
  EXPECT_TRUE(out.output["exit_code"].is_null());
  EXPECT_EQ(out.output["timed_out"], false);

  // Bytes that are not UTF-8 arrive as U+FFFD; stdin is at its end at once.
  out = p.call("run_command", args_for("printf 'a\\377b'; cat; echo done >&2"));
  EXPECT_EQ(out.output["stdout"], "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(out.output["stderr"], "done\n");

  // The command runs in the resolved working folder.
  p.write("sub/marker", "");
  out = p.call("run_command", args_for("pwd; ls", R"("working_directory":"./sub")"));
  EXPECT_EQ(out.output["stdout"], p.workspace->root() + "/sub\nmarker\n");
}

TEST(RunCommand, OutputIsCappedPerStream) {
  Project p;
  auto out = p.call("run_command", args_for("head -c 100000 /dev/zero | tr '\\0' x; head -c 32768 /dev/zero >&2"));
  EXPECT_EQ(out.output["stdout"], std::string(32'768, 'x'));
  EXPECT_EQ(out.output["stderr"].get<std::string>().size(), 32'768u);
  EXPECT_EQ(out.output["truncated"], true);
  EXPECT_EQ(out.output["exit_code"], 0);

  out = p.call("run_command", args_for("head -c 32768 /dev/zero | tr '\\0' y"));
  EXPECT_EQ(out.output["stdout"].get<std::string>().size(), 32'768u);
  EXPECT_EQ(out.output["truncated"], false);

  // A character cut at the bound becomes U+FFFD.
  out = p.call("run_command", args_for("head -c 32767 /dev/zero | tr '\\0' z; printf '\\303\\251'"));
  EXPECT_EQ(out.output["stdout"], std::string(32'767, 'z') + "\xEF\xBF\xBD");
  EXPECT_EQ(out.output["truncated"], true);
}

TEST(RunCommand, ValidationBeforeAnythingStarts) {
  Project p;
  struct Case {
    std::string args, failure;
  };
  const std::string exact = "true " + std::string(32'768 - 5, '#');
  for (const auto& c : std::vector<Case>{
           {args_for("true", R"("timeout_seconds":0)"), kLimits},
           {args_for("true", R"("timeout_seconds":121)"), kLimits},
           {args_for("true", R"("timeout_seconds":1)"), ""},
           {args_for("true", R"("timeout_seconds":120)"), ""},
           {args_for("  \n\t \u3000"), kLimits},
           {args_for(""), kLimits},
           {args_for(exact), ""},
           {args_for(exact + "#"), kLimits},
           {args_for("touch ran", R"("working_directory":"..")"),
            "Use a relative project path without '..' or '.git'. Use '.' for the attached project root (for "
            "example, list_files with {\"path\":\".\"})."},
           {args_for("touch ran", R"("working_directory":".git")"),
            "Use a relative project path without '..' or '.git'. Use '.' for the attached project root (for "
            "example, list_files with {\"path\":\".\"})."},
           {args_for("touch ran", R"("working_directory":"missing")"), "No such file or directory (os error 2)"},
           {args_for("touch ran", R"("timeout_seconds":-1)"), "invalid value: integer `-1`, expected u64"},
       })
    EXPECT_EQ(failure_of(p.call("run_command", c.args)), c.failure) << c.args;
  EXPECT_FALSE(fs::exists(p.root / "ran"));
  EXPECT_FALSE(fs::exists(p.tmp / "ran"));

  // A working folder that is a file, and a NUL byte that would shorten the
  // command, fail to start with the reason as the cause.
  p.write("file.txt", "");
  for (const auto& [args, cause] : std::vector<std::pair<std::string, std::string>>{
           {args_for("true", R"("working_directory":"file.txt")"), "Not a directory (os error 20)"},
           {R"({"command":"touch ran\u0000; rm -rf x"})", "nul byte found in provided data"}}) {
    try {
      p.workspace->execute("run_command", json::parse(args));
      ADD_FAILURE() << args;
    } catch (const tovra::Error& e) {
      EXPECT_EQ(e.message(), "Could not start the command.");
      EXPECT_EQ(e.causes(), std::vector<std::string>{cause});
    }
  }
  EXPECT_EQ(json::dump(p.call("run_command", args_for("true", R"("working_directory":"file.txt")")).output),
            R"({"error":"Could not start the command."})");
  EXPECT_FALSE(fs::exists(p.root / "ran"));
}

TEST(RunCommand, ClearedEnvironmentWithoutSecretsAndOnlyStdio) {
  Project p;
  ::setenv("OPENAI_API_KEY", "sk-test-secret", 1);
  ::setenv("LANG", "C.UTF-8", 1);
  ::unsetenv("SDKROOT");
  // A descriptor this process leaks without close-on-exec.
  const int leaked = ::dup2(::open("/dev/null", O_RDONLY), 57);
  ASSERT_EQ(leaked, 57);
  // Signal state a careless spawn would pass on.
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &block, &old_mask);
  auto old_int = ::signal(SIGINT, SIG_IGN);

  const auto out =
      p.call("run_command", args_for("env; [ -e /proc/$$/fd/57 ] && echo LEAKED; grep -E '^Sig(Blk|Ign)' /proc/$$/status"));
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::signal(SIGINT, old_int);
  ::close(leaked);
  ::unsetenv("OPENAI_API_KEY");
  ASSERT_FALSE(out.failed()) << json::dump(out.output);

  const std::string text = out.output["stdout"];
  EXPECT_EQ(text.find("sk-test-secret"), std::string::npos);
  EXPECT_EQ(text.find("LEAKED"), std::string::npos);
  EXPECT_NE(text.find("SigBlk:\t0000000000000000"), std::string::npos) << text;
  // Only the standard signals: glibc's spawn leaves its own two real-time
  // signals (32, 33) ignored.
  const auto ign = text.find("SigIgn:\t");
  ASSERT_NE(ign, std::string::npos);
  EXPECT_EQ(std::stoull(text.substr(ign + 8, 16), nullptr, 16) & 0x7fffffffu, 0u) << text;
  std::set<std::string> names;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);)
    if (!line.starts_with("Sig")) names.insert(line.substr(0, line.find('=')));
  const std::set<std::string> allowed = {"PATH", "PWD", "HOME", "USER", "LOGNAME", "TMPDIR", "LANG",
                                         "DEVELOPER_DIR", "SHLVL", "_", "OLDPWD"};
  for (const auto& name : names) EXPECT_TRUE(allowed.count(name)) << name;
  EXPECT_NE(text.find("\nPATH=/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin\n"), std::string::npos);
  EXPECT_NE(text.find("PWD=" + p.workspace->root() + "\n"), std::string::npos);
  EXPECT_NE(text.find("LANG=C.UTF-8\n"), std::string::npos);
  EXPECT_EQ(names.count("SDKROOT"), 0u);
}

TEST(RunCommand, TimeOutKillsTheGroupEvenWhenSigtermIsIgnored) {
  Project p;
  const auto start = Clock::now();
  const auto out = p.call("run_command",
                          args_for("trap '' TERM; (trap '' TERM; sleep 300) & echo $! > bg.pid; echo before; sleep 200",
                                   R"("timeout_seconds":1)"));
  EXPECT_LT(Clock::now() - start, 60s);
  EXPECT_EQ(failure_of(out), kFailed);
  EXPECT_TRUE(out.output["exit_code"].is_null());
  EXPECT_EQ(out.output["timed_out"], true);
  EXPECT_EQ(out.output["stdout"], "before\n");
  const auto pids = pids_in(tovra::test::read_file(p.root / "bg.pid"));
  ASSERT_EQ(pids.size(), 1u);
  EXPECT_TRUE(eventually_dead(pids[0]));
}

TEST(RunCommand, BackgroundJobsEndWithTheShell) {
  Project p;
  const auto start = Clock::now();
  const auto out = p.call("run_command", args_for("(trap '' TERM; sleep 300) & echo $!; sleep 300 & echo $!"));
  EXPECT_LT(Clock::now() - start, 60s);
  EXPECT_FALSE(out.failed()) << json::dump(out.output);
  const auto pids = pids_in(out.output["stdout"]);
  ASSERT_EQ(pids.size(), 2u);
  for (pid_t pid : pids) EXPECT_TRUE(eventually_dead(pid)) << pid;
}

// With job control on (bash's `set -m`, which needs no terminal) each job
// gets a process group of its own, out of reach of a kill of the shell's
// group. They are still in the command's session, and end with it: when the
// shell exits, when the limit runs out and when the call is abandoned.
TEST(RunCommand, JobsInGroupsOfTheirOwnEndWithTheSession) {
  const std::string jobs = "set -m; (trap '' TERM; sleep 300) & a=$!; sleep 300 & echo $a $!";
  struct Case {
    const char* what;
    std::string command;
    std::string more;
    bool cancel;
  } cases[] = {
      {"the shell exits", jobs, "", false},
      {"the limit runs out", jobs + "; sleep 200", R"("timeout_seconds":1)", false},
      {"the call is abandoned", jobs + " > pids.tmp; mv pids.tmp pids; sleep 200", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Project p;
    std::string printed;
    if (c.cancel) {
      rt::CancelScope scope;
      std::thread canceller([token = scope.token(), root = p.root] {
        const auto until = Clock::now() + 30s;
        while (!fs::exists(root / "pids") && Clock::now() < until) std::this_thread::sleep_for(10ms);
        token.cancel("test");
      });
      EXPECT_THROW(p.workspace->execute("run_command", json::parse(args_for(c.command, c.more))), rt::Cancelled);
      canceller.join();
      printed = tovra::test::read_file(p.root / "pids");
    } else {
      const auto out = p.call("run_command", args_for(c.command, c.more));
      printed = out.output["stdout"];
    }
    const auto pids = pids_in(printed);
    ASSERT_EQ(pids.size(), 2u) << printed;
    for (pid_t pid : pids) EXPECT_TRUE(eventually_dead(pid)) << pid;
    for (pid_t pid : pids) ::kill(pid, SIGKILL);
  }
}

TEST(RunCommand, AnEscapedChildHoldingThePipesIsNotWaitedFor) {
  // setsid leaves the group, so the group kill misses it; it keeps stdout
  // open, quietly or printing without end. The call still ends soon after
  // the shell, with what it read.
  Project p;
  for (const std::string escapee : {"sleep 60", "yes"}) {
    const auto start = Clock::now();
    const auto out = p.call("run_command", args_for("setsid sh -c 'echo $$ >&2; exec " + escapee +
                                                        "' & sleep 0.2; echo shell done",
                                                    R"("timeout_seconds":100)"));
    const auto took = Clock::now() - start;
    const auto pids = pids_in(out.output["stderr"]);
    for (pid_t pid : pids) ::kill(pid, SIGKILL);
    EXPECT_LT(took, 30s) << escapee;
    EXPECT_EQ(out.output["exit_code"], 0) << escapee;
    EXPECT_EQ(out.output["timed_out"], false) << escapee;
    if (escapee == "yes") {
      EXPECT_EQ(out.output["truncated"], true);
    } else {
      EXPECT_EQ(out.output["stdout"], "shell done\n");
    }
    EXPECT_EQ(pids.size(), 1u) << escapee;
  }
}

TEST(RunCommand, ACommandThatNeverStopsPrintingStillTimesOut) {
  Project p;
  const auto start = Clock::now();
  const auto out = p.call("run_command", args_for("yes", R"("timeout_seconds":1)"));
  EXPECT_LT(Clock::now() - start, 60s);
  EXPECT_EQ(out.output["timed_out"], true);
  EXPECT_EQ(out.output["truncated"], true);
  EXPECT_EQ(out.output["stdout"].get<std::string>().size(), 32'768u);
}

TEST(RunCommand, CancellationKillsTheGroupAndReportsNothing) {
  Project p;
  rt::CancelScope scope;
  std::thread canceller([token = scope.token(), root = p.root] {
    // Cancel once the command is surely running.
    const auto until = Clock::now() + 30s;
    while (!fs::exists(root / "pids") && Clock::now() < until) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(100ms);
    token.cancel("test");
  });
  bool cancelled = false;
  try {
    p.workspace->execute("run_command", json::parse(args_for("sleep 300 & echo $$ $! > pids; wait")));
  } catch (const rt::Cancelled& c) {
    cancelled = c.reason == "test";
  }
  canceller.join();
  EXPECT_TRUE(cancelled);
  const auto pids = pids_in(tovra::test::read_file(p.root / "pids"));
  ASSERT_EQ(pids.size(), 2u);
  for (pid_t pid : pids) EXPECT_TRUE(eventually_dead(pid)) << pid;
}

}  // namespace
