// File-system faults under create_file and edit_file: writes that accept
// nothing, a flush the device refuses, and a file system without an
// exclusive rename whose link fallback cannot finish. Each failed call
// leaves the project as it was and no temporary file behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "common/file_faults.h"
#include "common/read_file.h"
#include "support/error.h"
#include "support/json_write.h"
#include "tools/project.h"

namespace {

namespace fs = std::filesystem;
using tovra::test::failure_of;
using tovra::test::Fault;
using tovra::test::FaultCall;
using tovra::test::is_temporary_file;
using tovra::test::Project;
using tovra::test::read_file;
using tovra::test::zero_writes;

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(ZeroWrite, FailsTheFileToolsAndLeavesTheProjectAsItWas) {
  struct Case {
    const char* tool;
    const char* arguments;
  };
  for (const Case& c : {Case{"create_file", R"({"path":"d/new.txt","content":"fresh text"})"},
                        Case{"edit_file", R"({"path":"d/kept.txt","old_text":"old","new_text":"new"})"}}) {
    SCOPED_TRACE(c.tool);
    Project p;
    p.write("d/kept.txt", "an old line\n");
    tovra::test::ZeroWrites writes(tovra::test::is_temporary_file);
    EXPECT_EQ(failure_of(p.call(c.tool, c.arguments)), "failed to write whole buffer");
    EXPECT_EQ(zero_writes.load(), 1);
    EXPECT_EQ(names_in(p.root / "d"), std::vector<std::string>{"kept.txt"});
    EXPECT_EQ(read_file(p.root / "d/kept.txt"), "an old line\n");
  }
}

TEST(FailedFlush, GivesTheModelTheSystemsTextAndLeavesTheProjectAsItWas) {
  struct Case {
    const char* tool;
    const char* arguments;
  };
  for (const int errnum : {EIO, ENOSPC}) {
    for (const Case& c : {Case{"create_file", R"({"path":"d/new.txt","content":"fresh text"})"},
                          Case{"edit_file", R"({"path":"d/kept.txt","old_text":"old","new_text":"new"})"}}) {
      const std::string text = tovra::os_error_text(errnum);
      SCOPED_TRACE(std::string(c.tool) + ": " + text);
      Project p;
      p.write("d/kept.txt", "an old line\n");
      Fault flush(FaultCall::fsync, is_temporary_file, errnum);
      const auto outcome = p.call(c.tool, c.arguments);
      EXPECT_EQ(failure_of(outcome), text);
      EXPECT_EQ(tovra::json::dump(outcome.output), tovra::json::dump(tovra::json::Value{{"error", text}}));
      EXPECT_EQ(flush.failures(), 1);
      EXPECT_EQ(names_in(p.root / "d"), std::vector<std::string>{"kept.txt"});
      EXPECT_EQ(read_file(p.root / "d/kept.txt"), "an old line\n");
    }
  }
}

// Without RENAME_NOREPLACE the file is linked under its name and the
// temporary name unlinked: the call either does both or, failing, changes
// nothing.
TEST(LinkFallback, MovesTheFileOrLeavesTheTargetAsItWas) {
  constexpr const char* kRefused = "Could not create file; an existing file will not be overwritten.";
  struct Case {
    const char* what;
    int rename_errnum;  // what renameat2 says: no exclusive rename here
    const char* path;
    bool unlink_fails;  // unlinking the temporary name fails, once
    const char* failure;  // "" for success
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"moved", EINVAL, "d/new.txt", false, "", {"kept.txt", "new.txt"}},
      {"moved, renameat2 unknown to the kernel", ENOSYS, "d/new.txt", false, "", {"kept.txt", "new.txt"}},
      {"temporary name kept", EINVAL, "d/new.txt", true, kRefused, {"kept.txt"}},
      {"existing target", EINVAL, "d/kept.txt", false, kRefused, {"kept.txt"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Project p;
    p.write("d/kept.txt", "an old line\n");
    Fault rename(FaultCall::renameat2, is_temporary_file, c.rename_errnum);
    Fault unlink(FaultCall::unlinkat, is_temporary_file, EIO, c.unlink_fails ? 1 : 0);
    const auto outcome =
        p.call("create_file", R"({"path":")" + std::string(c.path) + R"(","content":"fresh text"})");
    EXPECT_EQ(failure_of(outcome), c.failure);
    EXPECT_EQ(rename.failures(), 1);
    EXPECT_EQ(unlink.failures(), c.unlink_fails ? 1 : 0);
    EXPECT_EQ(names_in(p.root / "d"), c.names);
    EXPECT_EQ(read_file(p.root / "d/kept.txt"), "an old line\n");
    if (c.failure[0] == '\0') {
      EXPECT_EQ(read_file(p.root / c.path), "fresh text");
      EXPECT_EQ(fs::hard_link_count(p.root / c.path), 1u);
    }
  }
}

}  // namespace
