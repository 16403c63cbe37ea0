// Reaching files below the project root without following symbolic links:
// the internals that Workspace and the file tools share.
#pragma once

#include <sys/types.h>

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "rt/fd.h"

namespace tovra::tools::detail {

// The message for a path outside the root or inside ".git".
inline constexpr const char* kOutsideMessage = "The path points outside the project or into .git.";

// The components of the canonical `path` after those of `root`. Throws
// tovra::Error(kOutsideMessage) when `path` is not at or below `root`, or
// when a component below the root is ".git". The views point into `path`.
std::vector<std::string_view> below_root(const std::string& root, const std::string& path);

// Opens the folder `root` followed by `names`, one component at a time,
// each with O_DIRECTORY | O_NOFOLLOW, so a symbolic link anywhere on the
// way fails the open instead of leading elsewhere. Throws tovra::Error with
// the OS error text.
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
