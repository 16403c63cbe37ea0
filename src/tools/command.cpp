// run_command: one /bin/bash command line in the project, in a session (and
// so a process group) of its own, without a controlling terminal, under a
// time limit, with both output streams captured up to a
// bound. One poll loop watches the shell's exit and both pipes, so the wait
// and the two readers run together without threads of their own.
#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "rt/cancel.h"
#include "rt/child.h"
#include "rt/offload.h"
#include "support/error.h"
#include "support/text.h"
#include "tools/beneath.h"
#include "tools/workspace.h"

namespace tovra::tools {

namespace {

using namespace std::chrono_literals;

constexpr std::size_t kMaxCommandBytes = 32'768;
constexpr std::size_t kMaxCapturedBytes = 32'768;
constexpr std::size_t kReadChunk = 8'192;
// How long the pipes are still read once the shell is reaped and its group
// killed. Only a process that left the group can hold them open that long;
// it must not keep the call waiting until the run's own deadline.
constexpr auto kDrainBound = 2s;

constexpr const char* kCommandPath = "/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";
constexpr std::array kCopiedVariables = {"HOME", "USER", "LOGNAME", "TMPDIR", "LANG", "DEVELOPER_DIR", "SDKROOT"};

// The cleared environment of a command: nothing of this process's own
// environment (which may hold secrets) reaches it but the copied variables.
std::vector<std::string> command_environment(const std::string& cwd) {
  std::vector<std::string> env = {std::string("PATH=") + kCommandPath, "PWD=" + cwd};
  for (const char* name : kCopiedVariables)
    if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
  return env;
}

// One captured output stream: the first kMaxCapturedBytes bytes it produced.
struct Captured {
  rt::UniqueFd pipe;
  std::string kept;
  bool truncated = false;

  bool open() const noexcept { return bool(pipe); }
};

// read_stream: one read of at most one buffer from the pipe (once per
// wake-up, so a command that never stops printing cannot hold the loop).
// Bytes past the bound are read and dropped, so the command never blocks on
// a full pipe. Closes the pipe at end of file. Throws tovra::Error with the
// OS error text.
void read_stream(Captured& stream) {
  char buf[kReadChunk];
  ssize_t n;
  do n = ::read(stream.pipe.get(), buf, sizeof buf);
  while (n < 0 && errno == EINTR);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return;
    throw Error(os_error_text(errno));
  }
  if (n == 0) {
    stream.pipe.reset();
    return;
  }
  const std::size_t room = kMaxCapturedBytes - stream.kept.size();
  if (std::size_t(n) > room) stream.truncated = true;
  stream.kept.append(buf, std::min(room, std::size_t(n)));
}

// Sends SIGKILL to the command's process group if the call ends (an error, a
// cancellation) before the wait has ended and killed the group itself.
class GroupKill {
 public:
  explicit GroupKill(rt::Child& child) : child_(child) {}
  GroupKill(const GroupKill&) = delete;
  GroupKill& operator=(const GroupKill&) = delete;
  ~GroupKill() {
    if (armed_) child_.kill();
  }
  void kill_now() noexcept {
    child_.kill();
    armed_ = false;
  }

