#include "config/migration/migration.h"

#include <gtest/gtest.h>

#include "common/temp_dir.h"
#include "config/registry.h"
#include "test_support.h"

namespace tovra::config {
namespace {

using migration::MigrationRequest;

std::string uid(int n) {
  char text[40];
  std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", n);
  return text;
}

Json item(int n, const std::string& provider, const std::string& name, Json base = nullptr,
          Json source = nullptr, std::string model = "") {
  Json c = {{"id", uid(n)}, {"name", name}, {"provider", provider}, {"baseUrl", base}, {"modelId", model}};
  Json i = {{"connection", c}};
  if (!source.is_null()) i["credentialSource"] = source;
  return i;
}

class MigrationTest : public ::testing::Test {
 protected:
  tovra::test::TempDir dir_;
  std::shared_ptr<test::FakeKeychain> keychain_ = std::make_shared<test::FakeKeychain>();
  CredentialStore destination_{"com.tovra.app.test", keychain_};
  RegistryStore store_ = RegistryStore::create(dir_.path());

  migration::MigrationResult migrate(const std::string& id, Json providers, Json default_id = nullptr) {
    Json request = {{"migrationId", id}, {"providers", providers}, {"defaultConnectionId", default_id}};
    return store_.migrate(MigrationRequest::from_json(request), destination_);
  }
  std::string migrate_error(const std::string& id, Json providers, Json default_id = nullptr) {
    try {
      migrate(id, std::move(providers), std::move(default_id));
    } catch (const Error& e) {
      return e.message();
    }
    return "";
  }
};

TEST_F(MigrationTest, RepeatedIdentityReturnsTheRecordedResult) {
  auto first = migrate("m1", Json::array({item(1, "ollama", "Local"), item(2, "ollama", "Dup")}), uid(1));
  EXPECT_EQ(first.connection_ids.at(*Uuid::parse(uid(2))), *Uuid::parse(uid(1)));
  auto again = migrate("m1", Json::array());
  EXPECT_EQ(again.to_json(), first.to_json());
  EXPECT_EQ(store_.load().connections.size(), 1u);
  EXPECT_EQ(store_.migration_result("m1")->to_json(), first.to_json());
  EXPECT_FALSE(store_.migration_result(" m1 "));
  EXPECT_FALSE(store_.migration_result("never"));
}

TEST_F(MigrationTest, IdentityRules) {
  EXPECT_EQ(migrate_error(std::string(200, 'x'), Json::array()), "");
  for (const std::string& bad : {std::string(201, 'x'), std::string(), std::string("   ")}) {
    EXPECT_EQ(migrate_error(bad, Json::array()), "A migration identity of at most 200 bytes is required.");
    try {
      store_.migration_result(bad);
      ADD_FAILURE();
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), "A migration identity of at most 200 bytes is required.");
    }
  }
}

TEST_F(MigrationTest, EmptyRequestRecordsAnEmptyMapAndStillPicksADefault) {
  store_.save(Connection{*Uuid::parse(uid(5)), "Q", ProviderKind::kQuov, std::nullopt, ""}, std::nullopt,
              destination_, false, false);
  store_.save(Connection{*Uuid::parse(uid(6)), "O", ProviderKind::kOllama, std::nullopt, ""}, std::nullopt,
              destination_, false, false);
  {
    state::Database db = TovraProviderStorage(dir_.path()).open();
    db.execute_batch("UPDATE registry SET default_connection_id = NULL");
  }
  ASSERT_FALSE(store_.load().default_connection_id);
  EXPECT_EQ(migrate("empty", Json::array()).to_json().dump(), R"({"connectionIds":{}})");
  EXPECT_EQ(store_.load().default_connection_id, Uuid::parse(uid(6)));
}

