/*
 * Merges batches of provider connections into a registry kept in a temporary folder, with a fake
 * keychain behind the credential store. Each batch is built as JSON, read into a MigrationRequest
 * and handed to the store, which returns a map from each incoming id to the id of the connection
 * that now stands for it. That map is also recorded under the migration's identity, so that
 * sending the identity again gives the first result back. The tests follow the map, the saved
 * connections, the default and the copied keys, then pin the exact messages for requests and
 * stored records that cannot be read.
 */
#include "config/migration/migration.h"

#include <gtest/gtest.h>

#include "common/temp_dir.h"
#include "config/registry.h"
#include "support/json_write.h"
#include "test_support.h"

namespace tovra::config {
namespace {

using migration::MigrationRequest;

using test::id_of;

// The text form of id_of(n), so one number names the same connection in the JSON sent and in the
// typed values compared.
std::string uid(int n) { return id_of(n).to_string(); }

json::Value item(int n, const std::string& provider, const std::string& name, json::Value base = nullptr,
          json::Value source = nullptr, std::string model = "") {
  json::Value c = {{"id", uid(n)}, {"name", name}, {"provider", provider}, {"baseUrl", base}, {"modelId", model}};
  json::Value i = {{"connection", c}};
  // With no source the key is left out altogether, whereas a missing base address is sent as an
  // explicit null.
  if (!source.is_null()) i["credentialSource"] = source;
  return i;
}

class MigrationTest : public ::testing::Test {
 protected:
  tovra::test::TempDir dir_;
  // Must stay ahead of destination_, which is built on it. Tests write to its items directly to
  // plant keys under a chosen service and account.
  std::shared_ptr<test::FakeKeychain> keychain_ = std::make_shared<test::FakeKeychain>();
  CredentialStore destination_{"com.tovra.app.test", keychain_};
  RegistryStore store_ = RegistryStore::create(dir_.path());

