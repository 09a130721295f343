// Transactions bound to their context (Session::Begin): the context's end rolls them back and gives
// their connection back, on PostgreSQL and SQLite.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "tests/support/database.h"
#include "tests/support/status_matchers.h"
#include "zelnor/orm/records_testing.h"
#include "zelnor/orm/session.h"

namespace zelnor::orm {
namespace {

using testsupport::Probe;
using namespace std::chrono_literals;

// A statement that runs until it is cancelled.
constexpr std::string_view kEndlessPostgres = "SELECT pg_sleep(3600)";
constexpr std::string_view kEndlessSqlite =
    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c";

class BoundTransactionTest : public testsupport::DialectSessionTest {
 protected:
  const Context bg_ = Context::Background();

  void SetUp() override {
    DialectSessionTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // pool_ has one connection: a statement on it runs only once a transaction gave it back. Its
    // observer tells when the endless statement is about to be sent, and records like db_'s.
    Options options;
    options.max_open = 1;
    const StatementObserver recorder = statements_.Observer();
    options.observer.after = recorder.after;
    options.observer.before = [this, recorder](const Context& c, const StatementInfo& s) {
      if (s.sql == Endless()) {
        std::lock_guard<std::mutex> lock(mu_);
        ++endless_started_;
        cv_.notify_all();
      }
      return recorder.before(c, s);
    };
    Result<Session> pool =
        postgres() ? OpenSession(options) : Open(bg_, kSqlite, ":memory:", std::move(options));
    ZELNOR_ASSERT_OK(pool);
    pool_ = std::move(*pool);
    Status st = pool_.AutoMigrate<Probe>(bg_);
    ZELNOR_ASSERT_OK(st);
  }

  std::string_view Endless() const { return postgres() ? kEndlessPostgres : kEndlessSqlite; }

  Probe MakeProbe(std::string code) {
    Probe p;
    p.Code = std::move(code);
    return p;
  }

  // A statement on the pool, given seconds rather than for ever to get the connection.
  void ExpectPoolFree() {
    auto [ctx, cancel] = WithTimeout(bg_, 10s);
    Result<int64_t> r = pool_.Exec(ctx, "SELECT 1");
    ZELNOR_EXPECT_OK(r);
    cancel();
  }

  int64_t Rows() {
    Result<int64_t> n = pool_.Model<Probe>().Where("1 = 1").Count(bg_);
    ZELNOR_EXPECT_OK(n);
    return n.value_or(-1);
  }

  int64_t BackendPid(const Session& s) {
    int64_t pid = 0;
    Result<bool> r = s.ScanRow(bg_, &pid, "SELECT pg_backend_pid()");
    EXPECT_EQ(r, Result<bool>(true)) << (r ? "" : r.error().Text());
    return pid;
  }

  // The state pg_stat_activity shows for the backend once it is no longer the one given (waits a
  // few seconds at most for the change).
  std::string BackendStateOtherThan(int64_t pid, std::string_view state, std::string_view query) {
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    std::tuple<std::string, std::string> row;
    for (;;) {
      Result<bool> r = db_.ScanRow(
          bg_, &row, "SELECT coalesce(state, ''), query FROM pg_stat_activity WHERE pid = ?", pid);
      ZELNOR_EXPECT_OK(r);
      if (!r || !*r) return "gone";
      if (std::get<0>(row) != state || (!query.empty() && std::get<1>(row) != query)) break;
      if (std::chrono::steady_clock::now() > give_up) break;
      std::this_thread::sleep_for(1ms);
    }
    return std::get<0>(row);
  }

  // Waits until the endless statement has been sent (and, on PostgreSQL, runs on the backend).
  void AwaitEndless(int64_t pid) {
    {
      std::unique_lock<std::mutex> lock(mu_);
      ASSERT_TRUE(cv_.wait_for(lock, 10s, [&] { return endless_started_ > 0; }));
      --endless_started_;
    }
    if (postgres()) {
      EXPECT_EQ(BackendStateOtherThan(pid, "idle in transaction", ""), "active");
    }
  }

