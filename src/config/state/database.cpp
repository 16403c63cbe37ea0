/*
 * Turns a path into a ready SQLite connection: an owner-only file in WAL mode, migrated and
 * checked against the expected tables. Opening runs in a fixed order, with permissions set before
 * SQLite touches the file, the busy handler installed after the WAL switch, and migrations and
 * checks sharing one immediate transaction. Failed statements and batches go through one raising
 * function, which shares a thread-local slot with the busy handler so that a cancelled lock wait
 * surfaces as rt::Cancelled.
 */
#include "config/state/database.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <set>

#include "rt/cancel.h"
#include "support/text.h"

namespace tovra::state {

namespace {

constexpr int kBusyTimeoutMs = 5000;

// A busy wait stopped by cancellation ends the SQLite call with SQLITE_BUSY;
// the handler leaves the Cancelled here (it runs on the calling thread, and
// must not throw through SQLite) and the caller raises it instead of the busy
// error.
thread_local std::optional<rt::Cancelled> pending_cancel;

// SQLite's own busy-timeout schedule, but sleeping through rt so that a
// cancelled scope ends the wait at once.
int busy_wait(void* timeout_ms, int count) noexcept {
  // kTotals[i] is the sum of the delays before step i, for example kTotals[3] = 1 + 2 + 5 = 8, so
  // the two tables must change together. Past the tables each step adds the last delay: count 13
  // gives prior = 228 + 100 * 2 = 428.
  static constexpr int kDelays[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
  static constexpr int kTotals[] = {0, 1, 3, 8, 18, 33, 53, 78, 103, 128, 178, 228};
  constexpr int kSteps = sizeof kDelays / sizeof kDelays[0];
  // Count 0 starts a new wait, so a cancellation left by an earlier wait on this thread is
  // dropped.
  if (count == 0) pending_cancel.reset();
  int timeout = *static_cast<const int*>(timeout_ms);
  int delay, prior;
  if (count < kSteps) {
    delay = kDelays[count];
    prior = kTotals[count];
  } else {
    delay = kDelays[kSteps - 1];
    prior = kTotals[kSteps - 1] + delay * (count - (kSteps - 1));
  }
  // Trims the last sleep to what is left. With 5000 ms, count 58 has prior 4928 and sleeps 72
  // instead of 100; count 59 gets a negative delay and gives up.
  if (prior + delay > timeout) delay = timeout - prior;
  if (delay <= 0) return 0;
  try {
    rt::sleep_for(std::chrono::milliseconds(delay));
  } catch (const rt::Cancelled& c) {
    try {
      pending_cancel = c;
    } catch (...) {  // out of memory: the call then ends with the busy error
    }
    return 0;
  } catch (...) {
    return 0;
  }
  return 1;
}

[[noreturn]] void raise_error(SqliteError error) {
  // Empties the slot whatever the error is, so a stored cancellation cannot resurface with a later
  // failure. It replaces busy errors alone; other errors keep their own text and code.
  std::optional<rt::Cancelled> cancel = std::exchange(pending_cancel, std::nullopt);
  if (cancel && error.primary_code() == SQLITE_BUSY) throw *cancel;
  throw error;
}

[[noreturn]] void raise_sqlite(sqlite3* db) { raise_error(sqlite_error(db)); }

Error fs_error(int errnum) { return Error(os_error_text(errnum)); }

void create_parent_folders(const std::string& path) {
  std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (parent.empty()) return;
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  if (ec) throw fs_error(ec.value());
}

// Creating the file here, before SQLite opens it, means it starts out with mode 0600 at most. The
// mode given to open applies to a new file only, so the chmod narrows one that already existed.
void make_private_file(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) throw fs_error(errno);
  ::close(fd);
  if (::chmod(path.c_str(), 0600) != 0) throw fs_error(errno);
}

// The companion files need not exist, so a failed stat skips the file, while a failed chmod
// throws.
void make_companion_private(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return;
  if (::chmod(path.c_str(), 0600) != 0) throw fs_error(errno);
}

// With URI names enabled SQLite reads a name that begins with "file:" as a
// URI, which could name another file than the one made private above; "./"
// keeps such a relative name a plain file name.
std::string sqlite_file_name(const std::string& path) {
  if (path.starts_with("file:")) return "./" + path;
  return path;
}

// Switches to WAL, retrying while another connection holds the file; the
// busy timeout is 0 here so this loop does all the waiting.
void enable_wal(Database& db, const OpenTiming& timing) {
  auto deadline = std::chrono::steady_clock::now() + timing.wal_deadline;
  for (;;) {
    try {
      Statement stmt = db.prepare("PRAGMA journal_mode = WAL");
      std::string mode;
      if (stmt.step()) mode = stmt.column_text(0).value_or("");
      if (text::eq_ignore_ascii_case(mode, "wal")) return;
      throw Error("Could not enable state database WAL mode.");
    } catch (const SqliteError& e) {
      // The deadline is tested after an attempt, so even a zero deadline gives one try. Errors
      // other than busy are not retried.
      if (e.primary_code() != SQLITE_BUSY || std::chrono::steady_clock::now() >= deadline) throw;
    }
    rt::sleep_for(timing.wal_retry);
  }
}

// SQLite's internal tables, such as sqlite_sequence, are left out so that they don't count as
// unexpected ones.
std::vector<std::string> user_tables(Database& db) {
  Statement stmt =
      db.prepare("SELECT name FROM sqlite_schema WHERE type = 'table' AND name NOT LIKE 'sqlite_%'");
  std::vector<std::string> names;
  while (stmt.step()) names.push_back(stmt.column_text(0).value_or(""));
  return names;
}

// Expects an open transaction, so that the schema and its version number change together. With
// version 1 and two migrations, the loop runs index 1 alone and then sets user_version to 2.
void migrate(Database& db, std::span<const std::string_view> migrations) {
  std::int64_t version;
  {
    Statement stmt = db.prepare("PRAGMA user_version");
    version = stmt.step() ? stmt.column_int64(0) : 0;
  }
  // Tested before the cast below, where a negative version would become a huge number and be
  // reported as a newer database.
  if (version < 0) throw Error("Integer " + std::to_string(version) + " is out of range at index 0");
  std::size_t count = migrations.size();
  if (static_cast<std::uint64_t>(version) > count) {
    throw Error("State database is newer than this build supports.");
  }
  // Version 0 must mean an empty file; tables in it came from somewhere else, and migrating over
  // them could clash or mix schemas.
  if (version == 0 && !user_tables(db).empty()) {
    throw Error("Unversioned state database is not supported.");
  }
  for (std::size_t i = static_cast<std::size_t>(version); i < count; ++i) {
    db.execute_batch(std::string(migrations[i]));
    db.execute_batch("PRAGMA user_version = " + std::to_string(i + 1));
  }
}

void verify(Database& db, std::span<const TableSchema> expected) {
  std::vector<std::string> tables = user_tables(db);
  std::set<std::string_view> wanted;
  for (const auto& t : expected) wanted.insert(t.table);
  // Table names are unique, so equal sizes plus each found name being wanted means the two sets
  // are the same. An extra table therefore fails, unlike an extra column.
  bool same = tables.size() == wanted.size() &&
              std::all_of(tables.begin(), tables.end(),
                          [&](const std::string& name) { return wanted.count(name) > 0; });
  if (!same) throw Error("State database contains missing or unsupported tables.");

  for (const auto& t : expected) {
    Statement stmt = db.prepare("SELECT name FROM pragma_table_info(?1)");
    stmt.bind(1, t.table);
    std::set<std::string> have;
    while (stmt.step()) have.insert(stmt.column_text(0).value_or(""));
    for (auto column : t.columns) {
      if (have.count(std::string(column)) == 0) {
        throw Error("State database is missing required columns in " + std::string(t.table) + ".");
      }
    }
  }
  {
    Statement stmt = db.prepare("PRAGMA foreign_key_check");
    if (stmt.step()) throw Error("State database contains invalid references.");
  }
  {
    Statement stmt = db.prepare("PRAGMA quick_check");
    std::optional<std::string> result;
    if (stmt.step()) result = stmt.column_text(0);
    // A sound database yields the single row "ok". No row leaves the optional empty, which also
    // compares unequal and throws.
    if (result != "ok") throw Error("State database failed its integrity check.");
  }
}

}  // namespace

// Must run before another call on the connection, which could replace the error state read here.
SqliteError sqlite_error(sqlite3* db) {
  return SqliteError(sqlite3_errmsg(db), sqlite3_extended_errcode(db));
}

// ---- Statement ----

Statement::Statement(Statement&& other) noexcept
    : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement::~Statement() {
  if (stmt_) sqlite3_finalize(stmt_);
}

Statement& Statement::bind(int index, std::string_view text) {
  // SQLite binds a null pointer as NULL, and an empty view may carry one.
  const char* data = text.data() ? text.data() : "";
  // SQLITE_TRANSIENT makes SQLite copy the text, so the view may end right after the bind.
  if (sqlite3_bind_text64(stmt_, index, data, text.size(), SQLITE_TRANSIENT, SQLITE_UTF8) !=
      SQLITE_OK) {
    raise_sqlite(db_);
  }
  return *this;
}

Statement& Statement::bind(int index, std::int64_t value) {
  if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) raise_sqlite(db_);
  return *this;
}

