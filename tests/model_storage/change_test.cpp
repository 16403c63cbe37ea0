// Changing the model storage folder: moving, keeping, refusing, and what a
// failure or an abort in the middle of a move leaves behind.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "common/error_of.h"
#include "common/read_file.h"
#include "common/temp_dir.h"
#include "config/model_locations/model_locations.h"
#include "model_storage/change.h"
#include "model_storage/locks.h"
#include "rt/cancel.h"
#include "support/sha256.h"
#include "support/uuid.h"

namespace fs = std::filesystem;
namespace st = tovra::model_storage;
using tovra::json::Value;
using tovra::test::error_of;
using tovra::test::read_file;
using tovra::test::TempDir;
using tovra::test::random_bytes;
using tovra::test::write_file;

namespace {

// Expected when a single model file is in use; conflicts over a whole folder or over another
// change are compared with st::kInUse instead.
const std::string kBusyFile = "Model storage is in use. Stop affected local models, then try again.";
const std::string kWarning =
    "Model storage changed successfully. Some original files could not be removed; copies remain in the previous "
    "folder.";

// Finds the temporary files that a move writes before it publishes a copy under its final name.
// The tests expect none after a move has ended, whether it succeeded, failed or was aborted. The
// folder must exist, or the iterator throws.
std::vector<std::string> copy_targets(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder))
    if (e.path().filename().native().ends_with(".tovra-move.partial")) names.push_back(e.path().filename());
  return names;
}