  Session pool_;
  std::mutex mu_;
  std::condition_variable cv_;
  int endless_started_ = 0;
};

INSTANTIATE_TEST_SUITE_P(Dialects, BoundTransactionTest, ::testing::Values("postgres", "sqlite"),
                         [](const auto& info) { return info.param; });

TEST_P(BoundTransactionTest, CancelWhileIdleRollsBackAndGivesTheConnectionBack) {
  auto [ctx, cancel] = WithCancel(bg_);
  Result<Session> tx = pool_.Begin(ctx);
  ZELNOR_ASSERT_OK(tx);
  Probe written = MakeProbe("written");
  ZELNOR_ASSERT_OK(tx->Create(bg_, &written));
  const int64_t pid = postgres() ? BackendPid(*tx) : 0;

  statements_.Clear();
  cancel();
  // Rolled back unasked: the observer saw the ROLLBACK, the server no longer holds the transaction
  // open, and the pool's only connection serves the next statement.
  EXPECT_EQ(statements_.Sql(), std::vector<std::string>{"ROLLBACK"});
  if (postgres()) {
    EXPECT_EQ(BackendStateOtherThan(pid, "idle in transaction", ""), "idle");
  }
  ExpectPoolFree();
  EXPECT_EQ(Rows(), 0);

  // The transaction fails with the context's error and sends nothing; Rollback is harmless.
  statements_.Clear();
  Probe later = MakeProbe("later");
  Status st = tx->Create(bg_, &later);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Is(context::Canceled)) << st.error().Text();
  Status commit = tx->Commit(bg_);
  ASSERT_FALSE(commit.ok());
  EXPECT_TRUE(commit.error().Is(context::Canceled)) << commit.error().Text();
  ZELNOR_EXPECT_OK(tx->Rollback(bg_));
  EXPECT_TRUE(statements_.Sql().empty());
  EXPECT_EQ(Rows(), 0);
}

TEST_P(BoundTransactionTest, ContextEndDuringAStatementCancelsItAndRollsBack) {
  struct Case {
    const char* name;
    bool deadline;            // the context's deadline passes (else it is cancelled)
    bool statement_uses_ctx;  // the statement runs with the transaction's context (else another)
  };
  const Case cases[] = {
      {"cancel, same context", false, true},
      {"cancel, other context", false, false},
      {"deadline, same context", true, true},
      {"deadline, other context", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ctx, cancel] = c.deadline ? WithTimeout(bg_, 300ms) : WithCancel(bg_);
    Result<Session> tx = pool_.Begin(ctx);
    ZELNOR_ASSERT_OK(tx);
    Probe written = MakeProbe(std::string("written ") + c.name);
    ZELNOR_ASSERT_OK(tx->Create(bg_, &written));
    const int64_t pid = postgres() ? BackendPid(*tx) : 0;

    Result<int64_t> endless = 0;
    std::thread statement(
        [&] { endless = tx->Exec(c.statement_uses_ctx ? ctx : bg_, std::string(Endless())); });
    if (!c.deadline) {
      AwaitEndless(pid);
      cancel();
    }
    statement.join();
    const Error& want = c.deadline ? context::DeadlineExceeded : context::Canceled;
    ASSERT_FALSE(endless.has_value());
    EXPECT_TRUE(endless.error().Is(want)) << endless.error().Text();

    ExpectPoolFree();
    EXPECT_EQ(Rows(), 0);
    Status commit = tx->Commit(bg_);
    ASSERT_FALSE(commit.ok());
    EXPECT_TRUE(commit.error().Is(want)) << commit.error().Text();
    EXPECT_EQ(Rows(), 0);
    cancel();
  }
}

// The deadlines below leave BEGIN and one insert time to finish on a loaded machine under the
// sanitizers; the tests then wait for them to pass.
TEST_P(BoundTransactionTest, PassedDeadlineFailsTheNextUseUnsent) {
  auto [ctx, cancel] = WithTimeout(bg_, 500ms);
  Result<Session> tx = pool_.Begin(ctx);
  ZELNOR_ASSERT_OK(tx);
  Probe written = MakeProbe("written");
  ZELNOR_ASSERT_OK(tx->Create(bg_, &written));
  // Nobody asks the context while its deadline passes.
  std::this_thread::sleep_until(*ctx.Deadline());

  statements_.Clear();
  Probe later = MakeProbe("later");
  Status st = tx->Create(bg_, &later);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Is(context::DeadlineExceeded)) << st.error().Text();
  EXPECT_EQ(statements_.Sql(), std::vector<std::string>{"ROLLBACK"});  // the automatic one only
  ExpectPoolFree();
  EXPECT_EQ(Rows(), 0);
  ZELNOR_EXPECT_OK(tx->Rollback(bg_));
  cancel();
}

