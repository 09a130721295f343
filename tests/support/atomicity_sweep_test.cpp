#include "tests/support/atomicity_sweep.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/database.h"
#include "tests/support/status_matchers.h"

namespace zelnor::testsupport {
namespace {

// A transfer between two accounts with a ledger row: the operations the harness is checked on.
class AtomicitySweepHarnessTest : public PostgresSessionTest {
 protected:
  void SetUp() override {
    PostgresSessionTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    Status st = db_.ExecScript(ctx_,
                               "CREATE TABLE sweep_accounts (id int PRIMARY KEY, balance int NOT "
                               "NULL);"
                               "CREATE TABLE sweep_ledger (id serial PRIMARY KEY, account int NOT "
                               "NULL, amount int NOT NULL, token text NOT NULL DEFAULT "
                               "gen_random_uuid()::text);");
    ZELNOR_ASSERT_OK(st);
  }

  SweepRow Row(std::string operation,
               std::function<Status(const Context&, const orm::Session&)> run) {
    SweepRow row;
    row.operation = std::move(operation);
    row.tables = {"sweep_accounts", "sweep_ledger"};
    row.setup = [this](const Context& ctx) {
      return Exec(ctx, db_, "INSERT INTO sweep_accounts VALUES (1, 10), (2, 0)");
    };
    row.run = std::move(run);
    row.volatile_columns = {"token"};
    return row;
  }

  static Status Exec(const Context& ctx, const orm::Session& s, std::string_view sql) {
    Result<int64_t> n = s.Exec(ctx, sql);
    if (!n) return Fail(n.error());
    return Ok();
  }
  static Status Move(const Context& ctx, const orm::Session& s) {
    if (Status st = Exec(ctx, s, "UPDATE sweep_accounts SET balance = balance - 3 WHERE id = 1");
        !st) {
      return Fail(st.error());
    }
    return Exec(ctx, s, "UPDATE sweep_accounts SET balance = balance + 3 WHERE id = 2");
  }
  static Status Record(const Context& ctx, const orm::Session& s) {
    return Exec(ctx, s, "INSERT INTO sweep_ledger (account, amount) VALUES (1, -3), (2, 3)");
  }

  AtomicitySweep Sweep() const { return AtomicitySweep(db_, database_->dsn(), clock_.AsClock()); }

