// File system helpers with the guarantees the stores rely on: comparisons
// of folder paths by component, a rename that never replaces, flushing to
// stable storage, advisory whole-file locks and free space.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovra::paths {

// The components of `path`: "/" first for an absolute path, then each name.
// Repeated and trailing separators and "." components are dropped; ".." is
// kept as it is (nothing is resolved, no file system access).
std::vector<std::string_view> components(std::string_view path);

// True when the two paths have the same components ("/a//b/./" equals
// "/a/b"; "/a/../b" does not equal "/b").
bool same_path(std::string_view a, std::string_view b);

// True when the components of `prefix` are the first components of `path`
// (a path starts with itself; "/a/bc" does not start with "/a/b").
bool starts_with(std::string_view path, std::string_view prefix);

// Renames `from` to `to` unless `to` exists. Returns false, changing
// nothing, when `to` exists. Uses renameat2(RENAME_NOREPLACE), and where
// the file system does not offer it, link() followed by unlink() (files
// only), removing the new link again when `from` cannot be unlinked. Never
// replaces the destination. Throws tovra::Error with the OS error as cause
// on any other failure, leaving `to` as it was (unless even the new link
// cannot be removed, when the file keeps both names).
bool rename_noreplace(const std::filesystem::path& from, const std::filesystem::path& to);

// The same, with `from` and `to` relative to the folder descriptors
// `from_dir` and `to_dir` (AT_FDCWD for the working folder), so that a
// caller holding an open folder is not redirected by a path swapped
// meanwhile.
bool rename_noreplace_at(int from_dir, const std::string& from, int to_dir, const std::string& to);

// Flushes an open file, a file by path, or a folder's entries to stable
// storage, retrying on EINTR. Throw tovra::Error with the OS error as cause.
void fsync_file(int fd);
void fsync_path(const std::filesystem::path& path);
void fsync_dir(const std::filesystem::path& dir);

// Bytes available to an unprivileged user on the file system holding
// `path` (f_frsize * f_bavail). Throws tovra::Error on failure.
std::uint64_t free_space(const std::filesystem::path& path);

// The text of `path` for JSON and messages. Throws tovra::Error "path
// contains invalid UTF-8 characters" when its bytes are not UTF-8.
const std::string& utf8_text(const std::filesystem::path& path);

// The running executable's path and folder, from /proc/self/exe (symbolic
// links resolved). Throw tovra::Error on failure.
std::filesystem::path own_executable();
std::filesystem::path own_executable_dir();

// An advisory lock on a whole file, held through flock(2) on a descriptor of
// its own, so two locks in one process conflict just as locks in two
// processes do. The descriptor is close-on-exec, so children never inherit
// the lock. Released (and closed) by the destructor. Movable, not copyable;
// one guard must not be used from two threads at once.
class FileLock {
 public:
  enum class Mode { Shared, Exclusive };

  // Opens `path` for reading and writing (creating it with mode 0666 less
  // the umask if `create`; never truncating it) and locks it without
  // waiting. Returns nothing at once when the lock is held in a conflicting
  // mode: every lock of the app fails fast, so there is no blocking form
  // (a blocked flock could not be cancelled). Throws tovra::Error when the
  // file cannot be opened or locked for another reason.
  static std::optional<FileLock> try_acquire(const std::filesystem::path& path, Mode mode, bool create = true);

  // The same lock on a descriptor the caller opened (for example read-only),
  // which the guard owns from now on, whatever happens: nothing (and the
  // descriptor closed) when the lock is held in a conflicting mode; throws
  // tovra::Error with the OS error as cause (descriptor closed) when flock
  // fails otherwise.
  static std::optional<FileLock> try_lock(int fd, Mode mode);

  FileLock(FileLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

  // The locked descriptor (still owned by the guard).
  int fd() const noexcept { return fd_; }
  // Releases the lock now; the destructor then does nothing.
  void release() noexcept;
  // Gives up the lock but keeps the descriptor open (flock's LOCK_UN, which
  // does not wait for a flush as a close may, but does wait for a file
  // system that keeps its locks itself, as a network share does); release()
  // or the destructor still closes it.
  void unlock() noexcept;

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace tovra::paths
