// Running a helper program from a test and collecting what it printed.
#pragma once

#include <string>
#include <vector>

namespace tovra::test {

struct CommandResult {
  // The exit status if the program exited; 128 + the signal number if a
  // signal ended it; -1 if it could not be started.
  int exit_code = -1;
  // Standard output and standard error, interleaved as written.
  std::string output;
};

// Runs argv[0] (looked up on PATH if it has no '/') with arguments argv[1..],
// the test's environment, stdin from /dev/null, and waits for it to end.
// Never throws for a failing program; the failure is in the result.
// Thread-safe (each call has its own pipe and child).
CommandResult run_command(const std::vector<std::string>& argv);

// "arg1 arg2 ..." with shell-style quoting, for failure messages.
std::string command_text(const std::vector<std::string>& argv);

}  // namespace tovra::test
