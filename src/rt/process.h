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

// Lets go of standard input, output and error: puts back standard input's
// own flags (restore_stdin_flags), then points all three at /dev/null. The
// reader of our output then sees its end, and the writer of our input sees
// it closed, as soon as the process is done with them, even while one of
// its threads still waits in the kernel on a disk that does not answer
// (which keeps the process, and with it the descriptors it has, alive
// until the disk answers). Async-signal-safe.
void release_standard_streams() noexcept;

// For the start of the process, while it has one thread: opens the
// descriptor of /dev/null that release_standard_streams() needs, and makes
// SIGHUP, SIGINT, SIGQUIT and SIGTERM release the standard streams before
// they end the process by their default action, as before. A signal that
// was ignored stays ignored; a SignalWatch (or EchoOff) takes its signal
// over while it lives.
void prepare_process_end() noexcept;

// Flushes standard output (and the C stdio buffers), gives unfinished
// cleanups their bounded wait (finish_cleanups), releases the standard
// streams, then ends the process at once with `status` through _exit: no
// static destructors run, so a worker still inside a native library cannot
// be torn down under its feet.
[[noreturn]] void end_process(int status) noexcept;

}  // namespace tovra::rt
