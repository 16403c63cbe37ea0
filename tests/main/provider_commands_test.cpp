#include <gtest/gtest.h>

#include "common/secret_service.h"
#include "common/temp_dir.h"
#include "config/credentials.h"
#include "config/paths.h"
#include "config/storage.h"
#include "main/exec_helper.h"
#include "support/json.h"

using tovra::test::exec_tovra;
using tovra::test::Exec;

namespace {

class ProviderCommands : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { sandbox_ = new tovra::test::SecretServiceSandbox(); }
  static void TearDownTestSuite() {
    delete sandbox_;
    sandbox_ = nullptr;
  }

  Exec tovra(std::vector<std::string> args, const std::string& input = "", std::vector<std::string> env = {}) {
    env.insert(env.end(), {"TOVRA_DATA_DIR=" + (dir_.path() / "data").string(),
                           "TOVRA_MODELS_DIR=" + (dir_.path() / "models").string(), "HOME=" + dir_.path().string(),
                           "TOVRA_KEYCHAIN_SERVICE=" + service()});
    return exec_tovra("tovra", args, input, env);
  }

  tovra::json::Value registry() {
    auto r = tovra({"providers"});
    EXPECT_EQ(r.status, 0) << r.err;
    return tovra::json::parse(r.out);
  }

  std::string id_of(const std::string& name) {
    auto reg = registry();
    for (const auto& c : reg["connections"])
      if (c["name"] == name) return c["id"];
    return "";
  }

  // The executable's Keychain service: one it accepts, so that tests can
  // look at its keys.
  static std::string service() { return std::string(tovra::config::kDefaultKeychainService) + ".providers-test"; }

  static tovra::test::SecretServiceSandbox* sandbox_;
  tovra::test::TempDir dir_;
};

tovra::test::SecretServiceSandbox* ProviderCommands::sandbox_ = nullptr;

