// Running the built executable under one of its names and collecting its
// streams separately.
#pragma once

#include <string>
#include <vector>

namespace tovra::test {

struct Exec {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

// Runs build/bin/`name` (argument zero is `name`) with `args`, writing
// `input` to its standard input and then closing it. `env` entries
// ("KEY=value") are added to the test's environment, replacing any
// inherited entry of the same name.
Exec exec_tovra(const std::string& name, const std::vector<std::string>& args, const std::string& input = "",
                const std::vector<std::string>& env = {});

// Saves a connection named "fake" of `kind` for `model`, with the key
// "key", as the default through `tovra add-provider` with `env`; its base
// URL is `url` unless that is empty. Returns its id, or "" after recording
// a test failure.
std::string add_default_connection(const std::vector<std::string>& env, const std::string& url,
                                   const std::string& kind = "openai-compatible", const std::string& model = "m1");

// Opens a pseudo-terminal pair in raw mode, both ends close-on-exec; false
// (nothing open) when none can be had.
bool open_raw_pty(int& master, int& slave);

// The test's environment with each "KEY=value" of `env` in place of the
// inherited entry of that name (with both present, getenv would see
// whichever comes first), or added.
std::vector<std::string> child_environment(const std::vector<std::string>& env);

// What a test changes about the child's standard descriptors and
// environment.
struct ExecOptions {
  // Non-empty: standard output is this file, opened for writing (e.g.
  // "/dev/full"), and `Exec::out` stays empty.
  std::string stdout_file;
  // Standard output is a pipe whose reading end is already closed, so every
  // write to it fails with EPIPE; `Exec::out` stays empty.
  bool stdout_closed_pipe = false;
  // Standard output is a pipe whose reading end is closed as soon as the
  // first output has been read from it, so the writes after that fail with
  // EPIPE; `Exec::out` holds what was read.
  bool stdout_closed_after_first_read = false;
  // Descriptors 0-2 are closed in the child before exec; only what the
  // program writes to descriptor 3 is collected, in `Exec::out`.
  bool close_stdio = false;
  // The child starts with `env` alone, not the test's environment.
  bool empty_env = false;
  // 0, 1 or 2: only that descriptor is closed in the child before exec; the
  // other two are connected as usual.
  int closed_fd = -1;
  // Standard output, or standard error, is a pseudo-terminal in raw mode
  // (no newline translation), read through its master into `Exec::out` or
  // `Exec::err`.
  bool stdout_terminal = false;
  bool stderr_terminal = false;
  // After 30 s without output the child is killed (status 128 + 9) instead
  // of waited for without end, for tests whose fault is a hang.
  bool kill_when_silent = false;
  // Standard input stays open after the input until a whole line of output
  // has been read: for a request that must be answered before the end of
  // input aborts what still runs.
  bool close_input_after_a_line = false;
};

// Runs the executable at `path` with exactly `argv` (which may be empty,
// leaving no argument zero), otherwise as exec_tovra.
Exec exec_path(const std::string& path, const std::vector<std::string>& argv, const std::string& input = "",
               const std::vector<std::string>& env = {}, const ExecOptions& options = {});

}  // namespace tovra::test
