#include "rt/child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>
#include <utility>
#include <vector>

#include "rt/cancel.h"
#include "rt/process.h"
#include "rt/task.h"
#include "support/error.h"

extern char** environ;

namespace tovra::rt {

namespace {

// The soft descriptor limit children get, once raise_descriptor_limit has
// raised this process's own; 0 until then.
std::atomic<rlim_t> child_descriptor_limit{0};

// Reaps children that nobody waits for any more. One thread, started on first
// use, polling every handed-over pidfd plus a wake-up event. Never destroyed,
// so it can outlive static destruction at process end.
class Reaper {
 public:
  void adopt(pid_t pid, UniqueFd pidfd) noexcept {
    std::lock_guard lock(mu_);
    pending_.emplace_back(pid, std::move(pidfd));
    if (!started_) {
      try {
        std::thread([this] { run(); }).detach();
        started_ = true;
      } catch (...) {
        // No thread: reap what has ended already; the rest stay zombies.
        reap_ended_locked();
        return;
      }
    }
    wake_.set();
  }

 private:
  void run() noexcept {
    detail::set_thread_name("reaper");
    for (;;) {
      std::vector<pollfd> fds;
      {
        std::lock_guard lock(mu_);
        wake_.reset();
        reap_ended_locked();
        fds.push_back(pollfd{wake_.fd(), POLLIN, 0});
        for (auto& entry : pending_) fds.push_back(pollfd{entry.second.get(), POLLIN, 0});
      }
      // A plain poll: this thread has no scope to cancel.
      ::poll(fds.data(), fds.size(), -1);
    }
  }

  void reap_ended_locked() noexcept {
    std::erase_if(pending_, [](auto& entry) {
      int status;
      pid_t r = ::waitpid(entry.first, &status, WNOHANG);
      return r == entry.first || (r < 0 && errno == ECHILD);
    });
  }

