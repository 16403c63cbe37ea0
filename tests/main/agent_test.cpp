// `tovra --agent` end to end: the real executable over pipes, with its data,
// model and home folders in a temporary folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/secret_service.h"
#include "common/temp_dir.h"
#include "config/credentials.h"
#include "config/model_locations/model_locations.h"
#include "main/agent_child_helper.h"
#include "support/paths.h"
#include "support/uuid.h"

namespace {

using tovra::test::AgentChild;
using tovra::test::run_agent_process;

// Given to the child through its environment and used by the key test to open the same credential
// store from this process.
constexpr const char* kService = "com.tovra.app.agent-test";
const std::string kHealth =
    R"({"name":"tovra","version":"0.1.1","protocolVersion":2,"harness":"tovra-harness"})";

// Each test gets a fresh temporary folder, but the child processes started within one test share
// it, so what one run saves the next one finds.
class Agent : public ::testing::Test {
 protected:
  std::vector<std::string> env() const {
    return {"TOVRA_DATA_DIR=" + (dir_ / "data").string(), "TOVRA_MODELS_DIR=" + (dir_ / "models").string(),
            "HOME=" + (dir_ / "home").string(), std::string("TOVRA_KEYCHAIN_SERVICE=") + kService};
  }

  static std::vector<std::string> lines(const std::string& out) {
    std::vector<std::string> all;
    size_t start = 0;
    // After the loop, start is just past the last newline. That equals the size for empty output
    // and for output that ends in a newline; otherwise the text left over is reported and not
    // returned.
    for (size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1)
      all.push_back(out.substr(start, nl - start));
    EXPECT_EQ(start, out.size()) << "output ends inside a line";
    return all;
  }

  // Sends `input`, reads `count` replies, then ends input and takes any
  // further lines too; sorted. Ending input at once would abort requests
  // still running, which then rightly answer nothing.
  std::vector<std::string> replies_to(const std::string& input, size_t count) const {
    AgentChild child(env());
    EXPECT_TRUE(child.send(input));
    std::vector<std::string> got;
    // A child that ends or stays silent breaks the loop early, and the short list then fails the
    // caller's comparison.
    while (got.size() < count) {
      auto line = child.next_line();
      if (!line) break;
      got.push_back(*line);
    }
    EXPECT_EQ(child.wait(), 0);
    EXPECT_EQ(child.err(), "");
    // wait has read the streams to their end, so out() holds the lines beyond `count`. They are
    // added so that a surplus reply fails the comparison too.
    for (auto& line : lines(child.out())) got.push_back(std::move(line));
    std::sort(got.begin(), got.end());
    return got;
  }

