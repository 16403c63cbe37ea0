/*
 * Runs evaluate against throwaway shell scripts that play the harness, so the process handling is
 * tested without a real one. Each script saves the input line it was sent and then answers,
 * misbehaves or hangs as the test asks. The tests expect one protocol line to be taken as the
 * answer, a result to count only after a zero exit, and failures to arrive as tovra::Error
 * messages. Marker files in the temporary directory tell a test how far the child got.
 */
#include "decision_client/client.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "common/temp_dir.h"
#include "rt/task.h"

namespace {

using tovra::decision::DecisionRequest;
using tovra::decision::HarnessBackend;
using tovra::decision::HarnessInput;
namespace rt = tovra::rt;

const char* const kRequest =
    R"({"state":{"door":"open"},"model":"quov-latest","questions":{"n":{"type":"noul","instructions":"Is it open?"}}})";
// Holds no single quote or backslash, so the scripts can echo it inside single quotes unchanged.
const char* const kResult =
    R"({"type":"result","result":{"model":"q","answers":{"n":{"type":"noul","noul":0.75}},"usage":null}})";

HarnessInput input() {
  HarnessInput in;
  in.request = DecisionRequest::from_json_text(kRequest);
  in.backend.kind = HarnessBackend::Quov{};
  in.api_key = "k";
  return in;
}

// A stand-in harness: a shell script that reads its input line into
// `seen` and then does what `body` says.
std::filesystem::path script(const tovra::test::TempDir& dir, const std::string& body) {
  const auto path = dir / "harness";
  // The temporary stream is closed at the end of this statement, before the script is run; Linux
  // refuses to execute a file still open for writing. read -r and printf keep backslashes in the
  // JSON as they are.
  std::ofstream(path) << "#!/bin/sh\nread -r line; printf '%s\\n' \"$line\" > '" << (dir / "seen").string() << "'\n"
                      << body << "\n";
  ::chmod(path.c_str(), 0755);
  return path;
}

std::string error_of(const std::filesystem::path& harness, HarnessInput in = input()) {
  try {
    tovra::decision_client::evaluate(harness, std::move(in));
  } catch (const tovra::Error& e) {
    return e.message();
  }
  return "";
}

// An error line gives its own message even with exit 1, and a message that is not a string falls
// back to the general text. Output that ends without a newline is an incomplete line, while no
// output at all is a disconnect. The last row reads well but leaves the one question unanswered,
// which shows that evaluate also validates.
TEST(DecisionClient, EveryAnswerLineAndExitBecomeTheirOutcome) {
  struct Case {
    std::string body;
    const char* message;
  } cases[] = {
      {"exit 0", "The decision harness disconnected before answering."},
      {"echo '{\"type\":\"error\",\"message\":\"Quov requires an API key.\"}'; exit 1", "Quov requires an API key."},
      {"echo '{\"type\":\"error\",\"message\":5}'", "The decision harness failed."},
      {"echo '{\"type\":\"cancelled\"}'", "The decision request was cancelled."},
      {"echo '{\"type\":\"Result\"}'", "The decision harness returned an unexpected event."},
      {"echo '{\"kind\":\"result\"}'", "The decision harness returned an unexpected event."},
      {"echo '[1]'", "The decision harness returned an unexpected event."},
      {"echo 'not json'", "Invalid decision harness event."},
      {"printf 'half'", "Protocol ended in an incomplete line."},
      // A valid result is believed only from a child that exited with 0.
      {std::string("echo '") + kResult + "'; exit 1", "The decision harness returned an unexpected event."},
      {std::string("echo '") + kResult + "'; kill -9 $$", "The decision harness returned an unexpected event."},
      {"echo '{\"type\":\"result\"}'", "invalid type: null, expected struct DecisionResponse"},
      {R"(echo '{"type":"result","result":{"model":"q","answers":{}}}')",
       "The decision model returned an incomplete response."},
  };
  for (const auto& c : cases) {
    tovra::test::TempDir dir;
    EXPECT_EQ(error_of(script(dir, c.body)), c.message) << c.body;
  }
}

TEST(DecisionClient, AResultFromAZeroExitIsTheResponseAndTheInputArrivedAsOneLine) {
  tovra::test::TempDir dir;
  auto response = tovra::decision_client::evaluate(
      script(dir, std::string("echo '") + kResult + "'; echo 'a second line is never read'"), input());
  EXPECT_EQ(response.model, "q");
  std::ifstream seen(dir / "seen");
  std::string line;
  std::getline(seen, line);
  EXPECT_EQ(line, input().to_json());
}

TEST(DecisionClient, OutputAfterTheAnswerNeverKeepsTheChildFromEnding) {
  tovra::test::TempDir dir;
  // Several pipe buffers behind the answer: a client that stopped reading
  // would leave the child blocked in its write, and itself in the wait.
  const auto harness = script(dir, std::string("echo '") + kResult + "'; head -c 5000000 /dev/zero; exit 0");
  auto task = rt::spawn("client", [harness] { return tovra::decision_client::evaluate(harness, input()); });
  // Waits about 30 s (1500 times 20 ms), so a deadlock fails the assertion below instead of
  // hanging here.
  for (int i = 0; i < 1500 && !task.finished(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(task.finished());
  EXPECT_EQ(task.join().get().model, "q");
}

TEST(DecisionClient, InvalidInputOrMissingHarnessStartsNoChild) {
  tovra::test::TempDir dir;
  HarnessInput local = input();
  local.backend.kind = HarnessBackend::Mevaro{};
  EXPECT_EQ(error_of(script(dir, "touch '" + (dir / "ran").string() + "'"), local),
            "Local decision models do not use an API key.");
  // The script writes seen before running its body, so its absence shows that the child never got
  // going.
  EXPECT_FALSE(std::filesystem::exists(dir / "seen"));
  EXPECT_EQ(error_of(dir / "missing"), "Could not start tovra-decision-harness.");
}

TEST(DecisionClient, AnOverLongAnswerFailsWithoutWaitingForTheChild) {
  tovra::test::TempDir dir;
  const auto start = std::chrono::steady_clock::now();
  // 2,000,001 bytes with no newline go past the limit, then the child sleeps for 30 s. Waiting for
  // its exit would break the 20 s bound below.
  EXPECT_EQ(error_of(script(dir, "head -c 2000001 /dev/zero | tr '\\0' a; sleep 30")),
            "Protocol line exceeded its size limit.");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

TEST(DecisionClient, AbandoningTheCallClosesTheChildsInputAndTheChildIsReaped) {
  tovra::test::TempDir dir;
  // The child waits for the end of its input, notes it, then answers.
  const auto harness = script(dir, "cat >/dev/null; touch '" + (dir / "ended").string() + "'; echo '{\"type\":\"cancelled\"}'");
  auto task = rt::spawn("client", [harness] { return tovra::decision_client::evaluate(harness, input()); });
  // Once seen exists the child has read its line and goes on to block in cat until its input
  // closes, so the abort below hits a call in progress.
  for (int i = 0; i < 500 && !std::filesystem::exists(dir / "seen"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(std::filesystem::exists(dir / "seen"));
  EXPECT_FALSE(task.finished());
  auto outcome = task.abort_and_join();
  EXPECT_TRUE(outcome.aborted());
  // The child reacts to the closed input in its own time, so ended may appear after the join and
  // is polled for about 10 s.
  for (int i = 0; i < 500 && !std::filesystem::exists(dir / "ended"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(std::filesystem::exists(dir / "ended"));
}

}  // namespace
