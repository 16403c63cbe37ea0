/*
 * Opens small SQLite state databases in temporary folders and checks what an open leaves behind:
 * file modes, schema version, tables, and the error text when it refuses. One helper opens through
 * Database and turns an Error into a string, empty for success; the other speaks plain sqlite3 to
 * the same file, so that states are planted and results read apart from the code under test. The
 * lifetime of such a raw connection matters, because the locks it holds decide whether an open or
 * a write can go ahead. The later tests use those locks to make waits happen and then time them
 * out, release them or cancel them.
 */
#include "config/state/database.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <functional>
#include <thread>

#include "common/temp_dir.h"
#include "rt/cancel.h"

namespace tovra::state {
namespace {

// A fully migrated file ends at a user_version equal to the length of this list. That is why the
// tests expect 2, plant 2 to mean up to date, and plant 3 to mean newer than the build.
const std::array<std::string_view, 2> kMigrations = {
    "CREATE TABLE parent (id TEXT PRIMARY KEY NOT NULL, note TEXT);",
    "CREATE TABLE child (id INTEGER PRIMARY KEY, parent_id TEXT REFERENCES parent(id), "
    "v TEXT CHECK(v <> 'bad'));",
};
// Must name the tables and columns that kMigrations creates, since freshly migrated files are
// checked against it. An extra or absent table is refused, and so is an absent column, but an
// extra column is accepted.
const std::array<TableSchema, 2> kSchema = {{
    {"parent", {"id", "note"}},
    {"child", {"id", "parent_id", "v"}},
}};

mode_t mode_of(const std::filesystem::path& p) {
  struct stat st;
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  // The mask drops the file type and keeps the permission, setuid, setgid and sticky bits, so a
  // regular file whose raw mode is 0100600 compares equal to 0600.
  return st.st_mode & 07777;
}

// Raw access to a file, bypassing Database, to set up hand-made states.
struct Raw {
  explicit Raw(const std::filesystem::path& p) {
    EXPECT_EQ(sqlite3_open(p.c_str(), &db), SQLITE_OK);
  }
  // Closing rolls back a transaction still open on the connection and frees its locks, so ending a
  // Raw's scope is enough to unblock other connections.
  ~Raw() { sqlite3_close_v2(db); }
  // Runs all the statements in the string in turn and stops at the first that fails. ASSERT_EQ
  // returns from this function alone, so the calling test records the failure but carries on.
  void exec(const std::string& sql) {
    char* err = nullptr;
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
  }
  // Gives the first column of the first row. A query that fails to prepare leaves st null, the
  // step then does not report a row, and the result is -1, which matches none of the versions or
  // counts expected here.
  std::int64_t value(const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr);
    std::int64_t v = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int64(st, 0) : -1;
    sqlite3_finalize(st);
    return v;
  }
  sqlite3* db = nullptr;
};

// The opened Database is a temporary that ends within the statement, so callers can inspect the
// file afterwards without it. The schema is kSchema even when a test passes its own migrations.
std::string open_error(const std::filesystem::path& p, std::span<const std::string_view> migrations = kMigrations,
                       OpenTiming timing = {}) {
  try {
    Database::open(p.string(), migrations, kSchema, timing);
  } catch (const Error& e) {
    return e.full_text();
  }
  return "";
}

class DatabaseTest : public ::testing::Test {
 protected:
  // Must stay ahead of file_, which is built from it: members are initialised in declaration
  // order.
  test::TempDir dir_;
  std::filesystem::path file_ = dir_ / "state.sqlite";
};

TEST_F(DatabaseTest, NewFileInMissingFolderIsCreatedPrivateAndMigrated) {
  std::filesystem::path file = dir_ / "a" / "b" / "state.sqlite";
  {
    Database db = Database::open(file.string(), kMigrations, kSchema);
    Statement st = db.prepare("PRAGMA user_version");
    ASSERT_TRUE(st.step());
    EXPECT_EQ(st.column_int64(0), 2);
    // Foreign key enforcement belongs to a connection and is not stored in the file, so it has to
    // be asked of the connection that open returned.
    Statement fk = db.prepare("PRAGMA foreign_keys");
    ASSERT_TRUE(fk.step());
    EXPECT_EQ(fk.column_int64(0), 1);
    Statement jm = db.prepare("PRAGMA journal_mode");
    ASSERT_TRUE(jm.step());
    EXPECT_EQ(jm.column_text(0), "wal");
    // SQLite removes both companion files when the last connection closes, so their modes can only
    // be read while db is alive.
    EXPECT_EQ(mode_of(file.string() + "-wal"), 0600u);
    EXPECT_EQ(mode_of(file.string() + "-shm"), 0600u);
  }
  EXPECT_EQ(mode_of(file), 0600u);
  // A second open of an up-to-date file applies nothing and succeeds.
  EXPECT_EQ(open_error(file), "");
}

TEST_F(DatabaseTest, ExistingFileAndCompanionsBecomeOwnerOnly) {
  { Database::open(file_.string(), kMigrations, kSchema); }
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::string p = file_.string() + suffix;
    // Append mode creates a companion that the earlier close removed, yet keeps the content of the
    // database file itself, which is the empty suffix.
    std::ofstream(p, std::ios::app).close();
    ASSERT_EQ(::chmod(p.c_str(), 0644), 0);
  }
  Database db = Database::open(file_.string(), kMigrations, kSchema);
  for (const char* suffix : {"", "-wal", "-shm"}) EXPECT_EQ(mode_of(file_.string() + suffix), 0600u) << suffix;
}

