// What the process sets up while it still has one thread.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "main/process.h"

namespace {

// SQLite initialises itself on first use, which two threads opening their
// first database at once would race through: it must be done already.
TEST(StartProcess, InitialisesSqliteBeforeAnyThreadOpensADatabase) {
  tovra::main::start_process();
  // SQLite refuses a change of its configuration once it is initialised.
  EXPECT_EQ(::sqlite3_config(SQLITE_CONFIG_URI, 0), SQLITE_MISUSE);
}

}  // namespace
