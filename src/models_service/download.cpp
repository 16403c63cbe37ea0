#include "models_service/download.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <limits>
#include <mutex>
#include <optional>
#include <system_error>

#include "model_storage/locks.h"
#include "rt/channel.h"
#include "rt/fd.h"
#include "rt/task.h"
#include "support/error.h"
#include "support/sha256.h"
#include "support/url.h"
#include "support/version.h"

namespace tovra::models_service {

namespace {

using Clock = std::chrono::steady_clock;

// Progress reports while streaming come at most this often.
constexpr auto kReportInterval = std::chrono::milliseconds(150);

// The body goes to the writer in buffers of this size, of which there are
// kBuffers: the transfer fills one while the writer writes and hashes the
// others, so receiving never waits for the disk unless all are in use, and
// memory stays bounded however slow the disk is.
constexpr std::size_t kBufferSize = 1 << 20;
constexpr std::size_t kBuffers = 4;
// A fill can come back longer than it asked for (net::Response::next_chunk):
// by less than one delivery of the transfer, or, when it starts with bytes
// the client buffered while nobody read, by up to net::kBodyBuffered plus
// one delivery. Room for the larger is reserved, so a buffer is reallocated
// only if the transfer ever delivers more than kDelivery at once (curl passes
// at most 16 KiB); it would then just grow.
constexpr std::size_t kDelivery = 64 << 10;
constexpr std::size_t kBufferRoom = std::max(kBufferSize, net::kBodyBuffered) + kDelivery;
// A buffer holding some bytes goes to the writer after this long even when
// not full, so that a slow link is written (and reported) as it arrives.
constexpr auto kHandOff = std::chrono::milliseconds(20);

std::mutex settings_mu;
DownloadSettings& settings_slot() {
  static DownloadSettings settings;
  return settings;
}

namespace disk = model_storage::disk;

Error locked_error() {
  return Error("This model is being installed in another window. Retry when that download finishes.");
}
Error connect_error() { return Error("Model download could not connect. Check your connection and retry."); }
Error interrupted_error() { return Error("Model download was interrupted. Check your connection and retry."); }
Error client_error() { return Error("Cannot initialize model download."); }

// A declared length that is not exactly the expected byte count (including
// one that is not a number) is a mismatch.
bool length_differs(std::string_view declared, std::uint64_t size) {
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(declared.data(), declared.data() + declared.size(), n);
  return ec != std::errc() || end != declared.data() + declared.size() || n != size;
}

net::ClientOptions client_options(const DownloadSettings& s) {
  net::ClientOptions o;
  o.user_agent = std::string("Tovra/") + kProgramVersion;
  o.connect_timeout = s.connect_timeout;
  o.idle_timeout = s.idle_timeout;
  o.total_timeout = s.total_timeout;
  o.https_only = true;
  o.max_redirects = s.max_redirects;
  o.default_accept = true;
  o.ca_file = s.ca_file;
  return o;
}

// Writes buffers to the partial file and feeds them to the digest, in the
// order they are sent, on a task of its own, and hands each buffer back once
// written. Right after a buffer is written and hashed, when kReportInterval
// or more has passed since the last report (or since the writer was made,
// just before the body is read), it reports "downloading" with the count
// written so far; nothing is reported while no buffer comes. A failed write
// ends the task with the operating system's error and stops the `receiving`
// scope, so that a transfer waiting on a silent link ends at once. The task
// never outlives this object: the destructor stops it and waits for the write
// in progress, so nothing writes once the partial file is gone and its
// descriptor closed.
class Writer {
 public:
  Writer(std::filesystem::path folder, disk::SharedFd fd, std::uint64_t size, const FileProgress& progress,
         rt::CancelToken receiving) {
    auto [to_write, writing] = rt::unbounded<std::string>();
    auto [written_tx, written_rx] = rt::unbounded<std::string>();
    to_write_ = std::move(to_write);
    written_ = std::move(written_rx);
    task_ = rt::spawn("model-write", [folder = std::move(folder), fd = std::move(fd), size, &progress, receiving,
                                      started = Clock::now(), in = std::move(writing),
                                      out = std::move(written_tx)]() mutable {
      try {
        return write_and_report(folder, fd, size, progress, started, in, out);
      } catch (...) {
        receiving.cancel("the model file could not be written");
        throw;
      }
    });
  }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  ~Writer() {
    if (task_.valid()) task_.abort_and_join("download ended");
  }

