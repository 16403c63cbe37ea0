// Process start-up and the three role bodies' common ending.
#pragma once

namespace tovra::main {

// Ignores SIGPIPE for the whole process (a write to a closed pipe becomes an
// ordinary error) and opens /dev/null on each of descriptors 0-2 that is
// closed, so no file opened later lands on a standard stream.
void start_process() noexcept;

// Chooses the role from argv[0], runs it and ends the process.
[[noreturn]] void main(int argc, char** argv);

}  // namespace tovra::main
