#include "model_storage/copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "model_storage/locks.h"
#include "rt/fd.h"
#include "model_storage/disk.h"
#include "support/error.h"
#include "support/paths.h"
#include "support/sha256.h"
#include "support/uuid.h"

namespace tovra::model_storage {

namespace {

// A worker may still be inside a read or write when its waiter is cancelled,
// so the descriptor (disk::SharedFd) and the buffer are shared with every
// job that uses them and go away with the last one.
using disk::SharedFd;
using Buffer = std::shared_ptr<std::vector<char>>;

Buffer new_buffer() { return std::make_shared<std::vector<char>>(kCopyBuffer); }

// Every call below is one job in the lane of the folder it touches
// (disk.h), so a move from or to a disk that stops answering holds a worker
// of that folder's lane only, and a cancelled move stops waiting at once.
std::size_t read_chunk(const std::filesystem::path& folder, const SharedFd& fd, const Buffer& buffer) {
  return disk::run(folder, [fd, buffer]() -> std::size_t {
    for (;;) {
      const ssize_t n = ::read(fd->get(), buffer->data(), buffer->size());
      if (n >= 0) return std::size_t(n);
      if (errno != EINTR) throw Error(os_error_text(errno));
    }
  });
}

void write_chunk(const std::filesystem::path& folder, const SharedFd& fd, const Buffer& buffer, std::size_t size,
                 const ChunkWriter& write) {
  disk::run(folder, [fd, buffer, size, write] {
    std::size_t done = 0;
    while (done < size) {
      const char* data = buffer->data() + done;
      const ssize_t n = write ? write(fd->get(), data, size - done) : ::write(fd->get(), data, size - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        throw Error(os_error_text(errno));
      }
      if (n == 0) throw Error("failed to write whole buffer");
      done += std::size_t(n);
    }
  });
}

}  // namespace

json::Value move_event(std::uint64_t completed, std::uint64_t total, const std::string& file) {
  json::Value event = json::Value::object();
  event["type"] = "progress";
  event["completed"] = completed;
  event["total"] = total;
  event["file"] = file;
  return event;
}

void verify_file(const std::filesystem::path& path, const Artifact& artifact) {
  const std::filesystem::path folder = path.parent_path();
  const mode_t type = disk::run(folder, [path] {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) throw Error(os_error_text(errno));
    return st.st_mode;
  });
  if (!S_ISREG(type)) throw Error("Model is not a regular file: " + artifact.file);
  const SharedFd fd = disk::open(path, O_RDONLY);
  const off_t size = disk::run(folder, [fd] {
    struct stat st{};
    if (::fstat(fd->get(), &st) != 0) throw Error(os_error_text(errno));
    return st.st_size;
  });
  if (size < 0 || std::uint64_t(size) != artifact.size)
    throw Error("Model file size does not match: " + artifact.file + ". The original has been kept.");
  // To the end of the file, not to the expected size: a file that grew
  // after the size check fails the digest.
  const Buffer buffer = new_buffer();
  Sha256 digest;
  while (const std::size_t n = read_chunk(folder, fd, buffer)) digest.update({buffer->data(), n});
  if (digest.hex() != artifact.sha256)
    throw Error("Model verification failed: " + artifact.file + ". The original has been kept.");
}

void copy_verified(const std::filesystem::path& source_folder, const std::filesystem::path& target_folder,
                   const Artifact& artifact, std::uint64_t completed, std::uint64_t total, const MoveEvents& events,
                   const ChunkWriter& write) {
  events(move_event(completed, total, "Verifying " + artifact.file));
  const std::filesystem::path source = source_folder / artifact.file;
  const std::filesystem::path target = target_folder / artifact.file;
  verify_file(source, artifact);

  // Anything of that name (links followed) is a copy of an earlier run or
  // someone else's file: it is kept only if it verifies, never replaced.
  if (disk::run(target_folder, [target] {
        struct stat existing{};
        return ::stat(target.c_str(), &existing) == 0;
      })) {
    with_context(
        "A different or incomplete model already exists in the selected folder. Choose another folder; nothing was "
        "overwritten.",
        [&] { verify_file(target, artifact); });
    return;
  }

  const Partial partial(target_folder, disk::open_folder(target_folder),
                        "." + artifact.file + "." + Uuid::random_v4().to_string() + ".tovra-move.partial");
  SharedFd in = disk::open(source, O_RDONLY);
  SharedFd out = disk::open(partial.path(), O_WRONLY | O_CREAT | O_EXCL, 0666);
  const Buffer buffer = new_buffer();
  std::uint64_t copied = 0;
  while (const std::size_t n = read_chunk(source_folder, in, buffer)) {
    write_chunk(target_folder, out, buffer, n, write);
    copied += n;
    events(move_event(completed + copied, total, artifact.file));
  }
  disk::run(target_folder, [out] { paths::fsync_file(out->get()); });
  in.reset();
  out.reset();

  verify_file(partial.path(), artifact);
  with_context("Could not publish the copied model; the original is unchanged.",
               [&] { publish(partial.path(), target); });
}

}  // namespace tovra::model_storage
