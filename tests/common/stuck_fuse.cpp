#include "common/stuck_fuse.h"

#include <dirent.h>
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
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "common/processes.h"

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
// store/'s folder; the nodes below it are made as they are created.
constexpr std::uint64_t kStore = 8;
// Requests carry up to this much data; the kernel wants room for one with
// its headers in every read of the device.
constexpr std::uint32_t kMaxWrite = 128 * 1024;
constexpr std::string_view kFileText = "a line\n";
// FUSE_DIRECT_IO_ALLOW_MMAP (bit 36 of the init flags), newer than the
// kernel headers here.
constexpr std::uint32_t kDirectIoAllowMmap = 1u << (36 - 32);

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

timespec now() {
  timespec t{};
  ::clock_gettime(CLOCK_REALTIME, &t);
  return t;
}

// A file or folder of store/. A file unlinked while open keeps its contents
// until its last release, as on a disk.
struct Inode {
  bool folder = false;
  std::uint32_t mode = 0;  // permission bits
  std::uint32_t uid = 0, gid = 0;
  std::uint32_t links = 1;  // names of a file
  std::uint32_t opens = 0;
  std::string data;
  std::map<std::string, std::uint64_t> children;
  timespec atime{}, mtime{}, ctime{};
};

enum class Holding { nothing, everything, removals, closes, folder_changes, locks };

// A lock request of store/ waiting for a conflicting lock to go.
struct LockWaiter {
  std::uint64_t unique;
  std::uint64_t node;
  std::uint64_t owner;
  std::uint32_t type;
};

}  // namespace

struct StuckFuse::State {
  std::filesystem::path dir;
  int fuse = -1;
  int wake = -1;  // eventfd: stop serving
  std::thread server;
  // Guards everything below; a request is served holding it, so release()
  // answers the held ones before any later request.
  std::mutex mu;
  std::condition_variable cv;
  int held = 0;  // of the fixed layout
  bool stopped = false;

  std::map<std::uint64_t, Inode> store;
  std::uint64_t next_id = kStore + 1;
  std::uint64_t used = 0;
  std::uint64_t capacity = UINT64_MAX;
  Holding holding = Holding::nothing;
  bool taking = true;  // false: requests stay queued in the kernel
  std::string held_suffix;
  std::vector<std::vector<char>> store_held;  // whole requests, in order
  // The flock locks of store/, kept here when mounted with Locks::file_system:
  // for each node, the lock (F_RDLCK or F_WRLCK) each owner holds; an owner
  // is one open file.
  bool own_locks = false;
  std::map<std::uint64_t, std::map<std::uint64_t, std::uint32_t>> locks;
  std::vector<LockWaiter> lock_waiters;  // in the order they came

  State() {
    Inode root;
    root.folder = true;
    root.mode = 0755;
    root.uid = ::geteuid();
    root.gid = ::getegid();
    root.atime = root.mtime = root.ctime = now();
    store.emplace(kStore, std::move(root));
  }

