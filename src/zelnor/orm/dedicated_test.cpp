// A dedicated connection (WithDedicatedConnection) on PostgreSQL and SQLite, and sessions of other
// dialects (UnconnectedSession).

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "tests/support/database.h"
#include "tests/support/status_matchers.h"
#include "zelnor/orm/records_testing.h"
#include "zelnor/orm/session.h"

namespace zelnor::orm {
namespace {

using testsupport::Probe;

constexpr int64_t kLockKey = 707070;

class DedicatedPostgresTest : public testsupport::PostgresSessionTest {
 protected:
  const Context ctx_ = Context::Background();

  // The backend process of the connection s runs its next statement on.
  int64_t BackendPid(const Session& s) {
    int64_t pid = 0;
    Result<bool> r = s.ScanRow(ctx_, &pid, "SELECT pg_backend_pid()");
    EXPECT_EQ(r, Result<bool>(true)) << (r ? "" : r.error().Text());
    return pid;
  }
  // The value of the custom setting zelnor.probe on the connection s uses ("" when unset).
  std::string ProbeSetting(const Session& s) {
    std::string v;
    Result<bool> r =
        s.ScanRow(ctx_, &v, "SELECT coalesce(current_setting('zelnor.probe', true), '')");
    EXPECT_EQ(r, Result<bool>(true)) << (r ? "" : r.error().Text());
    return v;
  }
  // Holders of the session-level advisory lock kLockKey, as pg_locks reports them.
  int64_t LockHolders(const Session& s) {
    int64_t n = -1;
    Result<bool> r = s.ScanRow(ctx_, &n,
                               "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND "
                               "granted AND objid = ? AND database = (SELECT oid FROM "
                               "pg_database WHERE datname = current_database())",
                               kLockKey);
    EXPECT_EQ(r, Result<bool>(true)) << (r ? "" : r.error().Text());
    return n;
  }
};

TEST_F(DedicatedPostgresTest, SessionStateStaysOnTheDedicatedConnection) {
  Options options;
  options.max_open = 2;
  Result<Session> pool = OpenSession(options);
  ZELNOR_ASSERT_OK(pool);

  int64_t dedicated_pid = 0;
  Status st = pool->WithDedicatedConnection(ctx_, [&](Session& conn) -> Status {
    EXPECT_TRUE(conn.OnDedicatedConnection());
    EXPECT_FALSE(conn.InTransaction());
    dedicated_pid = BackendPid(conn);
    if (Result<int64_t> r = conn.Exec(ctx_, "SELECT pg_advisory_lock(?)", kLockKey); !r) {
      return Fail(r.error());
    }
    if (Status s = conn.ExecScript(ctx_, "SET zelnor.probe = 'dedicated'; SET lock_timeout = '5s'");
        !s) {
      return Fail(s.error());
    }
    // Every statement of the callback's session runs on the same connection, which keeps what
    // the statements before it set.
    EXPECT_EQ(BackendPid(conn), dedicated_pid);
    EXPECT_EQ(ProbeSetting(conn), "dedicated");
    // A transaction begun there runs on it too (and sees its session settings).
    Status tx = conn.Transaction(ctx_, [&](Session& t) -> Status {
      EXPECT_EQ(BackendPid(t), dedicated_pid);
      EXPECT_EQ(ProbeSetting(t), "dedicated");
      return Ok();
    });
    ZELNOR_EXPECT_OK(tx);
    // Meanwhile the pool serves other statements on its own connections, which see neither.
    EXPECT_EQ(ProbeSetting(*pool), "");
    EXPECT_NE(BackendPid(*pool), dedicated_pid);
    EXPECT_EQ(LockHolders(*pool), 1);
    return Ok();
  });
  ZELNOR_ASSERT_OK(st);

  // The connection was closed, not given back: the lock is free again (a blocking attempt from
  // the pool gets it once the old backend has gone), and neither pooled connection (max_open 2:
  // its place was freed) carries the setting.
  auto [ctx, cancel] = WithTimeout(ctx_, std::chrono::seconds(10));
  Result<Session> a = pool->Begin(ctx);
  ZELNOR_ASSERT_OK(a);
  Result<Session> b = pool->Begin(ctx);
  ZELNOR_ASSERT_OK(b);
  ZELNOR_ASSERT_OK(a->AdvisoryXactLock(ctx, kLockKey));
  for (const Session* s : {&*a, &*b}) {
    EXPECT_NE(BackendPid(*s), dedicated_pid);
    EXPECT_EQ(ProbeSetting(*s), "");
  }
  int64_t old_backends = -1;
  ASSERT_EQ(
      b->ScanRow(ctx_, &old_backends, "SELECT count(*) FROM pg_locks WHERE pid = ?", dedicated_pid),
      Result<bool>(true));
  EXPECT_EQ(old_backends, 0);
  ZELNOR_ASSERT_OK(a->Commit(ctx_));
  ZELNOR_ASSERT_OK(b->Commit(ctx_));
  EXPECT_EQ(LockHolders(*pool), 0);
}

TEST_F(DedicatedPostgresTest, CreateIndexConcurrently) {
  ZELNOR_ASSERT_OK(db_.AutoMigrate<Probe>(ctx_));
  Status st = db_.WithDedicatedConnection(ctx_, [&](Session& conn) -> Status {
    // Not inside a transaction block, even on the dedicated connection.
    Status in_tx = conn.Transaction(ctx_, [&](Session& tx) -> Status {
      Result<int64_t> r = tx.Exec(ctx_, "CREATE INDEX CONCURRENTLY idx_probes_big ON probes (big)");
      return r ? Ok() : Status(r.error());
    });
    EXPECT_EQ(SqlState(in_tx.error()), "25001") << in_tx.error().Text();
    if (Result<int64_t> r =
            conn.Exec(ctx_, "CREATE INDEX CONCURRENTLY idx_probes_big ON probes (big)");
        !r) {
      return Fail(r.error());
    }
    return conn.ExecScript(
        ctx_, "CREATE INDEX CONCURRENTLY IF NOT EXISTS idx_probes_medium ON probes (medium)");
  });
  ZELNOR_ASSERT_OK(st);
  for (const char* index : {"idx_probes_big", "idx_probes_medium"}) {
    bool valid = false;
    ASSERT_EQ(db_.ScanRow(ctx_, &valid,
                          "SELECT indisvalid FROM pg_index WHERE indexrelid = CAST(? AS regclass)",
                          index),
              Result<bool>(true))
        << index;
    EXPECT_TRUE(valid) << index;
  }
}

TEST_F(DedicatedPostgresTest, RulesOfTheCallback) {
  // Refused inside a transaction, before any connection is taken.
  Status st = db_.Transaction(ctx_, [&](Session& tx) -> Status {
    Status inner = tx.WithDedicatedConnection(ctx_, [](Session&) { return Ok(); });
    EXPECT_TRUE(inner.error().Is(ErrInvalidTransaction)) << inner.error().Text();
    EXPECT_NE(inner.error().Text().find("inside a transaction"), std::string::npos);
    return Ok();
  });
  ZELNOR_ASSERT_OK(st);

  // The callback's error comes back as it came; a copy of its session that outlives it is closed,
  // and so is a transaction left open on it.
  const Error kBoom = Error::New("boom");
  Session escaped;
  Session open_tx;
  st = db_.WithDedicatedConnection(ctx_, [&](Session& conn) -> Status {
    escaped = conn;
    Result<Session> tx = conn.Begin(ctx_);
    if (!tx) return Fail(tx.error());
    // Already inside that transaction: a second Begin on the connection is refused.
    EXPECT_EQ(conn.Begin(ctx_).error(), ErrInvalidTransaction);
    open_tx = *tx;
    // Called inside the callback, it takes another connection.
    int64_t outer = BackendPid(conn);
    Status nested = conn.WithDedicatedConnection(ctx_, [&](Session& other) -> Status {
      EXPECT_NE(BackendPid(other), outer);
      return Ok();
    });
    ZELNOR_EXPECT_OK(nested);
    return kBoom;
  });
  EXPECT_EQ(st.error(), kBoom);
  EXPECT_EQ(escaped.Exec(ctx_, "SELECT 1").error(), ErrConnDone);
  EXPECT_EQ(escaped.ExecScript(ctx_, "SELECT 1").error(), ErrConnDone);
  EXPECT_EQ(escaped.Begin(ctx_).error(), ErrConnDone);
  EXPECT_EQ(open_tx.Exec(ctx_, "SELECT 1").error(), ErrConnDone);
  EXPECT_EQ(open_tx.Commit(ctx_).error(), ErrConnDone);
  EXPECT_FALSE(db_.OnDedicatedConnection());
  ZELNOR_EXPECT_OK(db_.Exec(ctx_, "SELECT 1"));
}

class DedicatedSqliteTest : public testsupport::SqliteSessionTest {
 protected:
  const Context ctx_ = Context::Background();
};

TEST_F(DedicatedSqliteTest, InMemoryDatabaseRefuses) {
  ZELNOR_ASSERT_OK(db_.AutoMigrate<Probe>(ctx_));
  bool ran = false;
  Status st = db_.WithDedicatedConnection(ctx_, [&](Session&) {
    ran = true;
    return Ok();
  });
  EXPECT_TRUE(st.error().Is(ErrUnsupported)) << st.error().Text();
  EXPECT_FALSE(ran);
  // The database is still there.
  EXPECT_EQ(db_.HasTable(ctx_, "probes"), Result<bool>(true));
}

TEST(DedicatedSqliteFileTest, FileDatabaseGetsAConnectionOfItsOwn) {
  const Context ctx = Context::Background();
  std::string dir_template =
      (std::filesystem::temp_directory_path() / "zelnor-dedicated-XXXXXX").string();
  ASSERT_NE(mkdtemp(dir_template.data()), nullptr);
  const std::filesystem::path dir = dir_template;
  {
    Result<Session> db = Open(ctx, kSqlite, (dir / "db.sqlite").string());
    ZELNOR_ASSERT_OK(db);
    ZELNOR_ASSERT_OK(db->AutoMigrate<Probe>(ctx));
    auto temp_tables = [&](const Session& s) {
      int64_t n = -1;
      EXPECT_EQ(
          s.ScanRow(ctx, &n, "SELECT count(*) FROM sqlite_temp_master WHERE name = 'scratch'"),
          Result<bool>(true));
      return n;
    };
    Status st = db->WithDedicatedConnection(ctx, [&](Session& conn) -> Status {
      if (Status s = conn.ExecScript(ctx, "CREATE TEMP TABLE scratch (x integer)"); !s.ok())
        return s;
      EXPECT_EQ(temp_tables(conn), 1);
      EXPECT_EQ(temp_tables(*db), 0);
      // Writes through the dedicated connection reach the shared file.
      Probe p;
      p.Code = "dedicated";
      return conn.Transaction(ctx, [&](Session& tx) { return tx.Create(ctx, &p); });
    });
    ZELNOR_ASSERT_OK(st);
    EXPECT_EQ(temp_tables(*db), 0);
    EXPECT_EQ(db->Model<Probe>().Where("code = ?", "dedicated").Count(ctx), Result<int64_t>(1));
  }
  std::filesystem::remove_all(dir);
}

TEST(UnconnectedSessionTest, ReportsItsDialectAndFailsEveryStatement) {
  const Context ctx = Context::Background();
  Session s = UnconnectedSession("mysql");
  EXPECT_TRUE(s.IsOpen());
  EXPECT_EQ(s.Dialect(), "mysql");
  EXPECT_EQ(s.WithClock([] { return Time::Date(2024, 1, 2, 3, 4, 5, 0, 0); }).Dialect(), "mysql");

  Probe p;
  std::vector<Probe> found;
  const std::vector<std::pair<std::string, Error>> cases = {
      {"Exec", s.Exec(ctx, "SELECT ?", 1).error()},
      {"ExecScript", s.ExecScript(ctx, "SELECT 1").error()},
      {"Query", s.Query(ctx, "SELECT 1").error()},
      {"Transaction", s.Transaction(ctx, [](Session&) { return Ok(); }).error()},
      {"Begin", s.Begin(ctx).error()},
      {"WithDedicatedConnection",
       s.WithDedicatedConnection(ctx, [](Session&) { return Ok(); }).error()},
      {"Create", s.Create(ctx, &p).error()},
      {"First", s.Model<Probe>().Where("id = ?", 1).First(ctx, &p).error()},
      {"Find", s.Model<Probe>().Find(ctx, &found).error()},
      {"Count", s.Model<Probe>().Count(ctx).error()},
      {"AutoMigrate", s.AutoMigrate<Probe>(ctx).error()},
      {"HasTable", s.HasTable(ctx, "probes").error()},
      {"HasConstraint", s.HasConstraint(ctx, "probes", "chk").error()},
      {"Columns", s.Columns(ctx, "probes").error()},
  };
  for (const auto& [op, err] : cases) {
    EXPECT_TRUE(err.Is(ErrNoDatabase)) << op << ": " << err.Text();
    EXPECT_EQ(err.Text(), "orm: no database behind the session (dialect \"mysql\")") << op;
  }
  // What the session refuses by dialect is refused before any statement.
  EXPECT_TRUE(s.AdvisoryXactLock(ctx, 1).error().Is(ErrUnsupported));
  // A wrong statement is still reported as such.
  EXPECT_FALSE(s.Exec(ctx, "SELECT ?, ?", 1).error().Is(ErrNoDatabase));
  // Any name, also a supported one.
  Session pg = UnconnectedSession(std::string(kPostgres));
  EXPECT_EQ(pg.Dialect(), kPostgres);
  EXPECT_TRUE(pg.AdvisoryXactLock(ctx, 1).error().Is(ErrNoDatabase));
}

}  // namespace
}  // namespace zelnor::orm
