// The advisory locks that keep downloads, loaded models and a change of the
// model storage folder apart, across processes and within one. Every lock is
// a whole-file flock taken without waiting: a busy lock fails at once. Each
// call below is one job of disk.h: cancellable while the disk does not
// answer, which includes a network share that keeps its locks on its server
// (taking or giving up a lock there waits for that server).
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "model_storage/disk.h"
#include "support/paths.h"

namespace tovra::model_storage {

// "Model storage is in use. Finish downloads and stop affected local
// models, then try again."
inline constexpr std::string_view kInUse =
    "Model storage is in use. Finish downloads and stop affected local models, then try again.";

enum class LockMode { Shared, Exclusive };

// When a released lock is free for others.
enum class LockRelease {
  // With the close of its file, after the earlier cleanups of its folder:
  // a lock that guards partial files is free only once they are gone.
  after_cleanups,
  // Before the close of its file, whatever the earlier cleanups of its
  // folder: unlocked by a cleanup that starts at once
  // (rt::CleanupOrder::at_once), even while the folder's cleanups are all
  // stuck on closes the disk holds, and then closed by a cleanup of the
  // folder. Where the kernel keeps the locks (a local disk) it is free once
  // the release returns, even while the disk holds every close (a flush);
  // on a share that keeps its locks, once its server answers the unlock. A
  // lock on a file or folder that is only used guards no file.
  at_once,
};

// An open file holding a lock; destroying the guard releases it. The
// release is made of cleanups of the file's folder (disk::clean_up): the
// close of an after_cleanups lock; the unlock of an at_once lock and then
// its close. Each holds the owner as a cleanup does: a disk that stops
// answering, or a share whose server keeps its locks and went away, holds
// an owner that is stopped a moment at most, and the lock is given up, and
// its file closed, once the disk answers (an unlock the owner stopped
// waiting for is followed by its close on the unlock's own worker). Each
// at_once lock whose unlock the share holds keeps one blocking worker
// until then, beside the folder's other cleanups. Movable, not copyable.
class Lock {
 public:
  // Takes `held`, a lock on a file in `folder`.
  Lock(std::filesystem::path folder, paths::FileLock held,
       LockRelease when = LockRelease::after_cleanups) noexcept
      : folder_(std::move(folder)), held_(std::move(held)), when_(when) {}
  Lock(Lock&& other) noexcept = default;
  Lock& operator=(Lock&& other) noexcept;
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;
  ~Lock() { release(); }

  // The locked descriptor (still owned by the guard).
  int fd() const noexcept { return held_.fd(); }
  // Releases the lock now, as the destructor would; the destructor then
  // does nothing.
  void release() noexcept;

 private:
  std::filesystem::path folder_;
  paths::FileLock held_;
  LockRelease when_ = LockRelease::after_cleanups;
};

// Creates the parent folders of `lock_file` (mode 0777 less the umask),
// opens or creates the file (0666, never truncated) and locks it without
// waiting, to be released as `when` says. Throws "Missing model storage
// folder" for a path without a parent, the file system's message when
// creating or opening fails, and kInUse (with the system's error as cause)
// when the lock cannot be taken.
Lock lock(const std::filesystem::path& lock_file, LockMode mode,
          LockRelease when = LockRelease::after_cleanups);

// A shared lock on "model-storage.lock" in the data folder: held by an
// agent install so that the storage folder cannot change under it.
Lock read_settings(const std::filesystem::path& data_folder);

// A shared lock on ".tovra-storage-use.lock" in a model folder: held by
// every download into that folder, taken exclusively by a move. Released
// before its close (LockRelease::at_once).
Lock use_directory(const std::filesystem::path& folder);

// Opens an existing model file read-only and takes a shared lock on it, for
// as long as the model is in use; released before its close
// (LockRelease::at_once). Throws "Could not open the local model file." (OS
// cause) or "Model storage is being moved. Retry after the move finishes."
// (the lock's error as cause when there is one).
Lock use_file(const std::filesystem::path& file);

// use_file for each name inside `folder`, in order; on the first failure
// the files opened so far are closed and that failure is thrown.
std::vector<Lock> lock_model_files(const std::filesystem::path& folder, const std::vector<std::string>& names);

// Renames `source` to `target` only if `target` does not exist. Throws the
// system's error (the file-exists error for an existing target), leaving
// both as they were. Flushes nothing.
void publish(const std::filesystem::path& source, const std::filesystem::path& target);

// Removes the file `name` of an open folder when destroyed, through the
// folder's descriptor (disk::remove_at: it still reaches a disk unmounted
// under the folder), ignoring every error (also that nothing is there). No
// release: after a publish the name is free.
class Partial {
 public:
  // `folder` is the path of the open folder `dir`.
  Partial(std::filesystem::path folder, disk::SharedFd dir, std::string name)
      : folder_(std::move(folder)), dir_(std::move(dir)), name_(std::move(name)), path_(folder_ / name_) {}
  ~Partial();
  Partial(const Partial&) = delete;
  Partial& operator=(const Partial&) = delete;
  const std::filesystem::path& path() const { return path_; }
  const std::string& name() const { return name_; }
  const disk::SharedFd& dir() const { return dir_; }

 private:
  std::filesystem::path folder_;
  disk::SharedFd dir_;
  std::string name_;
  std::filesystem::path path_;
};

}  // namespace tovra::model_storage