  tovra::test::TempDir dir_;
};

// The id and the result are pasted in as they are: the id must need no JSON escaping, and the
// result must be JSON text already.
std::string reply(const std::string& id, const std::string& result) {
  return R"({"id":")" + id + R"(","type":"result","result":)" + result + "}";
}

// The message is not escaped either, so one that contains quotes has to be written out by hand, as
// the provider tests do.
std::string error(const std::string& id, const std::string& message) {
  return R"({"id":")" + id + R"(","type":"error","message":")" + message + R"("})";
}

struct LineCase {
  std::string input;
  std::vector<std::string> replies;  // in any order: requests run as tasks
};

TEST_F(Agent, AnswersRequestsAndRefusesBadLines) {
  const std::string invalid = error("", "Invalid request JSON.");
  // A refused line does not end the process: the blank line gets the invalid reply with an empty
  // id, and the health request after it is still answered. Positional arrays and an empty string
  // id are accepted, while a numeric id, a leading byte order mark or a repeated key makes the
  // whole line invalid. Once a line parses, its errors carry its own id.
  const LineCase cases[] = {
      {"{\"id\":\"h\",\"method\":\"health\"}\n", {reply("h", kHealth)}},
      {"[\"r1\",\"health\"]\n", {reply("r1", kHealth)}},
      {"{\"id\":\"\",\"method\":\"health\",\"params\":{\"x\":1}}\n", {reply("", kHealth)}},
      {"{\"id\":7,\"method\":\"health\"}\n", {invalid}},
      {"\n{\"id\":\"h\",\"method\":\"health\"}\n", {invalid, reply("h", kHealth)}},
      {"\xEF\xBB\xBF{\"id\":\"h\",\"method\":\"health\"}\n", {invalid}},
      {"{\"id\":\"h\",\"method\":\"health\",\"id\":\"i\"}\n", {invalid}},
      {"{\"id\":\"x\",\"method\":\"Health\"}\n", {error("x", "Unknown agent method: Health")}},
      {"{\"id\":\"x\",\"method\":\"providers.unknown\"}\n", {error("x", "Unknown agent method: providers.unknown")}},
      {"{\"id\":\"s\",\"method\":\"modelStorage.\"}\n", {error("s", "Unknown model storage request")}},
      {"{\"id\":\"s\",\"method\":\"modelStorage.INFO\"}\n", {error("s", "Unknown model storage request")}},
      {"{\"id\":\"s\",\"method\":\"modelStorage.change\",\"params\":{\"previousDirectory\":\"/a\"}}\n",
       {error("s", "Choose a model storage folder.")}},
      {"{\"id\":\"s\",\"method\":\"modelStorage.change\",\"params\":{\"directory\":\"/a\",\"previousDirectory\":"
       "\"/b\",\"moveModels\":\"true\"}}\n",
       {error("s", "Choose Move Models or Keep Existing.")}},
      {"{\"id\":\"c\",\"method\":\"chat\",\"params\":{}}\n",
       {error("c", "missing field `connectionId`")}},
      {"{\"id\":\"c\",\"method\":\"cancel\",\"params\":{\"requestId\":\"none\"}}\n", {reply("c", "{}")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    // replies_to returns sorted lines, so the expected ones are sorted the same way before
    // comparing.
    auto want = c.replies;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(replies_to(c.input, want.size()), want);
  }
}

struct FailureCase {
  const char* name;
  std::string input;
  std::string err;
};

TEST_F(Agent, ReadFailuresEndWithStatusOneAndNoReply) {
  // The first request is complete JSON and lacks only its newline, which is enough to leave it
  // unanswered. In the second, 38 bytes come before the 0xC3, which opens a two-byte sequence that
  // the following "(" cannot continue.
  const FailureCase cases[] = {
      {"unfinished last line", "{\"id\":\"h\",\"method\":\"health\"}",
       "tovra: Protocol ended in an incomplete line.\n"},
      {"not UTF-8", "{\"id\":\"h\",\"method\":\"health\",\"params\":\"\xC3\x28\"}\n",
       "tovra: invalid utf-8 sequence of 1 bytes from index 38\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // replies_to expects status 0 and empty standard error, so these cases run the process
    // directly.
    auto r = run_agent_process(c.input, env());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(Agent, LineBoundIsThreeMillionBytesWithItsNewline) {
  std::string request = R"({"id":"big","method":"health"})";
  // Spaces after the object are valid JSON whitespace, so they fill the line without changing the
  // request. The 1 taken off leaves room for the newline, which counts toward the 3,000,000 bytes.
  std::string exact = request + std::string(3'000'000 - request.size() - 1, ' ') + "\n";
  EXPECT_EQ(replies_to(exact, 1), std::vector<std::string>{reply("big", kHealth)});

  // One byte more, and no newline ever comes while standard input stays open.
  AgentChild child(env());
  // Dropping the newline leaves 2,999,999 bytes, and the two spaces make 3,000,001. The result of
  // send is not checked, because the child may stop reading before it has taken everything.
  child.send(exact.substr(0, exact.size() - 1) + "  ");
  // With input left open, the child can end only because of the size, not because its input ended.
  EXPECT_EQ(child.wait(/*close_input=*/false), 1);
  EXPECT_EQ(child.err(), "tovra: Protocol line exceeded its size limit.\n");
  EXPECT_EQ(child.out(), "");
}

TEST_F(Agent, ClosedStandardOutputFailsAtEndOfInput) {
  AgentChild child(env());
  // Closed before anything is sent, so that no reply can get into the pipe first. The child has to
  // get the failed write as an error: death by SIGPIPE would give 128 + 13 = 141 and not 1.
  child.close_stdout();
  child.send("{\"id\":\"h\",\"method\":\"health\"}\n{\"id\":\"p\",\"method\":\"providers.list\"}\n");
  EXPECT_EQ(child.wait(), 1);
  EXPECT_EQ(child.err(), "tovra: Broken pipe (os error 32)\n");
}

TEST_F(Agent, ModelsServiceFailureFailsHealthButNotModelStorage) {
  {
    // The inner block ends the use of the database before the child opens the same data folder.
    // The stored path is relative, and that is what makes the setting invalid.
    auto db = tovra::config::model_locations::database(dir_ / "data");
    tovra::config::model_locations::upsert_storage_directory(db, "relative/models");
  }
  const std::string invalid = "The saved model storage folder is invalid. Choose a folder in Settings.";
  // Even health fails with the saved folder's message, while the modelStorage request still
  // reaches its own handler, so a user can repair the setting.
  auto got = replies_to(
      "{\"id\":\"h\",\"method\":\"health\"}\n{\"id\":\"p\",\"method\":\"providers.list\"}\n"
      "{\"id\":\"s\",\"method\":\"modelStorage.other\"}\n",
      3);
  EXPECT_EQ(got, (std::vector<std::string>{error("h", invalid), error("p", invalid),
                                           error("s", "Unknown model storage request")}));
}

// Installs take the storage-settings lock before anything else, so one
// started while a storage change holds it (here: this test process) fails
// at once; once the change is over, installs get past the lock again and
// release it when they end.
TEST_F(Agent, InstallsFailAtOnceWhileTheStorageSettingsAreLocked) {
  using tovra::paths::FileLock;
  // The lock file lives in the data folder, which no child has created yet at this point.
  std::filesystem::create_directories(dir_ / "data");
  const auto lock_path = dir_ / "data" / "model-storage.lock";
  const std::string busy =
      "Model storage is in use. Finish downloads and stop affected local models, then try again.";
  const std::string input =
      "{\"id\":\"l\",\"method\":\"localModels.install\",\"params\":{\"modelId\":\"x\"}}\n"
      "{\"id\":\"d\",\"method\":\"decisionModels.install\"}\n";
  {
    auto change = FileLock::try_acquire(lock_path, FileLock::Mode::Exclusive);
    ASSERT_TRUE(change);
    // Sorted replies put "d" ahead of "l", the reverse of the order in which they were sent.
    EXPECT_EQ(replies_to(input, 2), (std::vector<std::string>{error("d", busy), error("l", busy)}));
  }
  // The inner block has released the lock. How these installs end is left open; they just must not
  // report that the storage is busy.
  auto got = replies_to(input, 2);
  EXPECT_EQ(got.size(), 2u);
  for (const auto& line : got) EXPECT_EQ(line.find(busy), std::string::npos) << line;
  EXPECT_TRUE(FileLock::try_acquire(lock_path, FileLock::Mode::Exclusive)) << "an install kept the lock";
}

// Provider methods run inline, so their replies come in line order.
class AgentProviders : public Agent {
 protected:
  // One sandbox serves all tests of the suite, so stored keys can outlast a test although its data
  // folder does not. A test that saves a key should remove it again.
  static void SetUpTestSuite() { sandbox_ = new tovra::test::SecretServiceSandbox(); }
  static void TearDownTestSuite() {
    delete sandbox_;
    sandbox_ = nullptr;
  }

  // Runs `requests` (one JSON text each, ids "1", "2", ...) and checks each
  // reply line against `replies` (a reply ending in "*" is matched as a
  // prefix).
  void expect_replies(const std::vector<std::string>& requests, const std::vector<std::string>& replies) {
    std::string input;
    // Ids follow the position, starting at 1, so requests[0] is answered under "1". Each request
    // is the inside of an object, without its braces.
    for (size_t i = 0; i < requests.size(); ++i)
      input += R"({"id":")" + std::to_string(i + 1) + "\"," + requests[i] + "}\n";
    auto r = run_agent_process(input, env());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    auto got = lines(r.out);
    // Stops here on a mismatch, since the loop uses the same index for the replies and the
    // requests.
    ASSERT_EQ(got.size(), replies.size());
    for (size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE(requests[i]);
      const auto& want = replies[i];
      if (want.ends_with("*"))
        EXPECT_TRUE(got[i].starts_with(want.substr(0, want.size() - 1))) << got[i];
      else
        EXPECT_EQ(got[i], want);
    }
  }

  // default_id is pasted as raw JSON, so callers put the quotes around an id themselves. Several
  // connections are joined with commas by the caller.
  static std::string registry(const std::string& connections, const std::string& default_id) {
    return R"({"version":1,"connections":[)" + connections + R"(],"defaultConnectionId":)" + default_id +
           R"(,"modelDirectories":{}})";
  }

  static tovra::test::SecretServiceSandbox* sandbox_;
};

tovra::test::SecretServiceSandbox* AgentProviders::sandbox_ = nullptr;

const std::string kA = "6f1c2b9e-3c1d-4e5f-9a7b-1c2d3e4f5a6b";
const std::string kO = "0e4a5b6c-7d8e-4f90-a1b2-c3d4e5f6a7b8";
const std::string kB = "1a2b3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d";
const std::string kC = "2b3c4d5e-6f7a-4b8c-9dae-1f2a3b4c5d6e";

// Written compactly and in the key order the agent prints, so one string serves both as the
// request's connection and as the expected registry entry.
std::string conn(const std::string& id, const std::string& name, const std::string& kind,
                 const std::string& model = "") {
  return R"({"id":")" + id + R"(","name":")" + name + R"(","provider":")" + kind +
         R"(","baseUrl":null,"modelId":")" + model + R"("})";
}

std::string padded(const std::string& head, size_t total) {
  // {head,"pad":"..."} with the padding chosen so the compact text is `total` bytes.
  std::string open = "{" + head + R"(,"pad":")";
  // The 2 stands for the closing quote and brace. For a head of "providers":[] the opening is 23
  // bytes, so a total of 1,048,576 takes 1,048,551 of padding. The total must be at least the
  // opening plus 2, or the unsigned subtraction wraps around.
  return open + std::string(total - open.size() - 2, 'x') + "\"}";
}

TEST_F(AgentProviders, SaveDefaultListAndKeyStorage) {
  // Requests 2 to 4 all use kB and are refused; reply 5 lists only a and o, so none of them left
  // an entry behind. Request 5 also passes makeDefault as a string, which does not count as true:
  // the default stays kA until request 6 changes it.
  const std::string a = conn(kA, "Main", "openai", "gpt-5"), o = conn(kO, "Llama", "ollama");
  expect_replies(
      {
          R"("method":"providers.save","params":{"connection":)" + a + R"(,"apiKey":"  sk-test  ","makeDefault":true})",
          R"("method":"providers.save","params":{"connection":)" + conn(kB, "Claude", "anthropic") + "}",
          R"("method":"providers.save","params":{"connection":)" + conn(kB, "Local", "tovra") + R"(,"apiKey":"k"})",
          R"("method":"providers.save","params":{"connection":)" + conn(kB, "Q", "quov") + R"(,"makeDefault":true})",
          R"("method":"providers.save","params":{"connection":)" + o + R"(,"makeDefault":"true"})",
          R"("method":"providers.default","params":{"id":")" + kO + R"("})",
          R"("method":"providers.default","params":{"id":"not-a-uuid"})",
          R"("method":"providers.save","params":{"connection":"text"})",
          R"("method":"providers.list")",
      },
      {
          reply("1", registry(a, "\"" + kA + "\"")),
          error("2", "This provider requires an API key."),
          error("3", "Tovra local models do not use an API key."),
          error("4", "Only an LLM provider can be the default chat provider."),
          reply("5", registry(a + "," + o, "\"" + kA + "\"")),
          reply("6", registry(a + "," + o, "\"" + kO + "\"")),
          R"({"id":"7","type":"error","message":"UUID parsing failed: *)",
          R"({"id":"8","type":"error","message":"invalid type: string \"text\", expected struct Connection*)",
          reply("9", registry(a + "," + o, "\"" + kO + "\"")),
      });
  tovra::config::CredentialStore store(kService);
  // The key was sent with spaces around it and is stored trimmed.
  EXPECT_EQ(store.key(*tovra::Uuid::parse(kA)), "sk-test");

