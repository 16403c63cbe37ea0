// A file system that stops answering (a network share whose server went
// away), made with calls held by common/file_faults.h: a tool call stuck in
// read, readdir or fsync must not hold its caller once it is aborted or its
// deadline passes. The stuck call is left to its worker, and the end of the
// process removes the temporary file that worker still holds.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "common/error_of.h"
#include "common/file_faults.h"
#include "common/read_file.h"
#include "common/temporary_files.h"
#include "rt/cancel.h"
#include "rt/task.h"
#include "support/error.h"
#include "tools/project.h"
#include "tools/workspace.h"

namespace {

namespace fs = std::filesystem;
namespace rt = tovra::rt;
using tovra::test::is_temporary_file;
using tovra::test::Project;
using tovra::test::Stall;
using tovra::test::StallCall;

bool is_stuck_file(std::string_view path) { return path.ends_with("/hang.txt") || path.ends_with("/AGENTS.md"); }
bool is_stuck_folder(std::string_view path) { return path.ends_with("/stuck"); }

struct Stuck {
  const char* what;
  StallCall call;
  tovra::test::PathMatch match;
  const char* tool;  // "" for the guidance read of the run's start
  const char* arguments;
};

const Stuck kStuck[] = {
    {"read_file", StallCall::read, is_stuck_file, "read_file", R"({"path":"hang.txt"})"},
    {"edit_file", StallCall::read, is_stuck_file, "edit_file", R"({"path":"hang.txt","old_text":"a","new_text":"b"})"},
    {"list_files", StallCall::readdir, is_stuck_folder, "list_files", R"({"path":"stuck"})"},
    {"create_file", StallCall::fsync, is_temporary_file, "create_file", R"({"path":"new.txt","content":"fresh"})"},
    {"AGENTS.md", StallCall::read, is_stuck_file, "", ""},
};

// A project holding the stuck file, folder and guidance.
void fill(const Project& p) {
  p.write("hang.txt", "a line\n");
  p.write("AGENTS.md", "guidance\n");
  p.write("stuck/inside.txt", "x");
}

void use(const Project& p, const Stuck& c) {
  if (c.tool[0] == '\0')
    p.workspace->instructions();
  else
    p.call(c.tool, c.arguments);
}

// Names in `dir` that begin with ".tmp", once the removal handed on by an
// abandoned call has had its chance (20 s at most).
std::vector<std::string> temporary_files_left(const fs::path& dir) {
  std::vector<std::string> names;
  for (int i = 0; i < 1000; ++i) {
    names = tovra::test::temporary_files(dir);
    if (names.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return names;
}

// Ended by an abort, or by its deadline, while the call is still held:
// nothing waited for it.
TEST(StuckFileSystem, AToolCallEndsAtAnAbortOrItsDeadlineWhileTheCallIsStillStuck) {
  for (const bool by_deadline : {false, true}) {
    for (const Stuck& c : kStuck) {
      SCOPED_TRACE(std::string(c.what) + (by_deadline ? ", deadline" : ", abort"));
      Project p;
      fill(p);
      Stall stall(c.call, c.match);
      auto task = rt::spawn("tool", [&] {
        if (by_deadline)
          rt::with_deadline(rt::Clock::now() + std::chrono::milliseconds(200), "too late", [&] { use(p, c); });
        else
          use(p, c);
      });
      ASSERT_TRUE(stall.wait_held());
      const auto outcome = by_deadline ? task.join() : task.abort_and_join("cancelled");
      if (by_deadline)
        EXPECT_EQ(outcome.failed() ? tovra::test::error_of([&] { std::rethrow_exception(outcome.error); }) : "",
                  "too late");
      else
        EXPECT_TRUE(outcome.aborted());
      EXPECT_EQ(stall.held(), 1);
      EXPECT_FALSE(stall.gave_up());
      stall.release();
      // The guard of the temporary file stayed with the caller.
      EXPECT_EQ(temporary_files_left(p.root), std::vector<std::string>{});
      EXPECT_FALSE(fs::exists(p.root / "new.txt"));
      EXPECT_EQ(tovra::test::read_file(p.root / "hang.txt"), "a line\n");
    }
  }
}

// The end of a process whose call was abandoned mid-flush: its temporary
// file goes while the flush is still held, and where the disk holds the
// removal too, the end still comes within its bound. Each case runs in a
// process of its own, since after this end no temporary file can be made.
// Exits with 0 when all went so, else with a code that tells what did not.
[[noreturn]] void end_while_a_flush_is_held(bool removal_held) {
  int code = 0;
  {
    Project p;
    Stall flush(StallCall::fsync, is_temporary_file);
    std::optional<Stall> removal;
    if (removal_held) removal.emplace(StallCall::unlinkat, is_temporary_file);
    auto task = rt::spawn("tool", [&] { p.call("create_file", R"({"path":"new.txt","content":"fresh"})"); });
    if (!flush.wait_held()) std::_Exit(2);
    (void)task.abort_and_join("cancelled");
    const auto started = std::chrono::steady_clock::now();
    tovra::tools::remove_temporary_files(std::chrono::milliseconds(500));
    const bool in_time = std::chrono::steady_clock::now() - started < std::chrono::seconds(5);
    const bool left = fs::directory_iterator(p.root) != fs::directory_iterator();
    if (!in_time) code = 3;
    else if (flush.held() != 1) code = 4;
    else if (left != removal_held) code = 5;
    // The held calls go on now, and the project with them.
  }
  std::_Exit(code);
}

TEST(StuckFileSystemDeathTest, TheEndOfTheProcessRemovesATemporaryFileWhoseFlushIsHeld) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(end_while_a_flush_is_held(false), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(end_while_a_flush_is_held(true), ::testing::ExitedWithCode(0), "");
}

// A call that was not stopped finishes as usual once the file system
// answers again.
TEST(StuckFileSystem, ACallThatIsWaitedForEndsAsUsualWhenTheFileSystemAnswers) {
  Project p;
  fill(p);
  Stall stall(StallCall::read, is_stuck_file);
  auto task = rt::spawn("tool", [&] { return p.call("read_file", R"({"path":"hang.txt"})"); });
  ASSERT_TRUE(stall.wait_held());
  stall.release();
  auto outcome = task.join();
  ASSERT_TRUE(outcome.returned());
  EXPECT_EQ(outcome.value->output["text"], "1: a line");
}

}  // namespace