Statement& Statement::bind_null(int index) {
  if (sqlite3_bind_null(stmt_, index) != SQLITE_OK) raise_sqlite(db_);
  return *this;
}

bool Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  raise_sqlite(db_);
}

void Statement::run() {
  while (step()) {
  }
}

bool Statement::column_is_null(int column) const {
  return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

std::optional<std::string> Statement::column_text(int column) const {
  if (column_is_null(column)) return std::nullopt;
  // The text is fetched before its size because fetching may convert the value, and the size must
  // be that of the converted text. Using the size keeps embedded NUL bytes.
  const unsigned char* text = sqlite3_column_text(stmt_, column);
  int size = sqlite3_column_bytes(stmt_, column);
  return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size));
}

// SQLite reads NULL as 0 here; column_is_null tells the two apart.
std::int64_t Statement::column_int64(int column) const { return sqlite3_column_int64(stmt_, column); }

// ---- Database ----

Database& Database::operator=(Database&& other) noexcept {
  if (this != &other) {
    if (db_) sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

Database::~Database() {
  if (db_) sqlite3_close_v2(db_);
}

void Database::execute_batch(const std::string& sql) {
  char* message = nullptr;
  int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    // The message belongs to SQLite, so it is copied before being freed.
    std::string text = message ? message : sqlite3_errstr(rc);
    sqlite3_free(message);
    raise_error(SqliteError(std::move(text), sqlite3_extended_errcode(db_)));
  }
}

Statement Database::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  // The length is passed, so the view needs no terminating NUL. Only the first statement in the
  // text is compiled.
  if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK) {
    raise_sqlite(db_);
  }
  return Statement(db_, stmt);
}

