#include <gtest/gtest.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "common/error_of.h"
#include "common/processes.h"
#include "common/read_file.h"
#include "common/stuck_fuse.h"
#include "common/temp_dir.h"
#include "config/model_locations/model_locations.h"
#include "local/models/catalog.h"
#include "model_storage/inventory.h"
#include "model_storage/locks.h"
#include "models_service/models_service.h"
#include "rt/cancel.h"

namespace fs = std::filesystem;
namespace st = tovra::model_storage;
using tovra::test::error_of;
using tovra::test::StuckFuse;
using tovra::test::TempDir;
using tovra::test::write_file;

namespace {

const std::string kInUse(st::kInUse);

// The folders the locks are tried in: a local one, and store/ of the test's
// file system with its flock locks kept by the kernel and by the file
// system itself, as a network share's server keeps them (where this machine
// can mount one).
class LockPlaces {
 public:
  LockPlaces() {
    places_.emplace_back("local folder", dir_ / "local");
    for (const auto& [what, locks] : {std::pair{"share, locks in the kernel", StuckFuse::Locks::kernel},
                                      std::pair{"share keeping its locks", StuckFuse::Locks::file_system}}) {
      std::string why;
      auto share = StuckFuse::mount(dir_ / ("mount" + std::to_string(shares_.size())), why, locks);
      if (!share) continue;
      places_.emplace_back(what, share->store());
      shares_.push_back(std::move(share));
    }
    fs::create_directories(dir_ / "local");
  }
  const std::vector<std::pair<std::string, fs::path>>& places() const { return places_; }

