// Databases for tests: a fresh PostgreSQL database per test (so tests run in parallel without
// seeing each other's tables) and an in-memory SQLite database, with sessions on a fake clock.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tests/support/fake_clock.h"
#include "tests/support/postgres.h"
#include "zelnor/base/error.h"
#include "zelnor/orm/session.h"

namespace zelnor::testsupport {

// A database created with a unique name on the server of server_dsn and dropped (with its
// connections closed) when the object is destroyed.
class TestDatabase {
 public:
  static Result<std::unique_ptr<TestDatabase>> Create(const std::string& server_dsn);
  ~TestDatabase();
  TestDatabase(const TestDatabase&) = delete;
  TestDatabase& operator=(const TestDatabase&) = delete;

  const std::string& name() const { return name_; }
  // A connection string for the new database (the server's, with dbname replaced).
  const std::string& dsn() const { return dsn_; }

 private:
  TestDatabase(std::string server_dsn, std::string name, std::string dsn)
      : server_dsn_(std::move(server_dsn)), name_(std::move(name)), dsn_(std::move(dsn)) {}
  std::string server_dsn_;
  std::string name_;
  std::string dsn_;
};

// A connection string equal to dsn with the database name replaced.
Result<std::string> WithDatabaseName(const std::string& dsn, const std::string& dbname);

// Fixture: a session on a fresh PostgreSQL database (skipped without a server, failed under
// CI=true).
class PostgresSessionTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Another pool on the same database.
  Result<orm::Session> OpenSession(orm::Options options = {}) const;

  FakeClock clock_;
  orm::Session db_;
  std::unique_ptr<TestDatabase> database_;
};

// Fixture: a session on an in-memory SQLite database.
class SqliteSessionTest : public ::testing::Test {
 protected:
  void SetUp() override;
  FakeClock clock_;
  orm::Session db_;
};

// Fixture parameterised by dialect ("postgres" or "sqlite"): a session on a fresh database of that
// kind.
//   INSTANTIATE_TEST_SUITE_P(Dialects, MyTest, ::testing::Values("postgres", "sqlite"));
class DialectSessionTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override;
  void TearDown() override;
  bool postgres() const { return GetParam() == orm::kPostgres; }
  // Another pool on the same database (PostgreSQL only; SQLite's in-memory database has one
  // connection).
  Result<orm::Session> OpenSession(orm::Options options = {}) const;

  FakeClock clock_;
  orm::Session db_;
  std::unique_ptr<TestDatabase> database_;
};

}  // namespace zelnor::testsupport
