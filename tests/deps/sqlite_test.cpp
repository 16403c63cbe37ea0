// SQLite: the compiled-in amalgamation is new enough and has JSON functions.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

namespace {

// Gives each test its own in-memory database, so row ids start at 1 and no rows carry over from
// another test.
class SqliteJson : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(sqlite3_open(":memory:", &db_), SQLITE_OK);
    // NOT NULL is needed beside the CHECK: json_valid(NULL) is NULL, and SQLite lets a CHECK that
    // yields NULL pass.
    ASSERT_EQ(exec("CREATE TABLE records (id INTEGER PRIMARY KEY, payload TEXT NOT NULL CHECK(json_valid(payload)))"),
              SQLITE_OK)
        << sqlite3_errmsg(db_);
  }
  // sqlite3_close refuses with SQLITE_BUSY while a statement is open, which is why the tests
  // finalize theirs.
  void TearDown() override { sqlite3_close(db_); }

  int exec(const std::string& sql) { return sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr); }

  // Inserts through a bound parameter, as the program will.
  int insert(const std::string& payload) {
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(db_, "INSERT INTO records (payload) VALUES (?1)", -1, &stmt, nullptr);
    if (rc != SQLITE_OK) return rc;
    // The length is passed explicitly, and SQLITE_TRANSIENT makes SQLite take its own copy of the
    // bytes.
    sqlite3_bind_text(stmt, 1, payload.data(), static_cast<int>(payload.size()), SQLITE_TRANSIENT);
    // The step's code is the return value: SQLITE_DONE for a stored row, SQLITE_CONSTRAINT for a
    // refused one.
    rc = sqlite3_step(stmt);
    sqlite3_finalize(stmt);
    return rc;
  }

  sqlite3* db_ = nullptr;
};

TEST(Sqlite, VersionIsAtLeast341) {
  // The number is major * 1000000 + minor * 1000 + patch, so 3.41.0 is 3041000.
  EXPECT_GE(sqlite3_libversion_number(), 3041000) << sqlite3_libversion();
  // Catches a header and a linked library that come from different releases.
  EXPECT_EQ(sqlite3_libversion_number(), SQLITE_VERSION_NUMBER);
}

TEST_F(SqliteJson, CheckConstraintAcceptsValidJson) {
  for (const char* payload : {R"({"a":1,"b":[true,null,"x"]})", "[]", "\"text\"", "12.5"}) {
    EXPECT_EQ(insert(payload), SQLITE_DONE) << payload << ": " << sqlite3_errmsg(db_);
  }
  sqlite3_stmt* stmt = nullptr;
  // Row 1 is the first payload inserted above. Path indexes count from zero, so b[2] is the third
  // element, and json_extract returns it as text without its quotes.
  ASSERT_EQ(sqlite3_prepare_v2(db_, "SELECT json_extract(payload, '$.b[2]') FROM records WHERE id = 1", -1, &stmt,
                               nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  // The column text belongs to the statement, so it is compared before the finalize.
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)), "x");
  sqlite3_finalize(stmt);
}

TEST_F(SqliteJson, CheckConstraintRefusesInvalidJson) {
  for (const char* payload : {"{", "{'a':1}", "[1,]", "not json", ""}) {
    EXPECT_EQ(insert(payload), SQLITE_CONSTRAINT) << "accepted: '" << payload << "'";
    // The step reports only the primary code; the extended code shows that the CHECK refused the
    // row and not another constraint.
    EXPECT_EQ(sqlite3_extended_errcode(db_), SQLITE_CONSTRAINT_CHECK) << payload;
  }
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db_, "SELECT count(*) FROM records", -1, &stmt, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(stmt, 0), 0);
  sqlite3_finalize(stmt);
}

}  // namespace
