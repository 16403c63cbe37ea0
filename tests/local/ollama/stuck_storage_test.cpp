// The loopback server with its model folder on a disk that has stopped
// answering (the test's own FUSE file system, whose "asleep" folder answers
// no lookup): the connection deadline still closes a request stuck there,
// SIGTERM still ends the server at once, and in managed mode a start stuck
// there neither holds back a stop nor the end of input.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>

#include "common/gguf_models.h"
#include "common/processes.h"
#include "common/stuck_fuse.h"
#include "config/model_locations/model_locations.h"
#include "local/ollama/memory_stream.h"
#include "local/ollama/server.h"
#include "local/ollama/server_process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tovra::test::StuckFuse;

const std::vector<tovra::test::CatalogModel> kModels = {{"tiny-a", "a.gguf"}};

// Serving environment whose model folder is `folder` of the share: the
// sleeping one unless named.
struct AsleepModels : tovra::test::ServeEnvironment {
  explicit AsleepModels(fs::path folder = "asleep") : ServeEnvironment(kModels), folder(std::move(folder)) {
    fs::create_directories(mount);
  }
  std::vector<std::string> env() const override {
    auto e = ServeEnvironment::env();
    for (auto& v : e)
      if (v.starts_with("TOVRA_MODELS_DIR=")) v = "TOVRA_MODELS_DIR=" + (mount / folder).string();
    return e;
  }
  tovra::test::TempDir dir;
  fs::path mount = dir / "share";
  fs::path folder;
};

std::string chat_request(const std::string& model) {
  const std::string body = R"({"model":")" + model + R"(","messages":[{"role":"user","content":"hi"}]})";
  return "POST /api/chat HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

std::unique_ptr<StuckFuse> mount_share(const fs::path& at, std::string& why) { return StuckFuse::mount(at, why); }

TEST(StuckStorage, TheConnectionDeadlineClosesARequestStuckOnTheModelFolder) {
  tovra::test::TempDir dir;
  const fs::path mount = dir / "share";
  fs::create_directories(mount);
  struct Case {
    const char* what;
    std::string request;
  } cases[] = {
      {"tags", "GET /api/tags HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"},
      {"chat", chat_request("lumora-1.1-mini-q4_k_m")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string why;
    auto share = mount_share(mount, why);
    if (!share) GTEST_SKIP() << why;
    auto stream = std::make_unique<tovra::test::MemoryStream>(c.request);
    auto written = std::make_shared<std::string>();
    stream->sink = written.get();
    tovra::local::ollama::ConnectionContext ctx;
    ctx.stream = std::move(stream);
    ctx.storage = std::make_shared<const tovra::local::ollama::RuntimeStorage>(tovra::local::ollama::RuntimeStorage{
        mount / "asleep", tovra::config::ModelLocationStore::create(dir / "data")});
    auto served = std::async(std::launch::async, [ctx = std::move(ctx), written]() mutable {
      tovra::local::ollama::serve_connection_with_deadline(std::move(ctx), 300ms);
    });
    const bool ended = served.wait_for(10s) == std::future_status::ready;
    EXPECT_TRUE(ended) << "the deadline did not end the connection";
    EXPECT_GE(share->held(), 1);
    share->stop();  // lets a connection that missed its deadline go
    served.wait();
    // Dropped where it stood: nothing was answered.
    EXPECT_EQ(*written, "");
  }
}

TEST(StuckStorage, SigtermEndsTheServerWhileARequestIsStuck) {
  const std::string requests[] = {"GET /api/tags HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", chat_request("tiny-a")};
  for (const std::string& request : requests) {
    SCOPED_TRACE(request);
    AsleepModels env;
    tovra::test::ServeProcess server(env);
    std::string why;
    auto share = mount_share(env.mount, why);
    if (!share) GTEST_SKIP() << why;
    const int fd = tovra::test::connect_to(server.port);
    ASSERT_GE(fd, 0);
    tovra::test::send_all(fd, request);
    ASSERT_TRUE(share->wait_held());
    ::kill(server.child->pid(), SIGTERM);
    EXPECT_TRUE(tovra::test::ends_within(server.child->pid(), 10s));
    share->stop();
    server.stopped = true;
    EXPECT_EQ(server.child->wait(false), 0);
    ::close(fd);
  }
}

TEST(StuckStorage, AManagedStartStuckOnTheModelFolderHoldsNeitherStopNorTheEnd) {
  AsleepModels env;
  tovra::test::ServeProcess server(env, {"--managed"});
  std::string why;
  auto share = mount_share(env.mount, why);
  if (!share) GTEST_SKIP() << why;
  ASSERT_TRUE(server.child->next_line());  // the service line
  server.child->send("{\"action\":\"start\",\"modelId\":\"tiny-a\"}\n");
  EXPECT_EQ(server.child->next_line(), R"({"type":"model","modelId":"tiny-a","status":"starting"})");
  ASSERT_TRUE(share->wait_held());
  server.child->send("{\"action\":\"stop\",\"modelId\":\"tiny-a\"}\n");
  EXPECT_EQ(server.child->next_line(), R"({"type":"model","modelId":"tiny-a","status":"stopped"})");
  server.child->close_stdin();
  EXPECT_TRUE(tovra::test::ends_within(server.child->pid(), 10s));
  share->stop();
  server.stopped = true;
  EXPECT_EQ(server.child->wait(false), 0);
}

// Managed serving with a model loaded from the writable store, ended by the
// end of its input or by SIGTERM while the disk holds the close of the
// model's file: its standard output and error end at once, though the
// process lives on in the kernel until the disk answers, and then it ends
// as it would have.
TEST(StuckStorage, AManagedServerEndingWhileItsModelFileCloseIsHeldLetsGoOfItsStreams) {
  for (const bool by_signal : {false, true}) {
    SCOPED_TRACE(by_signal ? "SIGTERM" : "end of input");
    AsleepModels env("store/models");
    tovra::test::ServeProcess server(env, {"--managed"});
    std::string why;
    auto share = mount_share(env.mount, why);
    if (!share) GTEST_SKIP() << why;
    fs::create_directories(share->store() / "models");
    ASSERT_NE(tovra::test::make_gguf(share->store() / "models", "a.gguf", tovra::test::qwen_chat_flags({"Hello"})),
              "");
    auto& app = *server.child;
    ASSERT_TRUE(app.next_line());  // the service line
    app.send(R"({"action":"start","modelId":"tiny-a"})" "\n");
    EXPECT_EQ(app.next_line(), R"({"type":"model","modelId":"tiny-a","status":"starting"})");
    ASSERT_EQ(app.next_line(), R"({"type":"model","modelId":"tiny-a","status":"running"})");
    share->hold_closes();
    server.stopped = true;
    if (by_signal) {
      ::kill(app.pid(), SIGTERM);
    } else {
      app.close_stdin();
    }
    EXPECT_TRUE(app.streams_end_within(10s));
    EXPECT_TRUE(share->wait_held());
    EXPECT_FALSE(app.status_within(0ms)) << "the disk held nothing of the server";
    share->release();
    EXPECT_EQ(app.status_within(30s), 0);
    EXPECT_EQ(app.out(), "");
  }
}

}  // namespace
