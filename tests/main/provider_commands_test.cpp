#include <gtest/gtest.h>

#include "common/secret_service.h"
#include "common/temp_dir.h"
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
                           "TOVRA_KEYCHAIN_SERVICE=test.tovra.providers"});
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

}  // namespace