 private:
  TempDir dir_;
  std::vector<std::unique_ptr<StuckFuse>> shares_;
  std::vector<std::pair<std::string, fs::path>> places_;
};

TEST(Locks, SharedUsesCoexistAndKeepAMoveOut) {
  const LockPlaces places;
  for (const auto& [what, dir] : places.places()) {
    SCOPED_TRACE(what);
    auto a = st::use_directory(dir / "m");
    auto b = st::use_directory(dir / "m");
    EXPECT_EQ(error_of([&] { st::lock(dir / "m/.tovra-storage-use.lock", st::LockMode::Exclusive); }), kInUse);
    a.release();
    EXPECT_EQ(error_of([&] { st::lock(dir / "m/.tovra-storage-use.lock", st::LockMode::Exclusive); }), kInUse);
    b.release();
    auto move = st::lock(dir / "m/.tovra-storage-use.lock", st::LockMode::Exclusive);
    EXPECT_EQ(error_of([&] { st::use_directory(dir / "m"); }), kInUse);
  }
}

TEST(Locks, SettingsLockCreatesTheDataFolderAndConflictsWithAChange) {
  const LockPlaces places;
  for (const auto& [what, dir] : places.places()) {
    SCOPED_TRACE(what);
    auto install = st::read_settings(dir / "new/data");
    EXPECT_TRUE(fs::exists(dir / "new/data/model-storage.lock"));
    EXPECT_EQ(error_of([&] { st::lock(dir / "new/data/model-storage.lock", st::LockMode::Exclusive); }), kInUse);
  }
  EXPECT_EQ(error_of([] { st::lock("model-storage.lock", st::LockMode::Shared); }), "Missing model storage folder");
}

TEST(Locks, ModelFilesAreOpenedUnderSharedLocks) {
  const LockPlaces places;
  for (const auto& [what, dir] : places.places()) {
    SCOPED_TRACE(what);
    EXPECT_EQ(error_of([&] { st::use_file(dir / "missing.gguf"); }), "Could not open the local model file.");
    write_file(dir / "a.gguf", "a");
    write_file(dir / "b.gguf", "b");
    fs::permissions(dir / "b.gguf", fs::perms::owner_read);  // read-only files open too
    auto held = st::lock_model_files(dir, {"a.gguf", "b.gguf"});
    EXPECT_EQ(held.size(), 2u);
    EXPECT_EQ(error_of([&] { st::lock(dir / "a.gguf", st::LockMode::Exclusive); }), kInUse);
    held.clear();
    auto move = st::lock(dir / "b.gguf", st::LockMode::Exclusive);
    EXPECT_EQ(error_of([&] { st::lock_model_files(dir, {"a.gguf", "b.gguf"}); }),
              "Model storage is being moved. Retry after the move finishes.");
    // The first file was released when the second failed.
    EXPECT_EQ(error_of([&] { st::lock(dir / "a.gguf", st::LockMode::Exclusive); }), "");
  }
}

// A share whose server keeps the locks and has stopped answering its lock
// requests, or every request: the release of any lock holds an owner whose
// scope is stopped (a cancelled request) a moment at most, where the old
// unlock of a lock given up before its close waited for the server; once
// the share answers again the lock is free for another owner.
TEST(Locks, AReleaseOnAShareThatStopsAnsweringHoldsAStoppedOwnerAMomentAtMost) {
  struct Case {
    const char* what;
    std::function<st::Lock(const fs::path&)> take;  // given the folder
    const char* file;                                // locked, in the folder
    bool everything;                                 // else only lock requests are held
  };
  const Case cases[] = {
      {"a folder's use lock, lock requests held", [](const fs::path& m) { return st::use_directory(m); },
       ".tovra-storage-use.lock", false},
      {"a model file in use, lock requests held", [](const fs::path& m) { return st::use_file(m / "a.gguf"); },
       "a.gguf", false},
      {"a folder's use lock, the share gone", [](const fs::path& m) { return st::use_directory(m); },
       ".tovra-storage-use.lock", true},
      {"a lock given up after the cleanups, the share gone",
       [](const fs::path& m) { return st::lock(m / "x.download.lock", st::LockMode::Exclusive); }, "x.download.lock",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    std::string why;
    auto share = StuckFuse::mount(dir / "share", why, StuckFuse::Locks::file_system);
    if (!share) GTEST_SKIP() << why;
    const fs::path m = share->store() / "m";
    fs::create_directories(m);
    write_file(m / "a.gguf", "a");
    st::Lock held = c.take(m);
    if (c.everything) {
      share->hold_store();
    } else {
      share->hold_locks();
    }
    auto released = std::async(std::launch::async, [&held] {
      const tovra::rt::CancelToken stopped = tovra::rt::CancelToken::root();
      stopped.cancel("cancelled");
      const tovra::rt::CancelScope scope(stopped);
      held.release();
    });
    EXPECT_EQ(released.wait_for(std::chrono::seconds(3)), std::future_status::ready)
        << "the release waits for the share";
    EXPECT_TRUE(share->wait_held());
    share->release();
    released.wait();
    EXPECT_TRUE(tovra::test::eventually(
        [&] { return error_of([&] { st::lock(m / c.file, st::LockMode::Exclusive); }).empty(); }))
        << "the lock stays taken";
  }
}

// A folder whose disk holds every close, with its lane's cleanups already
// full of closes it holds (as after two cancelled downloads). A lock given
// up at once is free at once for another process, on a disk that keeps its
// locks in the kernel and on a share that keeps them itself, whether or
// not the owner is stopped; a lock given up after the cleanups stays until
// the disk answers. Neither holds its owner.
TEST(Locks, ALockGivenUpAtOnceIsFreeAtOnceBehindStuckCleanups) {
  struct Case {
    const char* what;
    std::function<st::Lock(const fs::path&)> take;  // given the folder
    const char* file;                                // locked, in the folder
    bool free_at_once;
  };
  const Case cases[] = {
      {"a folder's use lock", [](const fs::path& m) { return st::use_directory(m); }, ".tovra-storage-use.lock",
       true},
      {"a model file in use", [](const fs::path& m) { return st::use_file(m / "a.gguf"); }, "a.gguf", true},
      {"a lock given up after the cleanups",
       [](const fs::path& m) { return st::lock(m / "x.download.lock", st::LockMode::Exclusive); }, "x.download.lock",
       false},
  };
  for (const auto locks : {StuckFuse::Locks::kernel, StuckFuse::Locks::file_system}) {
    for (const Case& c : cases) {
      for (const bool stopped : {true, false}) {
        SCOPED_TRACE(std::string(c.what) + (locks == StuckFuse::Locks::kernel ? ", kernel locks" : ", share locks") +
                     (stopped ? ", owner stopped" : ", owner running"));
        TempDir dir;
        std::string why;
        auto share = StuckFuse::mount(dir / "share", why, locks);
        if (!share) GTEST_SKIP() << why;
        const fs::path m = share->store() / "m";
        fs::create_directories(m);
        write_file(m / "a.gguf", "a");
        st::Lock held = c.take(m);
        std::vector<st::disk::SharedFd> files;
        for (int i = 0; i < tovra::rt::Lane::kWidth; ++i)
          files.push_back(st::disk::open(m / ("f" + std::to_string(i)), O_RDWR | O_CREAT, 0644));
        share->hold_closes();
        {
          const tovra::rt::CancelScope cancelled(tovra::rt::CancelToken::root());
          cancelled.token().cancel("cancelled");
          files.clear();
        }
        ASSERT_TRUE(share->wait_held(tovra::rt::Lane::kWidth));

        auto released = std::async(std::launch::async, [&held, stopped] {
          const tovra::rt::CancelScope scope(tovra::rt::CancelToken::root());
          if (stopped) scope.token().cancel("cancelled");
          held.release();
        });
        EXPECT_EQ(released.wait_for(std::chrono::seconds(3)), std::future_status::ready)
            << "the release waits for the disk";
        // Closed only once the disk answers: its close would be held too.
        const int probe = ::open((m / c.file).c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(probe, 0);
        const bool free = ::flock(probe, LOCK_EX | LOCK_NB) == 0;
        EXPECT_EQ(free, c.free_at_once) << (free ? "a lock guarding files is free before them"
                                                 : "the lock waits for the stuck cleanups");
        if (free) ::flock(probe, LOCK_UN);
        share->release();
        released.wait();
        EXPECT_TRUE(tovra::test::eventually([&] { return ::flock(probe, LOCK_EX | LOCK_NB) == 0; }))
            << "the lock stays taken";
        ::close(probe);
      }
    }
  }
}

void on_signal(int) {}

// The test file system's own locks behave as flock(2) does: shared ones
// coexist, an exclusive one is refused beside any other (EWOULDBLOCK) or
// waited for by a blocking request until the others go (a signal stops
// that wait), and a file's last close gives up its lock.
TEST(Locks, TheShareKeepsFlockLocksAsTheKernelDoes) {
  TempDir dir;
  std::string why;
  auto share = StuckFuse::mount(dir / "share", why, StuckFuse::Locks::file_system);
  if (!share) GTEST_SKIP() << why;
  const fs::path file = share->store() / "f.lock";
  write_file(file, "");
  const auto open_file = [&] { return ::open(file.c_str(), O_RDWR | O_CLOEXEC); };
  const int a = open_file(), b = open_file(), c = open_file();
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  ASSERT_GE(c, 0);
  EXPECT_EQ(::flock(a, LOCK_SH | LOCK_NB), 0);
  EXPECT_EQ(::flock(b, LOCK_SH | LOCK_NB), 0);
  errno = 0;
  EXPECT_EQ(::flock(c, LOCK_EX | LOCK_NB), -1);
  EXPECT_EQ(errno, EWOULDBLOCK);

  // A blocking request waits until both shared locks are gone: one given
  // up, the other with its file's close.
  std::atomic<bool> granted = false;
  std::thread waiter([&] { granted = ::flock(c, LOCK_EX) == 0; });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(granted);
  EXPECT_EQ(::flock(a, LOCK_UN), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(granted);
  ::close(b);
  waiter.join();
  EXPECT_TRUE(granted);
  EXPECT_EQ(::flock(a, LOCK_SH | LOCK_NB), -1);

  // A signal stops a blocking request's wait.
  struct sigaction action {};
  action.sa_handler = on_signal;  // no SA_RESTART: the wait ends with EINTR
  struct sigaction before {};
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &before), 0);
  std::atomic<int> error = 0;
  std::atomic<bool> done = false;
  std::thread stopped([&] {
    if (::flock(a, LOCK_SH) != 0) error = errno;
    done = true;
  });
  // Until it has ended: a signal that comes before the request does nothing.
  while (!done) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ::pthread_kill(stopped.native_handle(), SIGUSR1);
  }
  stopped.join();
  ::sigaction(SIGUSR1, &before, nullptr);
  EXPECT_EQ(error, EINTR);

  ::close(c);
  EXPECT_EQ(::flock(a, LOCK_EX | LOCK_NB), 0);
  ::close(a);
}

TEST(Publish, NeverReplacesAndPartialCleansUp) {
  TempDir dir;
  write_file(dir / "source", "new");
  write_file(dir / "target", "old");
  EXPECT_NE(error_of([&] { st::publish(dir / "source", dir / "target"); }), "");
  {
    std::ifstream in(dir / "target");
    std::string text;
    in >> text;
    EXPECT_EQ(text, "old");
  }
  EXPECT_TRUE(fs::exists(dir / "source"));
  const auto folder = tovra::model_storage::disk::open_folder(dir.path());
  {
    st::Partial guard(dir.path(), folder, "source");
  }
  EXPECT_FALSE(fs::exists(dir / "source"));
  { st::Partial nothing(dir.path(), folder, "never-made"); }
}

class Inventory : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { tovra::models_service::install_catalogs(); }
  TempDir dir_;
  const tovra::local::models::Manifest& qwen = tovra::local::models::manifest("qwen3-4b-q4_k_m");
};