// A small tmpfs of `bytes`, unmounted on destruction; ok() is false where
// mounting is not allowed.
class Tmpfs {
 public:
  // Mounting normally needs privileges, so a failure is only recorded and the test decides to
  // skip. The kernel rounds the size up to whole pages.
  Tmpfs(const fs::path& at, std::uint64_t bytes, unsigned long flags = 0) : at_(at) {
    fs::create_directories(at);
    ok_ = ::mount("tmpfs", at.c_str(), "tmpfs", flags, ("size=" + std::to_string(bytes)).c_str()) == 0;
  }
  ~Tmpfs() {
    // The lazy unmount works even if something in the folder is still open. It has to happen
    // before the temporary folder is deleted; it does, because a Tmpfs is a local of the test and
    // dies before the fixture's members.
    if (ok_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  bool ok() const { return ok_; }

 private:
  fs::path at_;
  bool ok_ = false;
};

// Fixture with a small catalog and a fresh set of folders for each test. `list_` is the catalog
// passed to the change and `bytes_` holds the matching contents, but nothing is on disk until
// install_all() runs. Tests then call change() or change_error() and compare the stored setting,
// the location rows, the files and the recorded events.
class Change : public ::testing::Test {
 protected:
  // Three ids with four files, since "d" has two; that is why a full move reports 3 models. The
  // sizes add up to 2,922,490 bytes. The current model folder is not created here, unlike the data
  // and target folders.
  void SetUp() override {
    fs::create_directories(data_);
    fs::create_directories(target_);
    add("a", "a.gguf", 2'621'440, 1);
    add("b", "b.gguf", 1000, 2);
    add("d", "d.onnx", 300'000, 3);
    add("d", "d.json", 50, 4);
  }

  // Only extends the catalog, with the hash and size taken from the generated bytes; the file
  // itself is not written.
  void add(const std::string& id, const std::string& file, std::size_t size, unsigned seed) {
    bytes_[file] = random_bytes(size, seed);
    list_.push_back({id, file, tovra::sha256_hex(bytes_[file]), size});
  }
  void install_all() {
    for (const auto& [file, bytes] : bytes_) write_file(models_ / file, bytes);
  }

  // The hook runs before the event is stored and while the change is still under way, so a test
  // can load a model, delete a file or cancel at a chosen point of the move.
  st::Info change(const fs::path& requested, const fs::path& previous, bool move, const st::ChunkWriter& w = {}) {
    return st::change_directory(data_, models_, requested, previous, list_, move,
                                [this](Value e) {
                                  if (on_event_) on_event_(e);
                                  events_.push_back(std::move(e));
                                },
                                w);
  }
  std::string change_error(const fs::path& requested, const fs::path& previous, bool move,
                           const st::ChunkWriter& w = {}) {
    return error_of([&] { change(requested, previous, move, w); });
  }

  // Gives `models_` while no other folder has been stored, which is how the tests see that a
  // refused or failed change left the setting alone.
  fs::path setting() const { return tovra::config::model_locations::storage_directory(data_, models_); }
  // Opens a new store on each call, so the result is what was saved, not something kept from
  // before the change.
  tovra::config::ModelDirectories locations() const {
    return tovra::config::ModelLocationStore::create(data_).load();
  }
  // Writes a location row directly, as if an earlier change had left it. The path is stored as
  // spelled, trailing slash included.
  void remember(const std::string& id, const fs::path& folder) {
    auto db = tovra::config::model_locations::database(data_);
    tovra::config::model_locations::upsert_location(db, id, folder.native());
  }
  std::vector<std::string> verifying() const {
    std::vector<std::string> files;
    for (const Value& e : events_)
      if (e["file"].get<std::string>().starts_with("Verifying ")) files.push_back(e["file"]);
    return files;
  }
  // Counts the progress events that carry exactly this file name; "Verifying NAME" events don't
  // match. Zero means that the file was not copied, for example because a good copy was already
  // there.
  std::size_t chunks_of(const std::string& file) const {
    std::size_t n = 0;
    for (const Value& e : events_) n += e["file"] == file;
    return n;
  }
  void expect_originals_intact() const {
    for (const auto& [file, bytes] : bytes_) EXPECT_EQ(read_file(models_ / file), bytes) << file;
  }

  TempDir dir_;
  // These initializers use `dir_`, so it must stay declared before them.
  const fs::path data_ = dir_ / "data", models_ = dir_ / "Models", target_ = dir_ / "New";
  std::vector<st::Artifact> list_;
  std::map<std::string, std::string> bytes_;
  std::vector<Value> events_;
  std::function<void(const Value&)> on_event_;
};

TEST_F(Change, AMoveCopiesEverythingSwitchesTheSettingThenRemovesTheOriginals) {
  install_all();
  const st::Info info = change(target_, models_, true);
  const fs::path moved = fs::canonical(target_);
  std::uint64_t total = 0;
  for (const auto& a : list_) total += a.size;
  // The comparison covers the exact text, so it also shows that a clean move reports no `warning`
  // field.
  EXPECT_EQ(info.to_json().dump(), R"({"directory":")" + moved.string() + R"(","modelCount":3,"bytes":)" +
                                       std::to_string(total) + "}");
  EXPECT_EQ(setting(), moved);
  EXPECT_EQ(locations(), (tovra::config::ModelDirectories{{"a", moved}, {"b", moved}, {"d", moved}}));
  for (const auto& [file, bytes] : bytes_) {
    EXPECT_EQ(read_file(target_ / file), bytes) << file;
    EXPECT_FALSE(fs::exists(models_ / file)) << file;
  }
  // The lock files remain in both folders after the move; only the models leave the old one.
  EXPECT_TRUE(fs::exists(models_ / ".tovra-storage-use.lock"));
  EXPECT_TRUE(fs::exists(target_ / ".tovra-storage-use.lock"));
  EXPECT_TRUE(copy_targets(target_).empty());

  // Files in byte order of their names; completed counts catalog sizes of
  // the files finished before each one.
  EXPECT_EQ(verifying(), (std::vector<std::string>{"Verifying a.gguf", "Verifying b.gguf", "Verifying d.json",
                                                   "Verifying d.onnx"}));
  EXPECT_EQ(events_.front(), st::move_event(0, total, "Verifying a.gguf"));
  // 2,621,440 bytes are 2.5 MiB, reported as three chunks, while the 300,000 bytes of d.onnx fit
  // in one.
  EXPECT_EQ(chunks_of("a.gguf"), 3u);
  EXPECT_EQ(chunks_of("d.onnx"), 1u);
  // d.onnx comes last, so the bytes completed before it are 2,621,440 + 1000 + 50 = 2,622,490,
  // which is the total less 300,000.
  const Value last_verifying = st::move_event(total - 300'000, total, "Verifying d.onnx");
  EXPECT_NE(std::find(events_.begin(), events_.end(), last_verifying), events_.end());
  EXPECT_EQ(events_.back(), st::move_event(total, total, "d.onnx"));
}

TEST_F(Change, RefusalsChangeNothing) {
  install_all();
  write_file(dir_ / "a-file", "x");
  fs::create_directories(models_ / "inside");
  struct Case {
    fs::path requested, previous;
    std::string error;
  } early[] = {
      {"", models_, "Choose an existing folder for model storage."},
      {"New", models_, "Choose an existing folder for model storage."},
      {dir_ / "a-file", models_, "Choose an existing folder for model storage."},
      {dir_ / "missing", models_, "Choose an existing folder for model storage."},
  };
  // "New" is refused although the target folder has that name, because it is a relative path. The
  // other three are an empty path, a regular file and a folder that doesn't exist.
  for (const Case& c : early) {
    SCOPED_TRACE(c.requested);
    EXPECT_EQ(change_error(c.requested, c.previous, true), c.error);
  }
  EXPECT_FALSE(fs::exists(data_ / "model-storage.lock"));  // refused before any lock

  // `previous` is the folder the caller believes to be current. If it no longer matches, the
  // choice was made on old information and is refused.
  const std::string moved_elsewhere = "Model storage changed in another window. Choose the folder again.";
  const std::string nested = "Choose a folder that is not inside, or a parent of, the current model folder.";
  Case later[] = {
      {target_, dir_ / "Other", moved_elsewhere},
      {models_, models_.string() + "x", moved_elsewhere},  // even for the current folder itself
      {target_, models_ / "..", moved_elsewhere},           // ".." is not resolved
      {models_ / "inside", models_, nested},
      {dir_.path(), models_, nested},
  };
  for (const Case& c : later) {
    SCOPED_TRACE(c.requested);
    EXPECT_EQ(change_error(c.requested, c.previous, true), c.error);
  }
  // One check after all the refusals is enough: a setting, row, file or event changed by any of
  // them would still show here.
  EXPECT_EQ(setting(), models_);
  EXPECT_TRUE(locations().empty());
  expect_originals_intact();
  EXPECT_TRUE(events_.empty());
}

TEST_F(Change, TheCurrentFolderAgainAnswersAtOnce) {
  install_all();
  fs::create_directory_symlink(models_, dir_ / "alias");
  // Both the folder and a symlink to it count as the current folder, and the answer names the real
  // one. The previous folder is spelled with "//./" at its end, which must still compare equal.
  for (const fs::path& again : {models_, dir_ / "alias"}) {
    const st::Info info = change(again, models_.string() + "//./", true);
    EXPECT_EQ(info.directory, models_);
    EXPECT_EQ(info.model_count, 3u);
  }
  auto db = tovra::config::model_locations::database(data_);
  auto rows = db.prepare("SELECT count(*) FROM model_storage");
  ASSERT_TRUE(rows.step());
  // Choosing the current folder again must not store it as an explicit choice, so the table stays
  // empty.
  EXPECT_EQ(rows.column_int64(0), 0);
  EXPECT_TRUE(events_.empty());
  EXPECT_FALSE(fs::exists(models_ / ".tovra-storage-use.lock"));

  // A sibling whose name only begins with the current folder's is no parent.
  fs::create_directories(dir_ / "Models2");
  EXPECT_EQ(change(dir_ / "Models2", models_, false).directory, fs::canonical(dir_ / "Models2"));
}

TEST_F(Change, KeepingPinsInstalledModelsToTheOldFolderEvenWhileInUse) {
  install_all();
  remember("x", models_);            // no files here: follows the setting again
  remember("c", dir_ / "Third");     // another folder's row stays
  // Both locks are held until the end of the test, so the change runs while a model is loaded and
  // a download is active. That is allowed because keeping the models touches none of their files.
  const auto loaded = st::use_file(models_ / "a.gguf");
  const auto download = st::use_directory(models_);
  const st::Info info = change(target_, models_, false);
  EXPECT_EQ(info.directory, fs::canonical(target_));
  // Counts the models in the new folder, which is empty; the kept ones are still found through
  // their rows.
  EXPECT_EQ(info.model_count, 0u);
  EXPECT_EQ(setting(), fs::canonical(target_));
  const fs::path old = fs::canonical(models_);
  // "x" has no installed files and loses its row, so it will follow the new setting. The three
  // installed ids are pinned to the old folder.
  EXPECT_EQ(locations(), (tovra::config::ModelDirectories{{"a", old}, {"b", old}, {"c", dir_ / "Third"}, {"d", old}}));
  expect_originals_intact();
  EXPECT_TRUE(events_.empty());
  EXPECT_NO_THROW(st::use_file(models_ / "b.gguf"));
}

TEST_F(Change, AMoveFailsWhileAModelIsLoadedOrADownloadRuns) {
  install_all();
  {
    // Holding one of the two files of "d" is enough to block the whole move. Each lock in this
    // test ends with its block, so every attempt meets a single conflict.
    const auto loaded = st::use_file(models_ / "d.json");
    EXPECT_EQ(change_error(target_, models_, true), kBusyFile);
  }
  // A download into either the old or the new folder blocks the move.
  for (const fs::path& folder : {models_, target_}) {
    const auto download = st::use_directory(folder);
    EXPECT_EQ(change_error(target_, models_, true), std::string(st::kInUse));
  }
  {
    // Takes the lock in the data folder that a second change running at the same time would hold.
    const auto other_change = st::lock(data_ / "model-storage.lock", st::LockMode::Exclusive);
    EXPECT_EQ(change_error(target_, models_, true), std::string(st::kInUse));
  }
  EXPECT_EQ(setting(), models_);
  EXPECT_FALSE(fs::exists(target_ / "a.gguf"));
  expect_originals_intact();
}

TEST_F(Change, ModelsAreLockedAgainstLoadingWhileTheyMove) {
  install_all();
  std::string refused;
  on_event_ = [&](const Value& e) {
    // d.onnx is tried while b.gguf is being verified, before its own turn comes. A refusal shows
    // that all files are locked for the whole move, not one after the other.
    if (e["file"] == "Verifying b.gguf") refused = error_of([&] { st::use_file(models_ / "d.onnx"); });
  };
  change(target_, models_, true);
  EXPECT_EQ(refused, "Model storage is being moved. Retry after the move finishes.");
}

TEST_F(Change, CopiesInPlaceAreKeptAndAForeignFileStopsTheMove) {
  install_all();
  write_file(target_ / "a.gguf", bytes_["a.gguf"]);
  write_file(target_ / "d.json", "not the model");
  // The inode number is compared after the second move: a copy that was replaced, even by
  // identical bytes, would have a new one.
  struct stat before{};
  ::stat((target_ / "a.gguf").c_str(), &before);
  try {
    change(target_, models_, true);
    ADD_FAILURE() << "moved";
  } catch (const tovra::Error& e) {
    EXPECT_EQ(e.message(),
              "A different or incomplete model already exists in the selected folder. Choose another folder; nothing "
              "was overwritten.");
  }
  // Files go in name order, so a.gguf and b.gguf are handled before the foreign d.json stops the
  // move, and d.onnx is never reached.
  EXPECT_EQ(read_file(target_ / "b.gguf"), bytes_["b.gguf"]);  // published before the foreign file
  EXPECT_EQ(read_file(target_ / "d.json"), "not the model");
  EXPECT_FALSE(fs::exists(target_ / "d.onnx"));
  EXPECT_EQ(setting(), models_);
  expect_originals_intact();

  fs::remove(target_ / "d.json");
  events_.clear();
  change(target_, models_, true);
  struct stat after{};
  ::stat((target_ / "a.gguf").c_str(), &after);
  EXPECT_EQ(before.st_ino, after.st_ino);
  // The second move finds a.gguf and b.gguf already good and reports no chunks for them; only the
  // files that are still absent are copied.
  EXPECT_EQ(chunks_of("a.gguf"), 0u);
  EXPECT_EQ(chunks_of("b.gguf"), 0u);
  EXPECT_EQ(chunks_of("d.json"), 1u);
  EXPECT_FALSE(fs::exists(models_ / "a.gguf"));  // its original is removed all the same
  EXPECT_EQ(setting(), fs::canonical(target_));
}

TEST_F(Change, ACorruptedSourceIsRefusedAndKept) {
  install_all();
  std::string corrupt = bytes_["b.gguf"];
  // Flips one bit and leaves the size as it was, so only the content hash can reveal the damage.
  corrupt[10] ^= 0x40;
  write_file(models_ / "b.gguf", corrupt);
  EXPECT_EQ(change_error(target_, models_, true), "Model verification failed: b.gguf. The original has been kept.");
  EXPECT_EQ(read_file(models_ / "b.gguf"), corrupt);
  EXPECT_FALSE(fs::exists(target_ / "b.gguf"));
  EXPECT_EQ(setting(), models_);
  EXPECT_TRUE(locations().empty());
}

TEST_F(Change, AnOriginalThatCannotBeRemovedOnlyWarns) {
  install_all();
  on_event_ = [&](const Value& e) {
    // By the time b.gguf is verified, a.gguf has been copied. Deleting its original here makes the
    // later removal fail for that one file.
    if (e["file"] == "Verifying b.gguf") fs::remove(models_ / "a.gguf");
  };
  const st::Info info = change(target_, models_, true);
  EXPECT_EQ(info.warning, kWarning);
  EXPECT_EQ(info.to_json()["warning"], kWarning);
  EXPECT_EQ(setting(), fs::canonical(target_));
  // One failed removal doesn't stop the others.
  EXPECT_FALSE(fs::exists(models_ / "b.gguf"));
}

TEST_F(Change, MovingNothingTakesNoLocksAndDropsRowsOfTheOldFolder) {
  // The trailing slash checks that the row is still recognized as the old folder and dropped,
  // though it is spelled differently.
  remember("x", models_.string() + "/");
  remember("c", dir_ / "Third");
  fs::create_directories(models_);
  const st::Info info = change(target_, models_, true);
  EXPECT_EQ(info.model_count, 0u);
  EXPECT_EQ(setting(), fs::canonical(target_));
  EXPECT_EQ(locations(), (tovra::config::ModelDirectories{{"c", dir_ / "Third"}}));
  EXPECT_FALSE(fs::exists(models_ / ".tovra-storage-use.lock"));
  EXPECT_FALSE(fs::exists(target_ / ".tovra-storage-use.lock"));

  // The current folder need not exist at all.
  const fs::path next = dir_ / "Next", gone = fs::canonical(target_);
  fs::create_directories(next);
  // The folder's canonical path was taken before this, because fs::canonical throws for a folder
  // that doesn't exist.
  fs::remove_all(target_);
  EXPECT_EQ(change(next, gone, true).directory, fs::canonical(next));
}

TEST_F(Change, AnAbortWhileCopyingLeavesPublishedCopiesAndTheRetryFinishes) {
  install_all();
  bool aborted = false;
  {
    tovra::rt::CancelScope scope;
    on_event_ = [&](const Value& e) {
      // The event named "d.onnx" comes while the last file is being copied, so the three files
      // before it are already published and this one is not.
      if (e["file"] == "d.onnx") scope.token().cancel("stop");
    };
    try {
      change(target_, models_, true);
    } catch (const tovra::rt::Cancelled&) {
      aborted = true;
    }
  }
  EXPECT_TRUE(aborted);
  EXPECT_TRUE(copy_targets(target_).empty());
  for (const char* file : {"a.gguf", "b.gguf", "d.json"}) EXPECT_EQ(read_file(target_ / file), bytes_[file]);
  EXPECT_FALSE(fs::exists(target_ / "d.onnx"));
  EXPECT_EQ(setting(), models_);
  expect_originals_intact();

  // The hook refers to the cancel scope of the block above, which has ended. It must be cleared
  // before the next change, or it would use a destroyed object.
  on_event_ = nullptr;
  events_.clear();
  change(target_, models_, true);
  EXPECT_EQ(chunks_of("a.gguf") + chunks_of("b.gguf") + chunks_of("d.json"), 0u);
  EXPECT_EQ(chunks_of("d.onnx"), 1u);
  EXPECT_EQ(setting(), fs::canonical(target_));
}

TEST_F(Change, CopyTargetsLeftByAKilledMoveAreRemoved) {
  install_all();
  const std::string uuid = tovra::Uuid::random_v4().to_string();
  // A temporary name is a dot, the catalog file name, a UUID and the suffix. The two names under
  // `kept` each break one part: a file that is not in the catalog, and something that is not a
  // UUID. Cleanup must match the whole pattern and not just the suffix.
  const std::vector<std::string> stale = {".a.gguf." + uuid + ".tovra-move.partial",
                                          ".d.json." + tovra::Uuid::random_v4().to_string() + ".tovra-move.partial"};
  const std::vector<std::string> kept = {".other.gguf." + uuid + ".tovra-move.partial",
                                         ".a.gguf.not-a-uuid.tovra-move.partial"};
  for (const auto& name : stale) write_file(target_ / name, "half");
  for (const auto& name : kept) write_file(target_ / name, "half");
  change(target_, models_, true);
  for (const auto& name : stale) EXPECT_FALSE(fs::exists(target_ / name)) << name;
  for (const auto& name : kept) EXPECT_TRUE(fs::exists(target_ / name)) << name;
}

TEST_F(Change, AFailedWriteFailsTheMoveAndKeepsTheOldFolderInUse) {
  install_all();
  int writes = 0;
  // Replaces the write call: the first two go to the real file and later ones fail as on a full
  // disk. errno has to be set, since the expected message is the system's text for it. a.gguf is
  // copied in three chunks, so the failure comes before it can be published.
  auto full_after_two = [&](int fd, const char* data, std::size_t n) -> ssize_t {
    if (++writes > 2) {
      errno = ENOSPC;
      return -1;
    }
    return ::write(fd, data, n);
  };
  EXPECT_EQ(change_error(target_, models_, true, full_after_two), "No space left on device (os error 28)");
  EXPECT_TRUE(copy_targets(target_).empty());
  EXPECT_FALSE(fs::exists(target_ / "a.gguf"));
  EXPECT_EQ(setting(), models_);
  EXPECT_TRUE(locations().empty());
  expect_originals_intact();
}

TEST_F(Change, AFolderWithoutAUnicodePathIsRefusedAfterCopying) {
  install_all();
  // The single byte 0xE9 would need two more bytes after it in UTF-8, so this name is a valid
  // Linux path but not valid Unicode text.
  const fs::path odd = dir_ / "caf\xe9";
  fs::create_directories(odd);
  EXPECT_EQ(change_error(odd, models_, true), "Choose a folder with a Unicode path.");
  EXPECT_EQ(setting(), models_);
  // The refusal comes late, so the copies stay in the chosen folder while the setting still points
  // to the old one.
  EXPECT_EQ(read_file(odd / "a.gguf"), bytes_["a.gguf"]);
  expect_originals_intact();
}

// A real full file system: the space check counts catalog bytes, the file
// system whole pages, so the last byte of the second file finds no room.
TEST_F(Change, AFullFileSystemFailsTheMoveCleanly) {
  // Catalog and contents are cleared together and before install_all(), so that none of the usual
  // files takes part.
  list_.clear();
  bytes_.clear();
  add("p", "p.gguf", 1'048'577, 5);
  add("q", "q.gguf", 1'048'577, 6);
  install_all();
  const fs::path small = dir_ / "small";
  // With 4096-byte pages, each file of 1 MiB plus one byte needs 257 pages, 514 for both, but the
  // mount has 513. The catalog sizes add up to 2,097,154 bytes, less than the 2,101,248 available,
  // so the space check passes and the write of q.gguf fails.
  Tmpfs fs_small(small, 2 * 1'048'576 + 4096);
  if (!fs_small.ok()) GTEST_SKIP() << "mounting a tmpfs is not allowed here";
  EXPECT_EQ(change_error(small, models_, true), "No space left on device (os error 28)");
  EXPECT_EQ(setting(), models_);
  EXPECT_TRUE(locations().empty());
  EXPECT_TRUE(copy_targets(small).empty());
  EXPECT_EQ(read_file(small / "p.gguf"), bytes_["p.gguf"]);
  EXPECT_FALSE(fs::exists(small / "q.gguf"));
  expect_originals_intact();
}

TEST_F(Change, TheSpaceCheckPassesOnEqualityAndFailsOneByteShort) {
  list_.clear();
  bytes_.clear();
  add("p", "p.gguf", 2 * 1'048'576, 7);
  install_all();
  const fs::path exact = dir_ / "exact";
  Tmpfs fs_exact(exact, 2 * 1'048'576);
  if (!fs_exact.ok()) GTEST_SKIP() << "mounting a tmpfs is not allowed here";
  add("r", "r.gguf", 1, 8);
  // Written by hand because install_all() ran before this entry was added. The move now needs
  // 2,097,153 bytes and the mount has 2,097,152.
  write_file(models_ / "r.gguf", bytes_["r.gguf"]);
  EXPECT_EQ(change_error(exact, models_, true),
            "There isn't enough space in the selected folder to move these models.");
  EXPECT_TRUE(events_.empty());
  // "r" stays in the catalog, but without its file it counts neither toward the space needed nor
  // toward the models moved. The need is then exactly the free space.
  fs::remove(models_ / "r.gguf");
  EXPECT_EQ(change(exact, models_, true).model_count, 1u);
  EXPECT_EQ(read_file(exact / "p.gguf"), bytes_["p.gguf"]);
}

TEST_F(Change, AFolderThatCannotBeWrittenFailsAtTheProbe) {
  install_all();
  const fs::path locked = dir_ / "locked";
  // A read-only mount refuses writes even to root, which permission bits alone would not do.
  Tmpfs read_only(locked, 1 << 20, MS_RDONLY);
  if (!read_only.ok()) GTEST_SKIP() << "mounting a tmpfs is not allowed here";
  // Passes false for the move: the new folder must be writable even when no model is to be copied
  // into it.
  EXPECT_EQ(change_error(locked, models_, false), "Read-only file system (os error 30)");
  EXPECT_EQ(setting(), models_);
  EXPECT_TRUE(locations().empty());
}

}  // namespace