  // Queues `buffer`; false once the writer has ended (by failing).
  bool write(std::string buffer) { return to_write_.send(std::move(buffer)); }
  // A buffer that has been written, if one is back yet.
  std::optional<std::string> try_written() { return written_.try_recv(); }
  // The next buffer written, waiting (cancellably) for it; none once the
  // writer has ended (by failing).
  std::optional<std::string> next_written() { return written_.recv(); }
  // Waits (cancellably) until every queued buffer is written and returns the
  // digest of all of them; throws the writer's error if a write failed.
  Sha256 finish() {
    to_write_.reset();
    return task_.join().get();
  }

 private:
  static Sha256 write_and_report(const std::filesystem::path& folder, const disk::SharedFd& fd, std::uint64_t size,
                                 const FileProgress& progress, Clock::time_point last_report,
                                 rt::Receiver<std::string>& in, const rt::Sender<std::string>& out) {
    Sha256 digest;
    std::uint64_t written = 0;
    // None once the body has ended: the caller reports "checking" itself.
    while (std::optional<std::string> buffer = in.recv()) {
      // On a worker, so that a disk that stops answering holds the worker,
      // not this task: an aborted download ends at once.
      *buffer = disk::write(folder, fd, std::move(*buffer));
      digest.update(*buffer);
      written += buffer->size();
      const bool handed_back = out.send(std::move(*buffer));
      if (const auto now = Clock::now(); now - last_report >= kReportInterval) {
        progress(written, size, "downloading");
        last_report = now;
      }
      if (!handed_back) break;
    }
    return digest;
  }