  std::mutex mu_;
  bool started_ = false;
  Event wake_;
  std::vector<std::pair<pid_t, UniqueFd>> pending_;
};

Reaper& reaper() {
  static auto* r = new Reaper;
  return *r;
}

// A pipe end for the child must not sit on 0, 1 or 2 (possible if this
// process closed one of them), or one dup2 could clobber another stream.
int above_stdio(UniqueFd& fd) {
  if (fd.get() > 2) return fd.get();
  int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) throw Error(os_error_text(errno));
  fd.reset(moved);
  return moved;
}

// The number that the decimal digits at the start of `text` spell (0 for
// none). Async-signal-safe, unlike strtol.
pid_t digits_value(const char* text) noexcept {
  pid_t value = 0;
  for (; *text >= '0' && *text <= '9'; ++text) value = value * 10 + (*text - '0');
  return value;
}

// Writes `before`, the decimal digits of `id` and `after` to `path` (64
// bytes), NUL-terminated. Async-signal-safe, unlike snprintf.
void proc_path(char* path, const char* before, pid_t id, const char* after) noexcept {
  size_t n = 0;
  for (const char* c = before; *c; ++c) path[n++] = *c;
  char digits[16];
  int count = 0;
  for (pid_t rest = id; rest > 0 && count < 15; rest /= 10) digits[count++] = char('0' + rest % 10);
  while (count > 0) path[n++] = digits[--count];
  for (const char* c = after; *c; ++c) path[n++] = *c;
  path[n] = '\0';
}

// What /proc/PID/stat says of a live process: its parent, group and session.
struct ProcStat {
  pid_t parent = 0, group = 0, session = 0;
};

// Reads /proc/PID/stat of the process `pid`. False when it cannot be read
// or the process is a zombie (dead already, only waiting to be reaped).
// Async-signal-safe: it also runs in the handler of an ending signal.
bool read_live_stat(pid_t pid, ProcStat& stat) noexcept {
  char path[64];
  proc_path(path, "/proc/", pid, "/stat");
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[512];
  const ssize_t got = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (got <= 0) return false;
  buf[got] = '\0';
  // "pid (comm) state ppid pgrp session ..."; comm may hold anything but
  // ends at the last ')'.
  const char* rest = std::strrchr(buf, ')');
  if (!rest || rest[1] != ' ' || rest[2] == '\0' || rest[2] == 'Z') return false;
  rest += 3;
  pid_t* fields[] = {&stat.parent, &stat.group, &stat.session};
  for (pid_t* field : fields) {
    while (*rest == ' ') ++rest;
    *field = digits_value(rest);
    while (*rest && *rest != ' ') ++rest;
  }
  return true;
}

// Calls `visit(pid, stat)` for every live process in /proc.
// Async-signal-safe: /proc is listed with getdents64 into a buffer of its
// own, not through opendir.
template <class Visit>
void for_each_process(Visit visit) noexcept {
  const int proc = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (proc < 0) return;
  alignas(8) char entries[4096];
  long got;
  while ((got = ::syscall(SYS_getdents64, proc, entries, sizeof entries)) > 0) {
    for (long at = 0; at < got;) {
      // struct linux_dirent64: ino (8), off (8), reclen (2), type (1), name.
      unsigned short length;
      std::memcpy(&length, entries + at + 16, sizeof length);
      const char* name = entries + at + 19;
      at += length;
      ProcStat stat;
      if (name[0] < '1' || name[0] > '9') continue;
      const pid_t pid = digits_value(name);
      if (read_live_stat(pid, stat)) visit(pid, stat);
    }
  }
  ::close(proc);
}

// SIGKILL to every live process of session `sid`. A member that made a group
// of its own (bash's `set -m` does for each job) is out of reach of the
// group kill but still in the session; only one that started a session of
// its own (setsid) leaves it. Passes repeat while they still find members,
// which may have forked between two passes. Async-signal-safe.
void kill_session(pid_t sid) noexcept {
  for (int pass = 0; pass < 16; ++pass) {
    bool found = false;
    for_each_process([&](pid_t pid, const ProcStat& stat) {
      if (stat.session != sid) return;
      ::kill(pid, SIGKILL);
      found = true;
    });
    if (!found) return;
  }
}

// The children leading a group of their own that are not yet killed: what
// kill_started_groups() ends. A slot holds a group's id (negated for a
// session's), or 0. Lock-free, so that the handler of an ending signal can
// read it.
constexpr int kMaxGroups = 128;
std::atomic<pid_t> g_groups[kMaxGroups];

// The threads inside a spawn of such a child, by their thread id (0: a free
// slot), and the spawns under way that found no free slot. Until the spawn
// returns, its child is known only as a child of that thread. Once the end
// has begun none starts (process_ending): each side writes its own mark
// before it reads the other's, so a spawn either sees the end or is seen.
constexpr int kMaxSpawners = 64;
std::atomic<pid_t> g_spawners[kMaxSpawners];
std::atomic<int> g_unslotted{0};

// The children this process had when it started, sorted: a shell that ran
// `cmd & exec tovra ...` leaves its jobs to us, and they are not ours to end.
// note_inherited_children publishes them once, the pids before their count,
// and never changes or frees them after: the handler of an ending signal
// reads them as they are.
std::atomic<const pid_t*> g_inherited{nullptr};
std::atomic<std::size_t> g_inherited_count{0};

bool inherited(pid_t pid) noexcept {
  const std::size_t count = g_inherited_count.load();
  if (count == 0) return false;
  const pid_t* pids = g_inherited.load();
  return std::binary_search(pids, pids + count, pid);
}

// Calls `visit(pid)` for each child of thread `tid` of this process, from
// /proc/self/task/TID/children. False when the list cannot be read.
// Async-signal-safe.
template <class Visit>
bool for_each_child_of_thread(pid_t tid, Visit visit) noexcept {
  char path[64];
  proc_path(path, "/proc/self/task/", tid, "/children");
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // Pids separated by spaces; a number cut at the end of the buffer is
  // carried over to the next read.
  char buf[1024];
  pid_t value = 0;
  for (;;) {
    const ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    for (ssize_t i = 0; i < got; ++i) {
      if (buf[i] >= '0' && buf[i] <= '9') {
        value = value * 10 + (buf[i] - '0');
      } else if (value > 0) {
        visit(value);
        value = 0;
      }
    }
  }
  if (value > 0) visit(value);
  ::close(fd);
  return true;
}

// Marks a spawn of a child with a group of its own as under way on this
// thread while alive.
class SpawnUnderWay {
 public:
  SpawnUnderWay() noexcept {
    const pid_t tid = ::gettid();
    for (auto& slot : g_spawners) {
      pid_t empty = 0;
      if (slot.compare_exchange_strong(empty, tid)) {
        slot_ = &slot;
        return;
      }
    }
    ++g_unslotted;
  }
  ~SpawnUnderWay() {
    if (slot_) slot_->store(0);
    else --g_unslotted;
  }
  SpawnUnderWay(const SpawnUnderWay&) = delete;
  SpawnUnderWay& operator=(const SpawnUnderWay&) = delete;

