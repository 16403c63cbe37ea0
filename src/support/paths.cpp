/*
 * Compares paths purely as text and wraps Linux file calls, turning their failures into
 * exceptions. Two outcomes are ordinary results instead: a rename whose target exists gives false,
 * and a lock held elsewhere gives an empty optional. Files are opened through open_retrying, which
 * makes the descriptors close-on-exec. A FileLock owns one descriptor, with -1 meaning none;
 * try_acquire opens the file and passes it to try_lock, which either wraps it in a guard or closes
 * it.
 */
#include "support/paths.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "support/error.h"
#include "support/text.h"

namespace tovra::paths {

// The results are views into `path`, whose text must outlive them. "/a//./b/" gives "/", "a" and
// "b".
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.starts_with('/')) out.push_back("/");
  std::size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    const std::size_t start = i;
    while (i < path.size() && path[i] != '/') ++i;
    const std::string_view name = path.substr(start, i - start);
    if (!name.empty() && name != ".") out.push_back(name);
  }
  return out;
}

bool same_path(std::string_view a, std::string_view b) { return components(a) == components(b); }

bool starts_with(std::string_view path, std::string_view prefix) {
  const auto p = components(path);
  const auto q = components(prefix);
  // Checked first because the loop indexes p by positions of q.
  if (q.size() > p.size()) return false;
  for (std::size_t i = 0; i < q.size(); ++i)
    if (p[i] != q[i]) return false;
  return true;
}

bool rename_noreplace(const std::filesystem::path& from, const std::filesystem::path& to) {
  return rename_noreplace_at(AT_FDCWD, from.string(), AT_FDCWD, to.string());
}

bool rename_noreplace_at(int from_dir, const std::string& from, int to_dir, const std::string& to) {
  const std::string what = "Could not rename " + from + " to " + to;
  if (::renameat2(from_dir, from.c_str(), to_dir, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  int err = errno;
  if (err == EEXIST) return false;
  // EINVAL and ENOSYS mean the flag or the call is not supported, so only these go on to the link
  // method.
  if (err != EINVAL && err != ENOSYS) throw os_error(what, err);
  // The file system cannot rename without replacing: a hard link refuses an
  // existing name just the same, and the unlink completes the move.
  if (::linkat(from_dir, from.c_str(), to_dir, to.c_str(), 0) != 0) {
    err = errno;
    // The name may also have been taken since the first attempt, which is still a plain refusal.
    if (err == EEXIST) return false;
    throw os_error(what, err);
  }
  if (::unlinkat(from_dir, from.c_str(), 0) != 0) {
    // Saved before the clean-up unlink, which may overwrite errno; the error reported is the one
    // that stopped the move.
    err = errno;
    // The link alone would leave the file under both names behind a failed
    // call: take the new name away again, so a failure changes nothing.
    ::unlinkat(to_dir, to.c_str(), 0);
    throw os_error(what, err);
  }
  return true;
}

namespace {

// open(2) retried on EINTR; -1 with errno set on failure.
int open_retrying(const std::filesystem::path& path, int flags, mode_t mode = 0) {
  int fd;
  do fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  while (fd < 0 && errno == EINTR);
  return fd;
}

// fsync(2) retried on EINTR; 0, or the errno of the failure.
int fsync_retrying(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

void fsync_opened(const std::filesystem::path& path, int flags, const char* what) {
  const int fd = open_retrying(path, flags);
  if (fd < 0) throw os_error(std::string(what) + " " + path.string(), errno);
  // The error is held as a number so that close() cannot disturb it and the descriptor is closed
  // before any throw.
  const int err = fsync_retrying(fd);
  ::close(fd);
  if (err != 0) throw os_error(std::string(what) + " " + path.string(), err);
}

}  // namespace

void fsync_file(int fd) {
  if (const int err = fsync_retrying(fd)) throw os_error("Could not flush a file to storage", err);
}

void fsync_path(const std::filesystem::path& path) { fsync_opened(path, O_RDONLY, "Could not flush"); }

// A new or renamed file's name is stored in its folder, so flushing the file alone does not make
// the name durable. O_DIRECTORY makes the open fail on anything but a folder.
void fsync_dir(const std::filesystem::path& dir) {
  fsync_opened(dir, O_RDONLY | O_DIRECTORY, "Could not flush the folder");
}

std::uint64_t free_space(const std::filesystem::path& path) {
  struct statvfs st{};
  if (::statvfs(path.c_str(), &st) != 0) throw os_error("Could not read the free space of " + path.string(), errno);
  // Both factors are widened first, so the product is computed in 64 bits.
  return std::uint64_t(st.f_frsize) * std::uint64_t(st.f_bavail);
}

std::filesystem::path own_executable() {
  std::string buf(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) throw os_error("Could not locate the running executable", errno);
    // readlink cuts a long path silently and adds no terminator, so a result that fills the buffer
    // may be incomplete. Only a shorter one is accepted; otherwise the size goes from 256 to 512
    // and on.
    if (std::size_t(n) < buf.size()) {
      buf.resize(std::size_t(n));
      return buf;
    }
    buf.resize(buf.size() * 2);  // possibly truncated: retry larger
  }
}

// Returns a reference into `path`, valid only while that object lives unchanged.
const std::string& utf8_text(const std::filesystem::path& path) {
  if (!text::is_utf8(path.native())) throw Error("path contains invalid UTF-8 characters");
  return path.native();
}

std::filesystem::path own_executable_dir() { return own_executable().parent_path(); }

// ---- FileLock ----

namespace {

int open_lock_file(const std::filesystem::path& path, bool create) {
  const int fd = open_retrying(path, O_RDWR | (create ? O_CREAT : 0), 0666);
  if (fd < 0) throw os_error("Could not open the lock file " + path.string(), errno);
  return fd;
}

// flock result: 0 locked, EWOULDBLOCK when held elsewhere.
int lock_fd(int fd, FileLock::Mode mode) {
  const int op = (mode == FileLock::Mode::Shared ? LOCK_SH : LOCK_EX) | LOCK_NB;
  while (::flock(fd, op) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

}  // namespace

std::optional<FileLock> FileLock::try_acquire(const std::filesystem::path& path, Mode mode, bool create) {
  const int fd = open_lock_file(path, create);
  try {
    return try_lock(fd, mode);
  } catch (const Error& e) {
    // try_lock knows only a descriptor, so the path is added here. It has already closed the
    // descriptor, which must not be closed again.
    throw e.context("Could not lock " + path.string());
  }
}

std::optional<FileLock> FileLock::try_lock(int fd, Mode mode) {
  const int err = lock_fd(fd, mode);
  if (err == 0) return FileLock(fd);
  ::close(fd);
  if (err == EWOULDBLOCK) return std::nullopt;
  throw Error(os_error_text(err));
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  // Without this test, self-assignment would close the descriptor and lose the lock.
  if (this != &other) {
    release();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

FileLock::~FileLock() { release(); }

void FileLock::unlock() noexcept {
  if (fd_ < 0) return;
  // Repeats only on EINTR; another failure ends the loop unreported, and the descriptor stays
  // owned either way.
  while (::flock(fd_, LOCK_UN) != 0 && errno == EINTR) {
  }
}

void FileLock::release() noexcept {
  if (fd_ < 0) return;
  // Closing the only descriptor of the open file description drops the lock.
  ::close(fd_);
  // Makes a second call, or the destructor, do nothing; closing the old number again could hit a
  // descriptor opened since.
  fd_ = -1;
}

}  // namespace tovra::paths
