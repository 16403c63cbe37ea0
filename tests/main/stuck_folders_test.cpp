// `tovra --agent` with its model folder or its data folder on a disk that
// has stopped answering (the test's own FUSE file system, whose "asleep"
// folder answers no lookup): a cancel still stops the request stuck there at
// once, the loop reads on, and the end of input still ends the agent. Then
// the same for a download or a move whose disk (the file system's writable
// "store" folder) stops answering while they run, or holds the removal of
// their partial file after they failed: the request ends without waiting for
// the disk, and once the disk answers again nothing of it is left.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "common/processes.h"
#include "common/read_file.h"
#include "common/stuck_fuse.h"
#include "common/temp_dir.h"
#include "main/agent_child_helper.h"
#include "models_service/model_server.h"
#include "rt/offload.h"
#include "support/json.h"
#include "support/sha256.h"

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

// Tests that mount the file system: skipped where this machine cannot.
class OnTheShare : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(mount_);
    fs::create_directories(dir_ / "models");
    std::string why;
    if (!StuckFuse::mount(mount_, why)) GTEST_SKIP() << why;
  }

  // The file system, mounted afresh, with its locks kept by `locks`.
  // Declare it after the agent: a process with a thread inside a request
  // that is never answered cannot be reaped until the file system stops,
  // which its destructor does.
  std::unique_ptr<StuckFuse> mount(StuckFuse::Locks locks = StuckFuse::Locks::kernel) {
    std::string why;
    auto share = StuckFuse::mount(mount_, why, locks);
    EXPECT_TRUE(share) << why;
    return share;
  }

  tovra::test::TempDir dir_;
  fs::path mount_ = dir_ / "share";
};