 private:
  std::atomic<pid_t>* slot_ = nullptr;
};

bool spawns_under_way() noexcept {
  if (g_unslotted.load() > 0) return true;
  for (auto& slot : g_spawners)
    if (slot.load() != 0) return true;
  return false;
}

pid_t group_slot(pid_t group, bool session) noexcept { return session ? -group : group; }

void remember_group(pid_t group, bool session) noexcept {
  for (auto& slot : g_groups) {
    pid_t empty = 0;
    if (slot.compare_exchange_strong(empty, group_slot(group, session))) return;
  }
}

void forget_group(pid_t group, bool session) noexcept {
  for (auto& slot : g_groups) {
    pid_t held = group_slot(group, session);
    if (slot.compare_exchange_strong(held, 0)) return;
  }
}

// SIGKILL to group `group` and to every process of its session, if it leads one.
void kill_group(pid_t group, bool session) noexcept {
  ::kill(-group, SIGKILL);
  if (session) kill_session(group);
}

// While alive, this thread holds back the ending signals: one that comes
// during a spawn is taken after the new group is remembered, so its
// handler finds the group.
class EndingSignalsHeld {
 public:
  EndingSignalsHeld() noexcept {
    const sigset_t ending = ending_signals();
    held_ = ::pthread_sigmask(SIG_BLOCK, &ending, &previous_) == 0;
  }
  ~EndingSignalsHeld() {
    if (held_) (void)::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  EndingSignalsHeld(const EndingSignalsHeld&) = delete;
  EndingSignalsHeld& operator=(const EndingSignalsHeld&) = delete;

 private:
  sigset_t previous_;
  bool held_ = false;
};

struct Pipe {
  UniqueFd read, write;
};

Pipe make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) < 0) throw Error(os_error_text(errno));
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
};

// The failure is the system error alone, so that a caller's own message
// ("Could not start the command.") gets it as its one cause.
void check(int rc) {
  if (rc != 0) throw Error(os_error_text(rc));
}

