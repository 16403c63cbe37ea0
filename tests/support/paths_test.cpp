/*
 * Checks path comparison, renames that refuse to replace, syncing to disk, file locks, free space
 * and the location of the running binary. The comparison table touches no files; the other tests
 * use a fixture that gives each test its own temporary folder and deletes it afterwards, so they
 * share nothing on disk. An expected conflict, such as a taken name or a held lock, comes back as
 * a false or empty result, while a failed system operation is thrown as Error.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "support/error.h"
#include "support/paths.h"

namespace tovra::paths {
namespace {

// Whole components count, not characters: "/a/bc" begins with the text "/a/b" but its second
// component differs, so it does not start with it.
TEST(Paths, ComparesByComponent) {
  const struct {
    const char *a, *b;
    bool same, a_starts_with_b;
  } cases[] = {
      {"/a/b", "/a/b", true, true},
      {"/a//b/./", "/a/b", true, true},
      {"/a/b/c", "/a/b", false, true},
      {"/a/bc", "/a/b", false, false},
      {"/a/../b", "/b", false, false},   // ".." is not resolved
      {"/a/b", "a/b", false, false},     // absolute and relative differ
      {"/", "/", true, true},
      {"/a", "/", false, true},
      {"./a", "a", true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(same_path(c.a, c.b), c.same) << c.a << " vs " << c.b;
    EXPECT_EQ(starts_with(c.a, c.b), c.a_starts_with_b) << c.a << " vs " << c.b;
  }
}

class PathsFs : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the six X's, so the template has to be a writable array
    // and not a string literal.
    char tmpl[] = "/tmp/tovra-paths-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path file(const std::string& name, const std::string& body) {
    const auto p = dir_ / name;
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before a test uses it.
    std::ofstream(p) << body;
    return p;
  }
  std::filesystem::path dir_;
};

TEST_F(PathsFs, RenameNeverReplaces) {
  const auto from = file("from", "new");
  const auto to = file("to", "old");
  EXPECT_FALSE(rename_noreplace(from, to));
  std::ifstream in(to);
  std::string body;
  in >> body;
  EXPECT_EQ(body, "old");
  EXPECT_TRUE(std::filesystem::exists(from));

  EXPECT_TRUE(rename_noreplace(from, dir_ / "fresh"));
  EXPECT_FALSE(std::filesystem::exists(from));
  EXPECT_TRUE(std::filesystem::exists(dir_ / "fresh"));
  EXPECT_THROW(rename_noreplace(dir_ / "missing", dir_ / "x"), Error);
}

TEST_F(PathsFs, SyncsFilesAndFolders) {
  const auto f = file("f", "x");
  EXPECT_NO_THROW(fsync_path(f));
  EXPECT_NO_THROW(fsync_dir(dir_));
  const int fd = ::open(f.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_NO_THROW(fsync_file(fd));
  ::close(fd);
  try {
    fsync_dir(dir_ / "missing");
    ADD_FAILURE();
  } catch (const Error& e) {
    // ASSERT stops here if the list is empty, since the next line indexes it.
    ASSERT_EQ(e.causes().size(), 1u);
    EXPECT_EQ(e.causes()[0], "No such file or directory (os error 2)");
  }
  EXPECT_THROW(fsync_dir(f), Error);  // not a folder
}

// Two guards in one process must conflict as two processes would. Classic fcntl record locks
// belong to the process and would not give that.
TEST_F(PathsFs, LocksConflictWithinOneProcess) {
  const auto lock = dir_ / "model-storage.lock";
  using M = FileLock::Mode;
  {
    auto shared1 = FileLock::try_acquire(lock, M::Shared);
    ASSERT_TRUE(shared1);
    auto shared2 = FileLock::try_acquire(lock, M::Shared);
    EXPECT_TRUE(shared2);
    EXPECT_FALSE(FileLock::try_acquire(lock, M::Exclusive));
    EXPECT_EQ(fcntl(shared1->fd(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  }
  // Both shared guards ended with the block above; while either lived, this exclusive request
  // would fail.
  auto exclusive = FileLock::try_acquire(lock, M::Exclusive);
  ASSERT_TRUE(exclusive);
  EXPECT_FALSE(FileLock::try_acquire(lock, M::Shared));
  FileLock moved = std::move(*exclusive);
  exclusive.reset();  // the moved-from guard releases nothing
  EXPECT_FALSE(FileLock::try_acquire(lock, M::Shared));
  moved.release();
  EXPECT_TRUE(FileLock::try_acquire(lock, M::Shared));
  // Here the parent folder is absent, so the lock file cannot be created; on the next line
  // creation is turned off.
  EXPECT_THROW(FileLock::try_acquire(dir_ / "no" / "such", M::Shared), Error);
  EXPECT_THROW(FileLock::try_acquire(dir_ / "absent", M::Shared, /*create=*/false), Error);
}

TEST_F(PathsFs, LockFilesAreCreatedForEveryoneAndNeverTruncated) {
  // Lock files are shared by every process of the user (and by other
  // accounts using the same folder), so they are created 0666 less the umask.
  const mode_t old_mask = ::umask(0);
  // With a umask of 0 the file shows exactly the mode asked for. The mask belongs to the whole
  // process, so it is put back before the ASSERT, which could leave the test early.
  const auto created = FileLock::try_acquire(dir_ / "fresh.lock", FileLock::Mode::Exclusive);
  ::umask(old_mask);
  ASSERT_TRUE(created);
  EXPECT_EQ(std::filesystem::status(dir_ / "fresh.lock").permissions(), std::filesystem::perms(0666));

  const auto existing = file("kept.lock", "content");
  ASSERT_TRUE(FileLock::try_acquire(existing, FileLock::Mode::Shared));
  std::ifstream in(existing);
  std::string body;
  in >> body;
  EXPECT_EQ(body, "content");
}

TEST_F(PathsFs, FreeSpaceAndOwnExecutable) {
  EXPECT_GT(free_space(dir_), 0u);
  EXPECT_THROW(free_space(dir_ / "missing"), Error);
  const auto exe = own_executable();
  // This is the file name of the test binary, so renaming the binary means changing it here too.
  EXPECT_EQ(exe.filename(), "test_support_paths");
  EXPECT_EQ(own_executable_dir(), exe.parent_path());
}

}  // namespace
}  // namespace tovra::paths
