// The loopback server with its model folder on a disk that has stopped
// answering (the test's own FUSE file system, whose "asleep" folder answers
// no lookup): the connection deadline still closes a request stuck there,
// SIGTERM still ends the server at once, and in managed mode a start stuck
// there neither holds back a stop nor the end of input; a server ended while
// the disk holds its model file's close lets go of the model at once.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>

#include "common/gguf_models.h"
#include "common/read_file.h"
#include "common/processes.h"
#include "common/stuck_fuse.h"
#include "config/model_locations/model_locations.h"
#include "local/ollama/memory_stream.h"
#include "local/ollama/server.h"
#include "local/ollama/server_process.h"
#include "support/sha256.h"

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

std::unique_ptr<StuckFuse> mount_share(const fs::path& at, std::string& why,
                                       StuckFuse::Locks locks = StuckFuse::Locks::kernel) {
  return StuckFuse::mount(at, why, locks);
}

// Puts a scripted model for "tiny-a" into `models`; its path, or "" after a
// failure.
std::string put_model(const fs::path& models) {
  fs::create_directories(models);
  return tovra::test::make_gguf(models, "a.gguf", tovra::test::qwen_chat_flags({"Hello"}));
}

// Starts "tiny-a" on a managed server; false after a failure.
bool start_model(tovra::test::AgentChild& app) {
  if (!app.next_line()) return false;  // the service line
  app.send(R"({"action":"start","modelId":"tiny-a"})" "\n");
  EXPECT_EQ(app.next_line(), R"({"type":"model","modelId":"tiny-a","status":"starting"})");
  const auto running = app.next_line();
  EXPECT_EQ(running, R"({"type":"model","modelId":"tiny-a","status":"running"})");
  return running == R"({"type":"model","modelId":"tiny-a","status":"running"})";
}

// Whether this process is granted an exclusive lock on `file` at once.
// Ends the managed server `app` by SIGTERM or by the end of its input, and
// expects its streams to end while the share still holds a request of it.
void end_while_held(tovra::test::AgentChild& app, tovra::test::StuckFuse& share, bool by_signal) {
  if (by_signal) {
    ::kill(app.pid(), SIGTERM);
  } else {
    app.close_stdin();
  }
  EXPECT_TRUE(app.streams_end_within(std::chrono::seconds(10)));
  EXPECT_TRUE(share.wait_held());
  EXPECT_FALSE(app.status_within(std::chrono::milliseconds(0))) << "the share held nothing of the server";
}

bool lock_free(const std::string& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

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
// as it would have. Once its output has ended the model is no longer its:
// the file's lock is free, and another agent moves the folder (its reply
// waits for its own closes, which the disk answers once it answers again).
TEST(StuckStorage, AManagedServerEndingWhileItsModelFileCloseIsHeldLetsGoOfItsStreamsAndItsModel) {
  for (const bool by_signal : {false, true}) {
    SCOPED_TRACE(by_signal ? "SIGTERM" : "end of input");
    AsleepModels env("store/models");
    tovra::test::ServeProcess server(env, {"--managed"});
    std::string why;
    auto share = mount_share(env.mount, why);
    if (!share) GTEST_SKIP() << why;
    const fs::path models = share->store() / "models";
    const std::string file = put_model(models);
    ASSERT_NE(file, "");
    // Read now: once closes are held, a read's close would hold the test.
    const std::string bytes = tovra::test::read_file(file);
    const fs::path catalog = env.dir / "move-catalog.json";
    std::ofstream(catalog) << R"({"models":[{"id":"tiny-a","name":"Tiny","architecture":"qwen2","file":"a.gguf",)"
                           << R"("repository":"","revision":"","size":)" << bytes.size() << R"(,"sha256":")"
                           << tovra::sha256_hex(bytes) << R"(","disable_thinking":false}]})";
    auto& app = *server.child;
    ASSERT_TRUE(start_model(app));
    // The model's closes: the move's own reach one only once it has tried
    // the model's lock.
    share->hold_closes("a.gguf");
    server.stopped = true;
    end_while_held(app, *share, by_signal);

    std::vector<std::string> agent_env = env.env();
    for (auto& v : agent_env)
      if (v.starts_with("TOVRA_TEST_LOCAL_CATALOG=")) v = "TOVRA_TEST_LOCAL_CATALOG=" + catalog.string();
    tovra::test::AgentChild agent(agent_env, TOVRA_TEST_BUILD);
    const fs::path moved = env.dir / "moved";
    fs::create_directories(moved);
    // Closed only once the disk answers again: its close would wait too.
    // (Nothing is started while it is open: a child's exec would close it.)
    const int probe = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(probe, 0);
    EXPECT_EQ(::flock(probe, LOCK_EX | LOCK_NB), 0) << "the ended server still locks its model";
    (void)::flock(probe, LOCK_UN);
    const int held = share->held();
    ASSERT_TRUE(agent.send(R"({"id":"m","method":"modelStorage.change","params":{"directory":")" + moved.string() +
                           R"(","previousDirectory":")" + models.string() + R"(","moveModels":true}})" "\n"));
    EXPECT_TRUE(share->wait_held(held + 1)) << "the move reached no close";
    share->release();
    std::optional<std::string> reply;
    while ((reply = agent.next_line()) && reply->find(R"("type":"progress")") != std::string::npos) {
    }
    EXPECT_TRUE(reply && reply->starts_with(R"({"id":"m","type":"result")")) << reply.value_or("no reply");
    EXPECT_TRUE(tovra::test::read_file(moved / "a.gguf") == bytes) << "the moved model is not whole";
    EXPECT_EQ(agent.wait(), 0);

    EXPECT_EQ(app.status_within(30s), 0);
    EXPECT_EQ(app.out(), "");
    ::close(probe);
  }
}

// Managed serving with a model loaded from a share whose server keeps the
// locks (the test's file system keeps them itself), ended by the end of its
// input (the role returns) or by SIGTERM while the share holds its lock
// requests, the model file's unlock among them: its standard output and
// error end at once, the process lives on in the kernel until the share
// answers, and then it ends as it would have, its model's lock free.
TEST(StuckStorage, AManagedServerEndingWhileTheShareHoldsItsModelsUnlockLetsGoOfItsStreams) {
  for (const bool by_signal : {false, true}) {
    SCOPED_TRACE(by_signal ? "SIGTERM" : "end of input");
    AsleepModels env("store/models");
    tovra::test::ServeProcess server(env, {"--managed"});
    std::string why;
    auto share = mount_share(env.mount, why, StuckFuse::Locks::file_system);
    if (!share) GTEST_SKIP() << why;
    const std::string file = put_model(share->store() / "models");
    ASSERT_NE(file, "");
    auto& app = *server.child;
    ASSERT_TRUE(start_model(app));
    share->hold_locks();
    server.stopped = true;
    end_while_held(app, *share, by_signal);
    share->release();
    EXPECT_EQ(app.status_within(30s), 0);
    EXPECT_EQ(app.out(), "");
    EXPECT_TRUE(tovra::test::eventually([&] { return lock_free(file); })) << "the ended server still locks its model";
  }
}

}  // namespace
