/*
 * Tests the provider registry end to end: connections saved in SQLite, their keys held by a
 * keychain double, and the environment variables that choose folders and the keychain service.
 * RegistryTest gives each test a fresh directory and an in-memory keychain, and its cases save
 * connections, then reload through the store or open the database directly. Two tests fork child
 * processes that write to the same directory, to check locking and recovery after a kill. The
 * FoldersTest cases change process-wide environment variables, so each one sets what it depends
 * on.
 */
#include "config/registry.h"
#include "common/read_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "common/temp_dir.h"
#include "config/paths.h"
#include "support/json_write.h"
#include "test_support.h"

namespace tovra::config {
namespace {

using test::id_of;

// The id and the name both come from n, so saving the same n again edits that connection instead
// of adding one: conn(1, ...) is always "Conn 1" under id_of(1).
Connection conn(int n, ProviderKind kind, std::optional<std::string> base = std::nullopt, std::string model = "") {
  return Connection{id_of(n), "Conn " + std::to_string(n), kind, std::move(base), std::move(model)};
}

using test::error_of;

// Runs SQL behind the store's back to plant rows it would not write itself. A failed ASSERT here
// returns only from this helper, not from the calling test. sqlite3_free accepts the null pointer
// left when no error text was set.
void raw_exec(const std::filesystem::path& file, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  char* err = nullptr;
  int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
  EXPECT_EQ(rc, SQLITE_OK) << (err ? err : "");
  sqlite3_free(err);
  sqlite3_close(db);
}

std::vector<std::string> names(const Registry& r) {
  std::vector<std::string> out;
  for (const auto& c : r.connections) out.push_back(c.name);
  return out;
}

// Member order matters: credentials_ is built from keychain_, and store_ from dir_. The keychain
// is shared, so a test can set its fail flags after credentials_ has been constructed and still
// affect later calls.
class RegistryTest : public ::testing::Test {
 protected:
  tovra::test::TempDir dir_;
  std::shared_ptr<test::FakeKeychain> keychain_ = std::make_shared<test::FakeKeychain>();
  CredentialStore credentials_{"com.tovra.app.test", keychain_};
  RegistryStore store_ = RegistryStore::create(dir_.path());

