// Process start-up and the three role bodies' common ending.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "support/error.h"

namespace tovra::main {

// Ignores SIGPIPE for the whole process (a write to a closed pipe becomes an
// ordinary error), opens /dev/null on each of descriptors 0-2 that is
// closed, so no file opened later lands on a standard stream, prepares the
// end of the process (rt::prepare_process_end), turns ONNX Runtime's
// telemetry off and initialises SQLite. Call first, while the process has
// one thread.
void start_process() noexcept;

// Runs `body` and returns its failure: a tovra::Error as it is, any other
// std::exception under its what() text; nothing when it returned. Other
// throws (cancellation) pass through.
std::optional<Error> run_caught(const std::function<void()>& body);

// Writes all of `text` to standard error; a failure to write changes
// nothing. Thread-safe (one write call per piece, never buffered).
void write_stderr(const std::string& text) noexcept;

// Chooses the role from argv[0], runs it and ends the process. The two
// harness roles, which are handed API keys, first make the process not
// dumpable (rt::keep_memory_private).
[[noreturn]] void main(int argc, char** argv);

}  // namespace tovra::main