TEST_P(BoundTransactionTest, PoolWaitingForAConnectionNoticesAPassedDeadline) {
  auto [ctx, cancel] = WithTimeout(bg_, 500ms);
  Result<Session> tx = pool_.Begin(ctx);
  ZELNOR_ASSERT_OK(tx);
  Probe written = MakeProbe("written");
  ZELNOR_ASSERT_OK(tx->Create(bg_, &written));
  // The pool's only connection is the transaction's: this statement waits until the deadline
  // passes, the pool asks the transaction's context, and the rollback gives the connection back.
  ExpectPoolFree();
  EXPECT_EQ(Rows(), 0);
  Status commit = tx->Commit(bg_);
  ASSERT_FALSE(commit.ok());
  EXPECT_TRUE(commit.error().Is(context::DeadlineExceeded)) << commit.error().Text();
  cancel();
}

TEST_P(BoundTransactionTest, CommitBeforeTheContextEndsKeepsTheWrites) {
  auto [ctx, cancel] = WithCancel(bg_);
  Status st = pool_.Transaction(ctx, [&](Session& tx) -> Status {
    Probe p = MakeProbe("kept");
    return tx.Create(bg_, &p);
  });
  ZELNOR_ASSERT_OK(st);
  statements_.Clear();
  cancel();  // after the commit: nothing to roll back
  EXPECT_TRUE(statements_.Sql().empty());
  EXPECT_EQ(Rows(), 1);
}

// Commit and the context's end race from two threads: either the commit wins and the row is
// there, or the rollback wins and Commit fails with the context's error; the connection goes back
// to the pool exactly once either way.
TEST_P(BoundTransactionTest, ConcurrentCancelAndCommit) {
  int64_t committed = 0;
  for (int i = 0; i < 40; ++i) {
    auto [ctx, cancel] = WithCancel(bg_);
    Result<Session> tx = pool_.Begin(ctx);
    ZELNOR_ASSERT_OK(tx);
    Probe p = MakeProbe("race " + std::to_string(i));
    ZELNOR_ASSERT_OK(tx->Create(bg_, &p));
    Status commit;
    std::thread committer([&] { commit = tx->Commit(bg_); });
    std::thread canceller([&] { cancel(); });
    committer.join();
    canceller.join();
    if (commit.ok()) {
      ++committed;
    } else {
      EXPECT_TRUE(commit.error().Is(context::Canceled)) << commit.error().Text();
    }
    Status rollback = tx->Rollback(bg_);
    EXPECT_TRUE(rollback.ok() || rollback.error().Is(ErrTxDone));
  }
  EXPECT_EQ(Rows(), committed);
  ExpectPoolFree();
}

class BoundPostgresTest : public testsupport::PostgresSessionTest {};

TEST_F(BoundPostgresTest, EachGivesItsConnectionBackOnce) {
  // Two connections; after many cancelled transactions two transactions still get two different
  // connections (one given back twice would be handed to both).
  const Context bg = Context::Background();
  Options options;
  options.max_open = 2;
  Result<Session> pool = OpenSession(options);
  ZELNOR_ASSERT_OK(pool);
  for (int i = 0; i < 20; ++i) {
    auto [ctx, cancel] = WithCancel(bg);
    Result<Session> tx = pool->Begin(ctx);
    ZELNOR_ASSERT_OK(tx);
    std::thread a([&] { [[maybe_unused]] Status s = tx->Commit(bg); });
    std::thread b([&] { cancel(); });
    a.join();
    b.join();
  }
  Result<Session> t1 = pool->Begin(bg);
  Result<Session> t2 = pool->Begin(bg);
  ASSERT_TRUE(t1.has_value() && t2.has_value());
  int64_t pid1 = 0, pid2 = 0;
  ASSERT_EQ(t1->ScanRow(bg, &pid1, "SELECT pg_backend_pid()"), Result<bool>(true));
  ASSERT_EQ(t2->ScanRow(bg, &pid2, "SELECT pg_backend_pid()"), Result<bool>(true));
  EXPECT_NE(pid1, pid2);
  ZELNOR_EXPECT_OK(t1->Commit(bg));
  ZELNOR_EXPECT_OK(t2->Commit(bg));
}