  // Passing no key means "keep whatever is stored"; `require` makes the save fail when the
  // provider needs a key and none is given or stored.
  Registry save(const Connection& c, std::optional<std::string> key = std::nullopt, bool require = false,
                bool make_default = false) {
    return store_.save(c, key, credentials_, require, make_default);
  }
};

TEST_F(RegistryTest, FirstLanguageModelConnectionBecomesDefault) {
  Registry r = save(conn(1, ProviderKind::kQuov));
  // This kind is not a language model, so although it is the first connection it leaves the
  // default empty.
  EXPECT_FALSE(r.default_connection_id);
  r = save(conn(2, ProviderKind::kOllama));
  EXPECT_EQ(r.default_connection_id, id_of(2));
  r = save(conn(3, ProviderKind::kOpenai), "k");
  // A later language model does not displace an existing default; only the explicit make_default
  // argument in the next save does.
  EXPECT_EQ(r.default_connection_id, id_of(2));
  r = save(conn(3, ProviderKind::kOpenai), std::nullopt, false, true);
  EXPECT_EQ(r.default_connection_id, id_of(3));
  // Comparing the serialized forms covers the connections, their order and the default in one
  // check.
  EXPECT_EQ(json::dump(store_.load().to_json()), json::dump(r.to_json()));
  // The 30 characters run up to the opening quote of the first connection's first field, which
  // pins the order of the top-level fields.
  EXPECT_EQ(json::dump(r.to_json()).substr(0, 30), R"({"version":1,"connections":[{")");
}

TEST_F(RegistryTest, NameAndTargetRules) {
  save(conn(1, ProviderKind::kOllama));
  Connection same_name = conn(2, ProviderKind::kOpenai);
  // Differs from "Conn 1" in letter case only, so the uniqueness check has to ignore case.
  same_name.name = "CONN 1";
  EXPECT_EQ(error_of([&] { save(same_name, "k"); }), "A connection with that name already exists.");
  Connection renamed = conn(1, ProviderKind::kOllama);
  renamed.name = "conn 1";
  // A connection does not clash with its own old name. The new spelling is kept, and the next
  // message quotes it as "conn 1".
  EXPECT_EQ(error_of([&] { save(renamed); }), "");

  // Connection 1 stores no base URL, yet it clashes with this explicit one: the comparison uses
  // the effective endpoint, with the provider's default filled in and the trailing slash ignored.
  EXPECT_EQ(error_of([&] { save(conn(3, ProviderKind::kOllama, "http://localhost:11434/")); }),
            "This provider and endpoint already exists as conn 1. Edit that provider instead.");
  save(conn(4, ProviderKind::kTovra, std::nullopt, test::kLocalModel));
  // For this kind the model is what identifies the target; the base URL "/" does not make it a
  // different one.
  EXPECT_EQ(error_of([&] { save(conn(5, ProviderKind::kTovra, "/", test::kLocalModel)); }),
            "This local model already exists as Conn 4. Edit that provider instead.");
}

TEST_F(RegistryTest, KeysFollowEditsOfTheEndpoint) {
  // The spaces and the newline around the key are trimmed before it is stored.
  save(conn(1, ProviderKind::kOpenai), "  first-key \n", true);
  EXPECT_EQ(credentials_.key(id_of(1)), "first-key");
  save(conn(2, ProviderKind::kOllama));

  Connection renamed = conn(1, ProviderKind::kOpenai);
  renamed.name = "Renamed";
  // The key requirement is met by the stored key, because neither the provider nor the endpoint
  // changed.
  Registry r = save(renamed, std::nullopt, true);
  EXPECT_EQ(names(r), (std::vector<std::string>{"Renamed", "Conn 2"}));
  EXPECT_EQ(credentials_.key(id_of(1)), "first-key");

  Connection moved = renamed;
  moved.stored_base_url = "https://proxy.example/v1";
  EXPECT_EQ(error_of([&] { save(moved, std::nullopt, true); }),
            "Enter a key again when changing the provider or endpoint.");
  // An empty string counts as no key, exactly like nullopt.
  EXPECT_EQ(error_of([&] { save(moved, "", true); }), "Enter a key again when changing the provider or endpoint.");
  // A blank key stores nothing, so it must not let the old key go to the new endpoint.
  EXPECT_EQ(error_of([&] { save(moved, " \t\n", true); }), "Enter a key again when changing the provider or endpoint.");
  // The three refused edits left the stored row as it was, so the next save is still a change of
  // endpoint.
  EXPECT_EQ(store_.load().connections[0].stored_base_url, std::nullopt);
  save(moved, "second-key", true);
  EXPECT_EQ(credentials_.key(id_of(1)), "second-key");

  // Without a stored key an endpoint change needs none.
  Connection local = conn(2, ProviderKind::kOllama, "http://127.0.0.1:9999");
  EXPECT_EQ(error_of([&] { save(local, std::nullopt, true); }), "");
  EXPECT_EQ(error_of([&] { save(conn(3, ProviderKind::kAnthropic), std::nullopt, true); }),
            "This provider requires an API key.");
  EXPECT_EQ(store_.load().connections.size(), 2u);
}

TEST_F(RegistryTest, DefaultMovesWithDecisionKindsAndRemovals) {
  save(conn(1, ProviderKind::kOllama));
  save(conn(2, ProviderKind::kOpenaiDecisions), "k");
  save(conn(3, ProviderKind::kOpenai, std::nullopt), "k");
  // Turning the default into a decision connection moves the default on.
  Registry r = save(conn(1, ProviderKind::kQuov));
  // Connection 2 comes earlier in the list but is a decision connection, so the default skips to
  // 3.
  EXPECT_EQ(r.default_connection_id, id_of(3));
  r = store_.remove(id_of(3), credentials_);
  // What remains is one connection of kind kQuov and one of kind kOpenaiDecisions. Neither may be
  // the default, so it becomes empty.
  EXPECT_FALSE(r.default_connection_id);
  EXPECT_FALSE(credentials_.key(id_of(3)));
  EXPECT_EQ(error_of([&] { store_.set_default(id_of(2)); }), "Only an LLM provider can be the default chat provider.");
  // An unknown id gets a different message from a known id of the wrong kind.
  EXPECT_EQ(error_of([&] { store_.set_default(id_of(9)); }), "Provider not found.");
  EXPECT_EQ(error_of([&] { store_.remove(id_of(9), credentials_); }), "Provider not found.");
  store_.remove(id_of(1), credentials_);
  r = store_.remove(id_of(2), credentials_);
  EXPECT_TRUE(r.connections.empty());
  EXPECT_FALSE(r.default_connection_id);
}

TEST_F(RegistryTest, RemovingTheDefaultPicksTheFirstRemainingLanguageModel) {
  save(conn(1, ProviderKind::kOllama));
  save(conn(2, ProviderKind::kQuov));
  save(conn(3, ProviderKind::kOpenaiCompatible, "https://x.example"));
  save(conn(4, ProviderKind::kOpenrouter), "k");
  Registry r = store_.remove(id_of(1), credentials_);
  // Connection 2 is not a language model, and 3 stands before 4, so 3 takes over.
  EXPECT_EQ(r.default_connection_id, id_of(3));
  EXPECT_EQ(store_.load().default_connection_id, id_of(3));
}

TEST_F(RegistryTest, RemovingALocalConnectionNeverTouchesTheKeychain) {
  save(conn(1, ProviderKind::kTovra));
  save(conn(2, ProviderKind::kOllama));
  // From here every keychain removal throws, so a remove() that succeeds proves it made no such
  // call.
  keychain_->fail_remove = true;
  EXPECT_EQ(error_of([&] { store_.remove(id_of(1), credentials_); }), "");
  // Connection 2 was saved without a key, yet its removal still goes to the keychain and therefore
  // fails.
  EXPECT_EQ(error_of([&] { store_.remove(id_of(2), credentials_); }), "Could not delete the provider key from Keychain.");
  // One removal succeeded and the failed one kept its row, so 2 - 1 = 1 connection is left.
  EXPECT_EQ(store_.load().connections.size(), 1u);
}

TEST_F(RegistryTest, KeychainFailureLeavesTheDatabaseUnchanged) {
  save(conn(1, ProviderKind::kOllama));
  keychain_->fail_store = true;
  // Caught by hand because the check needs full_text(), which appends the cause to the message.
  // FAIL() ends the test if nothing is thrown.
  try {
    save(conn(2, ProviderKind::kOpenai), "secret-key-123");
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.full_text(), "Could not save the provider key in Keychain.: simulated save failure");
  }
  EXPECT_EQ(store_.load().connections.size(), 1u);
}

TEST_F(RegistryTest, SelectingAConnection) {
  save(conn(1, ProviderKind::kOllama));
  Connection named_like_id = conn(2, ProviderKind::kOpenaiCompatible, "https://x.example");
  named_like_id.name = id_of(3).to_string();
  save(named_like_id);
  save(conn(3, ProviderKind::kOpenrouter), "k");
  // Name of the second and id of the third: the first in list order wins.
  EXPECT_EQ(store_.find(id_of(3).to_string()).id, id_of(2));
  std::string upper = id_of(1).to_string();
  for (char& ch : upper) ch = static_cast<char>(std::toupper(ch));
  EXPECT_EQ(store_.find(upper).id, id_of(1));
  // Without a selector the default is used, which is the first language model saved.
  EXPECT_EQ(store_.find(std::nullopt).id, id_of(1));
  // Selecting by name is case-sensitive, unlike the duplicate-name check: "conn 1" does not find
  // "Conn 1".
  EXPECT_EQ(error_of([&] { store_.find("conn 1"); }), "No provider selected. Add a connection in Models.");

  ::setenv("TOVRA_DATA_DIR", dir_.path().c_str(), 1);
  // The free functions take no store and locate the registry through TOVRA_DATA_DIR, so they see
  // the rows written by store_.
  EXPECT_EQ(config::find(std::string("Conn 3")).id, id_of(3));
  EXPECT_EQ(error_of([] { config::set_default(id_of(3)); }), "");
  EXPECT_EQ(config::load().default_connection_id, id_of(3));
  // The free set_default has a single message for an id it cannot use, where the store's own
  // method reports "Provider not found."
  EXPECT_EQ(error_of([] { config::set_default(id_of(7)); }), "The default chat provider must be an LLM connection.");
  store_.remove(id_of(1), credentials_);
  store_.remove(id_of(2), credentials_);
  store_.remove(id_of(3), credentials_);
  EXPECT_EQ(error_of([] { config::find(std::nullopt); }),
            "No provider selected. Add a connection in Tovra\u2019s Providers screen.");
  ::unsetenv("TOVRA_DATA_DIR");
}

TEST_F(RegistryTest, PositionsStayConsecutive) {
  // The ports 1001 to 1005 keep the endpoints distinct; otherwise the second save would be refused
  // as a duplicate.
  for (int i = 1; i <= 5; ++i) save(conn(i, ProviderKind::kOllama, "http://localhost:" + std::to_string(1000 + i)));
  store_.remove(id_of(2), credentials_);
  store_.remove(id_of(4), credentials_);
  save(conn(6, ProviderKind::kOllama, "http://localhost:2000"));
  state::Database db = TovraProviderStorage(dir_.path()).open();
  state::Statement st = db.prepare("SELECT position, id FROM providers ORDER BY position");
  std::vector<std::int64_t> positions;
  while (st.step()) positions.push_back(st.column_int64(0));
  // Five saves, two removals and one more save leave four rows. Removing closes the gaps, so the
  // positions are 0 to 3 rather than 0, 2, 4, 5.
  EXPECT_EQ(positions, (std::vector<std::int64_t>{0, 1, 2, 3}));
}

// Rows edited by hand are reported with the reader's texts, never a crash.
TEST_F(RegistryTest, BadStoredPayloadsAreReported) {
  save(conn(1, ProviderKind::kOllama));
  std::filesystem::path file = dir_ / "providers.sqlite";
  std::string id = id_of(1).to_string();
  struct Case {
    std::string payload;
    std::string error;
  };
  // The columns count characters from 1 in the payload. The id part ends at column 44 and the
  // first name at 55, so the second "name" key ends at 62. In the next case the value "nope" ends
  // at column 73.
  const Case cases[] = {
      {R"({"id":")" + id_of(2).to_string() + R"(","name":"A","provider":"ollama"})",
       "Invalid provider identity in state database."},
      {R"({"id":")" + id + R"(","name":"A","name":"B","provider":"ollama"})",
       "duplicate field `name` at line 1 column 62"},
      {R"({"id":")" + id + R"(","name":"A","provider":"nope"})",
       "unknown variant `nope`, expected one of `openai`, `openai-decisions`, `openai-compatible`, `openrouter`, "
       "`anthropic`, `gemini`, `ollama`, `tovra`, `quov`, `mevaro` at line 1 column 73"},
      {R"({"id":")" + id + R"(","name":" ","provider":"ollama"})", "Enter a provider connection name."},
      {"[1,2", ""},  // invalid JSON: the message is the parser's own
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    raw_exec(file, "PRAGMA ignore_check_constraints = ON; UPDATE providers SET payload = '" + c.payload + "';");
    std::string error = error_of([&] { store_.load(); });
    if (c.error.empty()) {
      EXPECT_FALSE(error.empty());
    } else {
      EXPECT_EQ(error, c.error);
    }
    // A registry that cannot be read cannot be saved to either. This also keeps the table at one
    // row for the next case.
    EXPECT_FALSE(error_of([&] { save(conn(5, ProviderKind::kOpenaiCompatible, "https://y.example")); }).empty());
  }
}

// The key goes to the Keychain only; neither the database files nor the
// errors of a failed save carry it.
TEST_F(RegistryTest, ApiKeyNeverReachesTheDatabase) {
  const std::string key = "sk-unique-key-material-42";
  save(conn(1, ProviderKind::kOpenai), key, true);
  // Same provider and endpoint as connection 1, so the save is refused, and the error text can be
  // searched for the key.
  std::string error = error_of([&] { save(conn(2, ProviderKind::kOpenai), key, true); });
  EXPECT_EQ(error.find(key), std::string::npos);
  save(conn(3, ProviderKind::kGemini), key, true);
  // Scans every file in the directory and not just the main database, so any journal file left
  // beside it is covered too.
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
    EXPECT_EQ(tovra::test::read_file(entry.path()).find(key), std::string::npos) << entry.path();
  }
}

