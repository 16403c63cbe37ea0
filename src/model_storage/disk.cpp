/*
 * Carries out the model stores' file-system calls, each as a job that run() hands to a worker in
 * the folder's lane. Jobs capture copies, since an abandoned one can outlive its caller's stack.
 * The functions that open something pass the new descriptor to adopt() while still inside the job,
 * so its close later returns to the same folder's lane through clean_up().
 */
#include "model_storage/disk.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "support/error.h"
#include "support/paths.h"

namespace tovra::model_storage::disk {

rt::Lane lane(const std::filesystem::path& folder) { return rt::Lane::of(folder.native()); }

void clean_up(const std::filesystem::path& folder, std::function<void()> job, rt::CleanupOrder order) noexcept {
  // Declared outside the try so that a default lane is left when lane() throws; this function is
  // noexcept, so an escaping exception would end the process.
  rt::Lane of_folder;
  try {
    of_folder = lane(folder);
  } catch (...) {  // no memory for the lane: the job still runs, in none
  }
  rt::clean_up(of_folder, std::move(job), order);
}

SharedFd adopt(const std::filesystem::path& folder, int fd) {
  // Owned before the allocation below, so a failing new does not leave the descriptor as a bare
  // number.
  rt::UniqueFd owned(fd);
  // The last owner may be a request's own thread: the close goes to the
  // folder's cleanups.
  return SharedFd(new rt::UniqueFd(std::move(owned)), [folder](const rt::UniqueFd* file) {
    // The number is taken out first, so that the delete closes nothing on this thread and only the
    // queued job does. The cast is sound because adopt() created the object non-const.
    const int last = const_cast<rt::UniqueFd*>(file)->release();
    delete file;
    clean_up(folder, [last] { ::close(last); });
  });
}

std::vector<bool> regular_files(const std::filesystem::path& folder, std::vector<std::string> names) {
  return run(folder, [folder, names = std::move(names)] {
    std::vector<bool> found;
    found.reserve(names.size());
    for (const std::string& name : names) {
      std::error_code ec;
      // The error_code overload turns a failure into false instead of a throw, so the answers stay
      // in step with `names`: a present "a" and a missing "b" give {true, false}.
      found.push_back(std::filesystem::is_regular_file(folder / name, ec));
    }
    return found;
  });
}

bool regular_file(const std::filesystem::path& path) {
  return run(path.parent_path(), [path] {
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec);
  });
}

std::filesystem::file_status status(const std::filesystem::path& path, std::error_code& ec) {
  // The job returns its error by value rather than writing to `ec`, which may be gone by the time
  // an abandoned job ends. If the wait throws, `ec` is left as it was.
  auto [st, error] = run(path.parent_path(), [path] {
    std::error_code e;
    std::filesystem::file_status s = std::filesystem::status(path, e);
    return std::pair(s, e);
  });
  ec = error;
  return st;
}

std::error_code create_directories(const std::filesystem::path& folder) {
  return run(folder, [folder] {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    return ec;
  });
}

SharedFd open_folder(const std::filesystem::path& folder) {
  return run(folder, [folder]() -> SharedFd {
    int fd;
    do fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    // errno belongs to the thread, so it is read here on the worker, not by the caller.
    if (fd < 0) throw Error(os_error_text(errno));
    return adopt(folder, fd);
  });
}

SharedFd open(const std::filesystem::path& path, int flags, mode_t mode) {
  std::filesystem::path folder = path.parent_path();
  return run(folder, [path, folder, flags, mode]() -> SharedFd {
    int fd;
    do fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) throw Error(os_error_text(errno));
    return adopt(folder, fd);
  });
}

SharedFd open_at(const std::filesystem::path& folder, const SharedFd& dir, std::string name, int flags, mode_t mode) {
  return run(folder, [folder, dir, name = std::move(name), flags, mode]() -> SharedFd {
    int fd;
    // `name` is resolved against `dir`; `folder` only picks the lane and the later close. The
    // captured `dir` keeps the folder open until the call returns.
    do fd = ::openat(dir->get(), name.c_str(), flags | O_CLOEXEC, mode);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) throw Error(os_error_text(errno));
    return adopt(folder, fd);
  });
}

std::string write(const std::filesystem::path& folder, const SharedFd& file, std::string buffer) {
  return run(folder, [file, buffer = std::move(buffer)]() mutable {
    rt::write_all(file->get(), buffer);
    // A captured buffer is not moved out implicitly; without std::move and the mutable lambda it
    // would be copied.
    return std::move(buffer);
  });
}

void fsync(const std::filesystem::path& folder, const SharedFd& fd) {
  run(folder, [fd] { paths::fsync_file(fd->get()); });
}

void rename(const std::filesystem::path& folder, std::filesystem::path from, std::filesystem::path to) {
  run(folder, [from = std::move(from), to = std::move(to)] {
    // An existing file at `to` is replaced, unlike in publish(), which refuses.
    if (::rename(from.c_str(), to.c_str()) != 0) throw Error(os_error_text(errno));
  });
}

void remove_at(const std::filesystem::path& folder, const SharedFd& dir, std::string name) noexcept {
  std::function<void()> job;
  try {
    // Flag 0 removes a file's name but not a folder.
    job = [dir, name = std::move(name)] { ::unlinkat(dir->get(), name.c_str(), 0); };
  } catch (...) {  // no memory: the name stays
    return;
  }
  clean_up(folder, std::move(job));
}

}  // namespace tovra::model_storage::disk
