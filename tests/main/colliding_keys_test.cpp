// Input whose keys were crafted to share one hash (tests/common/
// colliding_keys.h), through the real executables: a provider's model
// listing read by `tovra models` and the agent's models.list, and the app's
// request lines to the agent. Indexed by a hash the sender can predict, each
// such object cost time that grew with the square of its size. (The chat
// streams of such keys are in chat_test.cpp.)
#include <gtest/gtest.h>

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/colliding_keys.h"
#include "common/processes.h"
#include "main/agent_child_helper.h"
#include "main/exec_helper.h"
#include "main/sandboxed_suite.h"
#include "net/servers.h"
#include "support/json.h"
#include "support/json_write.h"

namespace {

namespace json = tovra::json;
using Clock = std::chrono::steady_clock;

class CollidingKeys : public tovra::test::SandboxedSuite {
 protected:
  CollidingKeys() : SandboxedSuite("test.tovra.colliding") {}
};

// A provider whose model listing holds, beside its one model, 60,000 members
// of colliding keys (8.5 MB, under the listing's bound), which took the
// parse 25 s and more.
class Listing {
 public:
  Listing() : body_(R"({"data":[{"id":"m1"}],)" + tovra::test::members_text(tovra::test::colliding_keys(60'000)) + "}") {
    server_.server().Get("/v1/models", [this](const httplib::Request&, httplib::Response& res) {
      ++served_;
      res.set_content(body_, "application/json");
    });
    server_.start();
  }
  std::string url() const { return server_.url("/v1"); }
  int served() const { return served_; }

 private:
  std::string body_;
  std::atomic<int> served_{0};
  tovra::test::LoopbackServer server_;
};

// `tovra models` lists the model within 5 s (a loose bound for a loaded
// machine).
TEST_F(CollidingKeys, TheModelsCommandReadsAListingOfCollidingKeysInLinearTime) {
  Listing listing;
  ASSERT_FALSE(tovra::test::add_default_connection(env(), listing.url()).empty());
  const auto started = Clock::now();
  const auto r = tovra::test::exec_tovra("tovra", {"models", "--connection", "fake"}, "", env());
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(5));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("m1"), std::string::npos) << r.out;
}

// The agent's models.list of that listing, cancelled half a second after
// the provider sent it: the cancel is answered within 2 s (1 s asked, with
// room for a loaded machine), while the listing is still being read or at
// once after its result.
TEST_F(CollidingKeys, AModelListingOfCollidingKeysAnswersItsCancel) {
  Listing listing;
  tovra::test::AgentChild agent(env());
  const json::Value connection = {{"id", "3f1b0c1e-3a0b-4c7e-9d3e-2a4b5c6d7e8f"}, {"name", "L"},
                                  {"provider", "openai-compatible"}, {"baseUrl", listing.url()}, {"modelId", "m1"}};
  const json::Value request = {{"id", "l"}, {"method", "models.list"},
                               {"params", {{"connection", connection}, {"apiKey", "k"}}}};
  ASSERT_TRUE(agent.send(json::dump(request) + "\n"));
  ASSERT_TRUE(tovra::test::eventually([&] { return listing.served() > 0; }, std::chrono::seconds(20)));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const auto started = Clock::now();
  ASSERT_TRUE(agent.send(R"({"id":"c","method":"cancel","params":{"requestId":"l"}})" "\n"));
  std::vector<std::string> replies;
  for (int i = 0; i < 2; ++i) replies.push_back(agent.next_line().value_or("<none>"));
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(2));
  // Either the listing was done before the cancel came, or it is cancelled.
  std::sort(replies.begin(), replies.end());
  EXPECT_EQ(replies[0], R"({"id":"c","type":"result","result":{}})");
  const std::string listed = R"({"id":"l","type":"result","result":{"models":[{"id":"m1","displayName":"m1"}]}})";
  EXPECT_TRUE(replies[1] == listed || replies[1] == R"({"id":"l","type":"cancelled"})") << replies[1];
  EXPECT_EQ(agent.wait(), 0);
}

// Six request lines to the agent, each of an object of colliding keys at
// the line's bound, are all answered within 5 s (a loose bound), where each
// line once took 1 to 3 s: keys of the request itself, and the state of a
// decision request, which the agent hands to the decision harness.
TEST_F(CollidingKeys, RequestLinesOfCollidingKeysAreAnsweredInLinearTime) {
  struct Case {
    const char* what;
    std::string params;
    std::string reply;  // of request "1"; the others alike
  };
  const Case cases[] = {
      {"keys of the request", "{" + tovra::test::members_text(tovra::test::colliding_keys(21'000)) + "}", ""},
      {"a decision request's state",
       R"({"request":{"state":{)" + tovra::test::members_text(tovra::test::colliding_keys(14'500)) +
           R"(},"model":"quov-latest","questions":{"n":{"type":"noul","instructions":"i"}}},"backend":{"kind":"quov"}})",
       R"({"id":"1","type":"error","message":"Quov requires an API key."})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    constexpr int kLines = 6;
    std::string input;
    for (int i = 1; i <= kLines; ++i)
      input += R"({"id":")" + std::to_string(i) + R"(","method":")" +
               (c.reply.empty() ? "providers.list" : "decisions.evaluate") + R"(","params":)" + c.params + "}\n";
    tovra::test::AgentChild agent(env());
    const auto started = Clock::now();
    ASSERT_TRUE(agent.send(input));
    std::vector<json::Value> replies;
    for (int i = 0; i < kLines; ++i) {
      const auto line = agent.next_line();
      ASSERT_TRUE(line) << agent.err();
      replies.push_back(json::parse(*line));
    }
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(5));
    for (const json::Value& r : replies) {
      if (r["id"] != "1") continue;
      if (c.reply.empty())
        EXPECT_EQ(r["type"], "result") << json::dump(r);
      else
        EXPECT_EQ(json::dump(r), c.reply);
    }
    EXPECT_EQ(agent.wait(), 0);
  }
}

}  // namespace