// Writers in several processes at once: each waits for the write lock
// within the busy timeout and nothing is lost.
TEST_F(RegistryTest, ConcurrentWritersInManyProcessesLoseNothing) {
  store_.load();  // create the file before the race
  constexpr int kProcesses = 16, kEach = 5;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // The child builds its own store, because an SQLite connection must not be carried across
    // fork(). Its keychain is private as well, which is harmless as no keys are saved.
    if (pid == 0) {
      int status = 0;
      try {
        auto keychain = std::make_shared<test::FakeKeychain>();
        CredentialStore credentials("com.tovra.app.test", keychain);
        RegistryStore store = RegistryStore::create(dir_.path());
        for (int i = 0; i < kEach; ++i) {
          // Gives each child its own range: process 0 uses 100 to 104 and process 15 uses 1600 to
          // 1604. Ids, names and ports never collide, so a failed save can only come from
          // concurrent access.
          int n = 100 * (p + 1) + i;
          store.save(conn(n, ProviderKind::kOllama, "http://localhost:" + std::to_string(n)), std::nullopt,
                     credentials, false, false);
        }
      } catch (const Error& e) {
        std::fprintf(stderr, "child %d: %s\n", p, e.full_text().c_str());
        status = 1;
      }
      // _exit skips destructors and exit handlers, so the child cannot tear down the fixture or
      // finish the test run on the parent's behalf.
      _exit(status);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  Registry r = store_.load();
  // 16 processes with 5 saves each make 80 connections.
  EXPECT_EQ(r.connections.size(), static_cast<std::size_t>(kProcesses * kEach));
  state::Database db = TovraProviderStorage(dir_.path()).open();  // runs quick_check
  state::Statement st = db.prepare("PRAGMA integrity_check");
  ASSERT_TRUE(st.step());
  EXPECT_EQ(st.column_text(0), "ok");
}

TEST_F(RegistryTest, KilledWriterLeavesThePreviousRegistryReadable) {
  save(conn(1, ProviderKind::kOllama));
  for (int round = 0; round < 3; ++round) {
    // The pipe tells the parent when the child has been through its first write, so the kill does
    // not land during startup.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(ready[0]);
      auto keychain = std::make_shared<test::FakeKeychain>();
      CredentialStore credentials("com.tovra.app.test", keychain);
      RegistryStore store = RegistryStore::create(dir_.path());
      bool signalled = false;
      for (int i = 0;; ++i) {
        try {
          // Round 0 cycles through 1000 to 1499, round 1 through 2000 to 2499. After 500 passes
          // the numbers repeat and the saves become edits of existing rows.
          int n = 1000 * (round + 1) + i % 500;
          store.save(conn(n, ProviderKind::kOllama, "http://localhost:" + std::to_string(n)), std::nullopt,
                     credentials, false, false);
          // Mixes in a removal every 500 passes. The loop has no exit, so the child runs until it
          // is killed.
          if (i % 500 == 499) store.remove(id_of(n), credentials);
        } catch (const Error&) {
        }
        if (!signalled) {
          signalled = write(ready[1], "x", 1) == 1;
        }
      }
    }
    // With the parent's copy of the write end closed, read() returns 0 if the child dies early,
    // instead of blocking forever.
    close(ready[1]);
    char byte;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    close(ready[0]);
    // Waits 50, 80 and then 110 ms, so that each kill hits a different point of the writing.
    std::this_thread::sleep_for(std::chrono::milliseconds(50 + 30 * round));
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    // Confirms that the signal ended the child, meaning it was still writing and had not exited by
    // itself.
    ASSERT_TRUE(WIFSIGNALED(status));
    Registry r = store_.load();
    ASSERT_FALSE(r.connections.empty());
    // Connections from killed rounds may remain, so only the first entry and the default are
    // fixed.
    EXPECT_EQ(r.connections.front().id, id_of(1));
    EXPECT_EQ(r.default_connection_id, id_of(1));
  }
}

