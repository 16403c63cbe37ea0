// The agent's modelStorage methods through a test-only build whose catalogs
// are small generated models, and SIGKILL of the agent in the middle of a
// move. TOVRA_MOVE_KILL_TRIALS sets the number of kill trials (default 12;
// bench/storage_move_kills.sh runs 100).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <thread>

#include "common/read_file.h"
#include "common/temp_dir.h"
#include "config/model_locations/model_locations.h"
#include "main/agent_child_helper.h"
#include "main/exec_helper.h"
#include "support/json.h"
#include "support/sha256.h"

namespace fs = std::filesystem;
using tovra::json::Value;
using tovra::test::read_file;
using tovra::test::TempDir;
using tovra::test::random_bytes;

namespace {

// One catalog file with its whole content in memory, so that a copy on disk can be compared byte
// for byte. Entries may share a model id: "dec" has two files, which is why the five files count
// as four models.
struct ModelFile {
  std::string model, file, bytes;
};

class StorageChange : public ::testing::Test {
 protected:
  // Both catalogs take their sizes and hashes from the same bytes that reset() writes, so the
  // installed files match them. The catalogs lie directly in dir_, outside the three folders that
  // reset() deletes, and so serve every agent of a test.
  void SetUp() override {
    files_ = {{"chat-a", "chat-a.gguf", random_bytes(3 << 20, 1)},
              {"chat-b", "chat-b.gguf", random_bytes(1'500'000, 2)},
              {"chat-c", "chat-c.gguf", random_bytes(500'000, 3)},
              {"dec", "dec.onnx", random_bytes(2 << 20, 4)},
              {"dec", "dec.json", random_bytes(4096, 5)}};
    Value chat = {{"models", Value::array()}};
    for (const ModelFile& f : files_) {
      // "dec" belongs in the decision catalog, whose entries list several files; an entry here
      // holds exactly one.
      if (f.model == "dec") continue;
      chat["models"].push_back({{"id", f.model},
                                {"name", "Test " + f.model},
                                {"disable_thinking", false},
                                {"architecture", "llama"},
                                {"file", f.file},
                                {"repository", "test/" + f.model},
                                {"revision", std::string(40, 'a')},
                                {"size", f.bytes.size()},
                                {"sha256", tovra::sha256_hex(f.bytes)}});
    }
    Value dec_files = Value::array();
    // The size of a decision model is the sum over its files: 2097152 + 4096 = 2101248 for "dec".
    std::size_t dec_size = 0;
    for (const ModelFile& f : files_) {
      if (f.model != "dec") continue;
      dec_files.push_back({{"file", f.file},
                           {"url", "https://127.0.0.1/" + f.file},
                           {"size", f.bytes.size()},
                           {"sha256", tovra::sha256_hex(f.bytes)}});
      dec_size += f.bytes.size();
    }
    Value decision = {{"models", Value::array({Value{{"id", "dec"},
                                                     {"name", "Dec"},
                                                     {"size", dec_size},
                                                     {"revision", std::string(40, 'b')},
                                                     {"files", dec_files}}})}};
    // Each temporary stream is closed at the end of its statement, so the catalog is fully on disk
    // before an agent starts.
    std::ofstream(dir_ / "chat.json") << chat.dump();
    std::ofstream(dir_ / "decision.json") << decision.dump();
    reset();
  }

  // Every model installed in the default folder, nothing saved, no new
  // folder content.
  void reset() {
    // A folder that does not exist is no error for remove_all, so SetUp can call this before any
    // of them has been created.
    for (const fs::path& p : {data_, models_, target_}) fs::remove_all(p);
    fs::create_directories(target_);
    fs::create_directories(data_);
    for (const ModelFile& f : files_) {
      fs::create_directories(models_);
      std::ofstream(models_ / f.file, std::ios::binary) << f.bytes;
    }
  }

  // Keeps the agent's data, models and home inside the temporary folder and points it at the two
  // generated catalogs.
  std::vector<std::string> env() const {
    return {"TOVRA_DATA_DIR=" + data_.string(), "TOVRA_MODELS_DIR=" + models_.string(),
            "HOME=" + dir_.path().string(), "TOVRA_TEST_LOCAL_CATALOG=" + (dir_ / "chat.json").string(),
            "TOVRA_TEST_DECISION_CATALOG=" + (dir_ / "decision.json").string()};
  }

  // `from` is the folder the caller believes to be current. The agent refuses the change when that
  // is out of date, so a caller must pass the folder in use now, not simply the original one.
  static std::string change_line(const std::string& id, const fs::path& to, const fs::path& from, bool move) {
    Value request = {{"id", id},
                     {"method", "modelStorage.change"},
                     {"params", {{"directory", to.string()}, {"previousDirectory", from.string()}, {"moveModels", move}}}};
    return request.dump() + "\n";
  }

  // Sends one request and collects its events up to the reply.
  static Value ask(tovra::test::AgentChild& agent, const std::string& line, std::vector<Value>* events = nullptr) {
    EXPECT_TRUE(agent.send(line));
    while (auto next = agent.next_line()) {
      Value v = Value::parse(*next);
      if (v["type"] == "progress") {
        if (events) events->push_back(v);
        continue;
      }
      return v;
    }
    // The output ended without a reply. The null value makes the caller's comparison with the
    // expected reply fail.
    return nullptr;
  }

  // Read again on each call, because it is the agent, another process, that changes the setting.
  fs::path setting() const { return tovra::config::model_locations::storage_directory(data_, models_); }
  tovra::config::ModelDirectories locations() const {
    return tovra::config::ModelLocationStore::create(data_).load();
  }

  // symlink_status does not follow links, so a link to a whole file does not count as a complete
  // model. A missing file fails the first check and is not read.
  static bool complete(const fs::path& path, const ModelFile& f) {
    std::error_code ec;
    return fs::is_regular_file(fs::symlink_status(path, ec)) && read_file(path) == f.bytes;
  }
  // Counts the unfinished copies lying directly in `folder`. A folder that cannot be opened sets
  // `ec` and counts as 0.
  static std::size_t copy_targets(const fs::path& folder) {
    std::size_t n = 0;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
      n += it->path().filename().native().ends_with(".tovra-move.partial");
    return n;
  }

  // Every model complete where the saved setting or its location row names
  // it, and no file under a catalog name anywhere that is not complete.
  void expect_consistent(const char* when) const {
    SCOPED_TRACE(when);
    const fs::path storage = setting();
    const auto rows = locations();
    for (const ModelFile& f : files_) {
      auto row = rows.find(f.model);
      // A location row overrides the saved setting for its model. Rows are keyed by model id, so
      // both files of "dec" are looked for in the same folder.
      const fs::path named = row == rows.end() ? storage : row->second;
      EXPECT_TRUE(complete(named / f.file, f)) << named / f.file;
      // The same file may be in both folders, as when a copy is published and its original not yet
      // removed; what may not happen is a partial file under the final name. Checking with
      // symlink_status also catches a dangling link, which exists(path) would report as absent.
      for (const fs::path& folder : {models_, target_}) {
        if (fs::exists(fs::symlink_status(folder / f.file))) {
          EXPECT_TRUE(complete(folder / f.file, f)) << folder;
        }
      }
    }
  }

  TempDir dir_;
  // These paths are built from dir_, so dir_ must stay declared before them: members are
  // initialised in the order of their declaration.
  const fs::path data_ = dir_ / "data", models_ = dir_ / "Models", target_ = dir_ / "New";
  std::vector<ModelFile> files_;
};

// One agent serves the whole sequence: info, the move, a listing and a refused second change. The
// replies are compared as whole strings, so the order of their fields matters too. The byte total
// is 7246976 before and after the move.
TEST_F(StorageChange, TheAgentMovesTheModelsAndForwardsProgressWithTheRequestId) {
  tovra::test::AgentChild agent(env(), TOVRA_TEST_BUILD);
  Value before = ask(agent, R"({"id":"i1","method":"modelStorage.info"})" "\n");
  std::uint64_t total = 0;
  for (const ModelFile& f : files_) total += f.bytes.size();
  EXPECT_EQ(before.dump(), R"({"id":"i1","type":"result","result":{"directory":")" + models_.string() +
                               R"(","modelCount":4,"bytes":)" + std::to_string(total) + "}}");

