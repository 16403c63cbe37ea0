// The list and install commands and the agent's install methods, through a
// test-only build of the executable that downloads from a local HTTPS host.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "common/read_file.h"
#include "common/temp_dir.h"
#include "main/agent_child_helper.h"
#include "main/exec_helper.h"
#include "models_service/model_server.h"
#include "support/json.h"
#include "support/paths.h"
#include "support/sha256.h"

namespace fs = std::filesystem;
using tovra::json::Value;
using tovra::test::model_bytes;
using tovra::test::ModelServer;
using tovra::test::TempDir;

namespace {

// Fixture that runs the test build against two catalogs written anew for each test. The server and
// the model bodies last for the whole suite, while catalogs, data and model folders live in the
// test's own temporary folder, so an install in one test is never seen by another.
class ModelCommands : public ::testing::Test {
 protected:
  // Runs once before the first test, since SetUp and env() read server_ for URLs, host and CA
  // file. The bodies put here are the same strings SetUp takes sizes and hashes from, so the
  // catalogs describe exactly what is served.
  static void SetUpTestSuite() {
    server_ = new ModelServer();
    server_->put("tiny.gguf", tiny());
    server_->put("slow.gguf", slow());
    server_->put("dec.onnx", dec_a());
    server_->put("dec.json", dec_b());
  }
  static void TearDownTestSuite() { delete server_; }