TEST(FoldersTest, EnvironmentRules) {
  ::setenv("HOME", "/home/someone", 1);
  ::unsetenv("TOVRA_DATA_DIR");
  ::unsetenv("TOVRA_MODELS_DIR");
  EXPECT_EQ(data_dir(), "/home/someone/Library/Application Support/Tovra/Data");
  EXPECT_EQ(default_models_dir(), "/home/someone/Models");
  ::setenv("TOVRA_DATA_DIR", "", 1);
  // A variable that is set but empty is taken literally and does not fall back to the HOME-based
  // folder.
  EXPECT_EQ(data_dir(), "");
  ::unsetenv("TOVRA_DATA_DIR");
  ::unsetenv("HOME");
  // Without HOME the same folders become relative paths.
  EXPECT_EQ(data_dir(), "Library/Application Support/Tovra/Data");
  EXPECT_EQ(default_models_dir(), "Models");

  const std::string d(kDefaultKeychainService);
  struct Case {
    std::optional<std::string> value;
    std::string expected;
  };
  // Accepted values are the default name itself, or that name, a dot and a suffix, with at most
  // 100 characters in total. The last two cases are 100 and 101 long. Anything else falls back to
  // the default without an error.
  const Case cases[] = {
      {std::nullopt, d},
      {d + ".test-1", d + ".test-1"},
      {d + ".", d + "."},
      {d, d},
      {"org.other", d},
      {d + ".a b", d},
      {d + ".a_b", d},
      {d + "." + std::string(100 - d.size() - 1, 'x'), d + "." + std::string(100 - d.size() - 1, 'x')},
      {d + "." + std::string(100 - d.size(), 'x'), d},
  };
  for (const Case& c : cases) {
    if (c.value) {
      ::setenv("TOVRA_KEYCHAIN_SERVICE", c.value->c_str(), 1);
    } else {
      ::unsetenv("TOVRA_KEYCHAIN_SERVICE");
    }
    EXPECT_EQ(keychain_service(), c.expected) << c.value.value_or("<unset>");
  }
  ::unsetenv("TOVRA_KEYCHAIN_SERVICE");
}

