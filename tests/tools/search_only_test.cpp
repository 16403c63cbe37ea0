// Folders the user may search but not list (mode 0111) or not read (0333):
// the files in them are reached as cat reaches them, and only listing such a
// folder is refused; one the user may list but not search (0444) lists. Root passes every permission check, so the cases run
// as an ordinary user: run as root (as CI does), the test runs itself again
// under setpriv as uid 65534 and passes when that run passes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "common/processes.h"
#include "common/read_file.h"
#include "common/run_command.h"
#include "common/temp_dir.h"
#include "support/error.h"
#include "support/json_write.h"
#include "tools/project.h"

namespace {

namespace fs = std::filesystem;
using tovra::test::failure_of;
using tovra::test::Project;
using tovra::test::read_file;

// Runs this test program's test `name` as uid 65534 from a copy of the
// program that user may run; the test fails with that run's output unless
// it passed.
void expect_passes_as_nobody(const std::string& name) {
  tovra::test::TempDir dir;
  fs::permissions(dir.path(), fs::perms(0755));
  const fs::path copy = dir / "tests";
  fs::copy_file("/proc/self/exe", copy);
  fs::permissions(copy, fs::perms(0755));
  const auto r = tovra::test::run_command(
      tovra::test::as_unprivileged({"env", "TMPDIR=/tmp", copy.string(), "--gtest_filter=" + name}));
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_NE(r.output.find("[  PASSED  ] 1 test"), std::string::npos) << r.output;
}

std::string test_name() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return std::string(info->test_suite_name()) + "." + info->name();
}

// A folder's mode set for a test and put back at its end, so the temporary
// folder can be removed.
struct Mode {
  fs::path path;
  Mode(fs::path p, fs::perms mode) : path(std::move(p)) { fs::permissions(path, mode); }
  ~Mode() { fs::permissions(path, fs::perms(0755)); }
};

constexpr const char* kDenied = "Permission denied (os error 13)";

TEST(SearchOnlyFolders, FileToolsReachFilesInFoldersThatCannotBeListedOrRead) {
  if (::geteuid() == 0) return expect_passes_as_nobody(test_name());
  for (const auto mode : {fs::perms(0111), fs::perms(0333)}) {
    SCOPED_TRACE(std::to_string(int(mode)));
    Project p;
    p.write("d/sub/f.txt", "one\n");
    p.write("d/edit.txt", "old line\n");
    p.write("secret.txt", "secret\n", p.outside);
    fs::create_directory_symlink(p.outside, p.root / "d/out");
    const bool writable = (mode & fs::perms::owner_write) != fs::perms::none;
    {
      Mode folder(p.root / "d", mode);
      EXPECT_EQ(failure_of(p.call("read_file", R"({"path":"d/sub/f.txt"})")), "");
      EXPECT_EQ(p.call("read_file", R"({"path":"d/sub/f.txt"})").output["text"], "1: one");
      EXPECT_EQ(failure_of(p.call("list_files", R"({"path":"d/sub"})")), "");
      // Listing the folder itself still needs its read permission.
      EXPECT_EQ(failure_of(p.call("list_files", R"({"path":"d"})")), kDenied);
      // The escape checks stand as they are.
      for (const char* call : {R"({"path":"d/out/secret.txt"})", R"({"path":"d/out"})"}) {
        EXPECT_EQ(failure_of(p.call("read_file", call)), "The path points outside the project or into .git.");
        EXPECT_EQ(failure_of(p.call("list_files", call)), "The path points outside the project or into .git.");
      }
      const std::string created = failure_of(p.call("create_file", R"({"path":"d/new.txt","content":"fresh"})"));
      const std::string edited =
          failure_of(p.call("edit_file", R"({"path":"d/edit.txt","old_text":"old","new_text":"new"})"));
      EXPECT_EQ(created, writable ? "" : kDenied);
      EXPECT_EQ(edited, writable ? "" : kDenied);
    }
    EXPECT_EQ(read_file(p.root / "d/edit.txt"), writable ? "new line\n" : "old line\n");
    EXPECT_EQ(fs::exists(p.root / "d/new.txt"), writable);
    if (writable) {
      EXPECT_EQ(read_file(p.root / "d/new.txt"), "fresh");
    }
  }
}

// The other way round: a folder the user may read but not search (mode
// 0444) lists, as ls lists it, each entry with the kind the entry itself
// gives; only what is in it cannot be reached.
TEST(UnsearchableFolders, AFolderThatCanBeReadButNotSearchedStillLists) {
  if (::geteuid() == 0) return expect_passes_as_nobody(test_name());
  Project p;
  p.write("d/f.txt", "one\n");
  fs::create_directory(p.root / "d/sub");
  fs::create_symlink("f.txt", p.root / "d/link");
  Mode folder(p.root / "d", fs::perms(0444));
  const auto listed = p.call("list_files", R"({"path":"d"})");
  EXPECT_EQ(failure_of(listed), "");
  EXPECT_EQ(tovra::json::dump(listed.output),
            R"({"entries":[{"name":"f.txt","kind":"file"},{"name":"link","kind":"symlink"},)"
            R"({"name":"sub","kind":"directory"}],"total":3,"next_offset":null})");
  EXPECT_EQ(failure_of(p.call("read_file", R"({"path":"d/f.txt"})")), kDenied);
}

// The project folder itself may be searchable only.
TEST(SearchOnlyFolders, AProjectFolderThatCannotBeListedStillServesItsFiles) {
  if (::geteuid() == 0) return expect_passes_as_nobody(test_name());
  Project p;
  p.write("f.txt", "one\n");
  p.write("AGENTS.md", "guidance\n");
  Mode folder(p.root, fs::perms(0111));
  const auto workspace = tovra::tools::Workspace::open(p.root.string());
  EXPECT_EQ(workspace->instructions(), "guidance\n");
  EXPECT_EQ(p.call("read_file", R"({"path":"f.txt"})").output["text"], "1: one");
  EXPECT_EQ(failure_of(p.call("list_files", R"({"path":"."})")), kDenied);
}

}  // namespace