// Each refused file must be left exactly as it was: same version, same tables.
TEST_F(DatabaseTest, RefusedSchemasKeepTheFileUnchanged) {
  struct Case {
    const char* name;
    std::string setup;
    std::string message;
  };
  // Rows from "extra table" on set user_version to 2, so no migration is due and the checks on
  // content decide. "unversioned" stays at 0 but holds a table, which sets it apart from a new
  // file. The dangling child row can be inserted because a raw connection does not enforce foreign
  // keys by default.
  const Case cases[] = {
      {"newer", "CREATE TABLE parent (id TEXT); PRAGMA user_version = 3;",
       "State database is newer than this build supports."},
      {"unversioned", "CREATE TABLE mine (x);", "Unversioned state database is not supported."},
      {"extra table",
       "CREATE TABLE parent (id TEXT PRIMARY KEY NOT NULL, note TEXT); CREATE TABLE child (id INTEGER PRIMARY "
       "KEY, parent_id TEXT, v TEXT); CREATE TABLE extra (x); PRAGMA user_version = 2;",
       "State database contains missing or unsupported tables."},
      {"missing table", "CREATE TABLE parent (id TEXT PRIMARY KEY NOT NULL, note TEXT); PRAGMA user_version = 2;",
       "State database contains missing or unsupported tables."},
      {"missing column",
       "CREATE TABLE parent (id TEXT PRIMARY KEY NOT NULL, note TEXT); CREATE TABLE child (id INTEGER PRIMARY "
       "KEY, v TEXT); PRAGMA user_version = 2;",
       "State database is missing required columns in child."},
      {"broken reference",
       "CREATE TABLE parent (id TEXT PRIMARY KEY NOT NULL, note TEXT); CREATE TABLE child (id INTEGER PRIMARY "
       "KEY, parent_id TEXT REFERENCES parent(id), v TEXT); INSERT INTO child VALUES (1, 'nobody', 'x'); "
       "PRAGMA user_version = 2;",
       "State database contains invalid references."},
      // A CHECK constraint added behind SQLite's back makes quick_check fail.
      {"integrity",
       "CREATE TABLE parent (id TEXT PRIMARY KEY NOT NULL, note TEXT); CREATE TABLE child (id INTEGER PRIMARY "
       "KEY, parent_id TEXT, v TEXT); INSERT INTO child VALUES (1, NULL, 'bad'); PRAGMA writable_schema = ON; "
       "UPDATE sqlite_schema SET sql = 'CREATE TABLE child (id INTEGER PRIMARY KEY, parent_id TEXT, v TEXT "
       "CHECK(v <> ''bad''))' WHERE name = 'child'; PRAGMA writable_schema = OFF; PRAGMA user_version = 2;",
       "State database failed its integrity check."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    std::filesystem::path file = dir / "s.sqlite";
    std::int64_t version, tables;
    {
      Raw raw(file);
      raw.exec(c.setup);
      version = raw.value("PRAGMA user_version");
      // The count takes in indexes as well as tables: a TEXT PRIMARY KEY adds an automatic index,
      // so "missing table" counts 2, not 1.
      tables = raw.value("SELECT count(*) FROM sqlite_schema");
    }
    EXPECT_EQ(open_error(file), c.message);
    Raw raw(file);
    EXPECT_EQ(raw.value("PRAGMA user_version"), version);
    EXPECT_EQ(raw.value("SELECT count(*) FROM sqlite_schema"), tables);
  }
}

TEST_F(DatabaseTest, ExtraColumnIsAllowed) {
  {
    Raw raw(file_);
    // Besides the added column, child lacks the REFERENCES and CHECK clauses of kMigrations, so a
    // successful open also shows that those clauses are not required.
    raw.exec(
        "CREATE TABLE parent (id TEXT PRIMARY KEY NOT NULL, note TEXT, more TEXT); CREATE TABLE child (id "
        "INTEGER PRIMARY KEY, parent_id TEXT, v TEXT); PRAGMA user_version = 2;");
  }
  EXPECT_EQ(open_error(file_), "");
}

TEST_F(DatabaseTest, FailedMigrationRollsBackEveryStepOfTheOpen) {
  // The first migration is valid and the second fails only after its own CREATE TABLE has run.
  // Finding version 0 and no schema rows therefore shows that both the finished step and the
  // half-done one were undone.
  const std::array<std::string_view, 2> broken = {kMigrations[0], "CREATE TABLE child (x); THIS IS NOT SQL;"};
  std::string error = open_error(file_, broken);
  EXPECT_NE(error.find("syntax error"), std::string::npos) << error;
  Raw raw(file_);
  EXPECT_EQ(raw.value("PRAGMA user_version"), 0);
  EXPECT_EQ(raw.value("SELECT count(*) FROM sqlite_schema"), 0);
  // The corrected list then migrates the same file from the start.
  EXPECT_EQ(open_error(file_), "");
}

TEST_F(DatabaseTest, FileSystemAndPathFailures) {
  std::ofstream(dir_ / "plain").put('x');
  EXPECT_EQ(open_error(dir_ / "plain" / "sub" / "s.sqlite"), os_error_text(ENOTDIR));
  EXPECT_EQ(open_error(dir_ / "plain" / "s.sqlite"), os_error_text(ENOTDIR));
  // The NUL is added as a counted string because a literal would end there. A C call given this
  // path would stop at the NUL and create "a", which the last check rules out.
  std::string with_nul = (dir_ / "a").string() + std::string(1, '\0') + "b";
  EXPECT_EQ(open_error(with_nul), "Could not open state database.: file name contained an unexpected NUL byte");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "a"));
}

