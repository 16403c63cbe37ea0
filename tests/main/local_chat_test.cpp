// Chats on the built-in local connection kind through the real executables:
// a scripted model installed under a catalog file name answers a two-turn
// tool conversation through `tovra chat`, and fails without tools to call; a
// run is cancelled while the model generates; missing and broken model files
// fail with their messages.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/gguf_models.h"
#include "common/processes.h"
#include "common/read_file.h"
#include "common/secret_service.h"
#include "common/temp_dir.h"
#include "harness/input.h"
#include "local/models/catalog.h"
#include "main/agent_child_helper.h"
#include "main/exec_helper.h"
#include "rt/child.h"
#include "rt/line_reader.h"
#include "rt/private_stdin.h"
#include "support/json.h"
#include "support/json_write.h"

namespace {

namespace fs = std::filesystem;
namespace json = tovra::json;
namespace rt = tovra::rt;
using tovra::test::Exec;

// Catalog rows whose files the tests put in place.
const char* const kQwen = "qwen2.5-1.5b-instruct-q4_k_m";
const char* const kDolphin = "dolphin3.0-llama3.2-3b-q4_k_m";
const char* const kNemo = "mistral-nemo-12b-instruct-q4_k_m";

class LocalChat : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { sandbox_ = new tovra::test::SecretServiceSandbox(); }
  static void TearDownTestSuite() {
    delete sandbox_;
    sandbox_ = nullptr;
  }

  void SetUp() override {
    fs::create_directories(project_);
    fs::create_directories(models_);
    std::ofstream(project_ / "notes.txt") << "a note\n";
  }

  std::vector<std::string> env() const {
    return {"TOVRA_DATA_DIR=" + (dir_.path() / "data").string(), "TOVRA_MODELS_DIR=" + models_.string(),
            "HOME=" + dir_.path().string(), "TOVRA_KEYCHAIN_SERVICE=test.tovra.local-chat"};
  }

  Exec tovra(const std::vector<std::string>& args, const std::string& input = "") {
    return tovra::test::exec_tovra("tovra", args, input, env());
  }

  // Installs a scripted model as the file of catalog model `id`.
  void install(const std::string& id, const std::vector<std::string>& flags) {
    const std::string file = tovra::local::models::manifest(id).file;
    ASSERT_FALSE(tovra::test::make_gguf(models_, file, flags).empty());
  }

  // Saves a connection of kind "tovra" for model `id` as the default.
  std::string connect(const std::string& id) {
    auto r = tovra({"add-provider", "--name", id, "--provider", "tovra", "--model", id, "--default"});
    EXPECT_EQ(r.status, 0) << r.err;
    return json::parse(r.out)["defaultConnectionId"].get<std::string>();
  }

  static tovra::test::SecretServiceSandbox* sandbox_;
  tovra::test::TempDir dir_;
  fs::path project_ = dir_ / "project";
  fs::path models_ = dir_ / "models";
};

tovra::test::SecretServiceSandbox* LocalChat::sandbox_ = nullptr;

// Qwen2.5's template with one more line feed after tool results: the model
// calls list_files after the user's message and answers after the results.
std::vector<std::string> two_turn_flags() {
  return {"--arch", "qwen2", "--vocab", tovra::test::vocab_file("qwen2"), "--chat-template",
          std::string(TOVRA_FIXTURES_DIR) + "/gguf/qwen2.5-tool-followup.jinja", "--layers", "1", "--embd", "32",
          "--heads", "2", "--f16", "--default", "<|im_end|>",
          "--after", "\n", "--say", "<tool_call>", "--say",
          "\n{\"name\": \"list_files\", \"arguments\": {\"path\": \".\"}}\n", "--say", "</tool_call>",
          "--after", "\n\n", "--say", "The folder holds", "--say", " notes.txt."};
}