class StuckFolders : public OnTheShare {
 protected:
  void SetUp() override {
    OnTheShare::SetUp();
    fs::create_directories(dir_ / "healthy");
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

// --- a download or a move on a disk that stops answering ---

using tovra::json::Value;

constexpr auto kBound = std::chrono::seconds(15);

std::string failed(const std::string& id, const std::string& message) {
  return R"({"id":")" + id + R"(","type":"error","message":")" + message + R"("})";
}

// Whether this process is granted an exclusive lock on `file` at once: no
// descriptor of the agent holds one any more.
bool lock_free(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

bool any_ends_with(const std::vector<std::string>& names, std::string_view suffix) {
  for (const std::string& name : names)
    if (name.ends_with(suffix)) return true;
  return false;
}

bool contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

class StuckStore : public OnTheShare {
 protected:
  // The host's behaviour is the first segment of each model's repository
  // (models_service/model_server.h): "stall" sends half the body and then
  // nothing, "cut" half the body and then closes.
  void SetUp() override {
    OnTheShare::SetUp();
    if (IsSkipped()) return;
    write_catalog("stall/big");
  }

  // The catalog of later agents; stall-q4, stall2-q4 and stall3-q4 come
  // from `stall_repository`.
  void write_catalog(const std::string& stall_repository) {
    Value chat = {{"models", Value::array()}};
    for (const auto& [id, repository, file] : {std::tuple{"tiny-q4", std::string("ok/tiny"), "tiny.gguf"},
                                               std::tuple{"stall-q4", stall_repository, "stall.gguf"},
                                               std::tuple{"stall2-q4", stall_repository, "stall2.gguf"},
                                               std::tuple{"stall3-q4", stall_repository, "stall3.gguf"},
                                               std::tuple{"cut-q4", std::string("cut/big"), "cut.gguf"}}) {
      server_.put(file, body());
      chat["models"].push_back({{"id", id},
                                {"name", std::string("Test ") + id},
                                {"disable_thinking", false},
                                {"architecture", "llama"},
                                {"file", file},
                                {"repository", repository},
                                {"revision", std::string(40, 'a')},
                                {"size", body().size()},
                                {"sha256", tovra::sha256_hex(body())}});
    }
    std::ofstream(dir_ / "chat.json") << chat.dump();
  }

  static const std::string& body() {
    static const std::string b = tovra::test::model_bytes(300'000, 7);
    return b;
  }

  fs::path store() const { return mount_ / "store"; }
  fs::path data() const { return dir_ / "data"; }

  // The test build of the agent, downloading from the fake host, with its
  // model folder at `models`.
  std::unique_ptr<AgentChild> agent(const fs::path& models) const {
    return std::make_unique<AgentChild>(
        std::vector<std::string>{"TOVRA_DATA_DIR=" + data().string(), "TOVRA_MODELS_DIR=" + models.string(),
                                 "HOME=" + (dir_ / "home").string(),
                                 std::string("TOVRA_KEYCHAIN_SERVICE=") + kService,
                                 "TOVRA_TEST_DOWNLOAD_HOST=" + server_.host(),
                                 "TOVRA_TEST_CA_FILE=" + server_.ca().ca_file().string(),
                                 "TOVRA_TEST_LOCAL_CATALOG=" + (dir_ / "chat.json").string()},
        TOVRA_TEST_BUILD);
  }

  static std::string install(const std::string& model) { return R"({"modelId":")" + model + R"("})"; }
  static std::string change(const fs::path& to, const fs::path& from) {
    return R"({"directory":")" + to.string() + R"(","previousDirectory":")" + from.string() +
           R"(","moveModels":true})";
  }

  // Request `id` installs `model` (a stalling one); true once its download
  // has begun (its first "downloading" event), whose host then goes silent
  // halfway.
  static bool start_stalled_download(AgentChild& agent, const std::string& id = "x",
                                     const std::string& model = "stall-q4") {
    if (!agent.send(request(id, "localModels.install", install(model)))) return false;
    std::optional<std::string> line;
    while ((line = agent.next_line()) && (line->find(R"("status":"downloading")") == std::string::npos ||
                                          line->find(R"("id":")" + id + '"') == std::string::npos)) {
    }
    return line.has_value();
  }

  // The loop reads on: a health request is answered.
  static void expect_health(AgentChild& agent) {
    ASSERT_TRUE(agent.send(request("h", "health")));
    const std::optional<std::string> answer = agent.next_line();
    EXPECT_TRUE(answer && answer->starts_with(R"({"id":"h","type":"result","result":{"name":)"))
        << answer.value_or("no answer");
  }

  // With the disk answering again: no partial file of `suffix` is left in
  // store/`folder`, and every one of `locks` is free.
  static void expect_nothing_left(StuckFuse& share, const fs::path& folder, const std::string& suffix,
                                  const std::vector<fs::path>& locks) {
    EXPECT_TRUE(tovra::test::eventually([&] { return !any_ends_with(share.names(folder), suffix); }, kBound))
        << "a partial file is left in " << folder;
    for (const fs::path& lock : locks)
      EXPECT_TRUE(tovra::test::eventually([&] { return lock_free(lock); }, kBound)) << lock << " stays locked";
  }

  tovra::test::ModelServer server_;
};

// A download whose model folder stops answering once it runs (right after
// its first "downloading" event; the host then sends half the body and goes
// silent): its cleanup closes lock files and the partial file in there.
// Stopped by a cancel, the request ends at once and the loop reads on, and
// the agent cleans up once the disk answers; at the end of input the agent
// ends with the disk still holding, and what it had begun to remove is gone
// once the disk answers.
TEST_F(StuckStore, ADownloadOnADiskThatStopsAnsweringEndsAtOnce) {
  struct Case {
    const char* what;
    bool by_cancel;  // else by the end of input
  };
  for (const Case& c : {Case{"cancel", true}, Case{"end of input", false}}) {
    SCOPED_TRACE(c.what);
    [&] {
      const fs::path models = store() / "models";
      auto agent = this->agent(models);
      auto share = mount();
      ASSERT_TRUE(share);
      ASSERT_TRUE(start_stalled_download(*agent)) << "no download started";
      share->hold_store();
      if (c.by_cancel) {
        ASSERT_TRUE(agent->send(cancel("k", "x")));
        ASSERT_EQ(next_reply(*agent), cancelled("x"));
        EXPECT_EQ(agent->next_line(), empty_result("k"));
        expect_health(*agent);
      }
      const std::vector<fs::path> locks = {models / ".tovra-storage-use.lock", models / ".stall.gguf.download.lock",
                                           data() / "model-storage.lock"};
      if (c.by_cancel) {
        // What the request left to close and remove is still with the disk;
        // the agent's workers finish it once the disk answers.
        EXPECT_TRUE(share->wait_held());
        share->release();
        expect_nothing_left(*share, "models", ".partial", locks);
      }
      agent->close_stdin();
      EXPECT_TRUE(tovra::test::ends_within(agent->pid(), kBound));
      if (!c.by_cancel) {
        EXPECT_TRUE(share->wait_held());
        share->release();
        expect_nothing_left(*share, "models", ".partial", locks);
      }
      EXPECT_FALSE(contains(share->names("models"), "stall.gguf"));
      EXPECT_EQ(agent->wait(), 0);
      EXPECT_EQ(without_progress(agent->out()), "");
    }();
  }
}

// An agent that ends, at the end of its input or by SIGTERM, while the disk
// holds the removal of a cancelled download's partial file: taken (the
// disk has the unlink), or still in the kernel's queue (the disk takes
// nothing at all). The folder's use lock is free at once; the download
// lock stays while the removal waits. Its standard output and error end at
// once, though a thread of it stays in the kernel, and the process with it,
// until the disk answers. Then the process ends as it would have; a removal
// the disk took is done, one it had not taken may leave the partial file
// behind, and a new agent installs the model whole over it.
TEST_F(StuckStore, AnAgentEndingWhileItsDiskHoldsACleanupLetsGoOfItsStreams) {
  struct Case {
    const char* what;
    bool taken;      // else the disk takes nothing
    bool by_signal;  // else the end of input
  };
  for (const Case& c : {Case{"taken, end of input", true, false}, Case{"taken, SIGTERM", true, true},
                        Case{"queued, end of input", false, false}, Case{"queued, SIGTERM", false, true}}) {
    SCOPED_TRACE(c.what);
    [&] {
      write_catalog("stall/big");
      const fs::path models = store() / "models";
      auto agent = this->agent(models);
      auto share = mount();
      ASSERT_TRUE(share);
      ASSERT_TRUE(start_stalled_download(*agent)) << "no download started";
      if (c.taken) {
        share->hold_removals(".partial");
      } else {
        share->stop_taking();
      }
      ASSERT_TRUE(agent->send(cancel("k", "x")));
      ASSERT_EQ(next_reply(*agent), cancelled("x"));
      EXPECT_EQ(agent->next_line(), empty_result("k"));
      EXPECT_TRUE(c.taken ? share->wait_held() : share->wait_queued());
      if (c.taken) {
        // The folder's use lock guards no file: it is free at once. The
        // download lock guards the partial: it stays until that is gone.
        EXPECT_TRUE(tovra::test::eventually([&] { return lock_free(models / ".tovra-storage-use.lock"); }, kBound));
        EXPECT_FALSE(lock_free(models / ".stall.gguf.download.lock"));
      }
      if (c.by_signal) {
        ::kill(agent->pid(), SIGTERM);
      } else {
        agent->close_stdin();
      }
      EXPECT_TRUE(agent->streams_end_within(std::chrono::seconds(10)));
      EXPECT_FALSE(agent->status_within(std::chrono::milliseconds(0))) << "the disk held nothing of the agent";
      share->release();
      EXPECT_EQ(agent->status_within(kBound), c.by_signal ? 128 + SIGTERM : 0);
      EXPECT_EQ(without_progress(agent->out()), "");
      if (c.taken) {
        EXPECT_FALSE(any_ends_with(share->names("models"), ".partial"));
      }

      write_catalog("ok/big");
      auto again = this->agent(models);
      ASSERT_TRUE(again->send(request("i", "localModels.install", install("stall-q4"))));
      EXPECT_EQ(next_reply(*again),
                R"({"id":"i","type":"result","result":{"modelId":"stall-q4","installed":true}})");
      EXPECT_EQ(tovra::test::read_file(models / "stall.gguf"), body());
      EXPECT_FALSE(any_ends_with(share->names("models"), ".partial"));
      EXPECT_EQ(again->wait(), 0);
    }();
  }
}

// A model folder whose disk holds every close, on a disk that keeps its
// locks in the kernel and on a share that keeps them itself. Two downloads
// are cancelled, so the closes of their files and the download locks behind
// them fill the folder's cleanups; then a third is cancelled. Its cancel
// and a health request are still answered at once, and every download's
// use of the folder (the use lock, given up before its close) is over at
// once, so a move could start; the third's download lock waits for its
// partial. Once the disk answers nothing is left.
TEST_F(StuckStore, AFolderGivenUpBehindStuckCleanupsIsFreeAtOnce) {
  for (const auto locks : {StuckFuse::Locks::kernel, StuckFuse::Locks::file_system}) {
    SCOPED_TRACE(locks == StuckFuse::Locks::kernel ? "kernel locks" : "share locks");
    [&] {
      const fs::path models = store() / "models";
      auto agent = this->agent(models);
      auto share = mount(locks);
      ASSERT_TRUE(share);
      const std::pair<std::string, std::string> downloads[] = {
          {"x1", "stall-q4"}, {"x2", "stall2-q4"}, {"x3", "stall3-q4"}};
      for (const auto& [id, model] : downloads)
        ASSERT_TRUE(start_stalled_download(*agent, id, model)) << "no download started for " << id;
      share->hold_closes();
      for (const auto& [id, model] : downloads) {
        SCOPED_TRACE(id);
        const auto sent = std::chrono::steady_clock::now();
        ASSERT_TRUE(agent->send(cancel("k" + id, id)));
        ASSERT_EQ(next_reply(*agent), cancelled(id));
        EXPECT_EQ(agent->next_line(), empty_result("k" + id));
        expect_health(*agent);
        EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(3));
        // The first two partials' closes, and the first's use lock's.
        if (id == "x2") {
          EXPECT_TRUE(share->wait_held(3)) << "the closes are not held";
        }
      }
      // Each probe is closed only once the disk answers: its close would be
      // held too.
      const int use = ::open((models / ".tovra-storage-use.lock").c_str(), O_RDONLY | O_CLOEXEC);
      const int download = ::open((models / ".stall3.gguf.download.lock").c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(use, 0);
      ASSERT_GE(download, 0);
      EXPECT_EQ(::flock(use, LOCK_EX | LOCK_NB), 0) << "the folder's use lock waits for the disk";
      ::flock(use, LOCK_UN);
      EXPECT_NE(::flock(download, LOCK_EX | LOCK_NB), 0) << "a download lock is free before its partial";
      share->release();
      ::close(use);
      ::close(download);
      expect_nothing_left(*share, "models", ".partial",
                          {models / ".tovra-storage-use.lock", models / ".stall.gguf.download.lock",
                           models / ".stall2.gguf.download.lock", models / ".stall3.gguf.download.lock",
                           data() / "model-storage.lock"});
      agent->close_stdin();
      EXPECT_EQ(agent->status_within(kBound), 0);
      EXPECT_EQ(without_progress(agent->out()), "");
    }();
  }
}

// A model folder on a share whose server keeps the locks (the test's file
// system keeps them itself) and stops answering them, or everything, while
// a download runs. The folder's use lock is given up before its close, and
// that unlock now waits for the server. A cancel is still answered at once
// and the loop reads on; the end of input, and SIGTERM after the cancel,
// end the agent's streams at once, a thread of it left in the kernel until
// the share answers. Once it does, nothing is left and every lock is free
// for another process.
TEST_F(StuckStore, AnUnlockTheShareHoldsHoldsNeitherACancelNorTheEnd) {
  struct Case {
    const char* what;
    bool everything;  // the share answers nothing, else only its lock requests are held
    bool cancel;      // the download is cancelled first
    bool by_signal;   // it ends by SIGTERM, else by the end of input
    bool end_held;    // it ends while the share still holds, else once it answers
  };
  for (const Case& c : {Case{"cancel, lock requests held", false, true, false, false},
                        Case{"cancel, the share gone", true, true, false, false},
                        Case{"end of input, lock requests held", false, false, false, true},
                        Case{"cancel, then SIGTERM, lock requests held", false, true, true, true}}) {
    SCOPED_TRACE(c.what);
    [&] {
      const fs::path models = store() / "models";
      auto agent = this->agent(models);
      auto share = mount(StuckFuse::Locks::file_system);
      ASSERT_TRUE(share);
      ASSERT_TRUE(start_stalled_download(*agent)) << "no download started";
      if (c.everything) {
        share->hold_store();
      } else {
        share->hold_locks();
      }
      if (c.cancel) {
        const auto sent = std::chrono::steady_clock::now();
        ASSERT_TRUE(agent->send(cancel("k", "x")));
        ASSERT_EQ(next_reply(*agent), cancelled("x"));
        EXPECT_EQ(agent->next_line(), empty_result("k"));
        EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(3));
        expect_health(*agent);
      }
      const std::vector<fs::path> locks = {models / ".tovra-storage-use.lock", models / ".stall.gguf.download.lock",
                                           data() / "model-storage.lock"};
      const auto end = [&] {
        if (c.by_signal) {
          ::kill(agent->pid(), SIGTERM);
        } else {
          agent->close_stdin();
        }
      };
      if (c.end_held) {
        end();
        EXPECT_TRUE(agent->streams_end_within(std::chrono::seconds(10)));
        EXPECT_TRUE(share->wait_held());
        EXPECT_FALSE(agent->status_within(std::chrono::milliseconds(0))) << "the share held nothing of the agent";
        share->release();
        EXPECT_EQ(agent->status_within(kBound), c.by_signal ? 128 + SIGTERM : 0);
        expect_nothing_left(*share, "models", ".partial", locks);
      } else {
        EXPECT_TRUE(share->wait_held());
        share->release();
        expect_nothing_left(*share, "models", ".partial", locks);
        end();
        EXPECT_EQ(agent->status_within(kBound), 0);
      }
      EXPECT_FALSE(contains(share->names("models"), "stall.gguf"));
      EXPECT_EQ(without_progress(agent->out()), "");
    }();
  }
}

// A download that fails (the host cuts its body short) or a move that fails
// (the target is full) answers its error while the disk still holds the
// removal of its partial file, and the loop reads on. Once the disk answers
// the partial is gone, no lock is held and the moved model is where it was.
TEST_F(StuckStore, AFailedDownloadOrMoveAnswersWhileItsRemovalIsHeld) {
  const fs::path source = dir_ / "models";
  const fs::path target = store() / "target";
  struct Case {
    const char* what;
    fs::path models;  // the model folder of the agent
    std::string method, params;
    std::string message;
    bool full;  // the store takes far less than the model
    fs::path folder;  // in store/, where the partial file is
    std::string suffix;
    std::string model;  // the file that must not appear there
    std::vector<fs::path> locks;
  };
  const Case cases[] = {
      {"download", store() / "models", "localModels.install", install("cut-q4"),
       "Model download was interrupted. Check your connection and retry.", false, "models", ".cut.gguf.partial", "cut.gguf",
       {store() / "models" / ".tovra-storage-use.lock", store() / "models" / ".cut.gguf.download.lock",
        data() / "model-storage.lock"}},
      {"move", source, "modelStorage.change", change(target, source), "No space left on device (os error 28)", true,
       "target", ".tovra-move.partial", "tiny.gguf",
       {target / ".tovra-storage-use.lock", source / ".tovra-storage-use.lock", source / "tiny.gguf",
        data() / "model-storage.lock"}},
  };
  tovra::test::write_file(source / "tiny.gguf", body());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    [&] {
      auto agent = this->agent(c.models);
      auto share = mount();
      ASSERT_TRUE(share);
      fs::create_directories(target);
      if (c.full) share->set_capacity(64 << 10);
      share->hold_removals(c.suffix);
      ASSERT_TRUE(agent->send(request("x", c.method, c.params)));
      ASSERT_EQ(next_reply(*agent), failed("x", c.message));
      // The removal is still with the disk.
      EXPECT_TRUE(share->wait_held());
      expect_health(*agent);
      share->release();
      expect_nothing_left(*share, c.folder, c.suffix, c.locks);
      EXPECT_FALSE(contains(share->names(c.folder), c.model));
      // The model that did not move is still whole where it was.
      EXPECT_EQ(tovra::test::read_file(source / "tiny.gguf"), body());
      agent->close_stdin();
      EXPECT_TRUE(tovra::test::ends_within(agent->pid(), kBound));
      EXPECT_EQ(agent->wait(), 0);
    }();
  }
}