  // Each body is built on its first call and then kept, so every caller compares against the same
  // bytes. The bodies are 200,000, 1,048,576, 1,000 and 70,000 bytes long, and the expected
  // progress totals follow from these sizes.
  static const std::string& tiny() { static const std::string b = model_bytes(200'000, 1); return b; }
  static const std::string& slow() { static const std::string b = model_bytes(1 << 20, 2); return b; }
  static const std::string& dec_a() { static const std::string b = model_bytes(1000, 3); return b; }
  static const std::string& dec_b() { static const std::string b = model_bytes(70'000, 4); return b; }

  void SetUp() override {
    Value chat = Value::parse(R"({"models":[]})");
    // Builds one chat catalog row. An empty `repo` also empties the revision and the hash, which
    // makes the row unpinned; its size still comes from `body`, so the body "x" gives the total of
    // 1 that the unpinned tests expect.
    auto row = [](const std::string& id, const std::string& repo, const std::string& file, const std::string& body) {
      Value m = Value::object();
      m["id"] = id;
      m["name"] = "Test " + id;
      m["disable_thinking"] = false;
      m["architecture"] = "llama";
      m["file"] = file;
      m["repository"] = repo;
      m["revision"] = repo.empty() ? "" : std::string(40, 'a');
      m["size"] = body.size();
      m["sha256"] = repo.empty() ? "" : tovra::sha256_hex(body);
      return m;
    };
    chat["models"].push_back(row("tiny-q4", "ok/tiny", "tiny.gguf", tiny()));
    chat["models"].push_back(row("slow-q4", "slow/big", "slow.gguf", slow()));
    chat["models"].push_back(row("unpinned-q4", "", "unpinned.gguf", "x"));
    // The temporary stream is closed at the end of this statement, so the catalog is completely
    // written before any child process reads it.
    std::ofstream(dir_ / "chat.json") << chat.dump();

    Value file_a = {{"file", "dec.onnx"}, {"url", server_->url("/ok/d/dec.onnx")}, {"size", dec_a().size()},
                    {"sha256", tovra::sha256_hex(dec_a())}};
    Value file_b = {{"file", "dec.json"}, {"url", server_->url("/ok/d/dec.json")}, {"size", dec_b().size()},
                    {"sha256", tovra::sha256_hex(dec_b())}};
    // A model whose files this build cannot fetch (no url), as the shipped
    // catalog's decision models.
    Value unpinned_a = {{"file", "u.onnx"}, {"url", ""}, {"size", 5}, {"sha256", std::string(64, 'c')}};
    // The sizes 5 and 7 add up to the 12 given for undec below. Progress is counted in these
    // catalog sizes, so changing one means changing the model's size and the expected events too.
    Value unpinned_b = {{"file", "u.json"}, {"url", ""}, {"size", 7}, {"sha256", std::string(64, 'd')}};
    // The model's own size is the sum over its files, for dec 1,000 + 70,000 = 71,000, because
    // decision installs report progress for the model as a whole and must end at that total.
    Value decision = {{"models", Value::array({Value{{"id", "dec"}, {"name", "Dec"},
                                                     {"size", dec_a().size() + dec_b().size()},
                                                     {"revision", std::string(40, 'b')},
                                                     {"files", Value::array({file_a, file_b})}},
                                               Value{{"id", "undec"}, {"name", "Undec"}, {"size", 12},
                                                     {"revision", std::string(40, 'e')},
                                                     {"files", Value::array({unpinned_a, unpinned_b})}}})}};
    std::ofstream(dir_ / "decision.json") << decision.dump();
  }

  // Points the child at this test's folders, catalogs and server. Both the test build and the
  // shipped executable are run with it.
  std::vector<std::string> env() const {
    return {"TOVRA_DATA_DIR=" + (dir_ / "data").string(),
            "TOVRA_MODELS_DIR=" + (dir_ / "models").string(),
            "HOME=" + dir_.path().string(),
            "TOVRA_TEST_DOWNLOAD_HOST=" + server_->host(),
            "TOVRA_TEST_CA_FILE=" + server_->ca().ca_file().string(),
            "TOVRA_TEST_LOCAL_CATALOG=" + (dir_ / "chat.json").string(),
            "TOVRA_TEST_DECISION_CATALOG=" + (dir_ / "decision.json").string()};
  }

  // Runs the test build to its end with no input. The program path is TOVRA_TEST_BUILD, but
  // argv[0] stays "tovra". Tests that need to talk to a running process or kill it start it
  // another way.
  tovra::test::Exec run(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {"tovra"};
    argv.insert(argv.end(), args.begin(), args.end());
    return tovra::test::exec_path(TOVRA_TEST_BUILD, argv, "", env());
  }

  // Parses output that holds one JSON value per line; empty output gives an empty vector. It does
  // not fit the output of the list commands, which is indented over several lines and is parsed
  // whole.
  static std::vector<Value> lines(const std::string& out) {
    std::vector<Value> v;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) v.push_back(Value::parse(line));
    return v;
  }

  // A progress event of a chat model install. The key order is that of the printed line, which
  // matters where a test compares dump() text. The arguments are in another order than those of
  // model_event: numbers first, then the status.
  static Value event(std::uint64_t d, std::uint64_t t, const std::string& s) {
    return {{"type", "progress"}, {"downloaded", d}, {"total", t}, {"status", s}};
  }
  // The same for a decision model install, whose lines put the status before the numbers.
  static Value model_event(const std::string& s, std::uint64_t d, std::uint64_t t) {
    return {{"type", "progress"}, {"status", s}, {"downloaded", d}, {"total", t}};
  }

  static inline ModelServer* server_ = nullptr;
  TempDir dir_;
};

TEST_F(ModelCommands, TerminalInstallPrintsCompactProgressLines) {
  auto r = run({"local-models", "install", "tiny-q4"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  auto out = lines(r.out);
  const std::uint64_t n = tiny().size();
  // Four is the least a download can print: checking and downloading at 0, then checking and ready
  // at the full size. The checks below index from both ends because the number of downloading
  // lines between them is not fixed.
  ASSERT_GE(out.size(), 4u);
  EXPECT_EQ(out.front(), event(0, n, "checking"));
  EXPECT_EQ(out[1], event(0, n, "downloading"));
  EXPECT_EQ(out[out.size() - 2], event(n, n, "checking"));
  EXPECT_EQ(out.back(), event(n, n, "ready"));
  // The comparisons above work on parsed values; this one pins the raw text, so that the key order
  // and the lack of spaces are checked too.
  EXPECT_EQ(r.out.substr(0, r.out.find('\n')), R"({"type":"progress","downloaded":0,"total":200000,"status":"checking"})");
  EXPECT_EQ(tovra::test::read_file(dir_ / "models/tiny.gguf"), tiny());
  // No storage-settings lock and no remembered folder for a terminal install.
  EXPECT_FALSE(fs::exists(dir_ / "data/model-storage.lock"));

  // With the file in place the second install goes straight from checking to ready, with no
  // downloading line between them.
  auto again = run({"local-models", "install", "tiny-q4"});
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(lines(again.out), (std::vector<Value>{event(0, n, "checking"), event(n, n, "ready")}));

  auto list = run({"local-models", "list", "tiny-q4"});
  ASSERT_EQ(list.status, 0);
  EXPECT_EQ(list.out.substr(0, 4), "{\n  ");
  Value doc = Value::parse(list.out);
  EXPECT_EQ(doc["models"][0]["installed"], true);
  EXPECT_EQ(doc["models"][0]["path"], (dir_ / "models/tiny.gguf").string());
  EXPECT_EQ(Value::parse(run({"local-models", "list"}).out)["models"].size(), 3u);
}

TEST_F(ModelCommands, TerminalFailuresAreOneErrorLine) {
  struct Case {
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {{"local-models", "install", "nope"}, "tovra: Unknown Tovra local model: nope\n"},
      {{"local-models", "list", "nope"}, "tovra: Unknown Tovra local model: nope\n"},
      {{"decision-models", "install", "nope"}, "tovra: Unknown local decision model: nope\n"},
      {{"decision-models", "list", "nope"}, "tovra: Unknown local decision model: nope\n"},
  };
  for (const Case& c : cases) {
    // An unknown id is refused before the first progress event, so standard output must be empty,
    // not just lack a ready line.
    auto r = run(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.line);
  }
  // The shipped executable knows only its own catalog and host.
  auto shipped = tovra::test::exec_tovra("tovra", {"local-models", "install", "hermes3-llama3.1-8b-q4_k_m"}, "", env());
  // The id is not in chat.json, though env() still names that catalog. Had the shipped executable
  // followed the variable, the error would be the one for an unknown model instead of this
  // refusal.
  EXPECT_EQ(shipped.status, 1);
  EXPECT_EQ(shipped.err,
            "tovra: This build has no pinned download source for Hermes 3 Llama 3.1 8B, so it cannot be installed.\n");
}

// A model without a pinned source is refused only where a download would be
// needed; files already in the folder install as any present file does.
TEST_F(ModelCommands, UnpinnedModelsInstallWhenTheirFilesArePresent) {
  const std::string chat_refusal =
      "tovra: This build has no pinned download source for Test unpinned-q4, so it cannot be installed.\n";
  const std::string decision_refusal =
      "tovra: This build has no pinned download source for Undec, so it cannot be installed.\n";
  const fs::path models = dir_ / "models";
  // Each case gives the files present and the exact events. For undec with only u.onnx: checking
  // at 0, then 5 once the first file is taken, then 5 again as the second file's check starts, and
  // then the refusal. With both files the count goes on to 12 and ends with ready.
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> present;  // files put in the model folder first
    int status;
    std::vector<Value> out;
    std::string err;
  } cases[] = {
      {{"local-models", "install", "unpinned-q4"}, {}, 1, {event(0, 1, "checking")}, chat_refusal},
      {{"local-models", "install", "unpinned-q4"},
       {"unpinned.gguf"}, 0, {event(0, 1, "checking"), event(1, 1, "ready")}, ""},
      {{"decision-models", "install", "undec"}, {}, 1, {model_event("checking", 0, 12)}, decision_refusal},
      // The first file is there: it is taken, the second would need a download.
      {{"decision-models", "install", "undec"},
       {"u.onnx"}, 1,
       {model_event("checking", 0, 12), model_event("checking", 5, 12), model_event("checking", 5, 12)},
       decision_refusal},
      {{"decision-models", "install", "undec"},
       {"u.onnx", "u.json"}, 0,
       {model_event("checking", 0, 12), model_event("checking", 5, 12), model_event("checking", 5, 12),
        model_event("checking", 12, 12), model_event("ready", 12, 12)},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back() + " with " + std::to_string(c.present.size()) + " present");
    // The cases share one folder, so a file left by the case before would count as present. The
    // folder is made again even for cases without files, because the entry count below needs it to
    // exist.
    fs::remove_all(models);
    fs::create_directories(models);
    // The text is 14 bytes, matching neither the catalog sizes 1, 5 and 7 nor the hashes. The
    // expected events still count the catalog sizes.
    for (const auto& f : c.present) std::ofstream(models / f) << "copied by hand";
    auto r = run(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(lines(r.out), c.out);
    EXPECT_EQ(r.err, c.err);
    // A refusal creates nothing: no lock files, no partial files.
    EXPECT_EQ(static_cast<std::size_t>(std::distance(fs::directory_iterator(models), fs::directory_iterator())),
              c.present.size());
  }

  // The shipped catalog: every file of vesk-en in the folder installs it
  // without the network.
  fs::remove_all(models);
  fs::create_directories(models);
  for (const char* f : {"vesk-en.onnx", "sha256-891102d372688fc2a094dac56a384bc537b87c63f21f9f3dac0be2b7cbc8d86c",
                        "vesk-en.tokenizer.json", "vesk-en.json", "vesk-en.calibration.json", "vesk-en.LICENSE"})
    std::ofstream(models / f) << "copied by hand";
  auto shipped = tovra::test::exec_tovra("tovra", {"decision-models", "install", "vesk-en"}, "", env());
  EXPECT_EQ(shipped.status, 0) << shipped.err;
  auto out = lines(shipped.out);
  // Two checking lines for each of the six files, one as its check starts and one as it is taken,
  // and a final ready: 6 × 2 + 1 = 13. The two-file model above gives 5 in the same way.
  ASSERT_EQ(out.size(), 13u);
  EXPECT_EQ(out.front(), model_event("checking", 0, 849926233));
  EXPECT_EQ(out.back(), model_event("ready", 849926233, 849926233));
}

TEST_F(ModelCommands, AnAgentInstallsAnUnpinnedModelWhoseFilesArePresent) {
  // A folder other than the one in TOVRA_MODELS_DIR, so the installs succeed only if the request's
  // directory is used.
  const fs::path own = dir_ / "copied";
  fs::create_directories(own);
  for (const char* f : {"unpinned.gguf", "u.onnx", "u.json"}) std::ofstream(own / f) << "copied by hand";
  tovra::test::AgentChild agent(env(), TOVRA_TEST_BUILD);
  // Every line up to and including the reply of `id`.
  auto exchange = [&](const std::string& id, const std::string& method, const std::string& model,
                      const fs::path& folder) {
    Value request = {{"id", id}, {"method", method}, {"params", {{"modelId", model}, {"directory", folder.string()}}}};
    // An EXPECT, since a gtest ASSERT returns without a value and cannot stand in a lambda that
    // returns one. If the agent ends early, next_line gives nothing, the loop stops and the
    // shorter list fails the caller's comparison.
    EXPECT_TRUE(agent.send(request.dump() + "\n"));
    std::vector<std::string> seen;
    while (auto line = agent.next_line()) {
      seen.push_back(*line);
      if (Value::parse(*line)["type"] != "progress") break;
    }
    return seen;
  };
  EXPECT_EQ(exchange("c", "localModels.install", "unpinned-q4", own),
            (std::vector<std::string>{
                R"({"type":"progress","downloaded":0,"total":1,"status":"checking","id":"c"})",
                R"({"type":"progress","downloaded":1,"total":1,"status":"ready","id":"c"})",
                R"({"id":"c","type":"result","result":{"modelId":"unpinned-q4","installed":true}})",
            }));
  EXPECT_EQ(exchange("d", "decisionModels.install", "undec", own),
            (std::vector<std::string>{
                R"({"type":"progress","status":"checking","downloaded":0,"total":12,"id":"d"})",
                R"({"type":"progress","status":"checking","downloaded":5,"total":12,"id":"d"})",
                R"({"type":"progress","status":"checking","downloaded":5,"total":12,"id":"d"})",
                R"({"type":"progress","status":"checking","downloaded":12,"total":12,"id":"d"})",
                R"({"type":"progress","status":"ready","downloaded":12,"total":12,"id":"d"})",
                R"({"id":"d","type":"result","result":{"modelId":"undec","installed":true}})",
            }));
  // Without its file the same install is refused after the look.
  EXPECT_EQ(exchange("e", "localModels.install", "unpinned-q4", dir_ / "empty"),
            (std::vector<std::string>{
                R"({"type":"progress","downloaded":0,"total":1,"status":"checking","id":"e"})",
                R"({"id":"e","type":"error","message":"This build has no pinned download source for Test unpinned-q4, )"
                R"(so it cannot be installed."})",
            }));
  ASSERT_TRUE(agent.send(R"({"id":"p","method":"providers.list"})" "\n"));
  Value listed = Value::parse(agent.next_line().value_or("null"));
  // The refused request "e" named another folder for this same model, so this also shows that a
  // failed install does not replace the remembered folder. The path comes back in canonical form,
  // hence fs::canonical on the expected side.
  EXPECT_EQ(listed["result"]["modelDirectories"]["unpinned-q4"], fs::canonical(own).string());
  EXPECT_EQ(listed["result"]["modelDirectories"]["undec"], fs::canonical(own).string());
  EXPECT_EQ(agent.wait(), 0);
}

TEST_F(ModelCommands, DecisionInstallFoldsFileEventsIntoModelEvents) {
  fs::create_directories(dir_ / "models");
  std::ofstream(dir_ / "models/dec.onnx") << dec_a();  // the first file is already there
  auto r = run({"decision-models", "install", "dec"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::uint64_t a = dec_a().size(), b = dec_b().size(), t = a + b;
  auto out = lines(r.out);
  // Four events are fixed at the start and three at the end, so fewer than seven would make the
  // index checks overlap.
  ASSERT_GE(out.size(), 7u);
  EXPECT_EQ(out[0], model_event("checking", 0, t));
  // With a = 1,000 and t = 71,000: the file already present moves the count to 1,000, the second
  // file's check starts from there, and its download begins at 1,000 rather than 0.
  EXPECT_EQ(out[1], model_event("checking", a, t));
  EXPECT_EQ(out[2], model_event("checking", a, t));
  EXPECT_EQ(out[3], model_event("downloading", a, t));
  EXPECT_EQ(out[out.size() - 3], model_event("checking", t, t));
  // The second file ends with two checking events at 71,000, the last where a single-file install
  // would say ready. Only the model as a whole reports ready.
  EXPECT_EQ(out[out.size() - 2], model_event("checking", t, t));
  EXPECT_EQ(out.back(), model_event("ready", t, t));
  // The two conditions must differ for each event: either it equals the ready event or it is not
  // the last one. So ready appears once, at the very end.
  for (const Value& e : out) EXPECT_NE(e == model_event("ready", t, t), &e != &out.back());
  EXPECT_EQ(Value::parse(run({"decision-models", "list", "dec"}).out)["models"][0]["installed"], true);
}

TEST_F(ModelCommands, AgentInstallsSendProgressEventsAndRememberTheFolder) {
  tovra::test::AgentChild agent(env(), TOVRA_TEST_BUILD);
  // The test does not create this folder, so the install has to make both levels, and the space in
  // the name must survive the request and the stored setting.
  const fs::path own = dir_ / "own folder/models";
  Value request = {{"id", "r1"},
                   {"method", "localModels.install"},
                   {"params", {{"modelId", "tiny-q4"}, {"directory", own.string()}}}};
  ASSERT_TRUE(agent.send(request.dump() + "\n"));
  std::vector<Value> events;
  Value reply;
  while (auto line = agent.next_line()) {
    Value v = Value::parse(*line);
    if (v.contains("type") && v["type"] == "progress") {
      events.push_back(v);
      continue;
    }
    reply = v;
    break;
  }
  EXPECT_EQ(reply.dump(), R"({"id":"r1","type":"result","result":{"modelId":"tiny-q4","installed":true}})");
  ASSERT_GE(events.size(), 4u);
  const std::uint64_t n = tiny().size();
  Value first = event(0, n, "checking");
  // The agent adds the request's id after the event's own keys. The dump() comparison below
  // depends on it being appended last here as well.
  first["id"] = "r1";
  EXPECT_EQ(events.front().dump(), first.dump());
  EXPECT_EQ(events.back()["status"], "ready");
  EXPECT_EQ(tovra::test::read_file(own / "tiny.gguf"), tiny());

  ASSERT_TRUE(agent.send(R"({"id":"r2","method":"providers.list"})" "\n"));
  // The fallback "null" keeps a missing line from being read through an empty optional; the
  // comparison below then has no folder to match.
  Value listed = Value::parse(agent.next_line().value_or("null"));
  EXPECT_EQ(listed["result"]["modelDirectories"]["tiny-q4"], fs::canonical(own).string());

  ASSERT_TRUE(agent.send(R"({"id":"r3","method":"decisionModels.install","params":{"modelId":"dec"}})" "\n"));
  Value last;
  while (auto line = agent.next_line()) {
    last = Value::parse(*line);
    if (last["type"] != "progress") break;
  }
  EXPECT_EQ(last.dump(), R"({"id":"r3","type":"result","result":{"modelId":"dec","installed":true}})");
  ASSERT_TRUE(agent.send(R"({"id":"r4","method":"models.list","params":{"connection":)"
                         R"({"id":"3f1b0c1e-3a0b-4c7e-9d3e-2a4b5c6d7e8f","name":"L","provider":"tovra","modelId":"tiny-q4"}}})"
                         "\n"));
  EXPECT_EQ(agent.next_line().value_or(""),
            R"({"id":"r4","type":"result","result":{"models":[{"id":"tiny-q4","displayName":"Test tiny-q4"}]}})");
  EXPECT_EQ(agent.wait(), 0);
}

TEST_F(ModelCommands, AnAgentInstallWaitsForNoStorageChange) {
  // No command has run yet to create the data folder, and the lock file is opened inside it.
  fs::create_directories(dir_ / "data");
  // The test process holds the lock in `change` while the agent runs, standing in for a storage
  // change in progress. The agent must answer with the error at once, and the exact output below
  // leaves no room for progress lines before it.
  auto change =
      tovra::paths::FileLock::try_acquire(dir_ / "data/model-storage.lock", tovra::paths::FileLock::Mode::Exclusive);
  ASSERT_TRUE(change);
  // The end of input aborts a request still running: it is answered first.
  tovra::test::ExecOptions options;
  options.close_input_after_a_line = true;
  auto r = tovra::test::exec_path(TOVRA_TEST_BUILD, {"tovra", "--agent"},
                                  R"({"id":"1","method":"localModels.install","params":{"modelId":"tiny-q4"}})" "\n",
                                  env(), options);
  EXPECT_EQ(r.out, R"({"id":"1","type":"error","message":"Model storage is in use. Finish downloads and stop affected )"
                   R"(local models, then try again."})" "\n");
  EXPECT_FALSE(fs::exists(dir_ / "models/tiny.gguf"));
}

// Killing the installer at any moment never leaves an unverified file under
// the model's name, and the next install completes.
TEST_F(ModelCommands, SigkillAtRandomPointsNeverPublishesAPartialFile) {
  // The fixed seed repeats the same delays on each run, though the point the installer has reached
  // when it is killed still depends on the machine's speed.
  std::mt19937 random(20260921);
  std::uniform_int_distribution<int> delay_ms(0, 400);
  std::vector<std::string> env_store = tovra::test::child_environment(env());
  // posix_spawn takes arrays of plain pointers ended by a null. These point into env_store, as
  // argv does into args, so neither vector may be changed or go out of scope before the last
  // trial.
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string path = TOVRA_TEST_BUILD;
  std::vector<std::string> args = {"tovra", "local-models", "install", "slow-q4"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const fs::path target = dir_ / "models/slow.gguf";

  for (int trial = 0; trial < 20; ++trial) {
    SCOPED_TRACE(trial);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Nobody reads the progress lines of the process to be killed, so they go to /dev/null; its
    // standard error stays that of the test.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    ASSERT_EQ(posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(random)));
    // The installer may have finished already. Until waitpid collects it, its pid cannot be given
    // to another process, so the signal cannot hit a stranger.
    kill(pid, SIGKILL);
    int status = 0;
    // Waiting here makes sure the process is gone before the folder is looked at; otherwise it
    // could still publish the file between the checks.
    waitpid(pid, &status, 0);
    // Both outcomes are allowed: no file under the model's name, or the whole verified one if the
    // install got that far.
    if (fs::exists(target)) {
      EXPECT_EQ(tovra::test::read_file(target), slow());
    }
    // Only the published file is removed. Whatever else the killed process left in the folder
    // stays, so the next install has to cope with it.
    fs::remove(target);

    auto next = run({"local-models", "install", "slow-q4"});
    ASSERT_EQ(next.status, 0) << next.err;
    EXPECT_EQ(tovra::test::read_file(target), slow());
    // The completed install must also leave no partial file behind, whether its own or the killed
    // run's.
    EXPECT_FALSE(fs::exists(dir_ / "models/.slow.gguf.partial"));
    // Without this the next trial would find the model installed and have no download to
    // interrupt.
    fs::remove(target);
  }
}

}  // namespace
