// A run whose tool call is stuck in a file system that stopped answering
// (calls held by common/file_faults.h): the run's deadline still ends it,
// with the deadline's message, while the call is held.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "common/error_of.h"
#include "common/file_faults.h"
#include "common/temp_dir.h"
#include "harness/capture.h"
#include "harness/execute.h"
#include "main/fake_provider.h"

namespace tovra::harness {
namespace {

using test::Stall;
using test::StallCall;

bool is_stuck_file(std::string_view path) { return path.ends_with("/hang.txt"); }
bool is_stuck_folder(std::string_view path) { return path.ends_with("/stuck"); }

TEST(StuckRun, TheRunsDeadlineEndsItWhileAToolCallIsStuck) {
  struct Case {
    const char* tool;
    json::Value arguments;
    StallCall call;
    test::PathMatch match;
  };
  const Case cases[] = {
      {"read_file", {{"path", "hang.txt"}}, StallCall::read, is_stuck_file},
      {"edit_file", {{"path", "hang.txt"}, {"old_text", "a"}, {"new_text", "b"}}, StallCall::read, is_stuck_file},
      {"list_files", {{"path", "stuck"}}, StallCall::readdir, is_stuck_folder},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool);
    test::TempDir dir;
    std::filesystem::create_directories(dir / "stuck");
    std::ofstream(dir / "hang.txt") << "a line\n";
    test::FakeProvider provider({{test::tool_call_turn(c.tool, c.arguments)}});
    const Input input = test::run_input(provider.url(), dir.path(), "k");

    Stall stall(c.call, c.match);
    test::EventCapture capture;
    const std::string failure = test::error_of([&] { execute(input, std::chrono::seconds(1)); });
    const auto events = capture.events();
    EXPECT_EQ(failure, "The run reached its 10-minute deadline. Review the activity and send a follow-up to continue.");
    // Dropped mid-way: the call is still held, and its end was never told.
    EXPECT_EQ(stall.held(), 1);
    EXPECT_FALSE(stall.gave_up());
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back()["type"], "tool_start");
  }
}

}  // namespace
}  // namespace tovra::harness
