// `tovra --agent` as a child process driven through pipes, line by line.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovra::test {

// The signal state a child starts with beyond the defaults, as a parent
// that blocks or ignores signals passes it on; and whether it leads a
// process group of its own, as a shell's job does.
struct StartState {
  std::vector<int> blocked, ignored;
  bool own_group = false;
};

class AgentChild {
 public:
  // Starts build/bin/tovra --agent (or the executable at `path`, with
  // `args` after argument zero) with the test's environment, where each
  // "KEY=value" of `env` replaces (or adds) that variable. Standard input
  // is a pipe that send() writes to, or the descriptor `input` (which the
  // caller keeps) when one is given. The ending signals (SIGHUP, SIGINT,
  // SIGQUIT, SIGTERM) start at their default and unblocked, whatever the
  // tests inherited, unless `start` says otherwise.
  explicit AgentChild(const std::vector<std::string>& env, const std::string& path = "",
                      const std::vector<std::string>& args = {"--agent"}, int input = -1, StartState start = {});
  // Closes what is still open and reaps the child (killing it if needed).
  ~AgentChild();
  AgentChild(const AgentChild&) = delete;
  AgentChild& operator=(const AgentChild&) = delete;

  // Writes all of `text` to the child's standard input. Returns false when
  // the child stopped reading (its input pipe is gone).
  bool send(std::string_view text);
  void close_stdin();
  // Closes this end of the child's standard output, as a reader that goes away.
  void close_stdout();

  // The next line of standard output without its newline; nullopt at its
  // end, or after 30 s of silence.
  std::optional<std::string> next_line();

  // Reads until standard error holds `needle` (true), or it ends or stays
  // silent for 30 s (false).
  bool wait_for_stderr(std::string_view needle);
  pid_t pid() const { return pid_; }

  // Reads both streams to their end; false if either is still open after
  // `limit` (what came is kept, for out() and err()).
  bool streams_end_within(std::chrono::milliseconds limit);
  // The exit status (as wait() gives it) once the child can be reaped,
  // asked every 10 ms for `limit`; nullopt while it still runs (a thread
  // of it may be held in the kernel after its other threads ended).
  std::optional<int> status_within(std::chrono::milliseconds limit);

  // Closes standard input (unless told not to), reads the rest of both
  // streams and returns the exit status (128 + signal for a signal).
  int wait(bool close_input = true);
  // Standard output not yet taken by next_line, and standard error; both
  // complete after wait().
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

 private:
  bool pump(int timeout_ms);

  pid_t pid_ = -1;
  int in_ = -1, out_fd_ = -1, err_fd_ = -1;
  std::string out_, err_;
  int status_ = -1;
};

struct AgentRunResult {
  int status = -1;
  std::string out, err;
};

// Runs the agent over `input` (standard input closed after it) to its end.
AgentRunResult run_agent_process(const std::string& input, const std::vector<std::string>& env);

}  // namespace tovra::test
