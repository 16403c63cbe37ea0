/*
 * Forks and execs a program with its standard streams on pipes or pseudo-terminals, then collects
 * what it writes and how it ended. exec_tovra and add_default_connection both end in exec_path,
 * which prepares the arguments and environment before the fork, rewires descriptors in the child,
 * and runs one poll loop in the parent that feeds input while draining both outputs. The child is
 * reaped only after that loop, once the parent has closed its own ends.
 */
#include "main/exec_helper.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "support/json.h"

extern char** environ;

namespace tovra::test {

Exec exec_tovra(const std::string& name, const std::vector<std::string>& args, const std::string& input,
                const std::vector<std::string>& env) {
  std::vector<std::string> argv = {name};
  argv.insert(argv.end(), args.begin(), args.end());
  return exec_path(std::string(TOVRA_BIN_DIR) + "/" + name, argv, input, env);
}

std::string add_default_connection(const std::vector<std::string>& env, const std::string& url,
                                   const std::string& kind, const std::string& model) {
  std::vector<std::string> args = {"add-provider", "--name", "fake", "--provider", kind, "--model", model, "--default"};
  if (!url.empty()) args.insert(args.end(), {"--base-url", url});
  const Exec r = exec_tovra("tovra", args, "key\n", env);
  EXPECT_EQ(r.status, 0) << r.err;
  // Returns before the parse, because a failed run need not have printed JSON.
  if (r.status != 0) return "";
  return json::parse(r.out)["defaultConnectionId"].get<std::string>();
}

std::vector<std::string> child_environment(const std::vector<std::string>& env) {
  std::vector<std::string> merged = env;
  auto overridden = [&](std::string_view entry) {
    // The name keeps its '=', so an override "PATH=x" replaces "PATH=/bin" but leaves "PATHEXT=y"
    // alone.
    auto name = entry.substr(0, entry.find('=') + 1);
    for (const auto& e : env)
      if (e.compare(0, name.size(), name) == 0) return true;
    return false;
  };
  for (char** e = environ; *e; ++e)
    if (!overridden(*e)) merged.emplace_back(*e);
  return merged;
}

bool open_raw_pty(int& master, int& slave) {
  termios raw{};
  cfmakeraw(&raw);
  if (openpty(&master, &slave, nullptr, &raw, nullptr) != 0) return false;
  // openpty has no close-on-exec option, so the flag is set on each end afterwards.
  fcntl(master, F_SETFD, FD_CLOEXEC);
  fcntl(slave, F_SETFD, FD_CLOEXEC);
  return true;
}

Exec exec_path(const std::string& path, const std::vector<std::string>& argv_in, const std::string& input,
               const std::vector<std::string>& env, const ExecOptions& options) {
  int in[2], out[2], err[2];
  // Close-on-exec keeps the original pipe ends out of the new program; the copies dup2 makes lose
  // the flag and survive.
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) return {};
  // A terminal in place of a pipe: the master is read as the pipe would be.
  const auto to_terminal = [](int ends[2]) {
    int master, slave;
    if (!open_raw_pty(master, slave)) return false;
    close(ends[0]);
    close(ends[1]);
    ends[0] = master;
    ends[1] = slave;
    return true;
  };
  if ((options.stdout_terminal && !to_terminal(out)) || (options.stderr_terminal && !to_terminal(err))) return {};
  std::vector<std::string> argv_store = argv_in;
  std::vector<std::string> env_store = options.empty_env ? env : child_environment(env);
  // Made before the fork: the child of a process with threads must not
  // allocate (another thread may have held the allocator's lock).
  std::vector<char*> argv, envp;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = fork();
  if (pid == 0) {
    if (options.close_stdio) {
      // Descriptor 3 stays a way to report while 0-2 are gone.
      dup2(out[1], 3);
      close(0);
      close(1);
      close(2);
    } else {
      dup2(in[0], 0);
      dup2(err[1], 2);
      if (options.stdout_closed_pipe) {
        int unread[2];
        if (pipe(unread) != 0) _exit(127);
        close(unread[0]);
        dup2(unread[1], 1);
      } else if (options.stdout_file.empty()) {
        dup2(out[1], 1);
      } else {
        int fd = open(options.stdout_file.c_str(), O_WRONLY);
        if (fd < 0) _exit(127);
        dup2(fd, 1);
      }
      if (options.closed_fd >= 0) close(options.closed_fd);
    }
    // An ignored signal stays ignored across exec, and the parent ignores SIGPIPE after its first
    // run, so later children need the default restored.
    signal(SIGPIPE, SIG_DFL);
    execve(path.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  // While the parent held these write ends, its reads would never reach the end of the output.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  // A child may exit without reading its input; the write must then fail with EPIPE instead of
  // killing the test process.
  signal(SIGPIPE, SIG_IGN);

  Exec r;
  size_t written = 0;
  int in_fd = in[1];
  if (input.empty()) {
    close(in_fd);
    in_fd = -1;
  } else {
    // A blocking write of a large input could deadlock: the child stuck on a full output pipe, the
    // parent stuck on a full input pipe.
    fcntl(in_fd, F_SETFL, O_NONBLOCK);
  }
  int out_fd = out[0];
  int held_in_fd = -1;  // written in full, closed after a line of output
  bool out_open = true, err_open = true;
  while (out_open || err_open) {
    if (held_in_fd >= 0 && (r.out.find('\n') != std::string::npos || !out_open)) {
      close(held_in_fd);
      held_in_fd = -1;
    }
    pollfd fds[3] = {{out_fd, POLLIN, 0}, {err[0], POLLIN, 0}, {in_fd, POLLOUT, 0}};
    // The input entry is last, so a count of 2 leaves it out. The 30 s limit restarts with each
    // poll and does not bound the whole run.
    int n = poll(fds, in_fd >= 0 ? 3 : 2, 30000);
    if (n <= 0) {
      if (options.kill_when_silent) kill(pid, SIGKILL);
      break;
    }
    char buf[65536];
    for (int k = 0; k < 2; ++k) {
      if (!fds[k].revents) continue;
      ssize_t got = read(fds[k].fd, buf, sizeof buf);
      if (got > 0) (k == 0 ? r.out : r.err).append(buf, got);
      else (k == 0 ? out_open : err_open) = false;
      if (k == 0 && got > 0 && options.stdout_closed_after_first_read) {
        close(out_fd);
        out_fd = -1;  // poll skips it from now on
        out_open = false;
      }
    }
    if (in_fd >= 0 && fds[2].revents) {
      ssize_t put = write(in_fd, input.data() + written, input.size() - written);
      if (put > 0) written += put;
      // Any failure but a full pipe counts as everything written, which ends the feeding and lets
      // the output still be collected.
      if (put < 0 && errno != EAGAIN) written = input.size();
      if (written == input.size()) {
        if (options.close_input_after_a_line) held_in_fd = in_fd;
        else close(in_fd);
        in_fd = -1;
      }
    }
  }
  if (in_fd >= 0) close(in_fd);
  if (held_in_fd >= 0) close(held_in_fd);
  if (out_fd >= 0) close(out_fd);
  close(err[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // A child killed by SIGKILL gives 128 + 9 = 137; one whose exec failed gives 127.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

}  // namespace tovra::test