  int held_now() const { return held + int(store_held.size()); }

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
    ++held;
    cv.notify_all();
  }

  void serve(const fuse_in_header& in, const char* body, std::size_t body_size) {
    if (in.opcode != FUSE_INIT && store.contains(in.nodeid)) return serve_store(in, body, body_size);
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
        out.max_write = kMaxWrite;
        out.time_gran = 1;
        // Without FUSE_FLOCK_LOCKS the kernel keeps flock locks itself, so
        // they work (and conflict across processes) in store/. Files opened
        // for direct I/O may still be mapped (a model is loaded that way);
        // a kernel before 6.6 ignores the flag and refuses such a mapping.
        out.flags = FUSE_INIT_EXT;
        // With it, every flock of a file here comes to us.
        if (own_locks) out.flags |= FUSE_FLOCK_LOCKS;
        out.flags2 = kDirectIoAllowMmap;
        reply_with(in.unique, out);
        return;
      }
      case FUSE_INTERRUPT:
        // A server that went away hears nothing; one that answers stops a
        // lock request that waits for a conflicting lock.
        return interrupt_lock_wait(reinterpret_cast<const fuse_interrupt_in*>(body)->unique);
      case FUSE_FORGET:
      case FUSE_BATCH_FORGET:
        return;
      case FUSE_LOOKUP: {
        if (n && n->asleep) return hold();
        if (in.nodeid == 1 && std::string_view(body) == "store") return reply_entry(in.unique, kStore);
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
    std::vector<char> buf(FUSE_MIN_READ_BUFFER + kMaxWrite);
    for (;;) {
      pollfd fds[2] = {{fuse, POLLIN, 0}, {wake, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      // Read under the lock: once stop_taking() returns nothing more is taken.
      std::unique_lock lock(mu);
      if (!taking) {
        cv.wait(lock, [&] { return taking || stopped; });
        continue;
      }
      const ssize_t n = ::read(fuse, buf.data(), buf.size());
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == ENOENT) continue;
        return;  // unmounted
      }
      if (std::size_t(n) < sizeof(fuse_in_header)) continue;
      fuse_in_header in;
      std::memcpy(&in, buf.data(), sizeof in);
      if (std::size_t(n) < buf.size()) buf[std::size_t(n)] = '\0';  // a name always ends in the buffer
      serve(in, buf.data() + sizeof in, std::size_t(n) - sizeof in);
    }
  }

  // --- store/ ---

  fuse_attr store_attr(std::uint64_t id) const {
    const Inode& node = store.at(id);
    fuse_attr a{};
    a.ino = id;
    a.mode = (node.folder ? S_IFDIR : S_IFREG) | node.mode;
    std::uint32_t links = node.links;
    if (node.folder) {
      links = 2;
      for (const auto& [name, child] : node.children) links += store.at(child).folder;
    }
    a.nlink = links;
    a.size = node.data.size();
    a.blocks = (a.size + 511) / 512;
    a.blksize = 4096;
    a.uid = node.uid;
    a.gid = node.gid;
    a.atime = std::uint64_t(node.atime.tv_sec);
    a.atimensec = std::uint32_t(node.atime.tv_nsec);
    a.mtime = std::uint64_t(node.mtime.tv_sec);
    a.mtimensec = std::uint32_t(node.mtime.tv_nsec);
    a.ctime = std::uint64_t(node.ctime.tv_sec);
    a.ctimensec = std::uint32_t(node.ctime.tv_nsec);
    return a;
  }

  // Attributes are asked for every time; names found are kept by the
  // kernel, as a disk's are in its cache, so that a removal it has begun is
  // one request, which the disk finishes even after its caller has gone.
  fuse_entry_out entry_of(std::uint64_t id) const {
    fuse_entry_out out{};
    out.entry_valid = 3600;
    out.nodeid = id;
    out.generation = 1;
    out.attr = store_attr(id);
    return out;
  }

  void reply_entry(std::uint64_t unique, std::uint64_t id) { reply_with(unique, entry_of(id)); }

  void reply_attr(std::uint64_t unique, std::uint64_t id) {
    fuse_attr_out out{};
    out.attr = store_attr(id);
    reply_with(unique, out);
  }

  // Whether the disk holds this request now.
  bool holds(const fuse_in_header& in, const char* body) const {
    switch (holding) {
      case Holding::nothing: return false;
      case Holding::everything: return true;
      case Holding::removals:
        return (in.opcode == FUSE_UNLINK || in.opcode == FUSE_RMDIR) && std::string_view(body).ends_with(held_suffix);
      case Holding::closes: return in.opcode == FUSE_FLUSH && named_with_suffix(in.nodeid);
      // A change of folder is an access check (FUSE_ACCESS), as a walk
      // through a folder can be; the command's is made by a process that
      // leads a session of its own, before it runs anything.
      case Holding::folder_changes: return in.opcode == FUSE_ACCESS && session_of(pid_t(in.pid)) == pid_t(in.pid);
      case Holding::locks: return lock_request(in, body);
    }
    return false;
  }

  // Taking, testing or giving up a lock, also the giving up that comes with
  // a file's last close.
  static bool lock_request(const fuse_in_header& in, const char* body) {
    if (in.opcode == FUSE_SETLK || in.opcode == FUSE_SETLKW || in.opcode == FUSE_GETLK) return true;
    return in.opcode == FUSE_RELEASE &&
           (reinterpret_cast<const fuse_release_in*>(body)->release_flags & FUSE_RELEASE_FLOCK_UNLOCK) != 0;
  }

  // Whether `owner` may hold a lock of `type` on `id` beside the others':
  // many shared ones, or one exclusive.
  bool lock_fits(std::uint64_t id, std::uint64_t owner, std::uint32_t type) const {
    const auto it = locks.find(id);
    if (it == locks.end()) return true;
    for (const auto& [other, held] : it->second)
      if (other != owner && (type == F_WRLCK || held == F_WRLCK)) return false;
    return true;
  }

  // Gives up `owner`'s lock on `id`, and grants what waited for it.
  void unlock(std::uint64_t id, std::uint64_t owner) {
    const auto it = locks.find(id);
    if (it == locks.end() || it->second.erase(owner) == 0) return;
    if (it->second.empty()) locks.erase(it);
    for (bool granted = true; granted;) {
      granted = false;
      for (auto w = lock_waiters.begin(); w != lock_waiters.end(); ++w) {
        if (!lock_fits(w->node, w->owner, w->type)) continue;
        const LockWaiter done = *w;
        lock_waiters.erase(w);
        locks[done.node][done.owner] = done.type;
        reply(done.unique, 0);
        granted = true;
        break;
      }
    }
  }

  // flock(2) as the kernel does it: a change of mode gives up the lock held
  // first; a conflict fails at once (EAGAIN), or waits for a blocking one.
  void set_lock(const fuse_in_header& in, const fuse_lk_in& lk) {
    const std::uint64_t id = in.nodeid;
    if (lk.lk.type == F_UNLCK) {
      unlock(id, lk.owner);
      return reply(in.unique, 0);
    }
    if (lk.lk.type != F_RDLCK && lk.lk.type != F_WRLCK) return reply(in.unique, -EINVAL);
    if (const auto it = locks.find(id); it != locks.end()) {
      const auto mine = it->second.find(lk.owner);
      if (mine != it->second.end() && mine->second == lk.lk.type) return reply(in.unique, 0);
      if (mine != it->second.end()) unlock(id, lk.owner);
    }
    if (lock_fits(id, lk.owner, lk.lk.type)) {
      locks[id][lk.owner] = lk.lk.type;
      return reply(in.unique, 0);
    }
    if (in.opcode == FUSE_SETLK) return reply(in.unique, -EAGAIN);
    lock_waiters.push_back({in.unique, id, lk.owner, lk.lk.type});
  }

  void interrupt_lock_wait(std::uint64_t unique) {
    for (auto w = lock_waiters.begin(); w != lock_waiters.end(); ++w)
      if (w->unique == unique) {
        lock_waiters.erase(w);
        return reply(unique, -EINTR);
      }
  }

  // Whether a name of the node `id` in store/ ends in `held_suffix`.
  bool named_with_suffix(std::uint64_t id) const {
    if (held_suffix.empty()) return true;
    for (const auto& [folder_id, folder] : store)
      for (const auto& [name, child] : folder.children)
        if (child == id && std::string_view(name).ends_with(held_suffix)) return true;
    return false;
  }

  // Drops the node `id` once nothing names it and no process has it open.
  void drop_if_unused(std::uint64_t id) {
    auto it = store.find(id);
    if (it == store.end() || it->second.folder || it->second.links > 0 || it->second.opens > 0) return;
    used -= it->second.data.size();
    store.erase(it);
  }

  // Sets the size of a file, as far as the capacity allows; false (nothing
  // changed) when the growth does not fit.
  bool resize(Inode& file, std::uint64_t size) {
    if (size > file.data.size() && size - file.data.size() > capacity - std::min(capacity, used)) return false;
    used = used - file.data.size() + size;
    file.data.resize(size);
    return true;
  }

  std::uint64_t add(std::uint64_t parent, const std::string& name, bool folder, std::uint32_t mode) {
    Inode node;
    node.folder = folder;
    node.mode = mode & 07777;
    node.uid = ::geteuid();
    node.gid = ::getegid();
    node.atime = node.mtime = node.ctime = now();
    const std::uint64_t id = next_id++;
    store.emplace(id, std::move(node));
    Inode& dir = store.at(parent);
    dir.children[name] = id;
    dir.mtime = dir.ctime = now();
    return id;
  }

  // Takes `name` out of the folder `parent`.
  void unname(std::uint64_t parent, const std::string& name) {
    Inode& dir = store.at(parent);
    const std::uint64_t id = dir.children.at(name);
    dir.children.erase(name);
    dir.mtime = dir.ctime = now();
    Inode& node = store.at(id);
    node.ctime = now();
    if (node.folder) {
      store.erase(id);
    } else {
      --node.links;
      drop_if_unused(id);
    }
  }

  // Whether the folder `ancestor` is `id` or holds it at any depth.
  bool contains_folder(std::uint64_t ancestor, std::uint64_t id) const {
    if (ancestor == id) return true;
    for (const auto& [name, child] : store.at(ancestor).children)
      if (store.at(child).folder && contains_folder(child, id)) return true;
    return false;
  }

  int rename(std::uint64_t from_dir, const std::string& from, std::uint64_t to_dir, const std::string& to,
             std::uint32_t flags) {
    if (flags & ~std::uint32_t(RENAME_NOREPLACE)) return -EINVAL;
    if (!store.contains(to_dir) || !store.at(to_dir).folder) return -ENOENT;
    const auto source = store.at(from_dir).children.find(from);
    if (source == store.at(from_dir).children.end()) return -ENOENT;
    const std::uint64_t id = source->second;
    const bool folder = store.at(id).folder;
    if (folder && contains_folder(id, to_dir)) return -EINVAL;
    Inode& target_dir = store.at(to_dir);
    if (const auto target = target_dir.children.find(to); target != target_dir.children.end()) {
      if (flags & RENAME_NOREPLACE) return -EEXIST;
      if (target->second == id) return 0;  // two names of one file
      const Inode& replaced = store.at(target->second);
      if (replaced.folder && !folder) return -EISDIR;
      if (!replaced.folder && folder) return -ENOTDIR;
      if (replaced.folder && !replaced.children.empty()) return -ENOTEMPTY;
      unname(to_dir, to);
    }
    store.at(from_dir).children.erase(from);
    store.at(to_dir).children[to] = id;
    for (std::uint64_t dir : {from_dir, to_dir}) store.at(dir).mtime = store.at(dir).ctime = now();
    store.at(id).ctime = now();
    return 0;
  }

  void reply_open(std::uint64_t unique, std::uint64_t id) {
    ++store.at(id).opens;
    fuse_open_out out{};
    out.fh = id;
    out.open_flags = FOPEN_DIRECT_IO;
    reply_with(unique, out);
  }

  void serve_store(const fuse_in_header& in, const char* body, std::size_t body_size) {
    if (in.opcode == FUSE_FORGET || in.opcode == FUSE_BATCH_FORGET || in.opcode == FUSE_INTERRUPT) return;
    if (holds(in, body)) {
      std::vector<char> request(sizeof in + body_size + 1, '\0');
      std::memcpy(request.data(), &in, sizeof in);
      std::memcpy(request.data() + sizeof in, body, body_size);
      store_held.push_back(std::move(request));
      cv.notify_all();
      return;
    }
    const std::uint64_t id = in.nodeid;
    // Gone while the request was held: as for a stale handle.
    if (!store.contains(id)) return reply(in.unique, in.opcode == FUSE_RELEASE ? 0 : -ENOENT);
    Inode& node = store.at(id);
    // Requests that name an entry of the folder `id`.
    const std::string name = body;
    const bool name_request = in.opcode == FUSE_LOOKUP || in.opcode == FUSE_UNLINK || in.opcode == FUSE_RMDIR;
    if (name_request && !node.folder) return reply(in.unique, -ENOTDIR);
    switch (in.opcode) {
      case FUSE_LOOKUP: {
        const auto it = node.children.find(name);
        if (it == node.children.end()) return reply(in.unique, -ENOENT);
        return reply_entry(in.unique, it->second);
      }
      case FUSE_GETATTR:
        return reply_attr(in.unique, id);
      case FUSE_SETATTR: {
        const auto& set = *reinterpret_cast<const fuse_setattr_in*>(body);
        if (set.valid & FATTR_SIZE) {
          if (node.folder) return reply(in.unique, -EISDIR);
          if (!resize(node, set.size)) return reply(in.unique, -ENOSPC);
          node.mtime = now();
        }
        if (set.valid & FATTR_MODE) node.mode = set.mode & 07777;
        if (set.valid & FATTR_UID) node.uid = set.uid;
        if (set.valid & FATTR_GID) node.gid = set.gid;
        const auto at = [](std::uint64_t sec, std::uint32_t nsec) { return timespec{time_t(sec), long(nsec)}; };
        if (set.valid & FATTR_ATIME) node.atime = at(set.atime, set.atimensec);
        if (set.valid & FATTR_ATIME_NOW) node.atime = now();
        if (set.valid & FATTR_MTIME) node.mtime = at(set.mtime, set.mtimensec);
        if (set.valid & FATTR_MTIME_NOW) node.mtime = now();
        node.ctime = (set.valid & FATTR_CTIME) ? at(set.ctime, set.ctimensec) : now();
        return reply_attr(in.unique, id);
      }
      case FUSE_MKDIR:
      case FUSE_MKNOD:
      case FUSE_CREATE: {
        if (!node.folder) return reply(in.unique, -ENOTDIR);
        std::uint32_t mode = 0;
        std::size_t header = 0;
        if (in.opcode == FUSE_MKDIR) {
          mode = S_IFDIR | reinterpret_cast<const fuse_mkdir_in*>(body)->mode;
          header = sizeof(fuse_mkdir_in);
        } else if (in.opcode == FUSE_MKNOD) {
          mode = reinterpret_cast<const fuse_mknod_in*>(body)->mode;
          header = sizeof(fuse_mknod_in);
        } else {
          mode = S_IFREG | reinterpret_cast<const fuse_create_in*>(body)->mode;
          header = sizeof(fuse_create_in);
        }
        if (!S_ISDIR(mode) && !S_ISREG(mode)) return reply(in.unique, -EPERM);
        const std::string entry = body + header;
        if (node.children.contains(entry)) return reply(in.unique, -EEXIST);
        const std::uint64_t made = add(id, entry, S_ISDIR(mode), mode);
        if (in.opcode != FUSE_CREATE) return reply_entry(in.unique, made);
        struct {
          fuse_entry_out entry;
          fuse_open_out open;
        } out{};
        out.entry = entry_of(made);
        ++store.at(made).opens;
        out.open.fh = made;
        out.open.open_flags = FOPEN_DIRECT_IO;
        return reply_with(in.unique, out);
      }
      case FUSE_LINK: {
        const std::uint64_t old_id = reinterpret_cast<const fuse_link_in*>(body)->oldnodeid;
        const std::string entry = body + sizeof(fuse_link_in);
        if (!node.folder) return reply(in.unique, -ENOTDIR);
        if (!store.contains(old_id)) return reply(in.unique, -ENOENT);
        if (store.at(old_id).folder) return reply(in.unique, -EPERM);
        if (node.children.contains(entry)) return reply(in.unique, -EEXIST);
        node.children[entry] = old_id;
        node.mtime = node.ctime = now();
        ++store.at(old_id).links;
        store.at(old_id).ctime = now();
        return reply_entry(in.unique, old_id);
      }
      case FUSE_UNLINK:
      case FUSE_RMDIR: {
        const auto it = node.children.find(name);
        if (it == node.children.end()) return reply(in.unique, -ENOENT);
        const Inode& target = store.at(it->second);
        if (in.opcode == FUSE_UNLINK && target.folder) return reply(in.unique, -EISDIR);
        if (in.opcode == FUSE_RMDIR && !target.folder) return reply(in.unique, -ENOTDIR);
        if (in.opcode == FUSE_RMDIR && !target.children.empty()) return reply(in.unique, -ENOTEMPTY);
        unname(id, name);
        return reply(in.unique, 0);
      }
      case FUSE_RENAME:
      case FUSE_RENAME2: {
        std::uint64_t to_dir = 0;
        std::uint32_t flags = 0;
        const char* names = body;
        if (in.opcode == FUSE_RENAME) {
          to_dir = reinterpret_cast<const fuse_rename_in*>(body)->newdir;
          names += sizeof(fuse_rename_in);
        } else {
          const auto& arg = *reinterpret_cast<const fuse_rename2_in*>(body);
          to_dir = arg.newdir;
          flags = arg.flags;
          names += sizeof(fuse_rename2_in);
        }
        if (!node.folder) return reply(in.unique, -ENOTDIR);
        const std::string from = names;
        const std::string to = names + from.size() + 1;
        return reply(in.unique, rename(id, from, to_dir, to, flags));
      }
      case FUSE_OPEN:
        if (node.folder) return reply(in.unique, -EISDIR);
        return reply_open(in.unique, id);
      case FUSE_OPENDIR: {
        if (!node.folder) return reply(in.unique, -ENOTDIR);
        fuse_open_out out{};
        out.fh = id;
        return reply_with(in.unique, out);
      }
      case FUSE_READ: {
        const auto& read = *reinterpret_cast<const fuse_read_in*>(body);
        const std::string_view data = node.data;
        const std::string_view part = data.substr(std::min<std::uint64_t>(read.offset, data.size()));
        node.atime = now();
        return reply(in.unique, 0, part.data(), std::min<std::size_t>(part.size(), read.size));
      }
      case FUSE_WRITE: {
        const auto& write = *reinterpret_cast<const fuse_write_in*>(body);
        const char* data = body + sizeof(fuse_write_in);
        if (node.folder) return reply(in.unique, -EISDIR);
        const std::uint64_t end = write.offset + write.size;
        std::uint64_t fits = write.size;
        if (end > node.data.size()) {
          // A disk that fills up takes what it still has room for.
          const std::uint64_t room = capacity - std::min(capacity, used);
          const std::uint64_t growth = end - node.data.size();
          if (growth > room) fits = growth - room >= write.size ? 0 : write.size - (growth - room);
        }
        if (fits == 0 && write.size != 0) return reply(in.unique, -ENOSPC);
        if (write.offset + fits > node.data.size()) resize(node, write.offset + fits);
        std::memcpy(node.data.data() + write.offset, data, fits);
        node.mtime = node.ctime = now();
        fuse_write_out out{};
        out.size = std::uint32_t(fits);
        return reply_with(in.unique, out);
      }
      case FUSE_RELEASE: {
        const auto& release = *reinterpret_cast<const fuse_release_in*>(body);
        if (release.release_flags & FUSE_RELEASE_FLOCK_UNLOCK) unlock(id, release.lock_owner);
        if (node.opens > 0) --node.opens;
        drop_if_unused(id);
        return reply(in.unique, 0);
      }
      case FUSE_SETLK:
      case FUSE_SETLKW:
      case FUSE_GETLK: {
        const auto& lk = *reinterpret_cast<const fuse_lk_in*>(body);
        // Only flock locks are offered; record locks stay with the kernel.
        if (!own_locks || !(lk.lk_flags & FUSE_LK_FLOCK)) return reply(in.unique, -ENOSYS);
        if (in.opcode != FUSE_GETLK) return set_lock(in, lk);
        fuse_lk_out out{};
        out.lk.type = F_UNLCK;
        if (const auto it = locks.find(id); it != locks.end())
          for (const auto& [other, held] : it->second)
            if (other != lk.owner && (lk.lk.type == F_WRLCK || held == F_WRLCK)) {
              out.lk.type = held;
              out.lk.end = std::uint64_t(INT64_MAX);
              break;
            }
        return reply_with(in.unique, out);
      }
      case FUSE_READDIR: {
        if (!node.folder) return reply(in.unique, -ENOTDIR);
        const auto& read = *reinterpret_cast<const fuse_read_in*>(body);
        std::vector<std::pair<std::string, std::uint64_t>> entries = {{".", id}, {"..", id}};
        for (const auto& [entry, child] : node.children) entries.emplace_back(entry, child);
        std::vector<char> out;
        for (std::size_t i = read.offset; i < entries.size(); ++i) {
          const auto& [entry, child] = entries[i];
          const std::size_t size = FUSE_DIRENT_ALIGN(FUSE_NAME_OFFSET + entry.size());
          if (out.size() + size > read.size) break;
          std::vector<char> record(size, '\0');
          fuse_dirent d{};
          d.ino = child;
          d.off = i + 1;
          d.namelen = std::uint32_t(entry.size());
          d.type = store.at(child).folder ? DT_DIR : DT_REG;
          std::memcpy(record.data(), &d, FUSE_NAME_OFFSET);
          std::memcpy(record.data() + FUSE_NAME_OFFSET, entry.data(), entry.size());
          out.insert(out.end(), record.begin(), record.end());
        }
        return reply(in.unique, 0, out.data(), out.size());
      }
      case FUSE_FLUSH:
      case FUSE_FSYNC:
      case FUSE_FSYNCDIR:
      case FUSE_RELEASEDIR:
      case FUSE_ACCESS:
        return reply(in.unique, 0);
      case FUSE_STATFS: {
        // Plenty of room whatever the capacity: the check before a copy
        // passes, the writes find the disk full.
        fuse_statfs_out out{};
        out.st.blocks = out.st.bfree = out.st.bavail = std::uint64_t(1) << 28;
        out.st.files = out.st.ffree = 1 << 20;
        out.st.bsize = 4096;
        out.st.frsize = 4096;
        out.st.namelen = 255;
        return reply_with(in.unique, out);
      }
      default:
        return reply(in.unique, -ENOSYS);
    }
  }
};

