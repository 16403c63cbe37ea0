#include "tools/workspace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "rt/offload.h"
#include "support/error.h"
#include "support/paths.h"
#include "support/text.h"
#include "tools/beneath.h"

namespace tovra::tools {

namespace {

constexpr const char* kRelativeMessage =
    "Use a relative project path without '..' or '.git'. Use '.' for the attached project root (for example, "
    "list_files with {\"path\":\".\"}).";
constexpr const char* kNulMessage = "file name contained an unexpected NUL byte";
constexpr std::size_t kMaxInstructionBytes = 32'768;

// realpath(3) on a blocking worker: the canonical path, or the OS error as
// the message. A NUL byte would silently cut the path short, so it is
// refused first.
std::string canonical(const std::string& path) {
  if (path.find('\0') != std::string::npos) throw Error(kNulMessage);
  return rt::offload([path] {
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) throw Error(os_error_text(errno));
    std::string out(resolved);
    std::free(resolved);
    return out;
  });
}

// Whether `path` names something, symbolic links followed (stat(2) on a
// blocking worker); with `directory`, whether it is a folder.
bool exists(const std::string& path, bool directory) {
  return rt::offload([path, directory] {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && (!directory || S_ISDIR(st.st_mode));
  });
}

std::string join(const std::string& dir, std::string_view name) {
  std::string out = dir;
  if (!out.ends_with('/')) out += '/';
  out += name;
  return out;
}

}  // namespace

std::string bounded(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  std::size_t i = max_bytes;
  while (i > 0 && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) --i;
  std::string out(text.substr(0, i));
  out += "\n[output truncated]";
  return out;
}

std::shared_ptr<const Workspace> Workspace::open(std::string_view project_path) {
  if (!project_path.starts_with('/')) throw Error("Project path must be absolute.");
  std::string root;
  try {
    root = canonical(std::string(project_path));
  } catch (const Error& e) {
    throw e.context("The project folder is unavailable.");
  }
  if (!exists(root, true)) throw Error("Choose an existing project directory.");
  return std::shared_ptr<const Workspace>(new Workspace(std::move(root)));
}

std::string Workspace::resolve(std::string_view path, bool new_file) const {
  const auto names = paths::components(path);
  if (path.starts_with('/')) throw Error(kRelativeMessage);
  for (const auto name : names)
    if (name == ".." || name == ".git") throw Error(kRelativeMessage);
  // The system calls would see the path cut short at a NUL byte.
  if (path.find('\0') != std::string_view::npos) throw Error(kNulMessage);

  std::string candidate;
  if (!new_file) {
    candidate = canonical(path.empty() ? root_ : join(root_, path));
  } else {
    // The file itself need not exist: canonicalise its folder and keep the
    // name as given, so a final link is not followed.
    if (names.empty()) {
      // The root itself, or its parent for a root of "/": a new file must
      // lie strictly below the root, or its temporary file would be made
      // in the folder that holds the project.
      if (paths::components(root_).size() <= 1) throw Error("Missing parent directory.");
      throw Error(detail::kOutsideMessage);
    }
    std::string parent = root_;
    for (std::size_t i = 0; i + 1 < names.size(); ++i) parent = join(parent, names[i]);
    candidate = join(canonical(parent), names.back());
  }
  const auto below = detail::below_root(root_, candidate);
  if (new_file && below.empty()) throw Error(detail::kOutsideMessage);
  return candidate;
}

std::string Workspace::read(const std::string& path) const {
  const auto below = detail::below_root(root_, path);
  if (below.empty()) return detail::read_open_file(detail::open_folder(root_, {})).text;
  const detail::SharedFd dir = detail::open_folder(root_, std::span(below).first(below.size() - 1));
  return detail::read_file_at(dir, std::string(below.back())).text;
}

std::optional<std::string> Workspace::instructions() const {
  std::string path;
  try {
    path = resolve("AGENTS.md", false);
  } catch (const Error&) {
    if (!exists(join(root_, "AGENTS.md"), false)) return std::nullopt;
    throw;
  }
  return bounded(read(path), kMaxInstructionBytes);
}

namespace detail {

std::vector<std::string_view> below_root(const std::string& root, const std::string& path) {
  const auto root_names = paths::components(root);
  auto names = paths::components(path);
  if (names.size() < root_names.size()) throw Error(kOutsideMessage);
  for (std::size_t i = 0; i < root_names.size(); ++i)
    if (names[i] != root_names[i]) throw Error(kOutsideMessage);
  names.erase(names.begin(), names.begin() + std::ptrdiff_t(root_names.size()));
  for (const auto name : names)
    if (name == ".git" || name == "..") throw Error(kOutsideMessage);
  return names;
}

int open_at(int dir, const std::string& name, int flags, mode_t mode) {
  int fd;
  do fd = ::openat(dir, name.c_str(), flags | O_CLOEXEC, mode);
  while (fd < 0 && errno == EINTR);
  return fd;
}

namespace {

// Passing through a folder needs only its search permission: a folder the
// user may search but not list (mode 0111) or not read (0333) still leads
// to the files in it, as it does for cat.
constexpr int kFolderFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW;

// The text of the regular file open on `fd` (read on the calling worker).
FileText read_open(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) throw Error(os_error_text(errno));
  if (!S_ISREG(st.st_mode)) throw Error("Choose a regular file.");
  FileText out;
  out.mode = st.st_mode & 07777;
  out.text.resize(kMaxFileBytes + 1);
  std::size_t got = 0;
  while (got < out.text.size()) {
    const ssize_t n = ::read(fd, out.text.data() + got, out.text.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw Error(os_error_text(errno));
    }
    if (n == 0) break;
    got += std::size_t(n);
  }
  if (got > kMaxFileBytes) throw Error("File exceeds the 512 KiB limit; use a targeted command.");
  out.text.resize(got);
  if (const auto err = text::check_utf8(out.text)) throw Error("This file is not UTF-8 text.", {err->message()});
  return out;
}

}  // namespace

SharedFd open_folder(const std::string& root, std::span<const std::string_view> names) {
  // The whole walk is one job: it ends with one descriptor or one failure.
  std::vector<std::string> walk(names.begin(), names.end());
  rt::UniqueFd dir = rt::offload([root, walk = std::move(walk)] {
    rt::UniqueFd dir(open_at(AT_FDCWD, root, kFolderFlags));
    if (!dir) throw Error(os_error_text(errno));
    for (const auto& name : walk) {
      rt::UniqueFd next(open_at(dir.get(), name, kFolderFlags));
      if (!next) throw Error(os_error_text(errno));
      dir = std::move(next);
    }
    return dir;
  });
  return std::make_shared<const rt::UniqueFd>(std::move(dir));
}

FileText read_open_file(const SharedFd& fd) {
  return rt::offload([fd] { return read_open(fd->get()); });
}

FileText read_file_at(const SharedFd& dir, const std::string& name) {
  return rt::offload([dir, name] {
    const rt::UniqueFd fd(open_at(dir->get(), name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK));
    if (!fd) throw Error(os_error_text(errno));
    return read_open(fd.get());
  });
}

}  // namespace detail

}  // namespace tovra::tools
