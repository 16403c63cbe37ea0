#include "model_storage/locks.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>

#include "support/error.h"

namespace tovra::model_storage {

namespace {

paths::FileLock::Mode file_mode(LockMode mode) {
  return mode == LockMode::Shared ? paths::FileLock::Mode::Shared : paths::FileLock::Mode::Exclusive;
}

int open_retrying(const std::filesystem::path& path, int flags, mode_t mode) {
  int fd;
  do fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

Lock lock(const std::filesystem::path& lock_file, LockMode mode, LockRelease when) {
  const std::filesystem::path parent = lock_file.parent_path();
  if (parent.empty()) throw Error("Missing model storage folder");
  return disk::run(parent, [lock_file, parent, mode, when]() -> Lock {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) throw Error(os_error_text(ec.value()));
    const int fd = open_retrying(lock_file, O_RDWR | O_CREAT, 0666);
    if (fd < 0) throw Error(os_error_text(errno));
    std::optional<paths::FileLock> held;
    try {
      held = paths::FileLock::try_lock(fd, file_mode(mode));
    } catch (const Error& e) {
      throw e.context(std::string(kInUse));
    }
    if (!held) throw Error(std::string(kInUse), {os_error_text(EWOULDBLOCK)});
    return Lock(parent, std::move(*held), when);
  });
}

Lock read_settings(const std::filesystem::path& data_folder) {
  return lock(data_folder / "model-storage.lock", LockMode::Shared);
}

Lock use_directory(const std::filesystem::path& folder) {
  return lock(folder / ".tovra-storage-use.lock", LockMode::Shared, LockRelease::at_once);
}

Lock use_file(const std::filesystem::path& file) {
  return disk::run(file.parent_path(), [file]() -> Lock {
    const int fd = open_retrying(file, O_RDONLY, 0);
    if (fd < 0) throw os_error("Could not open the local model file.", errno);
    constexpr const char* kMoving = "Model storage is being moved. Retry after the move finishes.";
    std::optional<paths::FileLock> held;
    try {
      held = paths::FileLock::try_lock(fd, paths::FileLock::Mode::Shared);
    } catch (const Error& e) {
      throw e.context(kMoving);
    }
    if (!held) throw Error(kMoving, {os_error_text(EWOULDBLOCK)});
    return Lock(file.parent_path(), std::move(*held), LockRelease::at_once);
  });
}

std::vector<Lock> lock_model_files(const std::filesystem::path& folder, const std::vector<std::string>& names) {
  std::vector<Lock> files;
  files.reserve(names.size());
  for (const std::string& name : names) files.push_back(use_file(folder / name));
  return files;
}

void publish(const std::filesystem::path& source, const std::filesystem::path& target) {
  // Paths are NUL-free by construction (std::filesystem::path from names);
  // an embedded NUL would truncate the C string, so refuse it outright.
  if (source.native().find('\0') != std::string::npos || target.native().find('\0') != std::string::npos)
    throw Error(os_error_text(EINVAL));
  disk::run(target.parent_path(), [source, target] {
    if (!paths::rename_noreplace(source, target)) throw Error(os_error_text(EEXIST));
  });
}

Lock& Lock::operator=(Lock&& other) noexcept {
  if (this != &other) {
    release();
    folder_ = std::move(other.folder_);
    held_ = std::move(other.held_);
    when_ = other.when_;
  }
  return *this;
}

void Lock::release() noexcept {
  if (held_.fd() < 0) return;
  if (when_ == LockRelease::after_cleanups) {
    std::function<void()> close;
    try {
      close = [held = std::make_shared<paths::FileLock>(std::move(held_))] { held->release(); };
    } catch (...) {  // no memory: released here
      held_.release();
      return;
    }
    // A lock that guards partial files is let go only once they are gone:
    // another installer could otherwise lose its own to a removal still on
    // its way.
    disk::clean_up(folder_, std::move(close), rt::CleanupOrder::after_earlier);
    return;
  }
  // One that guards none waits for nothing: its unlock starts at once, also
  // while the folder's cleanups are stuck on closes, and its close follows
  // as a cleanup of the folder. An unlock that a share holds for longer
  // than its owner waits closes the file itself once it is answered.
  struct Release {
    explicit Release(paths::FileLock lock) noexcept : held(std::move(lock)) {}
    std::mutex mu;
    paths::FileLock held;
    bool unlocked = false;    // by the unlock's worker
    bool owner_gone = false;  // before the unlock was answered
  };
  std::shared_ptr<Release> state;
  std::function<void()> unlock;
  try {
    state = std::make_shared<Release>(std::move(held_));
    unlock = [state] {
      state->held.unlock();
      std::lock_guard lock(state->mu);
      state->unlocked = true;
      if (state->owner_gone) state->held.release();
    };
  } catch (...) {  // no memory: released here
    paths::FileLock& held = state ? state->held : held_;
    held.unlock();
    held.release();
    return;
  }
  disk::clean_up(folder_, std::move(unlock), rt::CleanupOrder::at_once);
  {
    std::lock_guard lock(state->mu);
    if (!state->unlocked) {
      state->owner_gone = true;
      return;
    }
  }
  std::function<void()> close;
  try {
    close = [state] { state->held.release(); };
  } catch (...) {  // no memory: closed here
    state->held.release();
    return;
  }
  disk::clean_up(folder_, std::move(close));
}

Partial::~Partial() { disk::remove_at(folder_, dir_, name_); }

}  // namespace tovra::model_storage