bool Database::is_autocommit() const noexcept { return sqlite3_get_autocommit(db_) != 0; }

std::int64_t Database::changes() const noexcept { return sqlite3_changes64(db_); }

void Database::rollback_if_open() noexcept {
  // SQLite may already have rolled back by itself after some errors, hence the check for an open
  // transaction.
  if (db_ && !is_autocommit()) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

// A COMMIT that fails as busy leaves the transaction open, so it is rolled back to release the
// write lock.
void Database::commit() {
  try {
    execute_batch("COMMIT");
  } catch (...) {
    rollback_if_open();
    throw;
  }
  rollback_if_open();
}

Database Database::open(const std::string& path, std::span<const std::string_view> migrations,
                        std::span<const TableSchema> expected, OpenTiming timing) {
  // A NUL would cut the name short below and change which file is touched.
  if (path.find('\0') != std::string::npos) {
    throw Error("Could not open state database.", {"file name contained an unexpected NUL byte"});
  }
  create_parent_folders(path);
  make_private_file(path);

  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(sqlite_file_name(path).c_str(), &raw,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
                               SQLITE_OPEN_NOMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    // SQLite can hand out a handle even when opening fails. Its message must be read before the
    // handle is closed.
    std::string cause = raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
    if (raw) sqlite3_close_v2(raw);
    throw Error("Could not open state database.", {cause});
  }
  // From here the value owns the handle, so a throw in a later step closes it.
  Database db(raw);
  sqlite3_extended_result_codes(raw, 1);
  sqlite3_busy_timeout(raw, 0);
  enable_wal(db, timing);
  // Static because SQLite keeps the pointer and passes it to busy_wait long after this function
  // returns.
  static constexpr int kTimeout = kBusyTimeoutMs;
  sqlite3_busy_handler(raw, busy_wait, const_cast<int*>(&kTimeout));
  // These settings belong to the connection and are made on each open. SQLite ignores a change of
  // foreign_keys inside a transaction, so they come before it.
  db.execute_batch(
      "PRAGMA foreign_keys = ON; PRAGMA synchronous = NORMAL; PRAGMA wal_autocheckpoint = 1000; "
      "PRAGMA journal_size_limit = 67108864;");
  // Taking the write lock before reading the version makes concurrent openers queue; the later one
  // then sees the new version and skips the migrations already applied.
  db.immediate_transaction([&](Database& d) {
    migrate(d, migrations);
    verify(d, expected);
  });
  make_companion_private(path + "-wal");
  make_companion_private(path + "-shm");
  return db;
}

}  // namespace tovra::state
