// `tovra --agent` with its model folder or its data folder on a disk that
// has stopped answering (the test's own FUSE file system, whose "asleep"
// folder answers no lookup): a cancel still stops the request stuck there at
// once, the loop reads on, and the end of input still ends the agent.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/processes.h"
#include "common/stuck_fuse.h"
#include "common/temp_dir.h"
#include "main/agent_child_helper.h"
#include "rt/offload.h"

namespace {

namespace fs = std::filesystem;
using tovra::test::AgentChild;
using tovra::test::StuckFuse;

constexpr const char* kService = "com.tovra.app.stuck-test";
constexpr const char* kChatModel = "lumora-1.1-mini-q4_k_m";

std::string request(const std::string& id, const std::string& method, const std::string& params = "{}") {
  return R"({"id":")" + id + R"(","method":")" + method + R"(","params":)" + params + "}\n";
}

std::string cancel(const std::string& id, const std::string& target) {
  return request(id, "cancel", R"({"requestId":")" + target + R"("})");
}

// The next line that is not a progress event (an install reports "checking"
// before it looks at the disk).
std::optional<std::string> next_reply(AgentChild& agent) {
  std::optional<std::string> line;
  while ((line = agent.next_line()) && line->find(R"("type":"progress")") != std::string::npos) {
  }
  return line;
}

// The lines of `out` that are not progress events.
std::string without_progress(const std::string& out) {
  std::string kept;
  size_t start = 0;
  for (size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1) {
    const std::string line = out.substr(start, nl + 1 - start);
    if (line.find(R"("type":"progress")") == std::string::npos) kept += line;
  }
  return kept + out.substr(start);
}

std::string cancelled(const std::string& id) { return R"({"id":")" + id + R"(","type":"cancelled"})"; }
std::string empty_result(const std::string& id) { return R"({"id":")" + id + R"(","type":"result","result":{}})"; }

struct Case {
  const char* what;
  bool models_asleep;
  bool data_asleep;
  std::string method;
  std::string params;
};

std::vector<Case> cases(const fs::path& asleep, const fs::path& models) {
  const std::string local = R"({"id":"4f0c2e55-2f0e-4f36-9d39-3b4f8c9a7d10","name":"Local","provider":"tovra",)"
                            R"("baseUrl":null,"modelId":")" + std::string(kChatModel) + R"("})";
  return {
      {"storage info", true, false, "modelStorage.info", "{}"},
      {"chat model list", true, false, "localModels.list", "{}"},
      {"decision model list", true, false, "decisionModels.list", "{}"},
      {"models of a local connection", true, false, "models.list", R"({"connection":)" + local + "}"},
      {"storage change out of the folder", true, false, "modelStorage.change",
       R"({"directory":")" + models.string() + R"(","previousDirectory":")" + asleep.string() +
           R"(","moveModels":true})"},
      {"storage change into a sleeping folder", false, false, "modelStorage.change",
       R"({"directory":")" + (asleep / "new").string() + R"(","previousDirectory":")" + models.string() +
           R"(","moveModels":false})"},
      {"install before it starts", true, false, "localModels.install", R"({"modelId":")" + std::string(kChatModel) +
                                                                             R"("})"},
      {"health with the data folder asleep", false, true, "health", "{}"},
      {"list with the data folder asleep", false, true, "localModels.list", "{}"},
      {"install with the data folder asleep", false, true, "localModels.install",
       R"({"modelId":")" + std::string(kChatModel) + R"("})"},
  };
}

