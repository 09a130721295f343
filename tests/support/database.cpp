#include "tests/support/database.h"

#include <libpq-fe.h>
#include <unistd.h>

#include <atomic>
#include <random>

#include "zelnor/base/context.h"

namespace zelnor::testsupport {

namespace {

std::string QuoteConnValue(const std::string& v) {
  std::string out = "'";
  for (char c : v) {
    if (c == '\'' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

Status RunOnServer(const std::string& dsn, const std::string& sql) {
  PGconn* conn = PQconnectdb(dsn.c_str());
  if (PQstatus(conn) != CONNECTION_OK) {
    Error e = Errorf("connect to %s: %s", dsn, std::string(PQerrorMessage(conn)));
    PQfinish(conn);
    return e;
  }
  PGresult* res = PQexec(conn, sql.c_str());
  Status st;
  if (PQresultStatus(res) != PGRES_COMMAND_OK) {
    st = Errorf("%s: %s", sql, std::string(PQresultErrorMessage(res)));
  }
  PQclear(res);
  PQfinish(conn);
  return st;
}

std::string UniqueName() {
  static std::atomic<uint64_t> counter{0};
  std::random_device rd;
  return "zt_" + std::to_string(getpid()) + "_" + std::to_string(++counter) + "_" +
         std::to_string(rd() % 1000000);
}

}  // namespace

Result<std::string> WithDatabaseName(const std::string& dsn, const std::string& dbname) {
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(dsn.c_str(), &err);
  if (opts == nullptr) {
    std::string msg = err != nullptr ? err : "invalid connection string";
    PQfreemem(err);
    return Fail(Errorf("parse %q: %s", dsn, msg));
  }
  std::string out;
  for (PQconninfoOption* o = opts; o->keyword != nullptr; ++o) {
    if (std::string(o->keyword) == "dbname" || o->val == nullptr || *o->val == '\0') continue;
    out += std::string(o->keyword) + "=" + QuoteConnValue(o->val) + " ";
  }
  PQconninfoFree(opts);
  out += "dbname=" + QuoteConnValue(dbname);
  return out;
}

Result<std::unique_ptr<TestDatabase>> TestDatabase::Create(const std::string& server_dsn) {
  const std::string name = UniqueName();
  Result<std::string> dsn = WithDatabaseName(server_dsn, name);
  if (!dsn) return Fail(dsn.error());
  if (Status st = RunOnServer(server_dsn, "CREATE DATABASE " + name); !st.ok())
    return Fail(st.error());
  return std::unique_ptr<TestDatabase>(new TestDatabase(server_dsn, name, std::move(*dsn)));
}

TestDatabase::~TestDatabase() {
  Status st = RunOnServer(server_dsn_, "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
  if (!st.ok()) ADD_FAILURE() << "drop test database: " << st.error().Text();
}

void PostgresSessionTest::SetUp() {
  ZELNOR_REQUIRE_POSTGRES(server);
  Result<std::unique_ptr<TestDatabase>> created = TestDatabase::Create(server);
  ASSERT_TRUE(created.has_value()) << created.error().Text();
  database_ = std::move(*created);
  Result<orm::Session> s = OpenSession();
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  db_ = std::move(*s);
}

void PostgresSessionTest::TearDown() {
  db_ = orm::Session();
  database_.reset();
}

Result<orm::Session> PostgresSessionTest::OpenSession(orm::Options options) const {
  if (!options.clock) options.clock = clock_.AsClock();
  return orm::Open(Context::Background(), orm::kPostgres, database_->dsn(), std::move(options));
}

void SqliteSessionTest::SetUp() {
  orm::Options options;
  options.clock = clock_.AsClock();
  Result<orm::Session> s = orm::Open(Context::Background(), orm::kSqlite, ":memory:", options);
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  db_ = std::move(*s);
}

void DialectSessionTest::SetUp() {
  if (GetParam() == orm::kSqlite) {
    orm::Options options;
    options.clock = clock_.AsClock();
    Result<orm::Session> s = orm::Open(Context::Background(), orm::kSqlite, ":memory:", options);
    ASSERT_TRUE(s.has_value()) << s.error().Text();
    db_ = std::move(*s);
    return;
  }
  ZELNOR_REQUIRE_POSTGRES(server);
  Result<std::unique_ptr<TestDatabase>> created = TestDatabase::Create(server);
  ASSERT_TRUE(created.has_value()) << created.error().Text();
  database_ = std::move(*created);
  Result<orm::Session> s = OpenSession();
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  db_ = std::move(*s);
}

void DialectSessionTest::TearDown() {
  db_ = orm::Session();
  database_.reset();
}

Result<orm::Session> DialectSessionTest::OpenSession(orm::Options options) const {
  if (database_ == nullptr) return Fail(Errorf("no second session on %s", GetParam()));
  if (!options.clock) options.clock = clock_.AsClock();
  return orm::Open(Context::Background(), orm::kPostgres, database_->dsn(), std::move(options));
}

}  // namespace zelnor::testsupport
