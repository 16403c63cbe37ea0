#include "common/stuck_fuse.h"

#include <fcntl.h>
#include <linux/fuse.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

namespace tovra::test {

namespace {

// The fixed layout; node 1 is the root.
struct Node {
  std::uint64_t id;
  std::uint64_t parent;
  const char* name;
  bool folder;
  bool held;  // reads (files) or listings (folders) are never answered
  bool asleep = false;  // a folder whose every lookup is never answered
};

constexpr Node kNodes[] = {
    {1, 0, "", true, false},          {2, 1, "project", true, false}, {3, 2, "hang.txt", false, true},
    {4, 2, "stuck", true, true},      {5, 1, "guided", true, false},  {6, 5, "AGENTS.md", false, true},
    {7, 1, "asleep", true, true, true},
};
constexpr std::string_view kFileText = "a line\n";

const Node* node(std::uint64_t id) {
  for (const Node& n : kNodes)
    if (n.id == id) return &n;
  return nullptr;
}

const Node* child(std::uint64_t parent, std::string_view name) {
  for (const Node& n : kNodes)
    if (n.parent == parent && name == n.name) return &n;
  return nullptr;
}

fuse_attr attr_of(const Node& n) {
  fuse_attr a{};
  a.ino = n.id;
  a.mode = n.folder ? (S_IFDIR | 0755) : (S_IFREG | 0644);
  a.nlink = n.folder ? 2 : 1;
  a.size = n.folder ? 0 : kFileText.size();
  a.blksize = 4096;
  a.uid = ::geteuid();
  a.gid = ::getegid();
  return a;
}

}  // namespace

struct StuckFuse::State {
  std::filesystem::path dir;
  int fuse = -1;
  int wake = -1;  // eventfd: stop serving
  std::thread server;
  std::mutex mu;
  std::condition_variable cv;
  int held = 0;
  bool stopped = false;

  void reply(std::uint64_t unique, int error, const void* data = nullptr, std::size_t size = 0) {
    fuse_out_header out{};
    out.len = std::uint32_t(sizeof out + size);
    out.error = error;
    out.unique = unique;
    std::vector<char> buf(sizeof out + size);
    std::memcpy(buf.data(), &out, sizeof out);
    if (size != 0) std::memcpy(buf.data() + sizeof out, data, size);
    // A request the kernel has given up on is refused with ENOENT: no matter.
    [[maybe_unused]] ssize_t n = ::write(fuse, buf.data(), buf.size());
  }

  template <class T>
  void reply_with(std::uint64_t unique, const T& value) {
    reply(unique, 0, &value, sizeof value);
  }

  void hold() {
    std::lock_guard lock(mu);
    ++held;
    cv.notify_all();
  }