TEST_F(Inventory, ListsOnlyCatalogFilesOfThisFolder) {
  const fs::path models = dir_ / "models";
  write_file(models / qwen.file, "weights");
  write_file(models / "vesk-en.json", "{}");
  write_file(models / "unrelated.gguf", "x");
  auto found = st::inventory(models, {}, st::artifacts());
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].model_id, "qwen3-4b-q4_k_m");
  EXPECT_EQ(found[1].model_id, "vesk-en");

  // A model remembered elsewhere is not counted here; the same folder in
  // another spelling (trailing slash, a link to it) is.
  EXPECT_EQ(st::inventory(models, {{qwen.id, dir_ / "other"}}, st::artifacts()).size(), 1u);
  EXPECT_EQ(st::inventory(models, {{qwen.id, models.string() + "/"}}, st::artifacts()).size(), 2u);
  fs::create_directory_symlink(models, dir_ / "alias");
  EXPECT_EQ(st::inventory(models, {{qwen.id, dir_ / "alias"}}, st::artifacts()).size(), 2u);
}

TEST_F(Inventory, ALinkedModelFileIsRefused) {
  const fs::path models = dir_ / "models";
  write_file(dir_ / "real.gguf", "weights");
  fs::create_directories(models);
  fs::create_symlink(dir_ / "real.gguf", models / qwen.file);
  EXPECT_EQ(error_of([&] { st::inventory(models, {}, st::artifacts()); }),
            "Model storage contains a linked or non-file model: " + qwen.file);
}

