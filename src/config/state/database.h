// One open connection of a SQLite state database: opening with owner-only
// permissions, WAL journaling, versioned migrations and schema verification.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "rt/cancel.h"
#include "support/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace tovra::state {

// An error reported by SQLite. message() is SQLite's own text; code() the
// extended result code, so callers can tell a busy database from others.
class SqliteError : public Error {
 public:
  SqliteError(std::string message, int code) : Error(std::move(message)), code_(code) {}
  int code() const noexcept { return code_; }
  int primary_code() const noexcept { return code_ & 0xff; }

 private:
  int code_;
};

// One table a database must hold, with the columns it must have (more are
// allowed). Names are compared as exact text.
struct TableSchema {
  std::string_view table;
  std::vector<std::string_view> columns;
};

// A prepared statement of a Database. Parameters are numbered from 1, columns
// from 0. Must not outlive its Database. Not thread-safe. A call that waits
// for another connection's lock throws rt::Cancelled, not the busy error, when
// the thread's current cancellation scope stops the wait.
class Statement {
 public:
  Statement(sqlite3* db, sqlite3_stmt* stmt) noexcept : db_(db), stmt_(stmt) {}
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&&) = delete;
  ~Statement();

  Statement& bind(int index, std::string_view text);
  Statement& bind(int index, std::int64_t value);
  Statement& bind_null(int index);

  // Steps once: true when a row is available, false when done. Throws
  // SqliteError on failure.
  bool step();
  // Steps until done; throws SqliteError on failure.
  void run();

  bool column_is_null(int column) const;
  // The column as text; nullopt for NULL.
  std::optional<std::string> column_text(int column) const;
  std::int64_t column_int64(int column) const;

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_;
};

// Waits of the WAL switch in Database::open; a parameter only so that tests
// can shorten them.
struct OpenTiming {
  std::chrono::milliseconds wal_deadline{5000};
  std::chrono::milliseconds wal_retry{10};
};

// One open SQLite connection, owned by the value; dropping it closes the
// connection, which rolls back a transaction still open. Used by one thread
// at a time. Lock waits honour rt cancellation, as Statement's do.
class Database {
 public:
  // Opens (creating when missing) the database file at `path`, makes it and
  // its -wal/-shm companions owner-only (0600), switches it to WAL, applies
  // the migrations it lacks (migration i takes user_version i-1 to i) and
  // verifies tables, columns, references and integrity, all in one immediate
  // transaction. Throws Error: the file-system error, "Could not open state
  // database." with a cause, one of the schema sentences, or a SqliteError.
  // A failure after the transaction began leaves the file as it was. Every
  // wait for a lock (the WAL switch's retries, then the 5-second busy timeout
  // this connection keeps) honours the current rt cancellation scope and
  // throws rt::Cancelled when it is stopped.
  static Database open(const std::string& path, std::span<const std::string_view> migrations,
                       std::span<const TableSchema> expected, OpenTiming timing = {});

  Database(Database&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
  Database& operator=(Database&& other) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  // Executes every statement of `sql`; throws SqliteError.
  void execute_batch(const std::string& sql);
  // Throws SqliteError when `sql` does not prepare.
  Statement prepare(std::string_view sql);
  // True when no transaction is open.
  bool is_autocommit() const noexcept;
  // Rows changed by the last statement.
  std::int64_t changes() const noexcept;
  // ROLLBACK when a transaction is open; its own failure is ignored.
  void rollback_if_open() noexcept;

  // Runs fn(*this) between "BEGIN IMMEDIATE" and "COMMIT". Any failure of
  // fn or of the commit rolls back (when still open) and rethrows. When the
  // current rt scope is stopped before the commit begins (the caller who
  // waits for this work has gone), it rolls back and throws rt::Cancelled
  // instead: work nobody waits for changes nothing.
  template <class Fn>
  decltype(auto) immediate_transaction(Fn&& fn) {
    execute_batch("BEGIN IMMEDIATE");
    try {
      if constexpr (std::is_void_v<decltype(fn(*this))>) {
        fn(*this);
        rt::check_cancelled();
        commit();
      } else {
        auto result = fn(*this);
        rt::check_cancelled();
        commit();
        return result;
      }
    } catch (...) {
      rollback_if_open();
      throw;
    }
  }

 private:
  explicit Database(sqlite3* db) noexcept : db_(db) {}
  void commit();

  sqlite3* db_ = nullptr;
};

// A SqliteError from the connection's current error state.
SqliteError sqlite_error(sqlite3* db);

}  // namespace tovra::state
