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
//
// Every other request is answered at once: lookups, attributes, opens (an
// empty listing elsewhere, "no such file" for any other name). A request
// that is held stays unanswered, its interrupts ignored, until the file
// system stops: then it fails, as the kernel fails what an aborted
// connection leaves.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

namespace tovra::test {

class StuckFuse {
 public:
  // Mounts the file system on the empty folder `dir`. Null where this
  // machine cannot mount one (no /dev/fuse, no permission), with the
  // reason in `why`.
  static std::unique_ptr<StuckFuse> mount(const std::filesystem::path& dir, std::string& why);
  // Stops the file system (see stop()).
  ~StuckFuse();
  StuckFuse(const StuckFuse&) = delete;
  StuckFuse& operator=(const StuckFuse&) = delete;

  // Waits until `n` requests are held at once; false if 20 s passed first.
  bool wait_held(int n = 1);
  // Requests held now.
  int held();
  // Aborts the connection, so every held request fails, and unmounts
  // (lazily: a process still inside keeps it until it leaves). Idempotent.
  void stop();

  struct State;

 private:
  explicit StuckFuse(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace tovra::test