TEST_F(MigrationTest, FailuresLeaveTheRegistryAndRecordUnchanged) {
  migrate("base", Json::array({item(1, "openai", "Saved")}));
  Json source = {{"service", "com.other.app"}, {"account", uid(9)}};
  struct Case {
    const char* name;
    Json providers;
    Json default_id;
    std::string error;
  };
  const Case cases[] = {
      {"same id other target", Json::array({item(1, "openai", "X", "https://other.example")}), nullptr,
       "A migrated provider identity is already used by a different endpoint."},
      {"taken name", Json::array({item(2, "ollama", "A"), item(3, "anthropic", "SAVED")}), nullptr,
       "A different provider named SAVED already exists. Rename it before migrating."},
      {"duplicate id", Json::array({item(2, "ollama", "A"), item(2, "gemini", "B")}), nullptr,
       "Duplicate provider identity in migration."},
      {"local key source", Json::array({item(2, "tovra", "T", nullptr, source)}), nullptr,
       "Invalid provider credential reference."},
      {"bad service", Json::array({item(2, "ollama", "O", nullptr, {{"service", "a b"}, {"account", uid(9)}})}),
       nullptr, "Invalid provider credential reference."},
      {"long service",
       Json::array({item(2, "ollama", "O", nullptr, {{"service", std::string(201, 'a')}, {"account", uid(9)}})}),
       nullptr, "Invalid provider credential reference."},
      {"missing default", Json::array({item(2, "ollama", "O")}), uid(7), "The migration default provider is missing."},
      {"decision default", Json::array({item(2, "quov", "Q")}), uid(2),
       "Only an LLM provider can be the migrated default."},
      {"invalid", Json::array({item(2, "openai-compatible", "C")}), nullptr, "Enter a valid endpoint URL."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(migrate_error("retry", c.providers, c.default_id), c.error);
    EXPECT_EQ(store_.load().connections.size(), 1u);
    EXPECT_FALSE(store_.migration_result("retry"));
  }
  // The same identity can be sent again once corrected.
  EXPECT_EQ(migrate_error("retry", Json::array({item(2, "ollama", "O")})), "");
}

TEST_F(MigrationTest, MergesByTargetAndTheDefaultTakesTheModel) {
  auto r = migrate("m", Json::array({item(1, "openai", "First", nullptr, nullptr, "gpt-a"),
                                     item(2, "openai", "Second", "https://api.openai.com/v1/", nullptr, "gpt-b"),
                                     item(3, "ollama", "Local")}),
                   uid(2));
  EXPECT_EQ(r.connection_ids.at(*Uuid::parse(uid(2))), *Uuid::parse(uid(1)));
  Registry reg = store_.load();
  ASSERT_EQ(reg.connections.size(), 2u);
  EXPECT_EQ(reg.default_connection_id, Uuid::parse(uid(1)));
  EXPECT_EQ(reg.connections[0].model_id, "gpt-b");
  // A pre-existing connection matched by id stays as saved.
  migrate("m2", Json::array({item(3, "ollama", "Renamed", nullptr, nullptr, "llama")}));
  EXPECT_EQ(store_.load().connections[1].name, "Local");
}

TEST_F(MigrationTest, KeysAreCopiedButNeverReplaced) {
  keychain_->items[{"com.other.app", uid(9)}] = "other-key";
  keychain_->items[{"com.tovra.app.test", uid(2)}] = "own-key";
  Json source = {{"service", "com.other.app"}, {"account", uid(9)}};
  Json missing = {{"service", "com.other.app"}, {"account", uid(8)}};
  migrate("k", Json::array({item(1, "openai", "A", nullptr, source), item(2, "gemini", "B", nullptr, source),
                            item(3, "anthropic", "C", nullptr, missing)}));
  EXPECT_EQ(destination_.key(*Uuid::parse(uid(1))), "other-key");
  EXPECT_EQ(destination_.key(*Uuid::parse(uid(2))), "own-key");
  EXPECT_FALSE(destination_.key(*Uuid::parse(uid(3))));
}

TEST_F(MigrationTest, RecordForms) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {R"({"providers":[]})", "missing field `migrationId`"},
      {R"(["m",[]])", "invalid length 2, expected struct MigrationRequest with 3 elements"},
      {R"(["m",[[{"id":")" + uid(1) + R"(","name":"A","provider":"ollama"}]],null])",
       "invalid length 1, expected struct MigrationItem with 2 elements"},
      {R"(["m",[[{"id":")" + uid(1) + R"(","name":"A","provider":"ollama"},["svc"]]],null])",
       "invalid length 1, expected struct CredentialSource with 2 elements"},
      {R"("m")", "invalid type: string \"m\", expected struct MigrationRequest"},
      {R"(["m",[],null])", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      MigrationRequest::from_json(Json::parse(c.text));
      EXPECT_EQ(c.error, "");
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), c.error);
    }
  }
  EXPECT_EQ(migration::MigrationResult::from_json_text("[{}]").connection_ids.size(), 0u);
  try {
    migration::MigrationResult::from_json_text("[]");
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "invalid length 0, expected struct MigrationResult with 1 element");
  }
}

}  // namespace
}  // namespace tovra::config
