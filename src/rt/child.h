// Child processes: started with posix_spawn, reaped through a pidfd.
//
// A child starts with default signal dispositions (unless it keeps the
// ignored ones), an empty signal mask and only descriptors 0 to 2 open:
// every pipe is close-on-exec in this process and every other inherited
// descriptor is closed in the child, so a second child can never hold the
// first one's stdin open. Its streams are in place, and the rest closed,
// before it changes into its working folder: a child that a disk holds
// there holds no descriptor of this process but its working folder's.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "rt/fd.h"
#include "rt/task.h"

namespace tovra::rt {

// Where a standard stream of the child goes.
enum class Stdio {
  piped,    // a pipe whose other end this process holds (non-blocking)
  null,     // /dev/null
  inherit,  // this process's own descriptor
};

struct ChildOptions {
  std::string program;                          // a path, or a name looked up in PATH
  std::vector<std::string> args;                // argv, argv[0] included
  std::optional<std::vector<std::string>> env;  // "NAME=value" entries; nullopt: inherit
  std::optional<std::string> cwd;               // working folder; nullopt: inherit
  // An open folder to start in instead of `cwd` (fchdir in the child, so a
  // path swapped after the folder was opened cannot move the child). The
  // caller keeps ownership; -1: use `cwd`.
  int cwd_fd = -1;
  Stdio stdin_mode = Stdio::null;
  Stdio stdout_mode = Stdio::piped;
  Stdio stderr_mode = Stdio::null;
  bool new_process_group = false;               // the child leads a group of its own
  // The child leads a session, and so a group, of its own: it has no
  // controlling terminal, so it can neither open /dev/tty nor type into
  // the user's terminal. Implies new_process_group.
  bool new_session = false;
  // Signals ignored here stay ignored in the child; the rest start at their
  // default. For our own roles: what the user had ignored when this process
  // started (nohup's hangup) is ignored by them too. A command gets every
  // default instead.
  bool keep_ignored_signals = false;
};

// How a child ended, as waitpid reports it.
struct ExitStatus {
  int raw = 0;

  bool exited() const noexcept;
  // The exit code when exited(), else -1.
  int code() const noexcept;
  // The signal that ended the child, or 0.
  int signal() const noexcept;
  // Exited with code 0.
  bool success() const noexcept { return exited() && code() == 0; }
  // "exit status: 1" or "signal: 9 (SIGKILL)".
  std::string to_string() const;
};

// One started child. Move-only; not thread-safe (one owner at a time).
//
// Destroying a Child that was not waited for never waits and never kills: it
// hands the child to a background reaper, which reaps it whenever it ends.
class Child {
 public:
  // Starts the child. Throws tovra::Error whose message is the OS error text
  // ("No such file or directory (os error 2)" for a missing program or
  // working folder) and which has no causes: callers put their own message
  // in front with Error::context.
  static Child spawn(const ChildOptions& options);

  Child() = default;
  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  ~Child();

  pid_t pid() const noexcept { return pid_; }
  // The child's process group when it leads one (also as a session
  // leader), else 0.
  pid_t process_group() const noexcept { return group_ ? pid_ : 0; }

  // This process's ends of the pipes (invalid for streams not piped, or
  // once taken). They are non-blocking and close-on-exec.
  UniqueFd& stdin_pipe() noexcept { return stdin_; }
  UniqueFd& stdout_pipe() noexcept { return stdout_; }
  UniqueFd& stderr_pipe() noexcept { return stderr_; }
  // Closes this process's end of the child's stdin: the child sees the end
  // of its input.
  void close_stdin() noexcept { stdin_.reset(); }

  // Waits (cancellably) until the child has ended, reaps it and returns its
  // status; later calls return the same status. Throws Cancelled, or
  // tovra::Error if waiting fails.
  ExitStatus wait();
  // The status if the child has ended (reaping it), else nullopt.
  std::optional<ExitStatus> try_wait();
  // Readable once the child has ended: a ready-source for rt::select. -1
  // after the child was reaped.
  int exit_fd() const noexcept { return pidfd_.get(); }

  // Sends SIGKILL to the child's process group (or to the child alone when
  // it has none), and when it leads a session to every process still in
  // that session, whatever its group. Does nothing once the child was
  // reaped, unless it leads a group: members of the group may outlive it.
  // Never throws.
  void kill() noexcept;

 private:
  void hand_to_reaper() noexcept;

  pid_t pid_ = -1;
  bool group_ = false;
  bool session_ = false;
  std::optional<ExitStatus> status_;
  UniqueFd pidfd_, stdin_, stdout_, stderr_;
};

// Owns a child and kills it when dropped: SIGKILL to its whole process group,
// then the child goes to the background reaper. Never waits.
class KillGuard {
 public:
  explicit KillGuard(Child child) noexcept : child_(std::move(child)) {}
  KillGuard(KillGuard&&) noexcept = default;
  // Kills the child held so far, then takes `other`'s.
  KillGuard& operator=(KillGuard&& other) noexcept {
    if (this != &other) {
      child_.kill();
      child_ = std::move(other.child_);
    }
    return *this;
  }
  ~KillGuard() { child_.kill(); }

  Child& operator*() noexcept { return child_; }
  Child* operator->() noexcept { return &child_; }

 private:
  Child child_;
};

// SIGKILL to the process group of every child started with a group of its
// own and not yet killed or handed to the reaper, and to every process of
// its session when it leads one, as Child::kill() does: for the end of the
// process, so that no command it started outlives it. A child whose spawn
// is under way gets SIGKILL at once, found among the children of the
// spawning thread that lead a group (it takes its group before anything
// else), so a start that a disk holds (its change into its working folder)
// never reaches its exec, however soon the disk answers; the spawn itself
// is waited for a second at most. Only children this process started are
// killed: those it had when it started (note_inherited_children) live on.
// First the process is marked as ending (rt::mark_process_ending), and from
// then on Child::spawn refuses such a child ("Operation canceled (os error
// 125)"). Async-signal-safe; never throws.
void kill_started_groups() noexcept;

// Notes every child this process has now, however many: it did not start
// them (a shell that ran `job & exec tovra ...` leaves its jobs to it), and
// kill_started_groups leaves them alone. For the start of the process, while
// it has one thread; a later call notes nothing more. Never throws.
void note_inherited_children() noexcept;

// Raises this process's soft limit on open descriptors to its hard limit, for
// a server that holds many connections at once. Every child started
// afterwards gets the old soft limit back, set on it as soon as it runs
// (posix_spawn has no attribute for limits): programs that use select(2)
// break on descriptors past 1023. Thread-safe; a limit that cannot be read
// or raised is left as it is. Never throws.
void raise_descriptor_limit() noexcept;

// Moves `child` into a task of its own: the task closes any stdin pipe the
// child still holds, waits for the child to exit and returns its status (or
// ends failed with the wait's error). Dropping or aborting the task hands the
// child to the background reaper. Throws tovra::Error if the thread cannot
// be started.
Task<ExitStatus> exit_waiter(Child child);

}  // namespace tovra::rt