std::vector<char*> c_strings(const std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (const auto& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace

bool ExitStatus::exited() const noexcept { return WIFEXITED(raw); }
int ExitStatus::code() const noexcept { return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1; }
int ExitStatus::signal() const noexcept { return WIFSIGNALED(raw) ? WTERMSIG(raw) : 0; }

std::string ExitStatus::to_string() const {
  if (exited()) return "exit status: " + std::to_string(code());
  int sig = signal();
  std::string text = "signal: " + std::to_string(sig);
  if (const char* abbrev = sigabbrev_np(sig)) text += std::string(" (SIG") + abbrev + ")";
  if (WCOREDUMP(raw)) text += " (core dumped)";
  return text;
}

Child Child::spawn(const ChildOptions& o) {
  Pipe in, out, err;
  SpawnSetup setup;
  auto& fa = setup.actions;

  // The streams go first, and every other descriptor is closed before the
  // change of folder: a disk can hold that change, and a child held there
  // must hold none of this process's streams, or our reader would wait for
  // the disk to see our end. The folder is kept on 3 until then.
  UniqueFd folder_copy;
  int folder = o.cwd_fd;
  if (folder >= 0 && folder <= 2) {
    folder_copy.reset(::fcntl(folder, F_DUPFD_CLOEXEC, 3));
    if (!folder_copy) throw Error(os_error_text(errno));
    folder = folder_copy.get();
  }
  auto route = [&](Stdio mode, int target, Pipe& pipe, bool child_reads) {
    if (mode == Stdio::piped) {
      pipe = make_pipe();
      UniqueFd& child_end = child_reads ? pipe.read : pipe.write;
      check(posix_spawn_file_actions_adddup2(&fa, above_stdio(child_end), target));
    } else if (mode == Stdio::null) {
      check(posix_spawn_file_actions_addopen(&fa, target, "/dev/null", child_reads ? O_RDONLY : O_WRONLY, 0));
    }
  };
  route(o.stdin_mode, 0, in, true);
  route(o.stdout_mode, 1, out, false);
  route(o.stderr_mode, 2, err, false);
  if (folder >= 0) {
    constexpr int kFolder = 3;
    check(posix_spawn_file_actions_adddup2(&fa, folder, kFolder));
    check(posix_spawn_file_actions_addclosefrom_np(&fa, kFolder + 1));
    check(posix_spawn_file_actions_addfchdir_np(&fa, kFolder));
    check(posix_spawn_file_actions_addclose(&fa, kFolder));
  } else {
    check(posix_spawn_file_actions_addclosefrom_np(&fa, 3));
    if (o.cwd) check(posix_spawn_file_actions_addchdir_np(&fa, o.cwd->c_str()));
  }

  // Ignored dispositions and blocked signals survive exec; the child gets
  // no blocked signal, and no ignored one unless asked.
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  check(posix_spawnattr_setsigmask(&setup.attr, &none));
  short flags = POSIX_SPAWN_SETSIGMASK;
  if (!o.keep_ignored_signals) {
    check(posix_spawnattr_setsigdefault(&setup.attr, &all));
    flags |= POSIX_SPAWN_SETSIGDEF;
  }
  // setsid makes the child a group leader too; a session leader cannot then
  // setpgid, so the two flags never go together.
  if (o.new_session) {
    flags |= POSIX_SPAWN_SETSID;
  } else if (o.new_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    check(posix_spawnattr_setpgroup(&setup.attr, 0));
  }
  check(posix_spawnattr_setflags(&setup.attr, flags));

  const std::vector<std::string> args = o.args.empty() ? std::vector<std::string>{o.program} : o.args;
  auto argv = c_strings(args);
  std::vector<char*> envp;
  if (o.env) envp = c_strings(*o.env);
  char** env = o.env ? envp.data() : environ;

  const bool group = o.new_process_group || o.new_session;
  pid_t pid;
  int rc;
  {
    // A group of its own is out of reach of the signals that end this
    // process: it is remembered before an ending signal is taken here.
    // Once the end has begun none starts: a spawn cut short by the end of
    // this process would leave its child running.
    std::optional<EndingSignalsHeld> held;
    std::optional<SpawnUnderWay> under_way;
    if (group) {
      held.emplace();
      under_way.emplace();
    }
    if (group && process_ending()) {
      rc = ECANCELED;
    } else {
      rc = o.program.find('/') == std::string::npos
               ? posix_spawnp(&pid, o.program.c_str(), &fa, &setup.attr, argv.data(), env)
               : posix_spawn(&pid, o.program.c_str(), &fa, &setup.attr, argv.data(), env);
    }
    if (group && rc == 0) remember_group(pid, o.new_session);
  }
  check(rc);

  Child child;
  child.pid_ = pid;
  child.group_ = group;
  child.session_ = o.new_session;
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    int e = errno;
    // Without a pidfd nothing could wait for it: end it here.
    ::kill(child.group_ ? -pid : pid, SIGKILL);
    if (child.group_) forget_group(pid, child.session_);
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    child.pid_ = -1;
    throw Error(os_error_text(e));
  }
  child.pidfd_.reset(pidfd);
  if (const rlim_t soft = child_descriptor_limit.load()) {
    rlimit limit{};
    if (::prlimit(pid, RLIMIT_NOFILE, nullptr, &limit) == 0 && limit.rlim_cur > soft) {
      limit.rlim_cur = soft;
      (void)::prlimit(pid, RLIMIT_NOFILE, &limit, nullptr);
    }
  }
  if (o.stdin_mode == Stdio::piped) child.stdin_ = std::move(in.write);
  if (o.stdout_mode == Stdio::piped) child.stdout_ = std::move(out.read);
  if (o.stderr_mode == Stdio::piped) child.stderr_ = std::move(err.read);
  for (UniqueFd* fd : {&child.stdin_, &child.stdout_, &child.stderr_}) {
    if (!*fd) continue;
    try {
      set_nonblocking(fd->get());
    } catch (const Error&) {
      // Still usable: rt::read_some and write_all wait before each call.
    }
  }
  return child;
}

namespace {

// The children that one end has killed already, so that the passes of its
// wait do not walk a dying session again. Fixed-size: it lives in a signal
// handler's frame.
struct Killed {
  static constexpr int kMax = 64;
  pid_t pids[kMax];
  int count = 0;
  bool contains(pid_t pid) const noexcept {
    for (int i = 0; i < count; ++i)
      if (pids[i] == pid) return true;
    return false;
  }
  void add(pid_t pid) noexcept {
    if (count < kMax) pids[count++] = pid;
  }
};

// SIGKILL to each child of a thread inside a spawn that leads its group
// already (it takes its group before anything else): the child of that
// spawn, known by no other name until the spawn returns, or an earlier
// command of the same thread. Killed now, a start that a disk holds dies as
// the disk answers, before its exec. A child that was this process's before
// it started (see note_inherited_children) is left alone. Async-signal-safe.
void kill_children_of_spawners(Killed& killed) noexcept {
  const pid_t self = ::getpid();
  auto kill_leader = [&killed](pid_t pid, const ProcStat& stat) {
    if (stat.group != pid || inherited(pid) || killed.contains(pid)) return;
    kill_group(pid, stat.session == pid);
    killed.add(pid);
  };
  bool unlisted = g_unslotted.load() > 0;
  for (auto& slot : g_spawners) {
    const pid_t tid = slot.load();
    if (tid == 0) continue;
    unlisted |= !for_each_child_of_thread(tid, [&](pid_t pid) {
      ProcStat stat;
      if (read_live_stat(pid, stat)) kill_leader(pid, stat);
    });
  }
  // A spawn without a slot, or a kernel without the lists: every child of
  // ours that leads its group.
  if (unlisted) {
    for_each_process([&](pid_t pid, const ProcStat& stat) {
      if (stat.parent == self) kill_leader(pid, stat);
    });
  }
}

}  // namespace

void note_inherited_children() noexcept {
  // Noted once: the end may be reading the list already.
  static bool noted = false;
  if (std::exchange(noted, true)) return;
  const pid_t self = ::getpid();
  std::vector<pid_t> children;
  auto note = [&children](pid_t pid) {
    try {
      children.push_back(pid);
    } catch (const std::bad_alloc&) {
      // Out of memory at the start: this one goes unnoted.
    }
  };
  if (!for_each_child_of_thread(self, note)) {
    for_each_process([&](pid_t pid, const ProcStat& stat) {
      if (stat.parent == self) note(pid);
    });
  }
  if (children.empty()) return;
  std::sort(children.begin(), children.end());
  // Never freed: an end may read it until the process is gone.
  pid_t* pids = new (std::nothrow) pid_t[children.size()];
  if (!pids) return;
  std::copy(children.begin(), children.end(), pids);
  g_inherited.store(pids);
  g_inherited_count.store(children.size());
}

void kill_started_groups() noexcept {
  mark_process_ending();
  // A spawn under way on another thread remembers its group in a moment:
  // it is waited for, a second at most. Its child is killed at once, and
  // again while the wait lasts (it may not have been made yet, or not have
  // taken its group), so a start the disk holds never execs, however soon
  // the disk answers. One on this thread holds the ending signals back until
  // it has remembered its group.
  // The second is the clock's (clock_gettime is async-signal-safe), not a
  // count of naps: a walk of /proc on a loaded machine takes a while.
  Killed killed;
  const auto now_ns = []() noexcept {
    timespec t{};
    (void)::clock_gettime(CLOCK_MONOTONIC, &t);
    return std::int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
  };
  const std::int64_t deadline = now_ns() + 1'000'000'000;
  for (int waited = 0; spawns_under_way() && now_ns() < deadline; ++waited) {
    if (waited % 10 == 0) kill_children_of_spawners(killed);
    const timespec millisecond{0, 1'000'000};
    (void)::nanosleep(&millisecond, nullptr);
  }
  for (auto& slot : g_groups) {
    if (const pid_t group = slot.exchange(0)) kill_group(group < 0 ? -group : group, group < 0);
  }
  if (spawns_under_way()) kill_children_of_spawners(killed);
}

void raise_descriptor_limit() noexcept {
  rlimit limit{};
  // Once raised, the soft limit is the hard one: a second call changes nothing.
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  const rlim_t original = limit.rlim_cur;
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) == 0) child_descriptor_limit.store(original);
}