  const Context ctx_ = Context::Background();
};

// The harness passes an operation that writes in one transaction, and counts its statements in
// both variants.
TEST_F(AtomicitySweepHarnessTest, PassesAnAtomicOperation) {
  std::vector<SweepRow> rows = {
      Row("Transfer", [](const Context& ctx, const orm::Session& s) -> Status {
        return s.Transaction(ctx, [&](orm::Session& tx) -> Status {
          if (Status st = Record(ctx, tx); !st) return Fail(st.error());
          return Move(ctx, tx);
        });
      })};
  SweepReport report = Sweep().Run(rows);
  EXPECT_TRUE(report.failures.empty()) << report.failures.front();
  EXPECT_EQ(report.operations, std::vector<std::string>{"Transfer"});
  EXPECT_EQ(report.statements, 2u * 5u);  // BEGIN, INSERT, two UPDATEs, COMMIT
}

// The planted fault: an operation that commits its first statement apart from the rest must be
// reported, by both variants, at each statement after the first.
TEST_F(AtomicitySweepHarnessTest, ReportsAnOperationCommittingItsFirstStatementApart) {
  std::vector<SweepRow> rows = {
      Row("Transfer", [](const Context& ctx, const orm::Session& s) -> Status {
        if (Status st = Record(ctx, s); !st) return Fail(st.error());
        return s.Transaction(ctx, [&](orm::Session& tx) { return Move(ctx, tx); });
      })};
  SweepReport report = Sweep().Run(rows);
  ASSERT_FALSE(report.failures.empty()) << "the sweep passed a half-written transfer";
  for (const char* variant : {"fail", "kill"}) {
    for (int k = 2; k <= 5; ++k) {
      const std::string at =
          std::string("Transfer: ") + variant + " at statement " + std::to_string(k) + " ";
      bool found = false;
      for (const std::string& f : report.failures) {
        if (f.starts_with(at) && f.find("half-written") != std::string::npos) found = true;
      }
      EXPECT_TRUE(found) << "not reported: " << at;
    }
  }
  for (const std::string& f : report.failures) {
    EXPECT_FALSE(f.starts_with("Transfer: fail at statement 1 ")) << f;
  }
}

// An operation that swallows a fault and reports success is reported; one that commits in
// declared steps passes when a fault leaves one of them.
TEST_F(AtomicitySweepHarnessTest, ReportsSwallowedFaultsAndAcceptsDeclaredSteps) {
  SweepRow swallowing = Row("Swallowing", [](const Context& ctx, const orm::Session& s) -> Status {
    Status st = s.Transaction(ctx, [&](orm::Session& tx) -> Status {
      if (Status r = Record(ctx, tx); !r) return Fail(r.error());
      return Move(ctx, tx);
    });
    (void)st;
    return Ok();
  });
  swallowing.retried = false;
  SweepReport swallowed = Sweep().Run(std::vector<SweepRow>{swallowing});
  ASSERT_FALSE(swallowed.failures.empty());
  EXPECT_NE(swallowed.failures.front().find("reported success"), std::string::npos)
      << swallowed.failures.front();

  SweepRow stepped = Row("Stepped", [](const Context& ctx, const orm::Session& s) -> Status {
    if (Status st = s.Transaction(ctx, [&](orm::Session& tx) { return Record(ctx, tx); }); !st) {
      return Fail(st.error());
    }
    // The second step applies the recorded moves once: a retry after the first step skips it.
    return s.Transaction(ctx, [&](orm::Session& tx) { return Move(ctx, tx); });
  });
  stepped.intermediates = {[this](const Context& ctx) { return Record(ctx, db_); }};
  stepped.retried = false;
  SweepReport report = Sweep().Run(std::vector<SweepRow>{stepped});
  EXPECT_TRUE(report.failures.empty()) << report.failures.front();
}

// The dump of any dialect: sorted rows of values per table, which any change of a value, a new row
// or a removed one changes.
TEST(DumpRowsTest, SeesEveryChangeOnSQLite) {
  const Context ctx = Context::Background();
  Result<orm::Session> s = orm::Open(ctx, orm::kSqlite, ":memory:", orm::Options());
  ZELNOR_ASSERT_OK(s);
  ZELNOR_ASSERT_OK(
      s->ExecScript(ctx,
                    "CREATE TABLE dump_a (id int PRIMARY KEY, note text, at timestamp);"
                    "CREATE TABLE dump_b (id int PRIMARY KEY);"
                    "INSERT INTO dump_a VALUES (2, 'two', NULL), (1, 'one', NULL);"));
  const std::vector<std::string> tables = {"dump_a", "dump_b"};
  Result<std::string> first = DumpRows(*s, ctx, tables);
  ZELNOR_ASSERT_OK(first);
  EXPECT_EQ(*first, "dump_a:\n1|\"one\"|NULL|\n2|\"two\"|NULL|\ndump_b:\n\n");
  for (const char* change :
       {"UPDATE dump_a SET note = 'One' WHERE id = 1", "INSERT INTO dump_b VALUES (7)",
        "DELETE FROM dump_b", "DELETE FROM dump_a WHERE id = 2"}) {
    SCOPED_TRACE(change);
    Result<std::string> before = DumpRows(*s, ctx, tables);
    ZELNOR_ASSERT_OK(s->Exec(ctx, change));
    Result<std::string> after = DumpRows(*s, ctx, tables);
    ASSERT_TRUE(before.has_value() && after.has_value());
    EXPECT_NE(*before, *after);
  }
}

}  // namespace
}  // namespace zelnor::testsupport
