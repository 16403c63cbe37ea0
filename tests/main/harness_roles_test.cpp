/*
 * Checks how the harness executables answer bad, borderline and accepted input, and how the race
 * behind them picks its winner. The first tests run whole processes through exec_tovra and compare
 * exit status and output lines. The SIGTERM test forks by hand because it must keep standard input
 * open while signalling the child. The remaining tests call race and failure_of in-process, with a
 * real pipe and real signals.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "entrypoints/harness_race.h"
#include "main/exec_helper.h"
#include "rt/task.h"

using tovra::test::exec_tovra;
namespace entry = tovra::entrypoints;
namespace rt = tovra::rt;

namespace {

const std::string kConnection =
    R"({"id":"8c1c5a5e-7a5b-4f63-9f0e-2b1f2a0c9d11","name":"n","provider":"openai","baseUrl":null,"modelId":"m"})";
const std::string kChatRequest = R"({"connectionId":"8c1c5a5e-7a5b-4f63-9f0e-2b1f2a0c9d11","model":"m","messages":[]})";
const std::string kChatInput = R"({"request":)" + kChatRequest + R"(,"connection":)" + kConnection + R"(,"apiKey":"k"})";

// One run of an executable and its expected result; the line is stored without its newline, which
// the check adds.
struct RoleCase {
  const char* name;
  std::vector<std::string> args;
  std::string input;
  int status;
  std::string line;  // the one line expected on standard output
};

TEST(HarnessRoles, FailuresBeforeTheWorkWriteOneErrorLineAndStatusOne) {
  // No newline at all: the bound must fail before the end of input is seen,
  // or the message would be the incomplete-line one.
  const std::string over_long = std::string(3'000'001, ' ');
  // The inputs fail at different stages: no input, a blank line, a line cut off before its
  // newline, a line over the bound, a byte that is not UTF-8, and JSON of the wrong shape. The
  // request with the extra key "other" gets the same message as the blank line.
  const RoleCase cases[] = {
      {"tovra-harness", {"chat"}, "", 1, R"({"type":"error","message":"Missing harness request."})"},
      {"tovra-harness", {"chat"}, "\n", 1, R"({"type":"error","message":"Invalid harness request."})"},
      {"tovra-harness", {"chat"}, "{\"request\":1,", 1,
       R"({"type":"error","message":"Protocol ended in an incomplete line."})"},
      {"tovra-harness", {"chat"}, over_long, 1, R"({"type":"error","message":"Protocol line exceeded its size limit."})"},
      {"tovra-harness", {"chat"}, "\xff\n", 1, R"({"type":"error","message":"invalid utf-8 sequence of 1 bytes from index 0"})"},
      {"tovra-harness", {"chat"}, R"({"request":)" + kChatRequest + R"(,"connection":)" + kConnection + R"(,"other":1})" "\n",
       1, R"({"type":"error","message":"Invalid harness request."})"},
      {"tovra-decision-harness", {"evaluate"}, "", 1, R"({"type":"error","message":"Missing decision request."})"},
      {"tovra-decision-harness", {"evaluate"}, "[]\n", 1, R"({"type":"error","message":"Invalid decision request."})"},
      {"tovra-decision-harness", {"evaluate"}, over_long, 1,
       R"({"type":"error","message":"Protocol line exceeded its size limit."})"},
  };
  for (const auto& c : cases) {
    auto r = exec_tovra(c.name, c.args, c.input);
    EXPECT_EQ(r.status, c.status) << c.name << " " << c.input.substr(0, 40);
    EXPECT_EQ(r.out, c.line + "\n") << c.name << " " << c.input.substr(0, 40);
    // Failures are reported on standard output alone.
    EXPECT_EQ(r.err, "");
  }
}

TEST(HarnessRoles, ALineOfExactlyTheBoundPassesTheSizeCheck) {
  // 2,999,999 bytes of JSON text and its newline: read whole, then refused as
  // a request, not as too long.
  std::string line = "\"" + std::string(2'999'997, 'a') + "\"\n";
  // Two quotes, 2,999,997 letters and the newline make 3,000,000, so the newline counts towards
  // the bound. The over-long case above is one byte more.
  ASSERT_EQ(line.size(), 3'000'000u);
  auto r = exec_tovra("tovra-harness", {"chat"}, line);
  EXPECT_EQ(r.out, R"({"type":"error","message":"Invalid harness request."})" "\n");
}

TEST(HarnessRoles, AcceptedChatInputEndsWithOneTerminalLineAndStatusZero) {
  // The input is followed by the end of standard input: either the run's own
  // outcome or "cancelled" may win, but exactly one line comes, status 0.
  auto r = exec_tovra("tovra-harness", {"chat"}, kChatInput + "\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.out == "{\"type\":\"cancelled\"}\n" || r.out.starts_with("{\"type\":\"error\",\"message\":")) << r.out;
  // The prefix check above would also accept further lines after an error, so the newlines are
  // counted.
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1);
}

TEST(HarnessRoles, ResidentFailureLineCarriesVersionAndNullId) {
  // No input is given, so the session fails before any request could supply an id. Only the start
  // of the line is compared, leaving the message text open.
  auto r = exec_tovra("tovra-decision-harness", {"resident"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.out.starts_with(R"({"version":1,"type":"error","id":null,"message":")")) << r.out;
}

TEST(HarnessRoles, SigtermWhileTheInputIsReadEndsTheProcessWithoutOutput) {
  int in[2], out[2];
  ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    // A SIGTERM ignored by the test's parent would stay ignored through fork and exec, and the
    // wait below would then never end.
    signal(SIGTERM, SIG_DFL);
    std::string path = std::string(TOVRA_BIN_DIR) + "/tovra-harness";
    execl(path.c_str(), "tovra-harness", "chat", nullptr);
    _exit(127);
  }
  close(in[0]);
  // With this copy closed, the child holds the last write end, so the read after its death returns
  // 0 instead of blocking.
  close(out[1]);
  ASSERT_EQ(write(in[1], "{\"request\":", 11), 11);  // half a line: still reading
  // Gives the child time to exec and start reading; the write succeeds even before that, since the
  // pipe buffers it.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  // The process must die of the signal itself; catching it and exiting with 143 would not pass.
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
  char buf[64];
  EXPECT_EQ(read(out[0], buf, sizeof buf), 0);
  close(in[1]);
  close(out[0]);
}

// The race itself, with a reader over a pipe and real signal watches.
struct RaceFixture : ::testing::Test {
  // The reader owns fds[0] through UniqueFd and closes it. The fixture closes only fds[1], where
  // -1 means a test has already done so.
  int fds[2];
  std::unique_ptr<tovra::harness_client::BufReader> reader;
  void SetUp() override {
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    reader = std::make_unique<tovra::harness_client::BufReader>(
        std::make_unique<tovra::harness_client::FdSource>(rt::UniqueFd(fds[0])));
  }
  void TearDown() override {
    if (fds[1] >= 0) close(fds[1]);
  }
};

TEST_F(RaceFixture, EachBranchCanWin) {
  // Both watches must exist before the raises below, because the default action of either signal
  // would end the test process.
  rt::SignalWatch term(SIGTERM), intr(SIGINT);
  rt::Event work_done;

  // Nothing else is ready here, so only the 20 ms deadline can end the race. The later calls pass
  // no deadline and rely on their own event.
  EXPECT_EQ(entry::race(work_done.fd(), *reader, term, intr, rt::Clock::now() + std::chrono::milliseconds(20)),
            entry::RaceWinner::Limit);
  work_done.set();
  EXPECT_EQ(entry::race(work_done.fd(), *reader, term, intr), entry::RaceWinner::Work);
  // Each winner is cleared before the next step, so a result cannot come from an earlier event.
  work_done.reset();

  raise(SIGTERM);
  EXPECT_EQ(entry::race(work_done.fd(), *reader, term, intr), entry::RaceWinner::Cancelled);
  term.take();
  raise(SIGINT);
  EXPECT_EQ(entry::race(work_done.fd(), *reader, term, intr), entry::RaceWinner::Cancelled);
  intr.take();

  // Any byte on the input, and then its end, cancel.
  ASSERT_EQ(write(fds[1], "x", 1), 1);
  EXPECT_EQ(entry::race(work_done.fd(), *reader, term, intr), entry::RaceWinner::Cancelled);
  // Closing the only write end gives the reader its end of input.
  close(fds[1]);
  fds[1] = -1;
  EXPECT_EQ(entry::race(work_done.fd(), *reader, term, intr), entry::RaceWinner::Cancelled);
}

TEST(HarnessRace, FailureOfKeepsTheErrorsOwnMessage) {
  // The error carries a cause as well, and the message must stay "outer" without it. A plain
  // standard exception keeps its what() text.
  auto e = entry::failure_of(std::make_exception_ptr(tovra::Error("outer", {"cause"})));
  EXPECT_EQ(e.message(), "outer");
  EXPECT_EQ(entry::failure_of(std::make_exception_ptr(std::runtime_error("boom"))).message(), "boom");
}

}  // namespace
