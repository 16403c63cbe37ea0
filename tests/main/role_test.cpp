/*
 * Checks that argument zero alone decides which role the program takes, and how its failures are
 * worded. The first tests call role_for, file_name, failure_line and run_caught directly in the
 * test process. The RoleProcess tests then run the built executable through run_with_argv, which
 * passes the path to execute separately from the argument list, so the two can disagree. There the
 * role is recognised by the heading of its help text.
 */
#include "main/role.h"

#include "cmdline/cmdline.h"
#include "common/temp_dir.h"
#include "main/exec_helper.h"
#include "main/process.h"
#include "rt/process.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

using tovra::main::Role;

namespace {

struct RoleCase {
  // A plain C string, as in argv, so a row can hold bytes that are not valid UTF-8, such as
  // \xff\xfe in a folder name.
  const char* argv0;
  Role role;
};

TEST(Role, ChosenByTheExactFileNameOfArgumentZero) {
  // Only the last path component counts, compared byte for byte: "bin/tovra-harness/." still gives
  // tovra-harness, while a capital letter, an extra character or a trailing space falls back to
  // CommandLine.
  const RoleCase cases[] = {
      {"tovra-harness", Role::ChatHarness},
      {"/usr/local/bin/tovra-harness", Role::ChatHarness},
      {"./tovra-harness/", Role::ChatHarness},
      {"bin/tovra-harness/.", Role::ChatHarness},
      {"/opt/\xff\xfe/tovra-harness", Role::ChatHarness},
      {"tovra-decision-harness", Role::DecisionHarness},
      {"/x/y/tovra-decision-harness", Role::DecisionHarness},
      {"Tovra-Harness", Role::CommandLine},
      {"tovra-harness2", Role::CommandLine},
      {"xtovra-harness", Role::CommandLine},
      {"tovra-harness ", Role::CommandLine},
      {"tovra", Role::CommandLine},
      {"", Role::CommandLine},
      {"/", Role::CommandLine},
      {"tovra-harness/..", Role::CommandLine},
      {".", Role::CommandLine},
      {"tovra-h\xffrness", Role::CommandLine},
  };
  for (const auto& c : cases) EXPECT_EQ(tovra::main::role_for(c.argv0), c.role) << c.argv0;
  EXPECT_EQ(tovra::main::role_for(nullptr), Role::CommandLine);
}

// Trailing "/" and "." components are skipped, but ".." is not resolved: "a/../b" gives "b"
// because b comes last, and "a/.." has no file name at all.
TEST(Role, FileNameIgnoresTrailingSeparatorsAndDots) {
  EXPECT_EQ(tovra::cmdline::file_name("a/b//"), "b");
  EXPECT_EQ(tovra::cmdline::file_name("a/./b/./"), "b");
  EXPECT_EQ(tovra::cmdline::file_name("a/../b"), "b");
  EXPECT_FALSE(tovra::cmdline::file_name("a/.."));
  EXPECT_FALSE(tovra::cmdline::file_name("./"));
}

TEST(CommandLineEnding, FailureLineCarriesTheWholeChain) {
  using tovra::Error;
  // Causes are joined to the message with ": " and its own full stop stays, hence the ".: " in the
  // second row.
  const std::pair<Error, std::string> cases[] = {
      {Error("No provider selected."), "tovra: No provider selected.\n"},
      {Error("Could not open the project folder.", {"No such file or directory (os error 2)"}),
       "tovra: Could not open the project folder.: No such file or directory (os error 2)\n"},
      {Error("outer", {"middle", "inner"}), "tovra: outer: middle: inner\n"},
  };
  for (const auto& [error, line] : cases) EXPECT_EQ(tovra::rt::failure_line(error), line);
}

TEST(CommandLineEnding, AnyLibraryExceptionBecomesAFailureNotAnAbort) {
  using tovra::main::run_caught;
  // A callable that returns normally yields an empty result; a thrown tovra::Error keeps its
  // causes, and another standard exception leaves its what() text as the message.
  EXPECT_FALSE(run_caught([] {}));
  auto own = run_caught([] { throw tovra::Error("outer", {"cause"}); });
  ASSERT_TRUE(own);
  EXPECT_EQ(own->full_text(), "outer: cause");
  auto other = run_caught([] { throw std::runtime_error("thread start failed"); });
  ASSERT_TRUE(other);
  EXPECT_EQ(other->message(), "thread start failed");
}

// Runs the built executable with an explicit argument list (argv[0]
// included) and returns its exit status and standard output.
tovra::test::Exec run_with_argv(const std::string& path, std::vector<std::string> args, bool close_stdio = false) {
  tovra::test::ExecOptions options;
  options.close_stdio = close_stdio;
  options.empty_env = true;
  return tovra::test::exec_path(path, args, "", {}, options);
}

const std::string kTovra = std::string(TOVRA_BIN_DIR) + "/tovra";

TEST(RoleProcess, ArgumentZeroPicksTheRoleWhateverTheRealFile) {
  auto version = run_with_argv(kTovra, {"/somewhere/tovra", "--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "tovra 0.1.1\n");

  // The real file is "tovra", but the name passed is a harness's: each
  // role answers with its own grammar.
  auto chat = run_with_argv(kTovra, {"/elsewhere/tovra-harness", "--help"});
  EXPECT_NE(chat.out.find("Tovra chat harness."), std::string::npos) << chat.out;
  auto decision = run_with_argv(kTovra, {"tovra-decision-harness", "--help"});
  EXPECT_NE(decision.out.find("Tovra decision harness."), std::string::npos) << decision.out;
  auto cli = run_with_argv(kTovra, {"Tovra-Harness", "--help"});
  EXPECT_NE(cli.out.find("Tovra native chat agent and CLI"), std::string::npos) << cli.out;

  // No argument zero at all: the command line.
  auto none = run_with_argv(kTovra, {});
  // Rules out just 127, the status shells use for a command that could not be found; what the
  // command line does without arguments is left open.
  EXPECT_NE(none.status, 127);
}

TEST(RoleProcess, LinkNamedAfterAHarnessStartsThatHarness) {
  tovra::test::TempDir dir;
  auto link = dir / "tovra-harness";
  std::filesystem::create_symlink(kTovra, link);
  // The link's path is passed as argument zero too, as a shell does when the link is typed as a
  // command.
  auto chat = run_with_argv(link, {link.string(), "--help"});
  EXPECT_NE(chat.out.find("Tovra chat harness."), std::string::npos) << chat.out;
}

TEST(RoleProcess, ClosedStandardDescriptorsAreReopenedOnDevNull) {
  // With 0-2 closed the process must not write its output into whatever
  // file happens to take descriptor 1; it still ends normally.
  auto r = run_with_argv(kTovra, {"tovra", "--version"}, /*close_stdio=*/true);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
}

}  // namespace