std::unique_ptr<StuckFuse> StuckFuse::mount(const std::filesystem::path& dir, std::string& why, Locks locks) {
  std::error_code made;
  std::filesystem::create_directories(dir, made);
  auto st = std::make_unique<State>();
  st->dir = dir;
  st->own_locks = locks == Locks::file_system;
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
  return state_->cv.wait_for(lock, std::chrono::seconds(20), [&] { return state_->held_now() >= n; });
}

int StuckFuse::held() {
  std::lock_guard lock(state_->mu);
  return state_->held_now();
}

std::filesystem::path StuckFuse::store() const { return state_->dir / "store"; }

void StuckFuse::set_capacity(std::uint64_t bytes) {
  std::lock_guard lock(state_->mu);
  state_->capacity = bytes;
}

void StuckFuse::hold_store() {
  std::lock_guard lock(state_->mu);
  state_->holding = Holding::everything;
}

void StuckFuse::hold_removals(std::string suffix) {
  std::lock_guard lock(state_->mu);
  state_->holding = Holding::removals;
  state_->held_suffix = std::move(suffix);
}

void StuckFuse::hold_closes(std::string suffix) {
  std::lock_guard lock(state_->mu);
  state_->holding = Holding::closes;
  state_->held_suffix = std::move(suffix);
}

