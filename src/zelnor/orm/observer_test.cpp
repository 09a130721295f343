// The statement observer (Options::observer): what it sees of each operation, faults it injects,
// and what a done context sends (nothing).

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/support/database.h"
#include "tests/support/status_matchers.h"
#include "zelnor/orm/records_testing.h"
#include "zelnor/orm/session.h"

namespace zelnor::orm {
namespace {

using testsupport::Probe;

// Runs each TEST_P once per dialect, on a Probe table that starts with one seed row. The recorder
// statements_ is emptied at the end of SetUp, so a test sees only its own statements.
class ObserverTest : public testsupport::DialectSessionTest {
 protected:
  const Context ctx_ = Context::Background();

  void SetUp() override {
    DialectSessionTest::SetUp();
    // A skip or fatal failure raised in the base SetUp ends only that function; without this check
    // the code below would go on to use the session.
    if (IsSkipped() || HasFatalFailure()) return;
    Status st = db_.AutoMigrate<Probe>(ctx_);
    ZELNOR_ASSERT_OK(st);
    Probe seed = MakeProbe("seed");
    ZELNOR_ASSERT_OK(db_.Create(ctx_, &seed));
    seed_id_ = seed.ID;
    statements_.Clear();
  }

  static Probe MakeProbe(std::string code) {
    Probe p;
    p.Code = std::move(code);
    return p;
  }

  // Gives -1 after a failed query, which no expected count equals. The SELECT goes through db_ and
  // is recorded too, so Shape must be read before this is called.
  int64_t Rows() {
    Result<int64_t> n = db_.Model<Probe>().Where("1 = 1").Count(ctx_);
    ZELNOR_EXPECT_OK(n);
    return n.value_or(-1);
  }

  // The first word of each recorded statement, with its depth: "BEGIN@1".
  std::vector<std::string> Shape() {
    std::vector<std::string> out;
    for (const auto& s : statements_.Statements()) {
      // "COMMIT" may have no space: find then gives npos and substr keeps the whole word,
      // "COMMIT@1". A statement stopped before sending reads "INSERT@1 refused".
      out.push_back(s.sql.substr(0, s.sql.find(' ')) + "@" + std::to_string(s.depth) +
                    (s.refused ? " refused" : ""));
    }
    return out;
  }

