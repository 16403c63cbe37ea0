#include "model_storage/disk.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "support/error.h"
#include "support/paths.h"

namespace tovra::model_storage::disk {

namespace {

// How long a stopped caller still gives its removal before it leaves it to
// the worker: far longer than an unlink takes on a disk that answers.
constexpr auto kStoppedCleanupWait = std::chrono::milliseconds(200);

}  // namespace

rt::Lane lane(const std::filesystem::path& folder) { return rt::Lane::of(folder.native()); }

std::vector<bool> regular_files(const std::filesystem::path& folder, std::vector<std::string> names) {
  return run(folder, [folder, names = std::move(names)] {
    std::vector<bool> found;
    found.reserve(names.size());
    for (const std::string& name : names) {
      std::error_code ec;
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
    if (fd < 0) throw Error(os_error_text(errno));
    return std::make_shared<const rt::UniqueFd>(fd);
  });
}

SharedFd open_at(const std::filesystem::path& folder, const SharedFd& dir, std::string name, int flags, mode_t mode) {
  return run(folder, [dir, name = std::move(name), flags, mode]() -> SharedFd {
    int fd;
    do fd = ::openat(dir->get(), name.c_str(), flags | O_CLOEXEC, mode);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) throw Error(os_error_text(errno));
    return std::make_shared<const rt::UniqueFd>(fd);
  });
}

std::string write(const std::filesystem::path& folder, const SharedFd& file, std::string buffer) {
  return run(folder, [file, buffer = std::move(buffer)]() mutable {
    rt::write_all(file->get(), buffer);
    return std::move(buffer);
  });
}

void fsync(const std::filesystem::path& folder, const SharedFd& fd) {
  run(folder, [fd] { paths::fsync_file(fd->get()); });
}

void rename(const std::filesystem::path& folder, std::filesystem::path from, std::filesystem::path to) {
  run(folder, [from = std::move(from), to = std::move(to)] {
    if (::rename(from.c_str(), to.c_str()) != 0) throw Error(os_error_text(errno));
  });
}

void remove_at(const SharedFd& dir, std::string name) noexcept {
  try {
    auto done = std::make_shared<rt::Event>();
    const bool stopped = rt::current().stopped();
    rt::spawn_blocking([dir, name = std::move(name), done] {
      ::unlinkat(dir->get(), name.c_str(), 0);
      done->set();
    });
    // A cleanup waits whatever the caller's scope says.
    const rt::CancelScope own(rt::CancelToken::root());
    if (stopped)
      (void)done->wait(rt::Clock::now() + kStoppedCleanupWait);
    else
      (void)done->wait();
  } catch (...) {  // no worker, no descriptor for the event: the name stays
  }
}

}  // namespace tovra::model_storage::disk
