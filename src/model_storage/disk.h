// The model folders' one blocking boundary.
//
// A model folder may sit on a disk that stops answering (an external disk
// gone to sleep, a network share whose server went away), and no
// file-system call can be cancelled. Every file-system call of the model
// stores (the chat and decision model stores, the storage folder's locks,
// inventory and move, the downloads) therefore goes through here: each
// operation runs as one job on a blocking worker (rt::offload) in the lane
// of the folder it touches, so a stuck folder holds at most rt::Lane::kWidth
// workers and later jobs for it wait behind them. The caller's wait is
// cancellable: a cancelled caller throws rt::Cancelled at once, and its job
// is abandoned (a job not started never starts: no rename, no removal, no
// lock; one that runs ends on its own when the disk answers, its result
// dropped, which closes what it opened). Jobs own what they use: paths and
// names by value, descriptors through SharedFd.
//
// Cleanups (closing a descriptor, giving up a lock and closing its file,
// removing a partial file) go through here too, as rt::clean_up jobs of the
// folder's lane: closing a file on such a disk waits for it as a flush does,
// giving up a lock on a share that keeps its locks waits for its server, and
// the agent waits for an aborted request to end before it reads on.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "rt/fd.h"
#include "rt/offload.h"

namespace tovra::model_storage::disk {

// A descriptor shared by a caller and the jobs it hands it to, so that a job
// left behind never finds its descriptor closed (and its number reused).
// The last owner closes it through clean_up().
using SharedFd = std::shared_ptr<const rt::UniqueFd>;

// The lane of the folder `folder`.
rt::Lane lane(const std::filesystem::path& folder);

// Runs the cleanup `job` in the lane of `folder`, in `order` (rt::clean_up:
// it holds the caller at most a moment once its scope is stopped or while
// it unwinds a failure, and otherwise only cancellably). Never throws.
void clean_up(const std::filesystem::path& folder, std::function<void()> job,
              rt::CleanupOrder order = rt::CleanupOrder::any) noexcept;

// Takes ownership of the open descriptor `fd` of a file or folder in
// `folder`: the last owner of the result closes it through clean_up().
SharedFd adopt(const std::filesystem::path& folder, int fd);

// Runs `fn()` as one job in the lane of `folder` and returns its result (or
// rethrows what it threw): for an operation made of several calls that
// belong together (an inventory, a lock file's creation and lock). `fn`
// must own what it uses.
template <class Fn>
auto run(const std::filesystem::path& folder, Fn&& fn) {
  return rt::offload(lane(folder), std::forward<Fn>(fn));
}

// For each of `names` inside `folder`, whether it is a regular file (links
// followed); any error counts as absent. One job.
std::vector<bool> regular_files(const std::filesystem::path& folder, std::vector<std::string> names);
// The same for one path (in the lane of its parent folder).
bool regular_file(const std::filesystem::path& path);

// std::filesystem::status of `path`; the error in `ec`.
std::filesystem::file_status status(const std::filesystem::path& path, std::error_code& ec);

// Creates `folder` and its missing parents (0777 less the umask); the error
// in the result, none when it exists.
std::error_code create_directories(const std::filesystem::path& folder);

// Opens the folder `folder` (O_RDONLY | O_DIRECTORY), for the *at() calls
// below and its own sync. Throws tovra::Error with the OS error text.
SharedFd open_folder(const std::filesystem::path& folder);

// open(2) of `path` with O_CLOEXEC added, retried on EINTR, in the lane of
// its parent folder. Throws tovra::Error with the OS error text.
SharedFd open(const std::filesystem::path& path, int flags, mode_t mode = 0);

// openat(2) of `name` in the open folder `dir` (whose path is `folder`)
// with O_CLOEXEC added, retried on EINTR. Throws tovra::Error with the OS
// error text.
SharedFd open_at(const std::filesystem::path& folder, const SharedFd& dir, std::string name, int flags,
                 mode_t mode = 0);

// Writes all of `buffer` to `file` (in `folder`) and hands the buffer back
// for reuse. Throws as rt::write_all does.
std::string write(const std::filesystem::path& folder, const SharedFd& file, std::string buffer);

// fsync(2) of an open file or folder. Throws "Could not flush a file to
// storage" with the OS error as cause.
void fsync(const std::filesystem::path& folder, const SharedFd& fd);

// rename(2) by path, in the lane of `folder`. Throws tovra::Error with the OS
// error text.
void rename(const std::filesystem::path& folder, std::filesystem::path from, std::filesystem::path to);

// Removes `name` from the open folder `dir` (whose path is `folder`) with
// unlinkat(2), which reaches the folder even after its disk was unmounted
// under it; every error is ignored. A cleanup: never throws, and holds its
// caller as clean_up() says, leaving a disk that does not answer to a
// worker that removes the file once it does.
void remove_at(const std::filesystem::path& folder, const SharedFd& dir, std::string name) noexcept;

}  // namespace tovra::model_storage::disk