  std::vector<Value> events;
  Value reply = ask(agent, change_line("m1", target_, models_, true), &events);
  // The reply and the later listing name the new folder with its links resolved, so a temporary
  // folder reached through a link would not compare equal without canonical().
  const fs::path moved = fs::canonical(target_);
  EXPECT_EQ(reply.dump(), R"({"id":"m1","type":"result","result":{"directory":")" + moved.string() +
                              R"(","modelCount":4,"bytes":)" + std::to_string(total) + "}}");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front().dump(),
            R"({"type":"progress","completed":0,"total":)" + std::to_string(total) +
                R"(,"file":"Verifying chat-a.gguf","id":"m1"})");
  // Progress counts the bytes of the whole move, not of one file, so the last event must reach the
  // total.
  EXPECT_EQ(events.back()["completed"], total);
  for (const ModelFile& f : files_) {
    EXPECT_TRUE(complete(target_ / f.file, f));
    EXPECT_FALSE(fs::exists(models_ / f.file));
  }

  // The installed status follows the models to their new folder.
  Value listed = ask(agent, R"({"id":"l1","method":"localModels.list","params":{"modelId":"chat-b"}})" "\n");
  EXPECT_EQ(listed["result"]["models"][0]["path"], (moved / "chat-b.gguf").string());
  // A second change from a window that still shows the old folder.
  EXPECT_EQ(ask(agent, change_line("m2", models_, models_, true)).dump(),
            R"({"id":"m2","type":"error","message":"Model storage changed in another window. Choose the folder again."})");
  EXPECT_EQ(agent.wait(), 0);
}

