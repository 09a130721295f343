// Databases for tests: a PostgreSQL database of its own per test (so tests run in parallel without
// seeing each other's tables) and an in-memory SQLite database, with sessions on a fake clock.
//
// Creating a PostgreSQL database costs a quarter of a second of the server's time, and ctest runs
// every test in a process of its own, so test databases are pooled on the server (named
// zt_pool_...): a process claims one with an advisory lock on a connection it keeps for its life,
// resets it to the state of a new one (its connections ended and waited for, every schema dropped,
// an empty public schema, no large objects or database settings) and keeps it for its next tests;
// when the process ends, its lock goes and the next process takes the database. The session
// fixtures below reset their database on their own session as the test ends, and the next taker
// (of this process, or of the next through the slot's lock file) takes it without a reset and
// without a connection for one (every new backend costs the server a fork). A database is
// never used by two processes at once, so test binaries run in parallel (ctest -j) as before; the
// pool grows to the most databases in use at once and stays on the server for the next run. On the
// server scripts/test starts, which only this machine's processes reach, the claim is a file lock
// in the folder ZELNOR_TEST_POSTGRES_LOCK_DIR names and the databases are zt_slot_N: a test then
// opens no claim connection.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/fake_clock.h"
#include "tests/support/postgres.h"
#include "tests/support/status_matchers.h"
#include "zelnor/base/error.h"
#include "zelnor/orm/session.h"

namespace zelnor::testsupport {

// A database of the pool on the server of server_dsn, empty as a new one, for this object alone.
// When the object is destroyed, the database goes back to this process's pool; the next test that
// takes it resets it (or drops it and takes another, when it cannot be reset), unless ResetThrough
// reset it already.
class TestDatabase {
 public:
  static Result<std::unique_ptr<TestDatabase>> Create(const std::string& server_dsn);
  // A new database made with the options of CREATE DATABASE given (for one of another collation:
  // "TEMPLATE template0 LOCALE_PROVIDER icu ICU_LOCALE 'und'"). It is never handed to another
  // test: it is dropped when the object is destroyed.
  static Result<std::unique_ptr<TestDatabase>> CreateWith(const std::string& server_dsn,
                                                          const std::string& create_options);
  ~TestDatabase();
  TestDatabase(const TestDatabase&) = delete;
  TestDatabase& operator=(const TestDatabase&) = delete;

  const std::string& name() const { return name_; }
  // Resets the database on a connection of s (whose test is over: every other connection is
  // ended), so that the next test takes it without a connection of its own for the reset. When
  // that fails, the next test resets it as before.
  void ResetThrough(const orm::Session& s);
  // A connection string for the new database (the server's, with dbname replaced).
  const std::string& dsn() const { return dsn_; }

 private:
  TestDatabase(std::string server_dsn, std::string name, std::string dsn, bool reusable)
      : server_dsn_(std::move(server_dsn)),
        name_(std::move(name)),
        dsn_(std::move(dsn)),
        reusable_(reusable) {}
  std::string server_dsn_;
  std::string name_;
  std::string dsn_;
  bool reusable_ = true;  // handed to the process's next test once reset
  bool clean_ = false;    // reset by ResetThrough
};

// A connection string equal to dsn with the database name replaced.
Result<std::string> WithDatabaseName(const std::string& dsn, const std::string& dbname);

// Records the statements that sessions send, through their observer (orm::Options::observer),
// and fails chosen ones unsent:
//
//   statements_.Clear();
//   ZELNOR_ASSERT_OK(store.Op(ctx, ...));
//   EXPECT_EQ(statements_.Sql(), (std::vector<std::string>{"BEGIN", "SELECT ...", "COMMIT"}));
//   statements_.FailAt(2, Errorf("injected"));  // the second statement from now fails unsent
//
// Thread-safe. It must outlive the sessions whose observer it is.
class StatementRecorder {
 public:
  struct Statement {
    std::string sql;
    std::vector<orm::Value> args;
    int depth = 0;
    bool refused = false;  // failed unsent by FailAt
    int64_t rows = 0;
    Error err;
    std::chrono::nanoseconds duration{0};
  };

  // An observer that reports to this recorder.
  orm::StatementObserver Observer() const;

  // The statements sent and refused since the last Clear, in the order they ended.
  std::vector<Statement> Statements() const;
  // Their texts.
  std::vector<std::string> Sql() const;
  // The count of statements sent (refused ones not counted).
  size_t Sent() const;
  void Clear();
  // The n-th statement from now (1: the next one) fails unsent with err; so does every later one
  // when sticky is set. Cleanup statements (ROLLBACK) are never refused.
  void FailAt(size_t n, Error err, bool sticky = false);

 private:
  mutable std::mutex mu_;
  std::vector<Statement> statements_;
  size_t seen_ = 0;     // statements seen by before since FailAt
  size_t fail_at_ = 0;  // 0: none
  bool sticky_ = false;
  Error fault_;
};

// Fixture: a session on a fresh PostgreSQL database (skipped without a server, failed under
// CI=true). The statements of db_ (and of sessions from OpenSession without an observer of their
// own) are recorded in statements_.
class PostgresSessionTest : public ::testing::Test {
 protected:
  // The test database is reset on the fixture's session once the test and the derived fixture
  // are gone (in the destructor: their sessions are closed by then).
  ~PostgresSessionTest() override;
  void SetUp() override;
  // Another pool on the same database.
  Result<orm::Session> OpenSession(orm::Options options = {}) const;

  FakeClock clock_;
  StatementRecorder statements_;
  orm::Session db_;
  std::unique_ptr<TestDatabase> database_;
};

// Fixture: a session on an in-memory SQLite database (statements recorded in statements_).
class SqliteSessionTest : public ::testing::Test {
 protected:
  void SetUp() override;
  FakeClock clock_;
  StatementRecorder statements_;
  orm::Session db_;
};

// Fixture parameterised by dialect ("postgres" or "sqlite"): a session on a fresh database of that
// kind (statements recorded in statements_).
//   INSTANTIATE_TEST_SUITE_P(Dialects, MyTest, ::testing::Values("postgres", "sqlite"));
class DialectSessionTest : public ::testing::TestWithParam<std::string> {
 protected:
  // The test database is reset on the fixture's session once the test and the derived fixture
  // are gone (in the destructor: their sessions are closed by then).
  ~DialectSessionTest() override;
  void SetUp() override;
  bool postgres() const { return GetParam() == orm::kPostgres; }
  // Another pool on the same database (PostgreSQL only; SQLite's in-memory database has one
  // connection).
  Result<orm::Session> OpenSession(orm::Options options = {}) const;

  FakeClock clock_;
  StatementRecorder statements_;
  orm::Session db_;
  std::unique_ptr<TestDatabase> database_;
};

// Copies the row of `table` whose column `key` is 'template' once for each i from `from` to `to`
// (generate_series), every column taken from the template but the overridden ones (SQL over i,
// from code), then deletes the template: a large seed in two statements whatever the columns.
Status CopyTemplateRows(const Context& ctx, const orm::Session& db, const std::string& table,
                        const std::string& key, const std::map<std::string, std::string>& overrides,
                        int64_t from, int64_t to);

}  // namespace zelnor::testsupport