  int64_t seed_id_ = 0;
};

INSTANTIATE_TEST_SUITE_P(Dialects, ObserverTest, ::testing::Values("postgres", "sqlite"),
                         [](const auto& info) { return info.param; });

TEST_P(ObserverTest, SeesEveryStatementOfEachOperation) {
  using V = std::vector<std::string>;
  struct Case {
    const char* name;
    std::function<Status()> run;
    V shape;
    std::vector<int64_t> rows;  // rows reported to after, per statement
  };
  // No batch size is passed below, and the expected split is 100 rows a statement: 250 make three
  // INSERTs of 100, 100 and 50 inside one transaction.
  std::vector<Probe> batch(250);
  for (size_t i = 0; i < batch.size(); ++i) batch[i].Code = "batch " + std::to_string(i);
  // The cases share one database and run in order: the delete case reports one row because the
  // create case inserted "one".
  const std::vector<Case> cases = {
      {"create",
       [&] {
         Probe p = MakeProbe("one");
         return db_.Create(ctx_, &p);
       },
       V{"INSERT@0"},
       {1}},
      {"batch create of 250 rows",
       [&] { return db_.CreateInBatches(ctx_, &batch); },
       V{"BEGIN@1", "INSERT@1", "INSERT@1", "INSERT@1", "COMMIT@1"},
       {0, 100, 100, 50, 0}},
      {"first",
       [&] {
         Probe p;
         return db_.Model<Probe>().Where("id = ?", seed_id_).First(ctx_, &p);
       },
       V{"SELECT@0"},
       {1}},
      {"update",
       [&]() -> Status {
         Result<int64_t> n = db_.Model<Probe>().Where("id = ?", seed_id_).Update(ctx_, "name", "x");
         return n ? Ok() : Status(n.error());
       },
       V{"UPDATE@0"},
       {1}},
      {"delete",
       [&]() -> Status {
         Result<int64_t> n = db_.Model<Probe>().Where("code = ?", "one").Delete(ctx_);
         return n ? Ok() : Status(n.error());
       },
       V{"DELETE@0"},
       {1}},
      {"transaction with a savepoint",
       [&] {
         return db_.Transaction(ctx_, [&](Session& tx) -> Status {
           Probe outer = MakeProbe("outer");
           if (Status st = tx.Create(ctx_, &outer); !st) return Fail(st.error());
           // A Transaction on tx sets a savepoint instead of sending a second BEGIN. The SAVEPOINT
           // is recorded at the outer depth 1, the INSERT after it at depth 2, and the inner
           // success adds no statement before COMMIT.
           return tx.Transaction(ctx_, [&](Session& inner) -> Status {
             Probe p = MakeProbe("inner");
             return inner.Create(ctx_, &p);
           });
         });
       },
       V{"BEGIN@1", "INSERT@1", "SAVEPOINT@1", "INSERT@2", "COMMIT@1"},
       {0, 1, 0, 1, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    statements_.Clear();
    Status st = c.run();
    ZELNOR_ASSERT_OK(st);
    EXPECT_EQ(Shape(), c.shape);
    std::vector<int64_t> rows;
    for (const auto& s : statements_.Statements()) {
      EXPECT_TRUE(s.err.IsNil()) << s.err.Text();
      // Transaction control statements count as 0 here, so whatever a driver reports for them does
      // not matter. The list keeps one entry per statement and lines up with the shape.
      if (!s.sql.starts_with("BEGIN") && !s.sql.starts_with("COMMIT") &&
          !s.sql.starts_with("SAVEPOINT")) {
        rows.push_back(s.rows);
      } else {
        rows.push_back(0);
      }
    }
    EXPECT_EQ(rows, c.rows);
  }
}

TEST_P(ObserverTest, SeesTheTextAsSentWithItsArguments) {
  Probe p;
  ZELNOR_ASSERT_OK(db_.Model<Probe>()
                       .Where("code = ? AND id IN (?,?)", "seed", seed_id_, int64_t{0})
                       .First(ctx_, &p));
  std::vector<testsupport::StatementRecorder::Statement> seen = statements_.Statements();
  ASSERT_EQ(seen.size(), 1u);
  // PostgreSQL gets the question marks numbered in order, $1 to $3. First binds no argument of its
  // own, so exactly three are expected below.
  EXPECT_NE(
      seen[0].sql.find(postgres() ? "code = $1 AND id IN ($2,$3)" : "code = ? AND id IN (?,?)"),
      std::string::npos)
      << seen[0].sql;
  ASSERT_EQ(seen[0].args.size(), 3u);
  EXPECT_EQ(seen[0].args[0].text(), "seed");
  EXPECT_EQ(seen[0].args[1].int_value(), seed_id_);
  EXPECT_EQ(seen[0].rows, 1);
}

// A fault before the n-th statement of a transaction fails that statement unsent, and the
// transaction is rolled back: nothing of it is written.
TEST_P(ObserverTest, FaultBeforeTheNthStatementOfATransactionWritesNothing) {
  using V = std::vector<std::string>;
  const Error fault = Errorf("injected fault");
  // Entry n - 1 is the trace for a fault at statement n. A refused BEGIN needs no ROLLBACK, as no
  // transaction was opened; a refused COMMIT does, since both inserts were already sent.
  const std::vector<V> shapes = {
      V{"BEGIN@1 refused"},
      V{"BEGIN@1", "INSERT@1 refused", "ROLLBACK@1"},
      V{"BEGIN@1", "INSERT@1", "INSERT@1 refused", "ROLLBACK@1"},
      V{"BEGIN@1", "INSERT@1", "INSERT@1", "COMMIT@1 refused", "ROLLBACK@1"},
  };
  for (size_t n = 1; n <= shapes.size(); ++n) {
    SCOPED_TRACE(n);
    statements_.Clear();
    statements_.FailAt(n, fault);
    Status st = db_.Transaction(ctx_, [&](Session& tx) -> Status {
      for (const char* code : {"first", "second"}) {
        Probe p = MakeProbe(code);
        if (Status s = tx.Create(ctx_, &p); !s) return Fail(s.error());
      }
      // At n = 4 the callback succeeds and the fault comes out of the COMMIT that follows it.
      return Ok();
    });
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(st.error().Is(fault)) << st.error().Text();
    EXPECT_EQ(Shape(), shapes[n - 1]);
    // The fault is taken back before Rows, whose SELECT passes through the same recorder.
    statements_.FailAt(0, Error());
    EXPECT_EQ(Rows(), 1);  // the seed alone
  }
}

TEST_P(ObserverTest, DoneContextSendsNothing) {
  auto [done, cancel] = WithCancel(ctx_);
  cancel();
  // Begun with the live context, so that the last operation tries a statement inside a transaction
  // already open. Its BEGIN is then cleared from the record.
  Result<Session> open = db_.Begin(ctx_);
  ZELNOR_ASSERT_OK(open);
  statements_.Clear();
  const std::vector<std::function<Status()>> operations = {
      [&] {
        Probe p = MakeProbe("never");
        return db_.Create(done, &p);
      },
      [&] {
        Probe p;
        return db_.Model<Probe>().Where("id = ?", seed_id_).First(done, &p);
      },
      [&] { return db_.Transaction(done, [](Session&) { return Ok(); }); },
      [&] { return db_.ExecScript(done, "SELECT 1"); },
      [&]() -> Status {
        Result<Session> tx = db_.Begin(done);
        return tx ? Ok() : Status(tx.error());
      },
      [&]() -> Status {
        Result<int64_t> n = open->Exec(done, "SELECT 1");
        return n ? Ok() : Status(n.error());
      },
  };
  for (size_t i = 0; i < operations.size(); ++i) {
    SCOPED_TRACE(i);
    Status st = operations[i]();
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(st.error().Is(context::Canceled)) << st.error().Text();
  }
  // The streamed message is evaluated only when the check fails, so front() is not called on an
  // empty list.
  EXPECT_TRUE(statements_.Statements().empty()) << statements_.Sql().front();
  // A successful Rollback also shows that the stopped Exec left the transaction open.
  ZELNOR_EXPECT_OK(open->Rollback(ctx_));
}

// An in-memory SQLite database has no dedicated connection.
class ObserverPostgresTest : public testsupport::PostgresSessionTest {
 protected:
  const Context ctx_ = Context::Background();
};

TEST_F(ObserverPostgresTest, SeesTheDedicatedConnection) {
  Status st = db_.WithDedicatedConnection(ctx_, [&](Session& s) -> Status {
    if (Result<int64_t> r = s.Exec(ctx_, "SELECT 1"); !r) return Fail(r.error());
    return s.Transaction(ctx_, [&](Session& tx) -> Status {
      Result<int64_t> r = tx.Exec(ctx_, "SELECT 2");
      return r ? Ok() : Status(r.error());
    });
  });
  ZELNOR_ASSERT_OK(st);
  std::vector<std::string> shape;
  for (const auto& s : statements_.Statements()) {
    shape.push_back(s.sql + "@" + std::to_string(s.depth));
  }
  EXPECT_EQ(shape, (std::vector<std::string>{"SELECT 1@0", "BEGIN@1", "SELECT 2@1", "COMMIT@1"}));

  // No Clear comes before this: the count starts at the call, so 1 means the next callback's
  // SELECT, whatever was recorded earlier.
  statements_.FailAt(1, Errorf("refused"));
  st = db_.WithDedicatedConnection(ctx_, [&](Session& s) -> Status {
    Result<int64_t> r = s.Exec(ctx_, "SELECT 1");
    return r ? Ok() : Status(r.error());
  });
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "refused");
}

TEST_P(ObserverTest, ReportsFailuresAndDurations) {
  Result<int64_t> r = db_.Exec(ctx_, "SELECT * FROM no_such_table");
  ASSERT_FALSE(r.has_value());
  std::vector<testsupport::StatementRecorder::Statement> seen = statements_.Statements();
  ASSERT_EQ(seen.size(), 1u);
  // A statement that was sent and then failed keeps refused false, unlike one stopped by FailAt,
  // and its record holds the same error text the caller gets.
  EXPECT_EQ(seen[0].err.Text(), r.error().Text());
  EXPECT_FALSE(seen[0].refused);
  EXPECT_GT(seen[0].duration.count(), 0);
}

}  // namespace
}  // namespace zelnor::orm