// Kill the moving agent at a random moment; afterwards the state must be
// consistent and the same move, asked again, must finish it.
TEST_F(StorageChange, SigkillAtRandomPointsOfAMoveLosesNothing) {
  int trials = 12;
  // Text that is not a number gives 0 from atoi, and max raises 0 or a negative number to 1, so at
  // least one trial runs.
  if (const char* n = std::getenv("TOVRA_MOVE_KILL_TRIALS")) trials = std::max(1, std::atoi(n));

  // envp and argv hold pointers into the strings of env_store and args. Those vectors must outlive
  // every spawn below and must not be changed; posix_spawn also needs the closing null pointers.
  std::vector<std::string> env_store = tovra::test::child_environment(env());
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string path = TOVRA_TEST_BUILD;
  std::vector<std::string> args = {"tovra", "--agent"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string request = change_line("k", target_, models_, true);

  // One uninterrupted move, from its first event to its reply, sets the
  // span of the kills; each kill comes that long at most after the first
  // event, so that nearly every one lands inside the move.
  std::chrono::microseconds span{};
  {
    tovra::test::AgentChild agent(env(), TOVRA_TEST_BUILD);
    ASSERT_TRUE(agent.send(request));
    ASSERT_TRUE(agent.next_line());
    const auto first = std::chrono::steady_clock::now();
    while (auto line = agent.next_line())
      if (Value::parse(*line)["type"] != "progress") break;
    span = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - first);
  }
  // The timed move emptied the default folder, so the models must be put back before the first
  // trial.
  reset();

  std::mt19937 random(20261108);
  // The range runs to 110% of the measured span, so some kills can come after the move is done: a
  // span of 200 ms gives delays from 0 to 220 ms. The seed is fixed, but the delays still vary
  // between runs with the measured span.
  std::uniform_int_distribution<long> delay_us(0, span.count() * 11 / 10);
  int unmoved = 0, partly = 0, committed = 0, finished = 0;
  for (int trial = 0; trial < trials; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    int input[2], output[2];
    // With O_CLOEXEC the agent keeps only the copies that dup2 makes as its descriptors 0 and 1.
    // If it inherited the write end of its own input, closing ours would not end that input.
    ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(output, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], 0);
    posix_spawn_file_actions_adddup2(&actions, output[1], 1);
    pid_t pid;
    ASSERT_EQ(posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(input[0]);
    ::close(output[1]);
    // The request is far smaller than a pipe's buffer, so this write completes even if the agent
    // has not started reading.
    ASSERT_EQ(::write(input[1], request.data(), request.size()), ssize_t(request.size()));
    // The first event line (or the end of output) marks the move's start.
    for (char c = 0; c != '\n' && ::read(output[0], &c, 1) == 1;) {
    }
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    ::kill(pid, SIGKILL);
    // The agent must be reaped before the folders are examined: kill() only sends the signal, and
    // until the process is gone its files could still change.
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(output[0]);
    ::close(input[1]);  // only now: a closed input would cancel the move itself

    expect_consistent("after the kill");
    // Kept from before the retry, since it tells how far the killed move got and the retry changes
    // the setting.
    const fs::path storage = setting();
    // The saved setting is the commit point. If chat-a.gguf is already in the target but the
    // setting still names the old folder, the trial counts as partly copied; once the setting
    // names the target, any original left makes it committed, and none makes it finished.
    if (storage == models_) {
      bool any = false;
      for (const ModelFile& f : files_) any |= fs::exists(target_ / f.file);
      ++(any ? partly : unmoved);
    } else {
      bool originals = false;
      for (const ModelFile& f : files_) originals |= fs::exists(models_ / f.file);
      ++(originals ? committed : finished);
    }

    {
      tovra::test::AgentChild agent(env(), TOVRA_TEST_BUILD);
      // The previous folder is the one saved at the kill. After a commit that is already the
      // target, and naming models_ would be refused as out of date.
      Value retry = ask(agent, change_line("r", target_, storage, true));
      EXPECT_EQ(retry["type"], "result") << retry.dump();
    }
    expect_consistent("after the retry");
    EXPECT_EQ(setting(), fs::canonical(target_));
    for (const ModelFile& f : files_) EXPECT_TRUE(complete(target_ / f.file, f)) << f.file;
    // The killed move may have left an unfinished copy, which the retry must have cleared away.
    EXPECT_EQ(copy_targets(target_), 0u);
    // Originals must be gone only if the retry itself started from the old folder. After a commit
    // it names the target as both folders, and originals left behind are accepted.
    if (storage == models_) {
      for (const ModelFile& f : files_) EXPECT_FALSE(fs::exists(models_ / f.file)) << f.file;
    }
    // A failed EXPECT does not leave the loop, so this stops at the first bad trial. Otherwise
    // reset() restores the full starting state, because the retry has moved the models.
    if (HasFailure()) break;
    reset();
  }
  std::cout << trials << " kill trials over " << span.count() / 1000 << " ms: " << unmoved << " before the first copy was published, "
            << partly << " partly copied, " << committed << " committed with originals left, " << finished
            << " finished\n";
}

}  // namespace