// A relative name beginning with "file:" is a plain file, never a URI, so
// the file made private is the one SQLite uses.
TEST_F(DatabaseTest, FileColonNameOpensThatPlainFile) {
  auto saved = std::filesystem::current_path();
  // The name must be relative, or it would not begin with "file:". The working directory belongs
  // to the whole process, so it is put back before the first expectation.
  std::filesystem::current_path(dir_.path());
  std::string error = open_error("file:state.sqlite?mode=memory");
  std::filesystem::current_path(saved);
  EXPECT_EQ(error, "");
  EXPECT_TRUE(std::filesystem::is_regular_file(dir_ / "file:state.sqlite?mode=memory"));
  EXPECT_EQ(mode_of(dir_ / "file:state.sqlite?mode=memory"), 0600u);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "state.sqlite"));
  Raw raw(dir_ / "file:state.sqlite?mode=memory");
  EXPECT_EQ(raw.value("PRAGMA user_version"), 2);
}

// Another connection holding a read lock on a rollback-journal file keeps
// the WAL switch busy.
TEST_F(DatabaseTest, WalSwitchRetriesWhileBusy) {
  {
    Raw raw(file_);
    raw.exec("CREATE TABLE parent (id TEXT PRIMARY KEY NOT NULL, note TEXT); CREATE TABLE child (id INTEGER "
             "PRIMARY KEY, parent_id TEXT, v TEXT); INSERT INTO parent VALUES ('p', NULL); PRAGMA user_version = 2;");
  }
  // The reader below never lets go, so a 300 ms limit keeps the expected failure quick. The second
  // open gets 5000 ms, far beyond the 100 ms after which its reader commits.
  OpenTiming fast{std::chrono::milliseconds(300), std::chrono::milliseconds(10)};
  {
    Raw reader(file_);
    // BEGIN alone takes no lock; the SELECT takes the shared lock, and the open transaction keeps
    // it.
    reader.exec("BEGIN; SELECT * FROM parent;");
    EXPECT_EQ(open_error(file_, kMigrations, fast), "database is locked");
  }
  Raw reader(file_);
  reader.exec("BEGIN; SELECT * FROM parent;");
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    reader.exec("COMMIT");
  });
  std::string error = open_error(file_, kMigrations, OpenTiming{std::chrono::milliseconds(5000), std::chrono::milliseconds(10)});
  // The thread uses reader by reference, so it must finish before reader is destroyed at the end
  // of the test.
  release.join();
  EXPECT_EQ(error, "");
}