void StuckFuse::hold_folder_changes() {
  std::lock_guard lock(state_->mu);
  state_->holding = Holding::folder_changes;
}

void StuckFuse::hold_locks() {
  std::lock_guard lock(state_->mu);
  state_->holding = Holding::locks;
}

void StuckFuse::stop_taking() {
  std::lock_guard lock(state_->mu);
  state_->taking = false;
}

bool StuckFuse::wait_queued() {
  pollfd p{state_->fuse, POLLIN, 0};
  return ::poll(&p, 1, 20'000) == 1 && (p.revents & POLLIN) != 0;
}

void StuckFuse::release() {
  State& st = *state_;
  std::lock_guard lock(st.mu);
  st.holding = Holding::nothing;
  st.taking = true;
  std::vector<std::vector<char>> held = std::move(st.store_held);
  st.store_held.clear();
  if (st.stopped) return;  // the connection failed them
  for (const std::vector<char>& request : held) {
    fuse_in_header in;
    std::memcpy(&in, request.data(), sizeof in);
    st.serve_store(in, request.data() + sizeof in, request.size() - sizeof in - 1);
  }
  st.cv.notify_all();
}

std::vector<std::string> StuckFuse::names(const std::filesystem::path& folder) {
  State& st = *state_;
  std::lock_guard lock(st.mu);
  std::uint64_t id = kStore;
  for (const std::filesystem::path& part : folder) {
    if (part.empty() || part == ".") continue;
    const Inode& dir = st.store.at(id);
    const auto it = dir.children.find(part.native());
    if (it == dir.children.end() || !st.store.at(it->second).folder) return {};
    id = it->second;
  }
  std::vector<std::string> found;
  for (const auto& [name, child] : st.store.at(id).children) found.push_back(name);
  return found;
}

void StuckFuse::stop() {
  State& st = *state_;
  {
    std::lock_guard lock(st.mu);
    if (st.stopped) return;
    st.stopped = true;
    st.cv.notify_all();  // a server that takes nothing is waiting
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