TEST_F(ProviderCommands, EmptyRegistryIsPrintedInThePrettyLayout) {
  auto r = tovra({"providers"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "{\n  \"version\": 1,\n  \"connections\": [],\n  \"defaultConnectionId\": null,\n"
            "  \"modelDirectories\": {}\n}\n");
}

// A name typed (or taken in by an import) and a model folder whose names hold
// DEL and C1 controls (U+009B is CSI to a terminal reading 8-bit controls):
// on a terminal the documents escape them as \u007f and \u0080..\u009f,
// the same JSON value; a pipe gets them as before.
TEST_F(ProviderCommands, JsonOnATerminalEscapesDelAndTheC1Controls) {
  const std::string odd = "n\x7f\xc2\x9b\xc2\x80\xc2\x9f\xc2\xa0\x1b";
  ASSERT_EQ(tovra({"add-provider", "--name", odd, "--provider", "ollama"}).status, 0);
  const std::vector<std::string> env = {
      "TOVRA_DATA_DIR=" + (dir_.path() / "data").string(), "TOVRA_MODELS_DIR=" + (dir_.path() / odd).string(),
      "HOME=" + dir_.path().string(), "TOVRA_KEYCHAIN_SERVICE=" + service()};
  const std::vector<std::vector<std::string>> commands = {
      {"providers"}, {"local-models", "list"}, {"decision-models", "list", "vesk-en"}};
  for (const auto& args : commands) {
    std::vector<std::string> argv = {"tovra"};
    argv.insert(argv.end(), args.begin(), args.end());
    tovra::test::ExecOptions at_terminal;
    at_terminal.stdout_terminal = true;
    const auto piped = tovra::test::exec_path(std::string(TOVRA_BIN_DIR) + "/tovra", argv, "", env);
    const auto shown = tovra::test::exec_path(std::string(TOVRA_BIN_DIR) + "/tovra", argv, "", env, at_terminal);
    SCOPED_TRACE(args[0]);
    ASSERT_EQ(piped.status, 0) << piped.err;
    ASSERT_EQ(shown.status, 0) << shown.err;
    EXPECT_NE(piped.out.find("\x7f\xc2\x9b\xc2\x80\xc2\x9f\xc2\xa0\\u001b"), std::string::npos) << piped.out;
    EXPECT_NE(shown.out.find("n\\u007f\\u009b\\u0080\\u009f\xc2\xa0\\u001b"), std::string::npos) << shown.out;
    for (size_t i = 0; i < shown.out.size(); ++i) {
      const auto c = static_cast<unsigned char>(shown.out[i]);
      EXPECT_FALSE(c == 0x7f || c == 0x1b || (c == 0xc2 && static_cast<unsigned char>(shown.out[i + 1]) < 0xa0)) << i;
    }
    EXPECT_EQ(tovra::json::parse(shown.out), tovra::json::parse(piped.out));
  }
}

TEST_F(ProviderCommands, KeysAreRequiredWhereTheKindNeedsOneAndNeverPrinted) {
  auto missing = tovra({"add-provider", "--name", "A", "--provider", "openai"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "tovra: This provider requires an API key.\n");
  EXPECT_EQ(missing.out, "");

  auto blank = tovra({"add-provider", "--name", "A", "--provider", "openai", "--api-key-stdin"}, " \t\n");
  EXPECT_EQ(blank.err, "tovra: This provider requires an API key.\n");

  const std::string key = "sk-secret-value-123";
  auto saved = tovra({"add-provider", "--name", "A", "--provider", "openai", "--api-key-stdin"}, "  " + key + "\n");
  EXPECT_EQ(saved.status, 0) << saved.err;
  EXPECT_EQ(saved.out.find(key), std::string::npos);
  EXPECT_EQ(saved.err, "");
  auto reg = tovra::json::parse(saved.out);
  ASSERT_EQ(reg["connections"].size(), 1u);
  // The first language-model connection becomes the default by itself.
  EXPECT_EQ(reg["defaultConnectionId"], reg["connections"][0]["id"]);

  auto local = tovra({"add-provider", "--name", "Local", "--provider", "tovra", "--api-key-stdin"}, "key");
  EXPECT_EQ(local.err, "tovra: Tovra local models do not use an API key.\n");

  auto no_key_needed = tovra({"add-provider", "--name", "O", "--provider", "ollama"});
  EXPECT_EQ(no_key_needed.status, 0) << no_key_needed.err;
  auto same_name = tovra({"add-provider", "--name", "o", "--provider", "ollama", "--base-url", "http://127.0.0.1:9"});
  EXPECT_EQ(same_name.err, "tovra: A connection with that name already exists.\n");
}

TEST_F(ProviderCommands, DefaultAndRemoveFindConnectionsByNameOrAnyUuidForm) {
  ASSERT_EQ(tovra({"add-provider", "--name", "First", "--provider", "ollama"}).status, 0);
  ASSERT_EQ(tovra({"add-provider", "--name", "Second", "--provider", "openai-compatible", "--base-url",
                   "http://127.0.0.1:8080/v1"})
                .status,
            0);
  auto decision = tovra({"add-provider", "--name", "Q", "--provider", "quov", "--api-key-stdin"}, "qk");
  ASSERT_EQ(decision.status, 0) << decision.err;

  std::string second = id_of("Second");
  std::string upper = second;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(tovra({"default-provider", upper}).status, 0);
  EXPECT_EQ(registry()["defaultConnectionId"], second);

  auto quov = tovra({"default-provider", "Q"});
  EXPECT_EQ(quov.err, "tovra: Only an LLM provider can be the default chat provider.\n");
  EXPECT_EQ(registry()["defaultConnectionId"], second);

  auto wrong_case = tovra({"default-provider", "first"});
  EXPECT_EQ(wrong_case.err, "tovra: No provider selected. Add a connection in Tovra\u2019s Providers screen.\n");

  // Removing the default moves it to the first remaining chat connection.
  auto removed = tovra({"remove-provider", "Second"});
  EXPECT_EQ(removed.status, 0) << removed.err;
  EXPECT_EQ(removed.out, "");
  EXPECT_EQ(registry()["defaultConnectionId"], id_of("First"));
  EXPECT_EQ(tovra({"remove-provider", "First"}).status, 0);
  EXPECT_TRUE(registry()["defaultConnectionId"].is_null());
}

TEST_F(ProviderCommands, ModelsNeedsAKeyForRemoteKindsBeforeAnyDiscovery) {
  auto none = tovra({"models"});
  EXPECT_EQ(none.err, "tovra: No provider selected. Add a connection in Tovra\u2019s Providers screen.\n");
  ASSERT_EQ(tovra({"add-provider", "--name", "K", "--provider", "anthropic", "--api-key-stdin"}, "k1").status, 0);
  ASSERT_EQ(tovra({"add-provider", "--name", "O", "--provider", "ollama"}).status, 0);
  // Nothing listens on the default Ollama endpoint here: the command fails
  // cleanly, with status 1 and nothing on standard output.
  auto r = tovra({"models", "--connection", "O"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("tovra: Could not connect to the provider.", 0), 0u) << r.err;

  // With the credential service out of reach, a remote kind fails on its
  // key while the local kinds never ask for one.
  ASSERT_EQ(tovra({"add-provider", "--name", "L", "--provider", "tovra"}).status, 0);
  const std::vector<std::string> no_bus = {"DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bus"};
  auto remote = tovra({"models", "--connection", "K"}, "", no_bus);
  auto local = tovra({"models", "--connection", "L"}, "", no_bus);
  EXPECT_EQ(remote.status, 1);
  EXPECT_NE(remote.err, r.err) << remote.err;
  // No local model is installed: an empty list, and no error.
  EXPECT_EQ(local.status, 0) << local.err;
  EXPECT_EQ(local.out, "[]\n");
}

// A locked keyring that no prompt can unlock must not pass for a missing key
// or a deleted one: each path that reads or deletes a stored key fails with
// the credential store's sentence and leaves the registry, the keys and the
// migration records as they were. Agent requests go through `tovra --agent`,
// which answers provider methods before it ends at the end of its input.
TEST_F(ProviderCommands, LockedKeyringFailsEveryKeyPathAndChangesNothing) {
  ASSERT_EQ(tovra({"add-provider", "--name", "Alpha", "--provider", "openai", "--api-key-stdin"}, "sk-alpha").status,
            0);
  ASSERT_EQ(tovra({"add-provider", "--name", "Llama", "--provider", "ollama", "--base-url", "http://127.0.0.1:9",
                   "--api-key-stdin"},
                  "ol-key")
                .status,
            0);
  const std::string alpha = id_of("Alpha"), llama = id_of("Llama");
  const std::string imported = "3c4d5e6f-7a8b-4c9d-8eaf-2a3b4c5d6e7f";
  const tovra::config::CredentialStore keys(service());
  const tovra::config::CredentialStore source = keys.for_service(service() + ".source");
  source.set_key(*tovra::Uuid::parse(imported), "sk-imported");

  auto request = [](const std::string& method, const std::string& params) {
    return R"({"id":"1","method":")" + method + R"(","params":)" + params + "}\n";
  };
  auto failed = [](const std::string& message) {
    return R"({"id":"1","type":"error","message":")" + message + "\"}\n";
  };
  auto connection = [](const std::string& id, const std::string& name, const std::string& kind,
                       const std::string& base_url) {
    return R"({"id":")" + id + R"(","name":")" + name + R"(","provider":")" + kind + R"(","baseUrl":)" + base_url +
           R"(,"modelId":""})";
  };
  const auto earlier = tovra({"--agent"}, request("providers.migrate", R"({"migrationId":"earlier","providers":[]})"));
  ASSERT_EQ(earlier.out, std::string(R"({"id":"1","type":"result","result":{"connectionIds":{}}})") + "\n")
      << earlier.err;

  // Every row of providers.sqlite and every key the cases could touch.
  const std::pair<const tovra::config::CredentialStore*, std::string> stored[] = {
      {&keys, alpha}, {&keys, llama}, {&keys, imported}, {&source, imported}};
  auto state = [&] {
    std::string text;
    tovra::state::Database db = tovra::config::TovraProviderStorage(dir_.path() / "data").open();
    for (const char* query : {"SELECT id || ' ' || position || ' ' || payload FROM providers ORDER BY position",
                              "SELECT ifnull(default_connection_id, 'no default') FROM registry",
                              "SELECT id || ' ' || payload FROM provider_migrations ORDER BY id"}) {
      tovra::state::Statement rows = db.prepare(query);
      while (rows.step()) text += rows.column_text(0).value_or("NULL") + "\n";
    }
    for (const auto& [store, id] : stored)
      text += store->service() + " " + id + " " + store->key(*tovra::Uuid::parse(id)).value_or("<none>") + "\n";
    return text;
  };

  const std::string migrate = request(
      "providers.migrate",
      R"({"migrationId":"locked","providers":[{"connection":)" + connection(imported, "Imported", "anthropic", "null") +
          R"(,"credentialSource":{"service":")" + source.service() + R"(","account":")" + imported + R"("}}]})");
  const std::string read = "Could not read the provider key from Keychain.";
  const std::string remove = "Could not delete the provider key from Keychain.";
  const std::string locked = ": The keyring holding the item is locked.";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string input;
    int status;
    std::string out, err;
  };
  const Case cases[] = {
      {"remove-provider", {"remove-provider", "Alpha"}, "", 1, "", "tovra: " + remove + locked + "\n"},
      {"providers.remove",
       {"--agent"},
       request("providers.remove", R"({"id":")" + alpha + R"("})"),
       0,
       failed(remove),
       ""},
      // Not "Add an API key for Alpha in Providers.".
      {"models --connection", {"models", "--connection", "Alpha"}, "", 1, "", "tovra: " + read + locked + "\n"},
      // A key stored for the old endpoint must not go with the new one.
      {"providers.save moving Ollama",
       {"--agent"},
       request("providers.save",
               R"({"connection":)" + connection(llama, "Llama", "ollama", R"("http://127.0.0.1:10")") + "}"),
       0,
       failed(read),
       ""},
      // Not "This provider requires an API key.".
      {"providers.save moving OpenAI",
       {"--agent"},
       request("providers.save",
               R"({"connection":)" + connection(alpha, "Alpha", "openai", R"("http://127.0.0.1:11/v1")") + "}"),
       0,
       failed(read),
       ""},
      // The source's key is locked: the migration ends unrecorded, so that a
      // retry copies it.
      {"providers.migrate", {"--agent"}, migrate, 0, failed(read), ""},
  };
  const std::string before = state();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Exec r;
    {
      tovra::test::LockedCollection lock(*sandbox_);
      r = tovra(c.args, c.input);
    }
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(state(), before);
  }

  // Unlocked, the same migration runs again and copies the key.
  auto retried = tovra({"--agent"}, migrate);
  EXPECT_EQ(retried.out,
            R"({"id":"1","type":"result","result":{"connectionIds":{")" + imported + R"(":")" + imported + "\"}}}\n")
      << retried.err;
  EXPECT_EQ(keys.key(*tovra::Uuid::parse(imported)), "sk-imported");
}

}  // namespace