  // Goes through from_json instead of building the request directly, so reading errors and merge
  // errors both reach migrate_error, where an empty string means success.
  migration::MigrationResult migrate(const std::string& id, json::Value providers, json::Value default_id = nullptr) {
    json::Value request = {{"migrationId", id}, {"providers", providers}, {"defaultConnectionId", default_id}};
    return store_.migrate(MigrationRequest::from_json(request), destination_);
  }
  std::string migrate_error(const std::string& id, json::Value providers, json::Value default_id = nullptr) {
    return test::error_of([&] { migrate(id, std::move(providers), std::move(default_id)); });
  }
};

TEST_F(MigrationTest, RepeatedIdentityReturnsTheRecordedResult) {
  // Both items are ollama without an address or model, so they share a target and the second is
  // folded into the first.
  auto first = migrate("m1", json::Value::array({item(1, "ollama", "Local"), item(2, "ollama", "Dup")}), uid(1));
  EXPECT_EQ(first.connection_ids.at(id_of(2)), id_of(1));
  // The repeat carries no providers at all and still gets the first map back: the identity alone
  // decides, and the content is not compared.
  auto again = migrate("m1", json::Value::array());
  EXPECT_EQ(again.to_json(), first.to_json());
  EXPECT_EQ(store_.load().connections.size(), 1u);
  EXPECT_EQ(store_.migration_result("m1")->to_json(), first.to_json());
  // The lookup takes the identity as written, so surrounding blanks make it a different one.
  EXPECT_FALSE(store_.migration_result(" m1 "));
  EXPECT_FALSE(store_.migration_result("never"));
}

TEST_F(MigrationTest, IdentityRules) {
  EXPECT_EQ(migrate_error(std::string(200, 'x'), json::Value::array()), "");
  // The limit is inclusive: 200 bytes pass above and 201 fail. An identity made only of blanks is
  // refused like an empty one, by the status query as well as by the migration.
  for (const std::string& bad : {std::string(201, 'x'), std::string(), std::string("   ")}) {
    EXPECT_EQ(migrate_error(bad, json::Value::array()), "A migration identity of at most 200 bytes is required.");
    EXPECT_EQ(test::error_of([&] { store_.migration_result(bad); }),
              "A migration identity of at most 200 bytes is required.");
  }
}

TEST_F(MigrationTest, EmptyRequestRecordsAnEmptyMapAndStillPicksADefault) {
  store_.save(Connection{id_of(5), "Q", ProviderKind::kQuov, std::nullopt, ""}, std::nullopt,
              destination_, false, false);
  store_.save(Connection{id_of(6), "O", ProviderKind::kOllama, std::nullopt, ""}, std::nullopt,
              destination_, false, false);
  {
    state::Database db = TovraProviderStorage(dir_.path()).open();
    // The default is cleared by hand so that the migration has to choose one. The block closes
    // this connection before the store reads the registry again.
    db.execute_batch("UPDATE registry SET default_connection_id = NULL");
  }
  ASSERT_FALSE(store_.load().default_connection_id);
  EXPECT_TRUE(migrate("empty", json::Value::array()).connection_ids.empty());
  state::Database db = TovraProviderStorage(dir_.path()).open();
  state::Statement stmt = db.prepare("SELECT payload FROM provider_migrations WHERE id = 'empty'");
  ASSERT_TRUE(stmt.step());
  // Even an empty map is written out, because the row is what marks the identity as done.
  EXPECT_EQ(stmt.column_text(0), R"({"connectionIds":{}})");
  // The choice passes over id 5, although it was saved first: a quov connection cannot be the
  // default, as the "decision default" case below also shows.
  EXPECT_EQ(store_.load().default_connection_id, id_of(6));
}

TEST_F(MigrationTest, FailuresLeaveTheRegistryAndRecordUnchanged) {
  // This one connection is in the registry before every case, so a count of 1 afterwards means
  // that nothing was added.
  migrate("base", json::Value::array({item(1, "openai", "Saved")}));
  json::Value source = {{"service", "com.other.app"}, {"account", uid(9)}};
  struct Case {
    const char* name;
    json::Value providers;
    json::Value default_id;
    std::string error;
  };
  // "taken name" and "duplicate id" put an acceptable item ahead of the failing one, so they also
  // show that the earlier item is not kept. SAVED clashes with Saved because names are compared
  // without regard to ASCII case.
  const Case cases[] = {
      {"same id other target", json::Value::array({item(1, "openai", "X", "https://other.example")}), nullptr,
       "A migrated provider identity is already used by a different endpoint."},
      {"taken name", json::Value::array({item(2, "ollama", "A"), item(3, "anthropic", "SAVED")}), nullptr,
       "A different provider named SAVED already exists. Rename it before migrating."},
      {"duplicate id", json::Value::array({item(2, "ollama", "A"), item(2, "gemini", "B")}), nullptr,
       "Duplicate provider identity in migration."},
      {"local key source", json::Value::array({item(2, "tovra", "T", nullptr, source)}), nullptr,
       "Invalid provider credential reference."},
      {"bad service", json::Value::array({item(2, "ollama", "O", nullptr, {{"service", "a b"}, {"account", uid(9)}})}),
       nullptr, "Invalid provider credential reference."},
      {"long service",
       json::Value::array({item(2, "ollama", "O", nullptr, {{"service", std::string(201, 'a')}, {"account", uid(9)}})}),
       nullptr, "Invalid provider credential reference."},
      {"missing default", json::Value::array({item(2, "ollama", "O")}), uid(7), "The migration default provider is missing."},
      {"decision default", json::Value::array({item(2, "quov", "Q")}), uid(2),
       "Only an LLM provider can be the migrated default."},
      {"invalid", json::Value::array({item(2, "openai-compatible", "C")}), nullptr, "Enter a valid endpoint URL."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one identity on purpose. If a failure left a record behind, the next case
    // would get that result back instead of its own error.
    EXPECT_EQ(migrate_error("retry", c.providers, c.default_id), c.error);
    EXPECT_EQ(store_.load().connections.size(), 1u);
    EXPECT_FALSE(store_.migration_result("retry"));
  }
  // The same identity can be sent again once corrected.
  EXPECT_EQ(migrate_error("retry", json::Value::array({item(2, "ollama", "O")})), "");
}

TEST_F(MigrationTest, MergesByTargetAndTheDefaultTakesTheModel) {
  // Item 2 spells out the address that a null base stands for with openai, plus a trailing slash,
  // so it merges into item 1 and two connections remain. The requested default follows the map
  // from id 2 to id 1, and item 2's gpt-b replaces gpt-a there.
  auto r = migrate("m", json::Value::array({item(1, "openai", "First", nullptr, nullptr, "gpt-a"),
                                     item(2, "openai", "Second", "https://api.openai.com/v1/", nullptr, "gpt-b"),
                                     item(3, "ollama", "Local")}),
                   uid(2));
  EXPECT_EQ(r.connection_ids.at(id_of(2)), id_of(1));
  Registry reg = store_.load();
  ASSERT_EQ(reg.connections.size(), 2u);
  EXPECT_EQ(reg.default_connection_id, id_of(1));
  EXPECT_EQ(reg.connections[0].model_id, "gpt-b");
  // A pre-existing connection matched by id stays as saved.
  migrate("m2", json::Value::array({item(3, "ollama", "Renamed", nullptr, nullptr, "llama")}));
  EXPECT_EQ(store_.load().connections[1].name, "Local");
}

TEST_F(MigrationTest, ASavedDefaultStaysAndOnlyAsciiLettersFoldInNames) {
  migrate("base", json::Value::array({item(1, "ollama", "Caf\u00e9")}));
  // The names differ in their accented letter, which is not folded, so both may exist. The default
  // asked for here gives way to the one already saved, but the new connection still keeps its own
  // model.
  auto r = migrate("next", json::Value::array({item(2, "openai", "CAF\u00c9", nullptr, nullptr, "gpt-x")}), uid(2));
  EXPECT_EQ(r.connection_ids.at(id_of(2)), id_of(2));
  Registry reg = store_.load();
  ASSERT_EQ(reg.connections.size(), 2u);
  EXPECT_EQ(reg.default_connection_id, id_of(1));
  EXPECT_EQ(reg.connections[1].model_id, "gpt-x");
  // This name differs from the second connection's only in ASCII letters, so it does clash.
  EXPECT_EQ(migrate_error("third", json::Value::array({item(3, "anthropic", "caf\u00c9")})),
            "A different provider named caf\u00c9 already exists. Rename it before migrating.");
}

// The merge's lookups see the connections added by earlier items as they see
// saved ones: a local kind's target is its kind and model, and a name taken
// by an added connection is taken.
TEST_F(MigrationTest, AddedConnectionsAreFoundByTargetAndName) {
  // T2 joins T1, and M stays apart because its kind differs. The two ollama addresses differ only
  // by a trailing slash, so P joins O. Five items leave three connections: 1, 3 and 4.
  auto r = migrate("local", json::Value::array({item(1, "tovra", "T1"), item(2, "tovra", "T2"), item(3, "mevaro", "M"),
                                                item(4, "ollama", "O", "http://127.0.0.1:9/"),
                                                item(5, "ollama", "P", "http://127.0.0.1:9")}));
  EXPECT_EQ(r.connection_ids.at(id_of(2)), id_of(1));
  EXPECT_EQ(r.connection_ids.at(id_of(3)), id_of(3));
  EXPECT_EQ(r.connection_ids.at(id_of(5)), id_of(4));
  EXPECT_EQ(store_.load().connections.size(), 3u);
  // Neither name is in the registry beforehand; "g" clashes with the "G" added one item earlier in
  // the same request.
  EXPECT_EQ(migrate_error("named", json::Value::array({item(6, "gemini", "G"), item(7, "anthropic", "g")})),
            "A different provider named g already exists. Rename it before migrating.");
}

TEST_F(MigrationTest, KeysAreCopiedButNeverReplaced) {
  keychain_->items[{"com.other.app", uid(9)}] = "other-key";
  // Planted under the destination's own service, so connection 2 already has a key when the
  // migration offers it another.
  keychain_->items[{"com.tovra.app.test", uid(2)}] = "own-key";
  json::Value source = {{"service", "com.other.app"}, {"account", uid(9)}};
  json::Value missing = {{"service", "com.other.app"}, {"account", uid(8)}};
  // A key is read under the source's account, here 9, and stored under the connection's own id.
  // The source named for item 3 holds no key, which does not fail the migration; that connection
  // just ends up without one.
  migrate("k", json::Value::array({item(1, "openai", "A", nullptr, source), item(2, "gemini", "B", nullptr, source),
                            item(3, "anthropic", "C", nullptr, missing)}));
  EXPECT_EQ(destination_.key(id_of(1)), "other-key");
  EXPECT_EQ(destination_.key(id_of(2)), "own-key");
  EXPECT_FALSE(destination_.key(id_of(3)));
}

// A request comes as a value (no positions) or inside a parsed line (with
// positions, and refusing repeated keys); a stored result is always text.
TEST_F(MigrationTest, RecordForms) {
  // An empty expected message means that the text is accepted in that form.
  struct Case {
    std::string text;
    std::string from_value;
    std::string from_document;
  };
  // Leaves out baseUrl and modelId, so the accepted rows also show that a connection may omit
  // them.
  const std::string conn = R"({"id":")" + uid(1) + R"(","name":"A","provider":"ollama"})";
  // A struct may come as an object or as an array in field order. An array needs its full length,
  // null included, while an object may leave out defaultConnectionId. Positions point at the last
  // character read: the closing brace of the first row is column 16. In the row with providers as
  // a map, reading stops there, so the repeated key after it is never reported. The duplicate row
  // passes as a value and fails only as a document, at column 32, where the second key ends.
  const Case cases[] = {
      {R"({"providers":[]})", "missing field `migrationId`", "missing field `migrationId` at line 1 column 16"},
      {R"(["m",[]])", "invalid length 2, expected struct MigrationRequest with 3 elements",
       "invalid length 2, expected struct MigrationRequest with 3 elements at line 1 column 8"},
      {R"(["m",[[)" + conn + "]],null]", "invalid length 1, expected struct MigrationItem with 2 elements",
       "invalid length 1, expected struct MigrationItem with 2 elements at line 1 column 84"},
      {R"(["m",[[)" + conn + R"(,["svc"]]],null])",
       "invalid length 1, expected struct CredentialSource with 2 elements",
       "invalid length 1, expected struct CredentialSource with 2 elements at line 1 column 91"},
      {R"(["m",[{"connection":)" + conn + R"(,"credentialSource":{"service":"s","account":"x"}}],null])",
       "UUID parsing failed: invalid character: expected an optional prefix of `urn:uuid:` followed by "
       "[0-9a-fA-F-], found `x` at 1",
       "UUID parsing failed: invalid character: expected an optional prefix of `urn:uuid:` followed by "
       "[0-9a-fA-F-], found `x` at 1 at line 1 column 144"},
      {R"({"migrationId":"m","providers":{},"migrationId":"n"})", "invalid type: map, expected a sequence",
       "invalid type: map, expected a sequence at line 1 column 31"},
      {R"({"migrationId":"m","migrationId":"n","providers":[]})", "", "duplicate field `migrationId` at line 1 column 32"},
      {R"("m")", "invalid type: string \"m\", expected struct MigrationRequest",
       "invalid type: string \"m\", expected struct MigrationRequest at line 1 column 3"},
      {R"(["m",[],null])", "", ""},
      {R"({"migrationId":"m","providers":[{"connection":)" + conn + "}]}", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(test::error_of([&] { MigrationRequest::from_json(json::parse(c.text)); }), c.from_value);
    EXPECT_EQ(test::error_of([&] { MigrationRequest::from_json(json::Document(c.text).root()); }), c.from_document);
  }

  using migration::MigrationResult;
  const std::string a = uid(1), b = uid(2);
  // Unlike a repeated field in a request, a repeated id in the stored map is accepted and the last
  // entry wins: a to a, then a to b, reads as a to b.
  MigrationResult read = MigrationResult::from_json_text(R"({"connectionIds":{")" + a + R"(":")" + a + R"(",")" +
                                                         a + R"(":")" + b + R"("}})");
  EXPECT_EQ(read.connection_ids, (std::map<Uuid, Uuid>{{*Uuid::parse(a), *Uuid::parse(b)}}));
  // The array form again: one element, which is the empty map.
  EXPECT_EQ(MigrationResult::from_json_text("[{}]").connection_ids.size(), 0u);
  // The middle member stays empty and is not checked, since a stored result has no value form. In
  // the "nope" row the key ends at column 24, and the blank before the colon moves the reported
  // position to 25.
  const Case stored[] = {
      {"[]", "", "invalid length 0, expected struct MigrationResult with 1 element at line 1 column 2"},
      {R"({"connectionIds":[]})", "", "invalid type: sequence, expected a map at line 1 column 17"},
      {R"({"connectionIds":{"nope" :")" + a + R"("}})", "",
       "UUID parsing failed: invalid character: expected an optional prefix of `urn:uuid:` followed by "
       "[0-9a-fA-F-], found `n` at 1 at line 1 column 25"},
      {R"({"connectionIds":{")" + a + R"(":1}})", "", "invalid type: integer `1`, expected a UUID string at line 1 column 58"},
  };
  for (const Case& c : stored) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(test::error_of([&] { MigrationResult::from_json_text(c.text); }), c.from_document);
  }
}

