// Behaviours particular to the SQLite dialect.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string_view>
#include <thread>

#include "tests/support/database.h"
#include "tests/support/status_matchers.h"
#include "zelnor/orm/records_testing.h"
#include "zelnor/orm/session.h"

namespace zelnor::orm {
namespace {

using testsupport::Probe;

// The session db_ comes from the base fixture. ctx_ carries no deadline, so nothing in these tests
// is cut short by time.
class SqliteTest : public testsupport::SqliteSessionTest {
 protected:
  const Context ctx_ = Context::Background();
};

// SQLite has no server to wait for: what a statement runs meanwhile runs once, before it; not
// at all for a statement that cannot be compiled.
TEST_F(SqliteTest, MeanwhileRunsOnceWithTheStatement) {
  int runs = 0;
  const std::function<void()> count = [&] { ++runs; };
  Result<ResultSet> rs = db_.QueryArgsMeanwhile(ctx_, "SELECT ? + 1", {int64_t{41}}, count);
  ZELNOR_ASSERT_OK(rs);
  EXPECT_EQ(rs->At(0, 0).int_value(), 42);
  EXPECT_EQ(runs, 1);
  // One placeholder but no argument: the call fails and count must not run, so runs keeps the 1
  // from the statement before.
  EXPECT_FALSE(db_.QueryArgsMeanwhile(ctx_, "SELECT ?", {}, count).has_value());
  EXPECT_EQ(runs, 1);
}

// Both the waiting and the trying form report ErrUnsupported instead of claiming success, so a
// caller that relies on the lock for exclusion finds out.
TEST_F(SqliteTest, AdvisoryLocksAreUnsupported) {
  EXPECT_TRUE(db_.AdvisoryXactLock(ctx_, 1).error().Is(ErrUnsupported));
  EXPECT_TRUE(db_.TryAdvisoryXactLock(ctx_, 1).error().Is(ErrUnsupported));
}

// PostgreSQL's collation "C" is byte order here too, so SQL written for both dialects can use it.
TEST_F(SqliteTest, CollationCIsByteOrder) {
  struct Case {
    const char* a;
    const char* b;
    bool less;
  };
  // 'B' is 0x42 and 'a' is 0x61, so "B-2" sorts first here, where an order that ignores case would
  // put "a-1" first. 0xc3 lies above 'z' (0x7a) only when bytes compare as unsigned.
  const Case cases[] = {
      {"B-2", "a-1", true}, {"a-1", "B-2", false},    {"a", "ab", true}, {"ab", "a", false},
      {"", "a", true},      {"\xc3\xa9", "z", false},  // UTF-8 bytes above ASCII
      {"a", "a", false},
  };
  for (const Case& c : cases) {
    Result<ResultSet> rs = db_.Query(
        ctx_, R"(SELECT ? COLLATE "C" < ? COLLATE "C", ? = ? COLLATE "C")", c.a, c.b, c.a, c.b);
    ZELNOR_ASSERT_OK(rs);
    EXPECT_EQ(rs->At(0, 0).int_value() != 0, c.less) << c.a << " < " << c.b;
    EXPECT_EQ(rs->At(0, 1).int_value() != 0, std::string_view(c.a) == c.b) << c.a << " = " << c.b;
  }
}

TEST_F(SqliteTest, TablesFromRecordsAndScripts) {
  ZELNOR_ASSERT_OK(db_.AutoMigrate<Probe>(ctx_));
  Result<std::vector<std::string>> ddl = db_.CreateTableStatements(SchemaOf<Probe>());
  ZELNOR_ASSERT_OK(ddl);
  // rfind with position 0 can match only at the start, so a result of 0 means the statement begins
  // with this text.
  EXPECT_EQ(
      (*ddl)[0].rfind(
          "CREATE TABLE IF NOT EXISTS \"probes\" (\"id\" integer PRIMARY KEY AUTOINCREMENT,", 0),
      0u)
      << (*ddl)[0];
  Result<std::vector<ColumnInfo>> columns = db_.Columns(ctx_, "probes");
  ZELNOR_ASSERT_OK(columns);
  for (const ColumnInfo& c : *columns) {
    EXPECT_TRUE(c.nullable_known) << c.name;
    if (c.name == "status") {
      EXPECT_FALSE(c.nullable);
      // The default is reported as an SQL expression, so the quotes belong to the expected value.
      EXPECT_EQ(c.default_sql, std::optional<std::string>("'new'"));
    }
  }
  // A partial record adds what is missing to an existing table.
  ZELNOR_ASSERT_OK(db_.AutoMigrate<testsupport::ProbeV2>(ctx_));
  EXPECT_EQ(db_.HasColumn(ctx_, "probes", "extra"), Result<bool>(true));

  // Times are stored as sortable text in UTC.
  Probe p;
  p.Code = "t";
  // 05:06:07 at one hour east of UTC with 8000 nanoseconds, which is 04:06:07.000008 in UTC.
  p.At = Time::Date(2024, 3, 4, 5, 6, 7, 8000, 3600);
  ZELNOR_ASSERT_OK(db_.Create(ctx_, &p));
  // Scanning into a string shows the text as stored; a Time would hide its form.
  std::string stored;
  ASSERT_EQ(db_.ScanRow(ctx_, &stored, "SELECT at FROM probes WHERE id = ?", p.ID),
            Result<bool>(true));
  EXPECT_EQ(stored, "2024-03-04 04:06:07.000008+00:00");
  // The bound is 8 microseconds before the stored time, so the row counts only if the fraction
  // takes part in the comparison.
  EXPECT_EQ(db_.Model<Probe>().Where("at > ?", Time::Date(2024, 3, 4, 4, 6, 7, 0, 0)).Count(ctx_),
            Result<int64_t>(1));
}

TEST(SqliteFileTest, ConnectionsOfOnePoolWaitForEachOtherWithTheContext) {
  // mkstemp replaces the X's in place, so this must be a writable array.
  char path[] = "/tmp/orm_sqlite_XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  const Context ctx = Context::Background();
  {
    // The inner scope closes the session before the file is unlinked.
    Result<Session> db = Open(ctx, kSqlite, path);
    ZELNOR_ASSERT_OK(db);
    ZELNOR_ASSERT_OK(db->AutoMigrate<Probe>(ctx));
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 4; ++t) {
      // t is captured by value because the loop changes it while the threads run.
      threads.emplace_back([&, t] {
        for (int i = 0; i < 10; ++i) {
          Status st = db->Transaction(ctx, [&](Session& tx) -> Status {
            Probe p;
            p.Code = std::to_string(t) + "-" + std::to_string(i);
            return tx.Create(ctx, &p);
          });
          // Failures are counted here and checked after the join, on the test's own thread.
          if (!st.ok()) ++failures;
        }
      });
    }
    for (std::thread& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    // 4 threads with 10 rows each.
    EXPECT_EQ(db->Model<Probe>().Count(ctx), Result<int64_t>(40));

    // A writer waiting for another connection's lock gives up with its context.
    Result<Session> holder = db->Begin(ctx);
    ZELNOR_ASSERT_OK(holder);
    // The open transaction now holds SQLite's write lock until the rollback below.
    ASSERT_TRUE(holder->Exec(ctx, "UPDATE probes SET name = 'held'"));
    auto [short_ctx, cancel] = WithTimeout(ctx, std::chrono::milliseconds(30));
    Result<int64_t> blocked = db->Exec(short_ctx, "UPDATE probes SET name = 'other'");
    ASSERT_FALSE(blocked.has_value());
    EXPECT_EQ(blocked.error(), context::DeadlineExceeded);
    ZELNOR_ASSERT_OK(holder->Rollback(ctx));
  }
  unlink(path);
}

}  // namespace
}  // namespace zelnor::orm
