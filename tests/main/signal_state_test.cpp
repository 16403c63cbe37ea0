// The signal state a parent passes on: signals it blocked still end the
// program, and signals it ignored stay ignored, by the harness children of
// a run too (nohup's hangup, a shell's background job).
#include <gtest/gtest.h>
#include <signal.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/secret_service.h"
#include "common/temp_dir.h"
#include "main/agent_child_helper.h"
#include "main/exec_helper.h"
#include "main/fake_provider.h"
#include "support/json.h"
#include "support/json_write.h"

namespace {

using namespace std::chrono_literals;
namespace json = tovra::json;
using tovra::test::AgentChild;

constexpr int kEndingSignals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM};

class SignalState : public ::testing::Test {
 protected:
  std::vector<std::string> env() const {
    return {"TOVRA_DATA_DIR=" + (dir_.path() / "data").string(), "TOVRA_MODELS_DIR=" + (dir_.path() / "models").string(),
            "HOME=" + dir_.path().string(), "TOVRA_KEYCHAIN_SERVICE=test.tovra.signals"};
  }
  tovra::test::TempDir dir_;
};

// Whether the agent answers a health request.
bool answers(AgentChild& agent, const std::string& id) {
  if (!agent.send(R"({"id":")" + id + R"(","method":"health"})" "\n")) return false;
  const auto reply = agent.next_line();
  return reply && reply->rfind(R"({"id":")" + id + R"(","type":"result")", 0) == 0;
}

TEST_F(SignalState, AnEndingSignalBlockedByTheParentStillEndsTheAgent) {
  for (const int signo : kEndingSignals) {
    SCOPED_TRACE(sigabbrev_np(signo));
    AgentChild agent(env(), "", {"--agent"}, -1, {.blocked = {signo}});
    ASSERT_TRUE(answers(agent, "h"));
    ::kill(agent.pid(), signo);
    EXPECT_TRUE(agent.streams_end_within(10s)) << "still running after the signal";
    EXPECT_EQ(agent.wait(false), 128 + signo);
  }
}

// The agent under nohup (or with any ending signal ignored), in a group of
// its own, and the signal sent to that group mid-chat, as a shell sends a
// hangup to its jobs when its terminal closes: the agent and the run's
// harness both go on, and the chat streams to its end.
TEST_F(SignalState, AnEndingSignalIgnoredByTheParentIsIgnoredByTheRunToo) {
  const tovra::test::SecretServiceSandbox sandbox;
  constexpr int kPieces = 30;
  std::vector<std::string> pieces;
  for (int i = 0; i < kPieces; ++i) pieces.push_back(tovra::test::sse_event(tovra::test::content_payload("w")));
  std::deque<tovra::test::FakeProvider::Reply> replies;
  for (size_t i = 0; i < std::size(kEndingSignals); ++i)
    replies.push_back({tovra::test::sse({tovra::test::stop_payload()}), false, pieces});
  tovra::test::FakeProvider provider(std::move(replies));
  const std::string id = tovra::test::add_default_connection(env(), provider.url());
  ASSERT_NE(id, "");
  const json::Value params = {{"connectionId", id}, {"model", "m1"},
                              {"messages", json::Value::array({{{"role", "user"}, {"content", "hi"}}})},
                              {"historyVersion", 1}};

  for (const int signo : kEndingSignals) {
    SCOPED_TRACE(sigabbrev_np(signo));
    AgentChild agent(env(), "", {"--agent"}, -1, {.ignored = {signo}, .own_group = true});
    ASSERT_TRUE(agent.send(json::dump(json::Value{{"id", "c"}, {"method", "chat"}, {"params", params}}) + "\n"));
    int deltas = 0;
    std::optional<json::Value> last;
    while (const auto line = agent.next_line()) {
      last = json::parse(*line);
      if ((*last)["type"] != "delta") {
        if ((*last)["type"] == "result" || (*last)["type"] == "error") break;
        continue;
      }
      if (++deltas == 1) {
        ASSERT_EQ(::killpg(agent.pid(), signo), 0);
      }
    }
    ASSERT_TRUE(last);
    EXPECT_EQ(json::dump(*last), R"({"id":"c","type":"result","result":{}})");
    EXPECT_EQ(deltas, kPieces);
    EXPECT_TRUE(answers(agent, "h"));
    EXPECT_EQ(agent.wait(), 0) << agent.err();
  }
}

}  // namespace