  rt::Sender<std::string> to_write_;
  rt::Receiver<std::string> written_;
  rt::Task<Sha256> task_;
};

// How the transfer side of a download ended.
enum class Received { body_end, interrupted, too_long, writer_ended };

// Streams the response body into `fd`, hashing it, and checks it against the
// target. The transfer keeps receiving while earlier bytes are written and
// hashed; a failure of the receiving side is reported only after the bytes
// before it were written, so a failed write still wins.
void receive(const DownloadTarget& t, net::Response& response, const disk::SharedFd& fd,
             const FileProgress& progress) {
  if (response.status() < 200 || response.status() > 299)
    throw Error("Model download returned HTTP " + std::to_string(response.status()) + ". Retry later.");
  if (auto declared = response.header("Content-Length"); declared && length_differs(*declared, t.size))
    throw Error("Model download has an unexpected size. No model was installed.");

  std::vector<std::string> spare(kBuffers);
  for (std::string& b : spare) b.reserve(kBufferRoom);
  const rt::CancelToken receiving = rt::current().child();
  Writer writer(t.folder, fd, t.size, progress, receiving);
  std::uint64_t received = 0;
  auto pump = [&] {
    for (;;) {
      while (std::optional<std::string> back = writer.try_written()) spare.push_back(std::move(*back));
      if (spare.empty()) {
        std::optional<std::string> back = writer.next_written();
        if (!back) return Received::writer_ended;
        spare.push_back(std::move(*back));
      }
      std::string buffer = std::move(spare.back());
      spare.pop_back();
      // Never more than one byte past the expected size, so an overlong body
      // fails as soon as it shows.
      const std::uint64_t left = t.size - received;
      const std::size_t want = left < kBufferSize ? std::size_t(left) + 1 : kBufferSize;
      try {
        if (!response.next_chunk(buffer, want, Clock::now() + kHandOff)) return Received::body_end;
      } catch (const net::HttpError&) {
        return Received::interrupted;
      }
      const std::uint64_t n = buffer.size();
      received = received > std::numeric_limits<std::uint64_t>::max() - n ? std::numeric_limits<std::uint64_t>::max()
                                                                            : received + n;
      if (received > t.size) return Received::too_long;
      if (!writer.write(std::move(buffer))) return Received::writer_ended;
    }
  };
  Received how = Received::writer_ended;
  try {
    rt::CancelScope scope(receiving);
    how = pump();
  } catch (const rt::Cancelled& c) {
    // Only the writer stops this scope, by failing; finish() throws why.
    if (c.scope != receiving.state().get()) throw;
  }
  const Sha256 digest = writer.finish();
  switch (how) {
    case Received::body_end: break;
    case Received::interrupted: throw interrupted_error();
    case Received::too_long: throw Error("Model download exceeded its expected size.");
    case Received::writer_ended: throw Error("the model file writer ended early");
  }
  progress(received, t.size, "checking");
  if (received != t.size || digest.hex() != t.sha256)
    throw Error("Model download failed size or SHA-256 verification. Retry to download a fresh copy.");
}

}  // namespace

DownloadSettings download_settings() {
  std::lock_guard lock(settings_mu);
  return settings_slot();
}

void set_download_settings(DownloadSettings settings) {
  std::lock_guard lock(settings_mu);
  settings_slot() = std::move(settings);
}

Error storage_create_error(const std::filesystem::path& folder, int errnum) {
  return os_error("Could not create model storage at " + folder.string() +
                      ". Create this directory and grant your account write access.",
                  errnum);
}

Error storage_write_error(const std::filesystem::path& folder, int errnum) {
  return os_error("Could not write model storage at " + folder.string() + ". Grant your account write access.",
                  errnum);
}

void install_file(const DownloadTarget& t, const FileProgress& progress, const DownloadSettings& settings) {
  const std::filesystem::path target = t.folder / t.file;
  progress(0, t.size, "checking");
  if (disk::regular_file(target)) {
    progress(t.size, t.size, "ready");
    return;
  }
  if (t.unavailable) throw *t.unavailable;

  if (const std::error_code ec = disk::create_directories(t.folder)) throw storage_create_error(t.folder, ec.value());
  const model_storage::Lock use = model_storage::use_directory(t.folder);

  const std::filesystem::path lock_path = t.folder / ("." + t.file + ".download.lock");
  std::optional<model_storage::Lock> download_lock =
      disk::run(t.folder, [lock_path, folder = t.folder]() -> std::optional<model_storage::Lock> {
        int lock_fd;
        do lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        while (lock_fd < 0 && errno == EINTR);
        if (lock_fd < 0) throw storage_write_error(folder, errno);
        std::optional<paths::FileLock> held;
        try {
          held = paths::FileLock::try_lock(lock_fd, paths::FileLock::Mode::Exclusive);
        } catch (const Error&) {
          throw locked_error();
        }
        if (!held) return std::nullopt;
        return model_storage::Lock(folder, std::move(*held));
      });
  if (!download_lock) throw locked_error();
  // Another installer may have finished between the first look and the lock.
  if (disk::regular_file(target)) {
    progress(t.size, t.size, "ready");
    return;
  }

  // Formed before the file exists, so every way out removes it; through
  // the folder's descriptor, which still reaches the disk if the folder is
  // unmounted meanwhile.
  const disk::SharedFd folder = disk::open_folder(t.folder);
  const model_storage::Partial partial(t.folder, folder, "." + t.file + ".partial");
  disk::SharedFd file = disk::open_at(t.folder, folder, partial.name(), O_WRONLY | O_CREAT | O_TRUNC, 0666);

  std::optional<net::Client> client;
  try {
    client.emplace(client_options(settings));
  } catch (const net::HttpError&) {
    throw client_error();
  }
  progress(0, t.size, "downloading");
  std::optional<net::Response> response;
  try {
    response.emplace(client->send(net::Request{.method = "GET", .url = Url::parse(t.url)}));
  } catch (const Error&) {
    // A URL that does not parse is sent nowhere, like one that is refused.
    throw connect_error();
  }
  receive(t, *response, file, progress);
  response.reset();

  try {
    disk::fsync(t.folder, file);
  } catch (const Error& e) {
    rethrow_os_text(e);
  }
  file.reset();
  // Step 7 found no target under the download lock, so a plain rename
  // cannot replace another installer's file.
  disk::rename(t.folder, partial.path(), target);
  // Without this the rename itself may not survive a crash.
  try {
    disk::fsync(t.folder, folder);
  } catch (const Error& e) {
    rethrow_os_text(e);
  }
  progress(t.size, t.size, "ready");
}

}  // namespace tovra::models_service
