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

// Serving environment whose model folder is the sleeping one.
struct AsleepModels : tovra::test::ServeEnvironment {
  AsleepModels() : ServeEnvironment(kModels) { fs::create_directories(mount); }
  std::vector<std::string> env() const override {
    auto e = ServeEnvironment::env();
    for (auto& v : e)
      if (v.starts_with("TOVRA_MODELS_DIR=")) v = "TOVRA_MODELS_DIR=" + (mount / "asleep").string();
    return e;
  }
  tovra::test::TempDir dir;
  fs::path mount = dir / "share";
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

}  // namespace
