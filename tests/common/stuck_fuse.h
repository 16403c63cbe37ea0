// A FUSE file system that stops answering, served by the test itself
// straight over /dev/fuse (no FUSE library), for the tests of a project on a
// network share whose server went away. Its layout is fixed:
//
//   project/        a project folder
//     hang.txt      a file of 7 bytes whose reads are never answered
//     stuck/        a folder whose listing is never answered
//   guided/         a project folder
//     AGENTS.md     a file of 7 bytes whose reads are never answered
//   asleep/         a folder on a disk gone to sleep: no lookup of a name
//                   in it and no listing of it is ever answered (a model
//                   or data folder there holds every call that reaches it)
//   store/          a writable folder in memory that behaves as a small
//                   disk that answers, until told to hold (see below)
//
// Every other request is answered at once: lookups, attributes, opens (an
// empty listing elsewhere, "no such file" for any other name). A request
// that is held stays unanswered, its interrupts ignored, until the file
// system stops: then it fails, as the kernel fails what an aborted
// connection leaves.
//
// store/ answers lookups, attributes (size, mode, times), folders, files
// (create, read, write, flush, fsync), removals, renames (also refusing to
// replace), hard links and listings. Attributes are never cached by the
// kernel and files are opened for direct I/O, so every call of a process on
// a file reaches the file system and can be held. Names found are kept, as
// a disk's cache keeps them, so a removal is one request, which the file
// system finishes once it answers even if its caller has gone. Advisory
// locks (flock) stay with the kernel, so a test can try a lock a process
// holds in there, unless mounted with Locks::file_system: then store/ keeps
// them itself, as a network share's server does, with flock's meaning (one
// lock per open file, shared or exclusive; a conflict fails at once with
// EAGAIN, or is waited for by a blocking request, which a signal
// interrupts), and every lock request reaches it and can be held.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace tovra::test {

class StuckFuse {
 public:
  // Who keeps the flock locks of store/.
  enum class Locks {
    kernel,       // the kernel, as on a local disk
    file_system,  // the file system, as on a network share
  };

  // Mounts the file system on the empty folder `dir`, made when missing.
  // Null where this machine cannot mount one (no /dev/fuse, no
  // permission), with the reason in `why`.
  static std::unique_ptr<StuckFuse> mount(const std::filesystem::path& dir, std::string& why,
                                          Locks locks = Locks::kernel);
  // Stops the file system (see stop()).
  ~StuckFuse();
  StuckFuse(const StuckFuse&) = delete;
  StuckFuse& operator=(const StuckFuse&) = delete;

  // Waits until `n` requests are held at once; false if 20 s passed first.
  bool wait_held(int n = 1);
  // Requests held now (of the fixed layout and of store/).
  int held();

  // The writable folder, empty after mount.
  std::filesystem::path store() const;
  // A write that would take the contents of store/'s files past `bytes` in
  // all writes what still fits, and fails with ENOSPC when nothing does; a
  // truncation that grows past it fails the same way. No limit after mount.
  // Free space reported by statfs stays plenty, as on a disk that another
  // writer fills.
  void set_capacity(std::uint64_t bytes);
  // From now on no request about store/ or anything in it is answered: the
  // disk has stopped answering.
  void hold_store();
  // From now on only the removals (unlink, rmdir) in store/ of names that
  // end in `suffix` (of every name, when empty) are held; everything else
  // there is answered.
  void hold_removals(std::string suffix = "");
  // From now on only the closes (flushes) of files in store/ whose name
  // ends in `suffix` (of every file, when empty) are held.
  void hold_closes(std::string suffix = "");
  // From now on only the changes into a folder of store/ (chdir, fchdir) of
  // a process that leads a session of its own, a command started in one,
  // are held; everything else there is answered.
  void hold_folder_changes();
  // From now on only the lock requests about files in store/ are held:
  // taking, testing and giving up a lock, also the giving up that comes
  // with a file's last close. Only a mount with Locks::file_system gets any.
  void hold_locks();
  // From now on the file system takes no request at all: the kernel keeps
  // each in its queue, as for a disk that stopped with them queued (a
  // process that ends drops those its kernel may still take back).
  void stop_taking();
  // Whether a request is waiting in the kernel's queue, within 20 s.
  bool wait_queued();
  // Takes requests again, stops holding, and answers every request of
  // store/ held so far as the disk would have, in the order they came. The
  // fixed layout's requests stay held. Nothing happens after stop().
  void release();
  // The names in the folder `folder` of store/ (a path relative to store/,
  // empty for store/ itself), sorted; empty when there is no such folder.
  // Read from the file system's own tree: it answers while requests are
  // held.
  std::vector<std::string> names(const std::filesystem::path& folder = {});
  // Aborts the connection, so every held request fails, and unmounts
  // (lazily: a process still inside keeps it until it leaves). Idempotent.
  void stop();

  struct State;

 private:
  explicit StuckFuse(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace tovra::test