// Runs `open` in a cancellation scope that another thread stops shortly
// after; returns what the open ended with.
std::string open_under_cancel(const std::function<void()>& open) {
  rt::CancelScope scope;
  std::thread canceller([token = scope.token()] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    token.cancel("stop");
  });
  std::string outcome = "returned";
  try {
    open();
  } catch (const rt::Cancelled& c) {
    outcome = "cancelled: " + c.reason;
  } catch (const Error& e) {
    outcome = e.full_text();
  }
  canceller.join();
  return outcome;
}

// Both lock waits of an open (the WAL switch's retries, and the busy timeout
// of a connection waiting for the write lock) end when their scope is stopped,
// rather than running out their 5 seconds.
TEST_F(DatabaseTest, CancellationReachesEveryLockWait) {
  {
    Raw raw(file_);
    raw.exec("CREATE TABLE parent (id TEXT PRIMARY KEY NOT NULL, note TEXT); CREATE TABLE child (id INTEGER "
             "PRIMARY KEY, parent_id TEXT, v TEXT); INSERT INTO parent VALUES ('p', NULL); PRAGMA user_version = 2;");
  }
  {
    Raw reader(file_);  // a read lock on a rollback-journal file blocks the WAL switch
    reader.exec("BEGIN; SELECT * FROM parent;");
    EXPECT_EQ(open_under_cancel([&] { Database::open(file_.string(), kMigrations, kSchema); }), "cancelled: stop");
  }
  // With the reader gone this open completes and leaves the file in WAL mode, where readers no
  // longer block writers. The waits below therefore need a second writer.
  Database db = Database::open(file_.string(), kMigrations, kSchema);
  Raw writer(file_);
  writer.exec("BEGIN IMMEDIATE;");
  EXPECT_EQ(open_under_cancel([&] { Database::open(file_.string(), kMigrations, kSchema); }), "cancelled: stop");
  EXPECT_EQ(open_under_cancel([&] { db.execute_batch("BEGIN IMMEDIATE"); }), "cancelled: stop");
  // Without an explicit transaction the INSERT asks for the write lock itself, a different path
  // from the BEGIN IMMEDIATE above.
  EXPECT_EQ(open_under_cancel([&] { db.prepare("INSERT INTO parent VALUES ('q', NULL)").run(); }),
            "cancelled: stop");
  writer.exec("COMMIT;");
  // Nothing is left behind: the connection goes on normally.
  EXPECT_EQ(open_under_cancel([&] { db.prepare("INSERT INTO parent VALUES ('q', NULL)").run(); }), "returned");
}

// Work whose waiter has gone (its scope stopped while it ran) rolls back
// instead of committing, and says so with Cancelled.
TEST_F(DatabaseTest, ATransactionWhoseScopeStoppedRollsBack) {
  Database db = Database::open(file_.string(), kMigrations, kSchema);
  const rt::CancelToken token = rt::CancelToken::root();
  bool cancelled = false;
  {
    rt::CancelScope scope(token);
    try {
      db.immediate_transaction([&](Database& d) {
        d.prepare("INSERT INTO parent VALUES ('q', NULL)").run();
        // The INSERT has already succeeded, so no lock wait is left to notice the stop; it has to
        // be seen when the transaction is about to end.
        token.cancel("waiter gone");
      });
    } catch (const rt::Cancelled&) {
      cancelled = true;
    }
  }
  EXPECT_TRUE(cancelled);
  EXPECT_TRUE(db.is_autocommit());
  // A separate connection sees committed rows only, so 0 means that the INSERT never reached the
  // file.
  EXPECT_EQ(Raw(file_).value("SELECT count(*) FROM parent"), 0);
}

// An empty text parameter is the empty text, never NULL, whatever view holds it.
TEST_F(DatabaseTest, EmptyTextBindsAsText) {
  Database db = Database::open(file_.string(), kMigrations, kSchema);
  // A default view has a null data pointer while "" has a real one. SQLite binds a null text
  // pointer as NULL, for which typeof would give "null".
  for (std::string_view empty : {std::string_view(), std::string_view("")}) {
    Statement st = db.prepare("SELECT typeof(?1)");
    st.bind(1, empty);
    ASSERT_TRUE(st.step());
    EXPECT_EQ(st.column_text(0), "text");
  }
}

}  // namespace
}  // namespace tovra::state
