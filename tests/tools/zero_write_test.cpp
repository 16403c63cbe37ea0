// Writes that accept nothing, for the temporary file of create_file and
// edit_file: the call fails at the first such write, the temporary file goes
// and the project is as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "common/read_file.h"
#include "common/zero_write.h"
#include "tools/project.h"

namespace {

namespace fs = std::filesystem;
using tovra::test::failure_of;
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

}  // namespace
