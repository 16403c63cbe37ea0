// Guarding and ending the process.
//
// What every end of a process guarantees (a role's return through
// end_process, a failure line, the end of its input, a watched signal, or
// an ending signal's default action):
// - the commands it started are killed: each one's process group and
//   session get SIGKILL (rt::kill_started_groups), also a command whose
//   spawn was under way; one whose start a disk holds (its change into its
//   working folder) is killed at once and never execs, however soon the
//   disk answers, and the end waits for its spawn a second at most; held
//   there, it holds none of the standard streams; only SIGKILL to this
//   process can leave one behind; a process it did not start (a job that a
//   shell left to it by exec) is not touched;
// - a terminal whose echo was turned off for a secret has its settings
//   back, and what was typed there and not read is discarded (rt::EchoOff);
// - the locks on files and folders that it only used (a model it ran, a
//   folder it downloaded into) are given up before their files' closes
//   (model_storage::LockRelease::at_once), each by a cleanup of its folder
//   that starts at once, also while the folder's other cleanups are stuck,
//   and that the end waits for briefly at most; at an ending signal's
//   default action the kernel gives them up with the process;
// - standard input, output and error are let go of: the reader of its
//   output sees the end, the writer of its input sees it closed.
// A disk that does not answer can still hold what must reach it: the
// removal of a partial file and the download lock that guards it (free only
// once the partial is gone), the closes of files in its folders, and, on a
// share that keeps its locks on its server (NFS, SMB), the giving up of any
// lock there. Those keep the process in the kernel until the disk answers,
// holding nothing else listed here.
#pragma once

#include <signal.h>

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
// descriptor of /dev/null that release_standard_streams() needs, notes the
// children it was left (rt::note_inherited_children), unblocks
// SIGHUP, SIGINT, SIGQUIT and SIGTERM (a parent may have passed them on
// blocked), and makes them kill the started commands and release the
// standard streams before they end the process by their default action, as
// before. A signal that was ignored stays ignored; a SignalWatch (or
// EchoOff) takes its signal over while it lives.
void prepare_process_end() noexcept;

// SIGHUP, SIGINT, SIGQUIT and SIGTERM: the signals that end a process by
// default and that every end above is prepared for. Async-signal-safe.
sigset_t ending_signals() noexcept;

// Marks the process as ending: from then on nothing new leaves it, so that
// a thread still at work while the end kills its commands cannot act on
// what it sees. Child::spawn starts no child in a group of its own, and the
// HTTP client sends no request. Done first by kill_started_groups(), so by
// every end. Async-signal-safe.
void mark_process_ending() noexcept;
// Whether mark_process_ending() was called. Async-signal-safe.
bool process_ending() noexcept;

// Kills the started commands (kill_started_groups), flushes standard output
// (and the C stdio buffers), gives unfinished cleanups their bounded wait
// (finish_cleanups), releases the standard streams, then ends the process
// at once with `status` through _exit: no static destructors run, so a
// worker still inside a native library cannot be torn down under its feet.
[[noreturn]] void end_process(int status) noexcept;

}  // namespace tovra::rt