Child::Child(Child&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      group_(o.group_),
      session_(o.session_),
      status_(o.status_),
      pidfd_(std::move(o.pidfd_)),
      stdin_(std::move(o.stdin_)),
      stdout_(std::move(o.stdout_)),
      stderr_(std::move(o.stderr_)) {}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    hand_to_reaper();
    pid_ = std::exchange(o.pid_, -1);
    group_ = o.group_;
    session_ = o.session_;
    status_ = o.status_;
    pidfd_ = std::move(o.pidfd_);
    stdin_ = std::move(o.stdin_);
    stdout_ = std::move(o.stdout_);
    stderr_ = std::move(o.stderr_);
  }
  return *this;
}

Child::~Child() { hand_to_reaper(); }

void Child::hand_to_reaper() noexcept {
  // Let go of unkilled: its group's id may be reused once the group is gone.
  if (pid_ > 0 && group_) forget_group(pid_, session_);
  if (pid_ > 0 && !status_ && pidfd_) reaper().adopt(pid_, std::move(pidfd_));
  pid_ = -1;
}

std::optional<ExitStatus> Child::try_wait() {
  if (status_) return status_;
  if (pid_ <= 0) throw Error("Could not wait for the process", {"no process"});
  for (;;) {
    int raw;
    pid_t r = ::waitpid(pid_, &raw, WNOHANG);
    if (r == pid_) {
      status_ = ExitStatus{raw};
      pidfd_.reset();
      return status_;
    }
    if (r == 0) return std::nullopt;
    if (errno != EINTR) throw os_error("Could not wait for the process", errno);
  }
}

ExitStatus Child::wait() {
  for (;;) {
    if (auto s = try_wait()) return *s;
    wait_fd(pidfd_.get(), POLLIN);
  }
}

void Child::kill() noexcept {
  if (pid_ <= 0) return;
  if (group_) {
    kill_group(pid_, session_);
    forget_group(pid_, session_);
  } else if (!status_) {
    ::kill(pid_, SIGKILL);
  }
}

Task<ExitStatus> exit_waiter(Child child) {
  return spawn("exit-waiter", [child = std::move(child)]() mutable {
    child.close_stdin();
    return child.wait();
  });
}

}  // namespace tovra::rt