// A mapping row that no longer reads fails the status query and the
// migration alike, with the reader's text as the cause.
TEST_F(MigrationTest, UnreadableRecordIsReported) {
  migrate("m", json::Value::array());
  {
    state::Database db = TovraProviderStorage(dir_.path()).open();
    // No WHERE clause is needed, as the migration above wrote the only row.
    db.execute_batch(R"(UPDATE provider_migrations SET payload = '{"connectionIds":{"x":1}}')");
  }
  // The second call repeats identity "m", so it has to read the recorded row before it can answer
  // and meets the same unreadable text.
  for (const auto& call : std::vector<std::function<void()>>{[&] { store_.migration_result("m"); },
                                                             [&] { migrate("m", json::Value::array()); }}) {
    try {
      call();
      // Reached only if the call returns; without it, a record wrongly accepted would let the test
      // pass with no check made.
      ADD_FAILURE() << "accepted";
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), "Could not read the provider migration mapping.");
      // Column 21 is the closing quote of "x", so the bad key is reported before the value 1,
      // which is not a UUID string either.
      EXPECT_EQ(e.causes(), std::vector<std::string>{"UUID parsing failed: invalid character: expected an optional "
                                                     "prefix of `urn:uuid:` followed by [0-9a-fA-F-], found `x` at 1 "
                                                     "at line 1 column 21"});
    }
  }
}

}  // namespace
}  // namespace tovra::config