TEST_F(LocalChat, ATwoTurnToolConversationRunsThroughTovraChat) {
  install(kQwen, two_turn_flags());
  connect(kQwen);
  auto r = tovra({"chat", "--project", project_.string(), "What is in the folder?"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "\n\nThe folder holds notes.txt.\n");
  EXPECT_NE(r.err.find("[list_files]"), std::string::npos) << r.err;

  // The same as a user without privileges, whose command line and harness
  // keep their memory private: llama.cpp still reads what it needs of the
  // process (its CPU set, its cgroup's quota).
  tovra::test::give_to_unprivileged(dir_.path());
  const auto argv = tovra::test::as_unprivileged(
      {std::string(TOVRA_BIN_DIR) + "/tovra", "chat", "--project", project_.string(), "What is in the folder?"});
  auto unprivileged = tovra::test::exec_path(argv[0], argv, "", env());
  EXPECT_EQ(unprivileged.status, 0) << unprivileged.err;
  EXPECT_EQ(unprivileged.out, r.out);

  // Without a project folder the run offers no tools: the same model's call
  // is one it cannot make, and its markup is not shown as an answer.
  auto plain = tovra({"chat", "Hello"});
  EXPECT_EQ(plain.status, 1) << plain.err;
  EXPECT_EQ(plain.err, "tovra: The local model requested an unavailable tool.\n");
  EXPECT_EQ(plain.out.find("list_files"), std::string::npos) << plain.out;
}

TEST_F(LocalChat, TheAgentRunsTheSameConversation) {
  install(kQwen, two_turn_flags());
  const std::string id = connect(kQwen);
  tovra::test::AgentChild agent(env());
  json::Value params = {{"connectionId", id}, {"model", kQwen},
                        {"messages", json::Value::array({{{"role", "user"}, {"content", "What is here?"}}})},
                        {"projectPath", project_.string()}};
  ASSERT_TRUE(agent.send(json::dump(json::Value{{"id", "r1"}, {"method", "chat"}, {"params", params}}) + "\n"));
  std::vector<json::Value> lines;
  while (auto line = agent.next_line()) {
    lines.push_back(json::parse(*line));
    if (lines.back().contains("result") || lines.back()["type"] == "error") break;
  }
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(json::dump(lines.back()), R"({"id":"r1","type":"result","result":{}})");
  std::string text;
  std::vector<std::string> types;
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    types.push_back(lines[i]["type"]);
    if (lines[i]["type"] == "delta") text += lines[i]["text"].get<std::string>();
  }
  EXPECT_EQ(types, (std::vector<std::string>{"activity", "usage", "tool_start", "tool_end", "delta", "activity", "delta",
                                             "delta", "usage"}));
  EXPECT_EQ(text, "\n\nThe folder holds notes.txt.");
  EXPECT_EQ(agent.wait(), 0);
}

TEST_F(LocalChat, MissingAndBrokenModelFilesFailWithTheirMessages) {
  connect(kNemo);
  EXPECT_EQ(tovra({"chat", "hi"}).err, "tovra: " + tovra::local::models::manifest(kNemo).name +
                                           " is not installed. Choose it in the chat model picker or open Models → "
                                           "Local Models to download it.\n");

  install(kQwen, two_turn_flags());
  const fs::path file = models_ / tovra::local::models::manifest(kQwen).file;
  const std::string good = tovra::test::read_file(file);
  connect(kQwen);
  std::string other_arch = good;
  other_arch.replace(other_arch.find("qwen2"), 5, "qwenx");
  for (const std::string& bytes : {good.substr(0, good.size() / 2), other_arch}) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
    auto r = tovra({"chat", "hi"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("tovra: Could not load the installed GGUF with llama.cpp", 0), 0u) << r.err;
  }
}

TEST_F(LocalChat, CancellingMidGenerationEndsTheRunPromptly) {
  install(kDolphin, {"--arch", "llama", "--vocab", tovra::test::vocab_file("llama-bpe"), "--chat-template",
                     tovra::test::template_file("meta-llama-Llama-3.2-3B-Instruct"), "--layers", "1", "--embd", "32",
                     "--heads", "2", "--f16", "--after", "\n\n", "--say", " la", "--say", " di", "--loop"});
  const std::string id = connect(kDolphin);

  tovra::harness::Input input;
  input.request.connection_id = id;
  input.request.model = kDolphin;
  input.request.messages = {{"user", "Sing forever", {}}};
  input.connection.id = *tovra::Uuid::parse(id);
  input.connection.name = "local";
  input.connection.provider = tovra::config::ProviderKind::kTovra;
  input.connection.model_id = kDolphin;

  rt::ChildOptions o;
  o.program = std::string(TOVRA_BIN_DIR) + "/tovra-harness";
  o.args = {o.program, "chat"};
  o.env = tovra::test::child_environment(env());
  o.stdin_mode = rt::Stdio::piped;
  o.stdout_mode = rt::Stdio::piped;
  rt::Child child = rt::Child::spawn(o);
  tovra::harness_client::BufReader reader(
      std::make_unique<tovra::harness_client::FdSource>(std::move(child.stdout_pipe())));
  auto next = [&]() -> std::optional<json::Value> {
    return rt::with_deadline(rt::Clock::now() + std::chrono::seconds(60), "no event",
                             [&]() -> std::optional<json::Value> {
                               auto line = tovra::harness_client::read_line(reader, 1'000'000);
                               if (!line) return std::nullopt;
                               return json::parse(*line);
                             });
  };
  rt::write_all(child.stdin_pipe().get(), input.to_json() + "\n");
  int deltas = 0;
  while (deltas < 3) {
    auto e = next();
    ASSERT_TRUE(e);
    ASSERT_NE((*e)["type"], "error") << json::dump(*e);
    if ((*e)["type"] == "delta") ++deltas;
  }
  const auto started = rt::Clock::now();
  child.close_stdin();
  std::optional<json::Value> last;
  while (auto e = next()) last = e;
  ASSERT_TRUE(last);
  EXPECT_EQ(json::dump(*last), R"({"type":"cancelled"})");
  EXPECT_EQ(child.wait().code(), 0);
  // A second is the aim; the bound is loose for a loaded machine.
  EXPECT_LT(rt::Clock::now() - started, std::chrono::seconds(5));
}

}  // namespace
