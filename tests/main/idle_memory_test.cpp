// What the agent keeps once it is idle again after a request near its
// bounds, through the real executable: a models.list of a listing near its
// 32 MiB bound (one, and four at once) and a chat relayed near the stream's
// 8,000,000-byte bound. The agent once kept most of a listing's hundreds of
// MB (freed, but held by the allocator) for as long as it ran. (The loopback
// server's and the resident decision session's cases are beside their
// fixtures, in tests/local/ollama/server_test.cpp and decide_test.cpp.)
#include <gtest/gtest.h>

#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "common/processes.h"
#include "common/sanitizers.h"
#include "main/agent_child_helper.h"
#include "main/exec_helper.h"
#include "main/sandboxed_suite.h"
#include "main/fake_provider.h"
#include "net/servers.h"
#include "support/json.h"
#include "support/json_write.h"

namespace {

namespace json = tovra::json;
using namespace std::chrono_literals;

constexpr std::size_t kMiB = 1u << 20;
// What a request may leave behind once the agent is idle: the few MB per
// arena the agent keeps for its next requests, with room to spare.
constexpr std::size_t kKept = 16 * kMiB;

class IdleMemory : public tovra::test::SandboxedSuite {
 protected:
  IdleMemory() : SandboxedSuite("test.tovra.idle") {}
};

// A provider's model listing of 305,000 models (30 MB, under its 32 MiB
// bound) at /v1/models, and one of 20 of them at /small/v1/models.
class Listings {
 public:
  Listings() {
    server_.server().Get("/v1/models", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(body(305'000), "application/json");
    });
    server_.server().Get("/small/v1/models", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(body(20), "application/json");
    });
    server_.start();
  }
  std::string url(const std::string& path) const { return server_.url(path); }

 private:
  static std::string body(int models) {
    std::string out = R"({"object":"list","data":[)";
    char item[160];
    for (int i = 0; i < models; ++i) {
      std::snprintf(item, sizeof item,
                    R"(%s{"id":"model-%06d","object":"model","created":1700000000,"owned_by":"organization-%06d"})",
                    i ? "," : "", i, i);
      out += item;
    }
    return out + "]}";
  }

  tovra::test::LoopbackServer server_;
};

// A chat turn of text in 80-byte pieces, its stream just under the
// 8,000,000 bytes one response may have.
std::string text_near_the_bound() {
  const std::string piece = tovra::test::sse_event(tovra::test::content_payload(std::string(80, 'x')));
  std::string out;
  const std::string end = tovra::test::sse({tovra::test::stop_payload()});
  while (out.size() + piece.size() + end.size() < 7'990'000) out += piece;
  return out + end;
}

json::Value listing_request(const std::string& id, const std::string& url) {
  const json::Value connection = {{"id", "3f1b0c1e-3a0b-4c7e-9d3e-2a4b5c6d7e8f"}, {"name", "L"},
                                  {"provider", "openai-compatible"}, {"baseUrl", url}, {"modelId", "m1"}};
  return {{"id", id}, {"method", "models.list"}, {"params", {{"connection", connection}, {"apiKey", "k"}}}};
}

// Reads lines until `replies` requests have their last line (a result or an
// error); false when the output ended or went silent first.
bool read_replies(tovra::test::AgentChild& agent, int replies) {
  while (replies > 0) {
    const auto line = agent.next_line();
    if (!line) return false;
    if (line->find(R"("type":"result")") != std::string::npos || line->find(R"("type":"error")") != std::string::npos)
      --replies;
  }
  return true;
}

// After a request near one of its bounds, the idle agent is back within
// kKept of its size before the request (after a warm-up of a health
// request and a small listing) within 4 s (2 s asked, with room for a
// loaded machine).
TEST_F(IdleMemory, TheIdleAgentGivesBackWhatARequestTook) {
  if (tovra::test::kAddressSanitizer) GTEST_SKIP() << tovra::test::kAllocatorSkip;
  Listings listings;
  tovra::test::FakeProvider provider({{text_near_the_bound()}});
  const std::string connection = tovra::test::add_default_connection(env(), provider.url());
  ASSERT_FALSE(connection.empty());
  const json::Value chat = {
      {"id", "c"},
      {"method", "chat"},
      {"params",
       {{"connectionId", connection}, {"model", "m1"},
        {"messages", json::Value::array({{{"role", "user"}, {"content", "hi"}}})}}}};
  struct Case {
    const char* what;
    std::vector<json::Value> requests;
  };
  const Case cases[] = {
      {"a listing near its bound", {listing_request("l1", listings.url("/v1"))}},
      {"four such listings at once",
       {listing_request("l1", listings.url("/v1")), listing_request("l2", listings.url("/v1")),
        listing_request("l3", listings.url("/v1")), listing_request("l4", listings.url("/v1"))}},
      {"a chat near its response bound", {chat}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    tovra::test::AgentChild agent(env());
    ASSERT_TRUE(agent.send(R"({"id":"h","method":"health"})" "\n" + json::dump(listing_request("s", listings.url("/small/v1"))) + "\n"));
    ASSERT_TRUE(read_replies(agent, 2)) << agent.err();
    std::this_thread::sleep_for(1s);
    const std::size_t before = tovra::test::resident_size(agent.pid());
    std::string lines;
    for (const json::Value& r : c.requests) lines += json::dump(r) + "\n";
    ASSERT_TRUE(agent.send(lines));
    ASSERT_TRUE(read_replies(agent, static_cast<int>(c.requests.size()))) << agent.err();
    const std::size_t replied = tovra::test::resident_size(agent.pid());
    const std::size_t idle = tovra::test::resident_size_within(agent.pid(), before + kKept, 4s);
    std::printf("[ figures  ] %s: %.1f MiB before, %.1f MiB at the reply, %.1f MiB once idle\n", c.what,
                double(before) / kMiB, double(replied) / kMiB, double(idle) / kMiB);
    EXPECT_LE(idle, before + kKept);
    EXPECT_EQ(agent.wait(), 0);
  }
}

}  // namespace