 private:
  rt::Child& child_;
  bool armed_ = true;
};

struct Outcome {
  std::optional<rt::ExitStatus> status;
  bool timed_out = false;
  Captured out, err;
};

// collect_command_output: waits for the shell (at most `limit`, counted from
// now) while reading both pipes; as soon as the wait ends the whole group is
// killed (wait_command); then drains the pipes to their end, for at most
// kDrainBound. Cancellable: the group is killed and nothing is reported.
Outcome collect_command_output(rt::Child& child, rt::Clock::duration limit) {
  Outcome o;
  o.out.pipe = std::move(child.stdout_pipe());
  o.err.pipe = std::move(child.stderr_pipe());
  GroupKill guard(child);
  const auto deadline = rt::Clock::now() + limit;
  std::optional<rt::Clock::time_point> drain_until;

  for (;;) {
    // The clocks are checked on every round: a command that keeps its pipes
    // busy must still meet its limit and the drain bound.
    const auto now = rt::Clock::now();
    if (!o.status && !o.timed_out && now >= deadline) {
      // wait_command: the limit ran out. Kill the group and reap the shell
      // without a limit; its status is not reported.
      o.timed_out = true;
      guard.kill_now();
    }
    const bool reaped = o.status.has_value();
    if (reaped && ((!o.out.open() && !o.err.open()) || now >= *drain_until)) break;

    std::vector<pollfd> fds;
    if (!reaped) fds.push_back(pollfd{child.exit_fd(), POLLIN, 0});
    for (Captured* s : {&o.out, &o.err})
      if (s->open()) fds.push_back(pollfd{s->pipe.get(), POLLIN, 0});
    std::optional<rt::Clock::time_point> until;
    if (reaped) until = drain_until;
    else if (!o.timed_out) until = deadline;
    if (rt::poll(fds, until) == 0) continue;

    for (Captured* s : {&o.out, &o.err})
      if (s->open()) read_stream(*s);
    if (!reaped && fds.front().revents != 0) {
      if (auto status = child.try_wait()) {
        // wait_command: the shell is gone; what it left in its group goes
        // with it, so the pipes reach their end.
        guard.kill_now();
        o.status = status;
        drain_until = rt::Clock::now() + kDrainBound;
      }
    }
  }
  return o;
}

}  // namespace

json::Value Workspace::run_command(const json::Value& arguments) const {
  struct Args {
    std::string command;
    std::optional<std::string> working_directory;
    std::optional<std::uint64_t> timeout_seconds;
  } args;
  json::RecordReader("Args", json::Unknown::Reject)
      .field("command", json::Need::Required, args.command)
      .field("working_directory", json::Need::Option, args.working_directory)
      .field("timeout_seconds", json::Need::Option, args.timeout_seconds)
      .read(arguments);
  const std::uint64_t timeout = args.timeout_seconds.value_or(30);
  if (timeout < 1 || timeout > 120 || text::is_blank(args.command) || args.command.size() > kMaxCommandBytes)
    throw Error("Use a nonempty command (up to 32 KiB) and a timeout of 1–120 seconds.");

  const std::string cwd = resolve(args.working_directory.value_or("."), false);

  rt::ChildOptions options;
  options.program = "/bin/bash";
  options.args = {"/bin/bash", "--noprofile", "--norc", "-c", args.command};
  options.env = command_environment(cwd);
  options.stdin_mode = rt::Stdio::null;
  options.stdout_mode = rt::Stdio::piped;
  options.stderr_mode = rt::Stdio::piped;
  // Noninteractive: without a controlling terminal the command cannot write
  // to the user's terminal through /dev/tty or type into it (TIOCSTI). The
  // session's group is the one killed when the call ends.
  options.new_session = true;
  rt::Child child;
  try {
    // An argument cannot hold a NUL byte: the shell would run a shorter
    // command than the one asked for.
    if (args.command.find('\0') != std::string::npos) throw Error("nul byte found in provided data");
    // The shell starts in the folder opened beneath the root, not in
    // whatever the path names by the time it starts.
    rt::UniqueFd folder =
        rt::offload([root = root_, cwd] { return detail::open_folder(root, detail::below_root(root, cwd)); });
    // The start waits for the child's change into the folder, which a disk
    // that stops answering holds: it runs on a worker, so a cancel leaves at
    // once, and a child that starts after its caller has gone is killed.
    rt::KillGuard started = rt::offload(
        [options = std::move(options), folder = std::move(folder)]() mutable {
          options.cwd_fd = folder.get();
          return rt::KillGuard(rt::Child::spawn(options));
        });
    child = std::move(*started);
  } catch (const Error& e) {
    throw e.context("Could not start the command.");
  }
  if (child.pid() <= 0) {
    child.kill();
    throw Error("Missing command process ID.");
  }

  Outcome o = collect_command_output(child, std::chrono::seconds(timeout));

  json::Value out = json::Value::object();
  const bool exited = !o.timed_out && o.status && o.status->exited();
  out["exit_code"] = exited ? json::Value(o.status->code()) : json::Value(nullptr);
  out["timed_out"] = o.timed_out;
  out["stdout"] = text::utf8_lossy(o.out.kept);
  out["stderr"] = text::utf8_lossy(o.err.kept);
  out["truncated"] = o.out.truncated || o.err.truncated;
  return out;
}

}  // namespace tovra::tools