  void serve(const fuse_in_header& in, const char* body) {
    const Node* n = node(in.nodeid);
    switch (in.opcode) {
      case FUSE_INIT: {
        const auto& init = *reinterpret_cast<const fuse_init_in*>(body);
        fuse_init_out out{};
        out.major = FUSE_KERNEL_VERSION;
        out.minor = std::min<std::uint32_t>(init.minor, FUSE_KERNEL_MINOR_VERSION);
        out.max_readahead = init.max_readahead;
        out.max_background = 16;
        out.congestion_threshold = 12;
        out.max_write = 4096;
        out.time_gran = 1;
        reply_with(in.unique, out);
        return;
      }
      case FUSE_FORGET:
      case FUSE_BATCH_FORGET:
      case FUSE_INTERRUPT:  // a server that went away hears nothing
        return;
      case FUSE_LOOKUP: {
        if (n && n->asleep) return hold();
        const Node* found = n ? child(n->id, body) : nullptr;
        if (!found) return reply(in.unique, -ENOENT);
        fuse_entry_out out{};
        out.nodeid = found->id;
        out.generation = 1;
        out.attr = attr_of(*found);
        reply_with(in.unique, out);
        return;
      }
      case FUSE_GETATTR: {
        if (!n) return reply(in.unique, -ENOENT);
        fuse_attr_out out{};
        out.attr = attr_of(*n);
        reply_with(in.unique, out);
        return;
      }
      case FUSE_OPEN:
      case FUSE_OPENDIR: {
        if (!n) return reply(in.unique, -ENOENT);
        fuse_open_out out{};
        out.fh = n->id;
        // Every read reaches the server: nothing comes from the page cache.
        if (in.opcode == FUSE_OPEN) out.open_flags = FOPEN_DIRECT_IO;
        reply_with(in.unique, out);
        return;
      }
      case FUSE_READ: {
        if (n && n->held) return hold();
        const auto& read = *reinterpret_cast<const fuse_read_in*>(body);
        const std::string_view text = kFileText.substr(std::min<std::size_t>(read.offset, kFileText.size()));
        reply(in.unique, 0, text.data(), std::min<std::size_t>(text.size(), read.size));
        return;
      }
      case FUSE_READDIR:
        if (n && n->held) return hold();
        reply(in.unique, 0);  // an empty listing
        return;
      case FUSE_RELEASE:
      case FUSE_RELEASEDIR:
      case FUSE_FLUSH:
      case FUSE_ACCESS:
        reply(in.unique, 0);
        return;
      case FUSE_STATFS: {
        fuse_statfs_out out{};
        out.st.bsize = 4096;
        out.st.frsize = 4096;
        out.st.namelen = 255;
        reply_with(in.unique, out);
        return;
      }
      default:
        reply(in.unique, -ENOSYS);
    }
  }

  void run() {
    std::vector<char> buf(FUSE_MIN_READ_BUFFER + 65536);
    for (;;) {
      pollfd fds[2] = {{fuse, POLLIN, 0}, {wake, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      const ssize_t n = ::read(fuse, buf.data(), buf.size());
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == ENOENT) continue;
        return;  // unmounted
      }
      if (std::size_t(n) < sizeof(fuse_in_header)) continue;
      fuse_in_header in;
      std::memcpy(&in, buf.data(), sizeof in);
      if (std::size_t(n) < buf.size()) buf[std::size_t(n)] = '\0';  // a name always ends in the buffer
      serve(in, buf.data() + sizeof in);
    }
  }
};

std::unique_ptr<StuckFuse> StuckFuse::mount(const std::filesystem::path& dir, std::string& why) {
  auto st = std::make_unique<State>();
  st->dir = dir;
  st->fuse = ::open("/dev/fuse", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (st->fuse < 0) {
    why = std::string("cannot open /dev/fuse: ") + std::strerror(errno);
    return nullptr;
  }
  const std::string options = "fd=" + std::to_string(st->fuse) + ",rootmode=40755,user_id=" +
                              std::to_string(::geteuid()) + ",group_id=" + std::to_string(::getegid());
  if (::mount("stuckfs", dir.c_str(), "fuse.stuckfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
    why = std::string("cannot mount a FUSE file system: ") + std::strerror(errno);
    ::close(st->fuse);
    return nullptr;
  }
  st->wake = ::eventfd(0, EFD_CLOEXEC);
  State* raw = st.get();
  st->server = std::thread([raw] { raw->run(); });
  return std::unique_ptr<StuckFuse>(new StuckFuse(std::move(st)));
}

StuckFuse::StuckFuse(std::unique_ptr<State> state) : state_(std::move(state)) {}

StuckFuse::~StuckFuse() { stop(); }

bool StuckFuse::wait_held(int n) {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, std::chrono::seconds(20), [&] { return state_->held >= n; });
}

int StuckFuse::held() {
  std::lock_guard lock(state_->mu);
  return state_->held;
}

void StuckFuse::stop() {
  State& st = *state_;
  {
    std::lock_guard lock(st.mu);
    if (st.stopped) return;
    st.stopped = true;
  }
  const std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(st.wake, &one, sizeof one);
  st.server.join();
  // The last descriptor of the connection going aborts it: every held
  // request fails at once.
  ::close(st.fuse);
  ::close(st.wake);
  ::umount2(st.dir.c_str(), MNT_DETACH);
}

}  // namespace tovra::test