// An empty TOVRA_DATA_DIR is the working directory: the databases are opened
// by their bare file names.
TEST(FoldersTest, EmptyDataDirUsesTheWorkingDirectory) {
  tovra::test::TempDir dir;
  auto saved = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  ::setenv("TOVRA_DATA_DIR", "", 1);
  std::string error = error_of([] { config::load(); model_directories(); });
  ::unsetenv("TOVRA_DATA_DIR");
  // The old working directory is restored before the checks, and before the temporary directory
  // goes away.
  std::filesystem::current_path(saved);
  EXPECT_EQ(error, "");
  EXPECT_TRUE(std::filesystem::is_regular_file(dir / "providers.sqlite"));
  EXPECT_TRUE(std::filesystem::is_regular_file(dir / "model_locations.sqlite"));
}

TEST(FoldersTest, ModelsDirNeedsAnAbsoluteFolder) {
  tovra::test::TempDir dir;
  ::setenv("TOVRA_DATA_DIR", dir.path().c_str(), 1);
  ::setenv("TOVRA_MODELS_DIR", "relative/models", 1);
  EXPECT_EQ(error_of([] { models_dir(); }), "The saved model storage folder is invalid. Choose a folder in Settings.");
  ::setenv("TOVRA_MODELS_DIR", "/srv/models", 1);
  EXPECT_EQ(models_dir(), "/srv/models");
  {
    state::Database db = model_locations::database(dir.path());
    EXPECT_EQ(model_locations::upsert_storage_directory(db, "/data/chosen"), 1);
  }
  // The stored folder wins over TOVRA_MODELS_DIR, which is still set to /srv/models here.
  EXPECT_EQ(models_dir(), "/data/chosen");
  ::unsetenv("TOVRA_DATA_DIR");
  ::unsetenv("TOVRA_MODELS_DIR");
}

}  // namespace
}  // namespace tovra::config