// The store as a disk that answers: a model installs into it, and moves to
// another folder of it, whole.
TEST_F(StuckStore, AModelInstallsAndMovesOnTheStore) {
  const fs::path models = store() / "models";
  const fs::path moved = store() / "moved";
  auto agent = this->agent(models);
  auto share = mount();
  ASSERT_TRUE(share);
  ASSERT_TRUE(agent->send(request("i", "localModels.install", install("tiny-q4"))));
  EXPECT_EQ(next_reply(*agent), R"({"id":"i","type":"result","result":{"modelId":"tiny-q4","installed":true}})");
  EXPECT_EQ(tovra::test::read_file(models / "tiny.gguf"), body());
  fs::create_directories(moved);
  ASSERT_TRUE(agent->send(request("m", "modelStorage.change", change(moved, models))));
  const std::optional<std::string> reply = next_reply(*agent);
  EXPECT_TRUE(reply && reply->starts_with(R"({"id":"m","type":"result")")) << reply.value_or("no reply");
  EXPECT_EQ(tovra::test::read_file(moved / "tiny.gguf"), body());
  EXPECT_FALSE(fs::exists(models / "tiny.gguf"));
  for (const char* folder : {"models", "moved"}) EXPECT_FALSE(any_ends_with(share->names(folder), ".partial")) << folder;
  EXPECT_EQ(agent->wait(), 0);
}

}  // namespace