TEST_F(Inventory, InfoSummarisesTheStorageFolder) {
  const fs::path data = dir_ / "data", models = dir_ / "models";
  st::Info empty = st::info(data, models, st::artifacts());
  EXPECT_EQ(empty.to_json().dump(), R"({"directory":")" + models.string() + R"(","modelCount":0,"bytes":0})");
  write_file(models / qwen.file, "1234567");
  write_file(models / "vesk-en.json", "12");
  write_file(models / "vesk-en.onnx", "123");
  st::Info info = st::info(data, models, st::artifacts());
  EXPECT_EQ(info.model_count, 2u);
  EXPECT_EQ(info.bytes, 12u);
  EXPECT_EQ(error_of([&] { st::info(data, "relative", st::artifacts()); }),
            "The saved model storage folder is invalid. Choose a folder in Settings.");
}

TEST_F(Inventory, SpaceNeededCountsWhatTheTargetLacks) {
  std::map<std::string, st::Artifact> by_file;
  for (const auto& a : st::artifacts())
    if (a.model_id == "vesk-en") by_file[a.file] = a;
  const fs::path target = dir_ / "target";
  fs::create_directories(target);
  std::uint64_t all = 0;
  for (const auto& [name, a] : by_file) all += a.size;
  EXPECT_EQ(st::space_needed(target, by_file), all);
  for (const auto& [name, a] : by_file) write_file(target / name, "");
  EXPECT_EQ(st::space_needed(target, by_file), 0u);
  fs::remove(target / "vesk-en.json");
  fs::create_symlink(target / "gone", target / "vesk-en.json");  // dangling: missing
  EXPECT_EQ(st::space_needed(target, by_file), 478u);
}

}  // namespace
