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

// realpath(3): the canonical path, or the OS error as the message. A NUL
// byte would silently cut the path short, so it is refused first.
std::string canonical(const std::string& path) {
  if (path.find('\0') != std::string::npos) throw Error(kNulMessage);
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) throw Error(os_error_text(errno));
  std::string out(resolved);
  std::free(resolved);
  return out;
}

// Appends `name` to the path `dir` in place, with one slash between.
void append_name(std::string& dir, std::string_view name) {
  if (!dir.ends_with('/')) dir += '/';
  dir += name;
}

std::string join(const std::string& dir, std::string_view name) {
  std::string out = dir;
  append_name(out, name);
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
  std::string root = rt::offload([path = std::string(project_path)] {
    std::string root;
    try {
      root = canonical(path);
    } catch (const Error& e) {
      throw e.context("The project folder is unavailable.");
    }
    struct stat st{};
    if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) throw Error("Choose an existing project directory.");
    return root;
  });
  return std::shared_ptr<const Workspace>(new Workspace(std::move(root)));
}

std::string Workspace::resolve(std::string_view path, bool new_file) const {
  return rt::offload([root = root_, path = std::string(path), new_file] { return detail::resolve(root, path, new_file); });
}

std::string Workspace::read(const std::string& path) const {
  return rt::offload([root = root_, path] { return detail::read(root, path); });
}

std::optional<std::string> Workspace::instructions() const {
  return rt::offload([root = root_]() -> std::optional<std::string> {
    std::string path;
    try {
      path = detail::resolve(root, "AGENTS.md", false);
    } catch (const Error&) {
      struct stat st{};
      if (::stat(join(root, "AGENTS.md").c_str(), &st) != 0) return std::nullopt;
      throw;
    }
    return bounded(detail::read(root, path), kMaxInstructionBytes);
  });
}

namespace detail {

std::string resolve(const std::string& root, std::string_view path, bool new_file) {
  const auto names = paths::components(path);
  if (path.starts_with('/')) throw Error(kRelativeMessage);
  for (const auto name : names)
    if (name == ".." || name == ".git") throw Error(kRelativeMessage);
  // The system calls would see the path cut short at a NUL byte.
  if (path.find('\0') != std::string_view::npos) throw Error(kNulMessage);

  std::string candidate;
  if (!new_file) {
    candidate = canonical(path.empty() ? root : join(root, path));
  } else {
    // The file itself need not exist: canonicalise its folder and keep the
    // name as given, so a final link is not followed.
    if (names.empty()) {
      // The root itself, or its parent for a root of "/": a new file must
      // lie strictly below the root, or its temporary file would be made
      // in the folder that holds the project.
      if (paths::components(root).size() <= 1) throw Error("Missing parent directory.");
      throw Error(kOutsideMessage);
    }
    // Grown in place: a copy per component would make a deep path cost
    // the square of its length.
    std::string parent = root;
    for (std::size_t i = 0; i + 1 < names.size(); ++i) append_name(parent, names[i]);
    candidate = join(canonical(parent), names.back());
  }
  const auto below = below_root(root, candidate);
  if (new_file && below.empty()) throw Error(kOutsideMessage);
  return candidate;
}

std::string read(const std::string& root, const std::string& path) {
  const auto below = below_root(root, path);
  if (below.empty()) return read_open_file(open_folder(root, {}).get()).text;
  const rt::UniqueFd dir = open_folder(root, std::span(below).first(below.size() - 1));
  return read_file_at(dir.get(), std::string(below.back())).text;
}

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

}  // namespace

rt::UniqueFd open_folder(const std::string& root, std::span<const std::string_view> names) {
  rt::UniqueFd dir(open_at(AT_FDCWD, root, kFolderFlags));
  if (!dir) throw Error(os_error_text(errno));
  for (const auto name : names) {
    rt::UniqueFd next(open_at(dir.get(), std::string(name), kFolderFlags));
    if (!next) throw Error(os_error_text(errno));
    dir = std::move(next);
  }
  return dir;
}

FileText read_open_file(int fd) {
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

FileText read_file_at(int dir, const std::string& name) {
  const rt::UniqueFd fd(open_at(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) throw Error(os_error_text(errno));
  return read_open_file(fd.get());
}

}  // namespace detail

}  // namespace tovra::tools