class StuckFolders : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(mount_);
    fs::create_directories(dir_ / "models");
    fs::create_directories(dir_ / "healthy");
    std::string why;
    if (!StuckFuse::mount(mount_, why)) GTEST_SKIP() << why;
  }

  // The file system, mounted afresh. Declare it after the agent: a process
  // with a thread inside a request that is never answered cannot be reaped
  // until the file system stops, which its destructor does.
  std::unique_ptr<StuckFuse> mount() {
    std::string why;
    auto share = StuckFuse::mount(mount_, why);
    EXPECT_TRUE(share) << why;
    return share;
  }

  fs::path asleep() const { return mount_ / "asleep"; }

  // A fresh agent given `c`'s request, with the disk holding it; the share
  // is null (a failure recorded) when it could not be set up. The agent
  // goes after the share (see mount()).
  std::pair<std::unique_ptr<AgentChild>, std::unique_ptr<StuckFuse>> hold(const Case& c) {
    auto agent = std::make_unique<AgentChild>(env(c.models_asleep, c.data_asleep));
    auto share = mount();
    bool held = share && agent->send(request("x", c.method, c.params)) && share->wait_held();
    EXPECT_TRUE(held);
    if (!held) share.reset();
    return {std::move(agent), std::move(share)};
  }

  // Closing the input ends the agent while the disk still holds its call,
  // and no reply is left but what the test has read.
  static void expect_input_end_ends(AgentChild& agent, StuckFuse& share) {
    agent.close_stdin();
    EXPECT_TRUE(tovra::test::ends_within(agent.pid(), std::chrono::seconds(10)));
    EXPECT_EQ(share.held(), 1);
    share.stop();
    EXPECT_EQ(agent.wait(), 0);
    EXPECT_EQ(without_progress(agent.out()), "");
  }

  std::vector<std::string> env(bool models_asleep, bool data_asleep) const {
    return {"TOVRA_DATA_DIR=" + (data_asleep ? asleep() : dir_ / "data").string(),
            "TOVRA_MODELS_DIR=" + (models_asleep ? asleep() : dir_ / "models").string(),
            "HOME=" + (dir_ / "home").string(), std::string("TOVRA_KEYCHAIN_SERVICE=") + kService};
  }

  tovra::test::TempDir dir_;
  fs::path mount_ = dir_ / "share";
};

TEST_F(StuckFolders, ACancelStopsTheStuckRequestAndTheLoopReadsOn) {
  for (const Case& c : cases(asleep(), dir_ / "models")) {
    SCOPED_TRACE(c.what);
    auto [agent, share] = hold(c);
    ASSERT_TRUE(share);
    // The cancelled request's line is its only reply, and the cancel's own
    // comes right after it.
    ASSERT_TRUE(agent->send(cancel("k", "x")));
    EXPECT_EQ(next_reply(*agent), cancelled("x"));
    EXPECT_EQ(agent->next_line(), empty_result("k"));
    // The loop reads on: another cancel is answered while the disk sleeps.
    ASSERT_TRUE(agent->send(cancel("k2", "none")));
    EXPECT_EQ(agent->next_line(), empty_result("k2"));
    // The end of input ends the agent, the call still held.
    expect_input_end_ends(*agent, *share);
  }
}

TEST_F(StuckFolders, TheEndOfInputEndsTheAgentWhileARequestIsStuck) {
  for (const Case& c : cases(asleep(), dir_ / "models")) {
    SCOPED_TRACE(c.what);
    auto [agent, share] = hold(c);
    ASSERT_TRUE(share);
    // An aborted request gets no reply at all.
    expect_input_end_ends(*agent, *share);
  }
}

// An app that keeps asking a sleeping disk holds only a few workers: far
// more requests than the pool has workers wait behind them, and a request
// about another folder is still answered at once.
TEST_F(StuckFolders, RequestsPilingUpOnASleepingDiskLeaveOtherFoldersServed) {
  AgentChild agent(env(true, false));
  auto share = mount();
  ASSERT_TRUE(share);
  constexpr int kRequests = 80;
  for (int i = 0; i < kRequests; ++i) ASSERT_TRUE(agent.send(request("l" + std::to_string(i), "localModels.list")));
  ASSERT_TRUE(share->wait_held(1));
  const std::string healthy = (dir_ / "healthy").string();
  ASSERT_TRUE(agent.send(request("ok", "localModels.list",
                                 R"({"directory":")" + healthy + R"(","modelId":")" + kChatModel + R"("})")));
  const std::optional<std::string> answer = agent.next_line();
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->starts_with(R"({"id":"ok","type":"result","result":{"models":[)")) << *answer;
  EXPECT_LE(share->held(), tovra::rt::Lane::kWidth);
  for (int i = 0; i < kRequests; ++i) {
    const std::string id = "l" + std::to_string(i);
    ASSERT_TRUE(agent.send(cancel("c" + std::to_string(i), id)));
    EXPECT_EQ(agent.next_line(), cancelled(id));
    EXPECT_EQ(agent.next_line(), empty_result("c" + std::to_string(i)));
  }
  agent.close_stdin();
  EXPECT_TRUE(tovra::test::ends_within(agent.pid(), std::chrono::seconds(10)));
  share->stop();
  EXPECT_EQ(agent.wait(), 0);
}

}  // namespace
