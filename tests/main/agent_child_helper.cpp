/*
 * Forks an executable with pipes on its standard streams, feeds its input and gathers what it
 * prints in out_ and err_. All reading goes through pump, which polls both pipes together so that
 * a child blocked on one full pipe cannot stall a reader of the other; the line, needle, deadline
 * and exit waits loop over it. A descriptor of -1 marks an end already closed, and a negative
 * status_ marks a child not yet reaped. Both wait and status_within store the status when they
 * reap, so that a later call returns it without waiting on the pid again.
 */
#include "main/agent_child_helper.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "common/processes.h"
#include "main/exec_helper.h"

namespace tovra::test {

AgentChild::AgentChild(const std::vector<std::string>& env, const std::string& executable,
                       const std::vector<std::string>& args, int input, StartState start) {
  ::signal(SIGPIPE, SIG_IGN);
  int in[2], out[2], err[2];
  // Close-on-exec drops these descriptors at execve, while the dup2 copies on 0, 1 and 2 stay
  // open. A child that kept the write end of its own input would never see that input end.
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC))
    throw std::runtime_error("pipe2 failed");
  std::string path = executable.empty() ? std::string(TOVRA_BIN_DIR) + "/tovra" : executable;
  std::vector<std::string> env_store = child_environment(env);
  std::vector<std::string> argv_store = {"tovra"};
  argv_store.insert(argv_store.end(), args.begin(), args.end());
  // These pointers aim into the strings of the two stores, so the stores must not change after
  // this. All of it is built before the fork, where allocating memory is still allowed.
  std::vector<char*> argv, envp;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);

  sigset_t blocked;
  sigemptyset(&blocked);
  for (int signo : start.blocked) sigaddset(&blocked, signo);

  pid_ = fork();
  if (pid_ == 0) {
    dup2(input >= 0 ? input : in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    // An ignored signal stays ignored across execve, so the SIG_IGN set above has to be undone
    // here. The caller's ignored signals follow the defaults so that they win.
    signal(SIGPIPE, SIG_DFL);
    for (int signo : {SIGHUP, SIGINT, SIGQUIT, SIGTERM}) signal(signo, SIG_DFL);
    for (int signo : start.ignored) signal(signo, SIG_IGN);
    sigprocmask(SIG_SETMASK, &blocked, nullptr);
    if (start.own_group) setpgid(0, 0);
    execve(path.c_str(), argv.data(), envp.data());
    // Reached only when execve fails; the parent then sees status 127. Using _exit skips the exit
    // handlers and buffers copied from the parent.
    _exit(127);
  }
  // While the parent held these write ends, its reads of the output pipes would never reach their
  // end.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  in_ = in[1];
  if (input >= 0) close_stdin();
  out_fd_ = out[0];
  err_fd_ = err[0];
}

AgentChild::~AgentChild() {
  if (status_ < 0 && pid_ > 0) wait();
  if (out_fd_ >= 0) close(out_fd_);
  if (err_fd_ >= 0) close(err_fd_);
}

bool AgentChild::send(std::string_view text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(in_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

void AgentChild::close_stdin() {
  if (in_ >= 0) close(in_);
  in_ = -1;
}

void AgentChild::close_stdout() {
  if (out_fd_ >= 0) close(out_fd_);
  out_fd_ = -1;
}

// Reads what is available on either stream; false when both have ended or
// nothing came within the timeout.
bool AgentChild::pump(int timeout_ms) {
  // poll skips a negative descriptor and leaves its revents at 0, so a closed stream needs no
  // special case.
  pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
  if (out_fd_ < 0 && err_fd_ < 0) return false;
  if (::poll(fds, 2, timeout_ms) <= 0) return false;
  char buf[65536];
  for (int k = 0; k < 2; ++k) {
    if (fds[k].fd < 0 || !fds[k].revents) continue;
    ssize_t n = ::read(fds[k].fd, buf, sizeof buf);
    if (n > 0) {
      (k == 0 ? out_ : err_).append(buf, static_cast<size_t>(n));
    } else {
      close(fds[k].fd);
      (k == 0 ? out_fd_ : err_fd_) = -1;
    }
  }
  return true;
}

std::optional<std::string> AgentChild::next_line() {
  for (;;) {
    // Text without a newline stays in out_, so an unfinished last line is seen through out() and
    // never returned as a line.
    if (auto nl = out_.find('\n'); nl != std::string::npos) {
      std::string line = out_.substr(0, nl);
      out_.erase(0, nl + 1);
      return line;
    }
    if (out_fd_ < 0 || !pump(30000)) return std::nullopt;
  }
}

bool AgentChild::wait_for_stderr(std::string_view needle) {
  while (err_.find(needle) == std::string::npos) {
    if (err_fd_ < 0 || !pump(30000)) return false;
  }
  return true;
}

bool AgentChild::streams_end_within(std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (out_fd_ >= 0 || err_fd_ >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    // The result is not needed: after a timeout the next round finds no time left and returns
    // false.
    pump(static_cast<int>(left.count()));
  }
  return true;
}

std::optional<int> AgentChild::status_within(std::chrono::milliseconds limit) {
  const bool reaped = eventually(
      [&] {
        int st = 0;
        if (status_ < 0 && waitpid(pid_, &st, WNOHANG) == pid_)
          status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return status_ >= 0;
      },
      limit);
  return reaped ? std::optional<int>(status_) : std::nullopt;
}

int AgentChild::wait(bool close_input) {
  if (status_ >= 0) return status_;
  if (close_input) close_stdin();
  while ((out_fd_ >= 0 || err_fd_ >= 0) && pump(30000)) {
  }
  int st = 0;
  // A child killed here reports 128 + 9 = 137.
  if (out_fd_ >= 0 || err_fd_ >= 0) ::kill(pid_, SIGKILL);  // silent for too long: a hang
  waitpid(pid_, &st, 0);
  status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return status_;
}

AgentRunResult run_agent_process(const std::string& input, const std::vector<std::string>& env) {
  AgentChild child(env);
  // A child that stops reading early (a read failure) leaves the rest unsent.
  child.send(input);
  AgentRunResult r;
  r.status = child.wait();
  r.out = child.out();
  r.err = child.err();
  return r;
}

}  // namespace tovra::test
