// Guarding and ending the process.
#pragma once

#include <string>

#include "support/error.h"

namespace tovra::rt {

// The command line's failure line: "tovra: ", the message, ": " and each
// cause in order, and a newline.
std::string failure_line(const Error& failure);

// Marks this process not dumpable, as ssh-agent does, for the processes that
// hold an API key: other processes of the same user (the shell commands a
// chat runs among them) can no longer read its memory or environment
// through /proc/PID/mem or attach to it, and a crash writes no core file.
// The process still reads its own /proc/self entries that matter here (exe,
// cgroup, mountinfo, maps, fd) and its children's; children start dumpable
// again, since exec resets the mark. A failure changes nothing. Call early,
// before a key is read.
void keep_memory_private() noexcept;

// Flushes standard output (and the C stdio buffers), then ends the process at
// once with `status` through _exit: no static destructors run, so a worker
// still inside a native library cannot be torn down under its feet.
[[noreturn]] void end_process(int status) noexcept;

}  // namespace tovra::rt
