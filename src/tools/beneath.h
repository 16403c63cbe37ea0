// Reaching files below the project root without following symbolic links:
// the internals that Workspace and the file tools share.
//
// Everything here blocks in the file system, so callers run it on a
// blocking worker (rt::offload), one step of a tool at a time: a file
// system that stops answering (a network share whose server went away)
// then holds only that worker, and a cancelled run, or one past its
// deadline, stops waiting at once. A job owns what it uses (paths by value,
// descriptors through SharedFd), since it may still run after its caller
// has gone.
#pragma once

#include <sys/types.h>

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "rt/fd.h"

namespace tovra::tools::detail {

// The message for a path outside the root or inside ".git".
inline constexpr const char* kOutsideMessage = "The path points outside the project or into .git.";

// Workspace::resolve and Workspace::read of the workspace whose root is
// `root`, on the calling thread.
std::string resolve(const std::string& root, std::string_view path, bool new_file);
std::string read(const std::string& root, const std::string& path);

// The components of the canonical `path` after those of `root`. Throws
// tovra::Error(kOutsideMessage) when `path` is not at or below `root`, or
// when a component below the root is ".git". The views point into `path`.
std::vector<std::string_view> below_root(const std::string& root, const std::string& path);

// A descriptor shared by a caller and the jobs it hands it to: a job left
// behind by a cancelled wait keeps its own share, so the descriptor is not
// closed (and its number reused for another file) under it.
using SharedFd = std::shared_ptr<const rt::UniqueFd>;

// openat(2) relative to the folder `dir` with O_CLOEXEC added, retried on
// EINTR; -1 with errno set on failure.
int open_at(int dir, const std::string& name, int flags, mode_t mode = 0);

// Opens the folder `root` followed by `names`, one component at a time,
// each with O_PATH | O_DIRECTORY | O_NOFOLLOW: a folder passed through needs
// only search permission, and a symbolic link anywhere on the way fails the
// open instead of leading elsewhere. The descriptor serves the *at() calls
// and fstat; a listing opens its folder for reading from the parent
// instead. Throws tovra::Error with the OS error text.
rt::UniqueFd open_folder(const std::string& root, std::span<const std::string_view> names);

// A file's text and its permission bits.
struct FileText {
  std::string text;
  mode_t mode = 0;
};

// Reads the regular file `name` in the folder `dir` (opened O_NOFOLLOW and
// O_NONBLOCK, so neither a link nor a named pipe is entered): at most 512
// KiB of UTF-8. Throws tovra::Error with the messages of Workspace::read.
FileText read_file_at(int dir, const std::string& name);
// The same for an open descriptor (closed by the caller).
FileText read_open_file(int fd);

}  // namespace tovra::tools::detail