  // A new process, so this also shows that the registry was kept on disk. kO is already the
  // default and stays so; the removed connection's key goes with it.
  expect_replies({R"("method":"providers.remove","params":{"id":")" + kA + R"("})"},
                 {reply("1", registry(o, "\"" + kO + "\""))});
  EXPECT_EQ(store.key(*tovra::Uuid::parse(kA)), std::nullopt);
}

TEST_F(AgentProviders, MigrationAndImportBoundsAndStatus) {
  // Requests 10 and 11 import these and two more without usable keys. Import accepts that even for
  // kinds such as anthropic, which providers.save refuses without a key.
  const std::string b = conn(kB, "Claude", "anthropic"), c = conn(kC, "Router", "openrouter");
  // Both limits include the exact size: mb bytes pass and mb + 1 are refused. The refused
  // migration m2 leaves no record, so its status is null, as for an identity never used.
  const size_t mb = 1'048'576;
  // Order matters, since each reply shows what the earlier requests left. Request 10 gives one
  // entry as an object and one as a pair, and its first connection becomes the default. Request 11
  // stores "Main" and then stops at "claude", which clashes with "Claude" because names are
  // compared without regard to case. The import is not rolled back: the empty import in request 12
  // changes nothing and its reply still lists "Main".
  expect_replies(
      {
          R"("method":"providers.migrationStatus","params":{})",
          R"("method":"providers.migrationStatus","params":{"migrationId":"never"})",
          R"("method":"providers.migrate","params":)" + padded(R"("migrationId":"m1","providers":[])", mb),
          R"("method":"providers.migrate","params":)" + padded(R"("migrationId":"m2","providers":[])", mb + 1),
          R"("method":"providers.migrationStatus","params":{"migrationId":"m1"})",
          R"("method":"providers.migrationStatus","params":{"migrationId":"m2"})",
          R"("method":"providers.import","params":{"providers":{}})",
          R"("method":"providers.import","params":{"providers":[[)" + b + "]]}",
          R"("method":"providers.import","params":)" + padded(R"("providers":[])", mb + 1),
          R"("method":"providers.import","params":{"providers":[{"connection":)" + b +
              R"(,"apiKey":null},[)" + c + R"(,"  "]]})",
          R"("method":"providers.import","params":{"providers":[{"connection":)" + conn(kA, "Main", "openai") +
              R"(},{"connection":)" + conn(kO, "claude", "ollama") + "}]}",
          R"("method":"providers.import","params":)" + padded(R"("providers":[])", mb),
      },
      {
          error("1", "A migration identity is required."),
          reply("2", R"({"migration":null})"),
          reply("3", R"({"connectionIds":{}})"),
          error("4", "The migration must be no larger than 1 MB."),
          reply("5", R"({"migration":{"connectionIds":{}}})"),
          reply("6", R"({"migration":null})"),
          error("7", "Invalid provider import configuration."),
          error("8", "Invalid provider import configuration."),
          error("9", "The configuration must be no larger than 1 MB."),
          reply("10", registry(b + "," + c, "\"" + kB + "\"")),
          error("11", "Imported 1 provider(s). Could not import the next provider: A connection with that name "
                      "already exists."),
          reply("12", registry(b + "," + c + "," + conn(kA, "Main", "openai"), "\"" + kB + "\"")),
      });
}

}  // namespace