TEST_F(BoundPostgresTest, OnADedicatedConnectionTheConnectionStaysWithItsSession) {
  const Context bg = Context::Background();
  Status st = db_.WithDedicatedConnection(bg, [&](Session& s) -> Status {
    auto [ctx, cancel] = WithCancel(bg);
    Result<Session> tx = s.Begin(ctx);
    if (!tx) return Fail(tx.error());
    if (Result<int64_t> r = tx->Exec(bg, "SET LOCAL application_name = 'inside'"); !r) {
      return Fail(r.error());
    }
    cancel();
    // The dedicated connection is out of the transaction (its ROLLBACK answered first) and usable.
    std::string name;
    Result<bool> r = s.ScanRow(bg, &name, "SELECT current_setting('application_name')");
    EXPECT_EQ(r, Result<bool>(true)) << (r ? "" : r.error().Text());
    EXPECT_NE(name, "inside");
    Result<Session> again = s.Begin(bg);
    ZELNOR_EXPECT_OK(again);
    return again ? again->Commit(bg) : Ok();
  });
  ZELNOR_EXPECT_OK(st);
}

// A statement waiting for a SQLite file database that another connection has locked ends with
// its transaction's context (the wait for the lock looks at the interruption too), and the
// lock holder's work is untouched.
TEST(BoundSqliteTest, ContextEndStopsAWaitForALockedDatabase) {
  const Context bg = Context::Background();
  std::string dir_template =
      (std::filesystem::temp_directory_path() / "zelnor-bound-XXXXXX").string();
  ASSERT_NE(mkdtemp(dir_template.data()), nullptr);
  const std::filesystem::path dir = dir_template;
  {
    // The observer tells when the waiting insert is about to run.
    std::mutex mu;
    std::condition_variable cv;
    bool waiting = false;
    Options options;
    options.observer.before = [&](const Context&, const StatementInfo& s) -> Status {
      for (const Value& v : s.args) {
        if (v.kind() != Value::Kind::kText || v.text() != "waiter") continue;
        std::lock_guard<std::mutex> lock(mu);
        waiting = true;
        cv.notify_all();
      }
      return Ok();
    };
    Result<Session> db = Open(bg, kSqlite, (dir / "db.sqlite").string(), options);
    ZELNOR_ASSERT_OK(db);
    ZELNOR_ASSERT_OK(db->AutoMigrate<Probe>(bg));
    Result<Session> holder = db->Begin(bg);
    ZELNOR_ASSERT_OK(holder);
    Probe first;
    first.Code = "holder";
    ZELNOR_ASSERT_OK(holder->Create(bg, &first));  // holds the database's write lock

    auto [ctx, cancel] = WithCancel(bg);
    Result<Session> waiter = db->Begin(ctx);
    ZELNOR_ASSERT_OK(waiter);
    Status waited;
    std::thread t([&] {
      Probe second;
      second.Code = "waiter";
      waited = waiter->Create(bg, &second);
    });
    {
      std::unique_lock<std::mutex> lock(mu);
      EXPECT_TRUE(cv.wait_for(lock, 10s, [&] { return waiting; }));
    }
    cancel();
    t.join();
    ASSERT_FALSE(waited.ok());
    EXPECT_TRUE(waited.error().Is(context::Canceled)) << waited.error().Text();
    ZELNOR_EXPECT_OK(holder->Commit(bg));
    Result<int64_t> n = db->Model<Probe>().Where("1 = 1").Count(bg);
    EXPECT_EQ(n, Result<int64_t>(1));
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace zelnor::orm
