#include "models_service/download.h"

#include <fcntl.h>
#include <unistd.h>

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
// A buffer may overshoot its size by one delivery of the transfer; room for
// it is reserved so that no buffer is ever reallocated.
constexpr std::size_t kDelivery = 64 << 10;
// A buffer holding some bytes goes to the writer after this long even when
// not full, so that a slow link is written (and reported) as it arrives.
constexpr auto kHandOff = std::chrono::milliseconds(20);

std::mutex settings_mu;
DownloadSettings& settings_slot() {
  static DownloadSettings settings;
  return settings;
}

bool regular_file(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

int open_retrying(const std::filesystem::path& path, int flags) {
  int fd;
  do fd = ::open(path.c_str(), flags | O_CLOEXEC, 0666);
  while (fd < 0 && errno == EINTR);
  return fd;
}

Error locked_error() {
  return Error("This model is being installed in another window. Retry when that download finishes.");
}
Error connect_error() { return Error("Model download could not connect. Check your connection and retry."); }
Error interrupted_error() { return Error("Model download was interrupted. Check your connection and retry."); }
Error client_error() { return Error("Cannot initialize model download."); }

// The operating system's own text for a failed file step, without the
// context that the shared helpers add.
[[noreturn]] void rethrow_os_text(const Error& e) {
  throw Error(e.causes().empty() ? e.message() : e.causes().back());
}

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
// written. A failed write ends the task with the operating system's error.
// The task never outlives this object: the destructor stops it and waits for
// the write in progress, so nothing writes once the partial file is gone and
// its descriptor closed.
class Writer {
 public:
  explicit Writer(int fd) {
    auto [to_write, writing] = rt::unbounded<std::string>();
    auto [written_tx, written_rx] = rt::unbounded<std::string>();
    to_write_ = std::move(to_write);
    written_ = std::move(written_rx);
    task_ = rt::spawn("model-write", [fd, in = std::move(writing), out = std::move(written_tx)]() mutable {
      Sha256 digest;
      while (std::optional<std::string> buffer = in.recv()) {
        rt::write_all(fd, *buffer);
        digest.update(*buffer);
        if (!out.send(std::move(*buffer))) break;
      }
      return digest;
    });
  }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  ~Writer() {
    if (task_.valid()) task_.abort_and_join("download ended");
  }

  // Queues `buffer`. Throws the writer's error if it has failed.
  void write(std::string buffer) {
    if (!to_write_.send(std::move(buffer))) finish();
  }
  // A buffer that has been written, if one is back yet.
  std::optional<std::string> try_written() { return written_.try_recv(); }
  // The next buffer written, waiting (cancellably) for it. Throws the
  // writer's error if it fails first.
  std::string next_written() {
    if (std::optional<std::string> buffer = written_.recv()) return std::move(*buffer);
    // The writer stops early only by failing, which finish() rethrows.
    finish();
    throw Error("the model file writer ended early");
  }
  // Waits (cancellably) until every queued buffer is written and returns the
  // digest of all of them; throws the writer's error if a write failed.
  // Buffers written stay available to try_written().
  Sha256 finish() {
    to_write_.reset();
    return task_.join().get();
  }

 private:
  rt::Sender<std::string> to_write_;
  rt::Receiver<std::string> written_;
  rt::Task<Sha256> task_;
};

// Streams the response body into `fd`, hashing it, and checks it against the
// target. Reports "downloading", with the count written so far, at most
// every kReportInterval. The transfer keeps receiving while earlier bytes
// are written and hashed; a failure of the receiving side is reported only
// after the bytes before it were written, so a failed write still wins.
void receive(const DownloadTarget& t, net::Response& response, int fd, const FileProgress& progress) {
  if (response.status() < 200 || response.status() > 299)
    throw Error("Model download returned HTTP " + std::to_string(response.status()) + ". Retry later.");
  if (auto declared = response.header("Content-Length"); declared && length_differs(*declared, t.size))
    throw Error("Model download has an unexpected size. No model was installed.");

  std::uint64_t received = 0;
  std::uint64_t written = 0;
  auto last_report = Clock::now();
  std::vector<std::string> spare(kBuffers);
  for (std::string& b : spare) b.reserve(kBufferSize + kDelivery);
  Writer writer(fd);
  auto take_back = [&](std::string buffer) {
    written += buffer.size();
    spare.push_back(std::move(buffer));
    if (Clock::now() - last_report >= kReportInterval) {
      progress(written, t.size, "downloading");
      last_report = Clock::now();
    }
  };
  for (;;) {
    while (std::optional<std::string> back = writer.try_written()) take_back(std::move(*back));
    if (spare.empty()) take_back(writer.next_written());
    std::string buffer = std::move(spare.back());
    spare.pop_back();
    // Never more than one byte past the expected size, so an overlong body
    // fails as soon as it shows.
    const std::uint64_t left = t.size - received;
    const std::size_t want = left < kBufferSize ? std::size_t(left) + 1 : kBufferSize;
    bool more;
    try {
      more = response.next_chunk(buffer, want, Clock::now() + kHandOff);
    } catch (const net::HttpError&) {
      writer.finish();
      throw interrupted_error();
    }
    if (!more) break;
    const std::uint64_t n = buffer.size();
    received = received > std::numeric_limits<std::uint64_t>::max() - n ? std::numeric_limits<std::uint64_t>::max()
                                                                          : received + n;
    if (received > t.size) {
      writer.finish();
      throw Error("Model download exceeded its expected size.");
    }
    writer.write(std::move(buffer));
  }
  const Sha256 digest = writer.finish();
  while (std::optional<std::string> back = writer.try_written()) take_back(std::move(*back));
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
  if (regular_file(target)) {
    progress(t.size, t.size, "ready");
    return;
  }
  if (t.unavailable) throw *t.unavailable;

  std::error_code ec;
  std::filesystem::create_directories(t.folder, ec);
  if (ec) throw storage_create_error(t.folder, ec.value());
  const model_storage::Lock use = model_storage::use_directory(t.folder);

  const int lock_fd = open_retrying(t.folder / ("." + t.file + ".download.lock"), O_RDWR | O_CREAT);
  if (lock_fd < 0) throw storage_write_error(t.folder, errno);
  std::optional<paths::FileLock> download_lock;
  try {
    download_lock = paths::FileLock::try_lock(lock_fd, paths::FileLock::Mode::Exclusive);
  } catch (const Error&) {
    throw locked_error();
  }
  if (!download_lock) throw locked_error();
  // Another installer may have finished between the first look and the lock.
  if (regular_file(target)) {
    progress(t.size, t.size, "ready");
    return;
  }

  // Formed before the file exists, so every way out removes it.
  const model_storage::Partial partial(t.folder / ("." + t.file + ".partial"));
  rt::UniqueFd file(open_retrying(partial.path(), O_WRONLY | O_CREAT | O_TRUNC));
  if (!file) throw Error(os_error_text(errno));

  std::optional<net::Client> client;
  try {
    client.emplace(client_options(settings));
  } catch (const net::HttpError&) {
    throw client_error();
  }
  progress(0, t.size, "downloading");
  std::optional<net::Response> response;
  try {
    response.emplace(client->send(net::Request{.method = "GET", .url = t.url}));
  } catch (const net::HttpError&) {
    throw connect_error();
  }
  receive(t, *response, file.get(), progress);
  response.reset();

  try {
    paths::fsync_file(file.get());
  } catch (const Error& e) {
    rethrow_os_text(e);
  }
  file.reset();
  // Step 7 found no target under the download lock, so a plain rename
  // cannot replace another installer's file.
  if (::rename(partial.path().c_str(), target.c_str()) != 0) throw Error(os_error_text(errno));
  // Without this the rename itself may not survive a crash.
  try {
    paths::fsync_dir(t.folder);
  } catch (const Error& e) {
    rethrow_os_text(e);
  }
  progress(t.size, t.size, "ready");
}

}  // namespace tovra::models_service
