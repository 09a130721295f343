// The queue under concurrent callers on PostgreSQL, and its reads inside a caller's transaction.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/database.h"
#include "tests/support/statement_pause.h"
#include "tests/support/status_matchers.h"
#include "zelnor/database/conversations/runqueue/queue.h"
#include "zelnor/database/conversations/runqueue/queue_testing.h"
#include "zelnor/database/conversations/runqueue/steer.h"
#include "zelnor/database/errors.h"
#include "zelnor/orm/session.h"

namespace zelnor::database {
namespace {

using testsupport::AllQueuedRuns;
using testsupport::MustEnqueue;
using testsupport::QueuedRunInput;

class QueueRaceTest : public zelnor::testsupport::PostgresSessionTest {
 protected:
  void SetUp() override {
    PostgresSessionTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    store_ = Database(db_, false);
    Status st = EnsureAgentPlatformQueuedRunsTable(store_);
    ZELNOR_ASSERT_OK(st);
  }
  // Runs fn(i) on n threads at once.
  template <class F>
  void RunAll(int n, F fn) {
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i) {
      threads.emplace_back([&, i] {
        ready.fetch_add(1);
        while (ready.load() < n) std::this_thread::yield();
        fn(i);
      });
    }
    for (std::thread& t : threads) t.join();
  }

  const Context ctx_ = Context::Background();
  Database store_;
};

TEST_F(QueueRaceTest, ConcurrentEnqueuesHoldTheLimit) {
  std::atomic<int> ok{0}, limited{0}, other{0};
  RunAll(32, [&](int i) {
    EnqueueAgentPlatformRunInput in = QueuedRunInput("t1", "c" + std::to_string(i));
    in.MaxPerThread = 10;
    auto r = EnqueueAgentPlatformRun(store_, ctx_, in);
    if (r) {
      ok++;
    } else if (r.error().Is(ErrAgentPlatformQueuedRunLimitExceeded)) {
      limited++;
    } else {
      other++;
      ADD_FAILURE() << r.error().Text();
    }
  });
  EXPECT_EQ(ok.load(), 10);
  EXPECT_EQ(limited.load(), 22);
  EXPECT_EQ(other.load(), 0);
  std::vector<AgentPlatformQueuedRunPO> rows = AllQueuedRuns(db_);
  ASSERT_EQ(rows.size(), 10u);
  std::set<int64_t> sorts;
  for (const auto& r : rows) sorts.insert(r.SortOrder);
  EXPECT_EQ(sorts.size(), 10u);
  EXPECT_EQ(*sorts.rbegin(), 10000);
}

TEST_F(QueueRaceTest, ConcurrentReplaysStoreOneRow) {
  std::atomic<int> created{0}, replayed{0};
  RunAll(32, [&](int i) {
    // The same request, written differently by each caller.
    std::string payload = i % 2 ? R"({"a":1,"b":"x"})" : R"({ "b" : "x", "a" : 1.0 })";
    auto r = EnqueueAgentPlatformRun(store_, ctx_, QueuedRunInput("t1", "same", payload));
    if (!r) {
      ADD_FAILURE() << r.error().Text();
      return;
    }
    (r->Replayed ? replayed : created)++;
  });
  EXPECT_EQ(created.load(), 1);
  EXPECT_EQ(replayed.load(), 31);
  EXPECT_EQ(AllQueuedRuns(db_).size(), 1u);
}

TEST_F(QueueRaceTest, DrainersStartEachRowOnce) {
  for (int i = 0; i < 40; ++i) MustEnqueue(store_, QueuedRunInput("t1", "c" + std::to_string(i)));
  std::mutex mu;
  std::map<std::string, int> starts;
  RunAll(16, [&](int i) {
    for (;;) {
      auto next = ClaimNextDrainableAgentPlatformQueuedRun(store_, ctx_, "p1", "t1", "", {});
      if (!next) {
        ADD_FAILURE() << next.error().Text();
        return;
      }
      if (!*next) {
        // Another drainer may hold the first row only for a moment: stop once nothing is pending.
        Result<int64_t> left =
            db_.Model<AgentPlatformQueuedRunPO>().Where("status = 'pending'").Count(ctx_);
        if (!left || *left == 0) return;
        continue;
      }
      Status st = MarkAgentPlatformQueuedRunStarted(store_, ctx_, (*next)->QueueID,
                                                    "run-" + std::to_string(i), "task");
      ZELNOR_EXPECT_OK(st);
      std::lock_guard<std::mutex> lock(mu);
      starts[(*next)->QueueID]++;
    }
  });
  EXPECT_EQ(starts.size(), 40u);
  for (const auto& [id, n] : starts) {
    EXPECT_EQ(n, 1) << id;
  }
  for (const auto& row : AllQueuedRuns(db_)) {
    EXPECT_EQ(row.Status, "started");
  }
}

TEST_F(QueueRaceTest, ClaimAgainstCancelOneWins) {
  Result<orm::Session> second = OpenSession();
  ZELNOR_ASSERT_OK(second);
  Database other(*second, false);
  for (int round = 0; round < 20; ++round) {
    AgentPlatformQueuedRunPO row =
        MustEnqueue(store_, QueuedRunInput("t" + std::to_string(round), "c"));
    std::atomic<int> wins{0};
    RunAll(2, [&](int i) {
      std::string thread = "t" + std::to_string(round);
      if (i == 0) {
        auto r = ClaimAgentPlatformQueuedRunByID(store_, ctx_, "p1", thread, row.QueueID, 7);
        if (r) {
          wins++;
        } else {
          EXPECT_TRUE(r.error().Is(ErrAgentPlatformQueuedRunNotPending)) << r.error().Text();
        }
      } else {
        auto r = CancelAgentPlatformQueuedRun(other, ctx_, "p1", thread, row.QueueID, 7);
        if (r) {
          wins++;
        } else {
          EXPECT_TRUE(r.error().Is(ErrAgentPlatformQueuedRunNotPending)) << r.error().Text();
        }
      }
    });
    EXPECT_EQ(wins.load(), 1) << round;
  }
}

TEST_F(QueueRaceTest, ReorderAndEnqueueDoNotDeadlock) {
  std::vector<std::string> ids;
  for (int i = 0; i < 5; ++i)
    ids.push_back(MustEnqueue(store_, QueuedRunInput("t1", "c" + std::to_string(i))).QueueID);
  RunAll(16, [&](int i) {
    for (int k = 0; k < 5; ++k) {
      if (i % 2) {
        std::vector<std::string> order(ids.rbegin(), ids.rend());
        if (k % 2) order = ids;
        auto r = ReorderAgentPlatformQueuedRuns(store_, ctx_, "p1", "t1", 7, order);
        ZELNOR_EXPECT_OK(r);
      } else {
        auto r = EnqueueAgentPlatformRun(
            store_, ctx_, QueuedRunInput("t1", "n" + std::to_string(i) + "-" + std::to_string(k)));
        ZELNOR_EXPECT_OK(r);
      }
    }
  });
  std::set<int64_t> sorts;
  std::vector<AgentPlatformQueuedRunPO> rows = AllQueuedRuns(db_);
  for (const auto& r : rows) sorts.insert(r.SortOrder);
  EXPECT_EQ(rows.size(), 45u);
  EXPECT_EQ(sorts.size(), rows.size());
}

// Holds the transactions of a session before their second UPDATE until released: a queue writer
// that updates its own row and then other rows of the thread (or the other way round) is stopped
// holding the row lock of its first update, and the queue lock when it takes one.
class SecondUpdateHold {
 public:
  orm::Options Options() {
    orm::Options options;
    options.observer.before = [this](const Context&, const orm::StatementInfo& s) -> Status {
      if (!s.sql.starts_with("UPDATE")) return Ok();
      std::unique_lock<std::mutex> lock(mu_);
      if (++updates_ != 2) return Ok();
      held_ = true;
      cv_.notify_all();
      cv_.wait(lock, [&] { return released_; });
      return Ok();
    };
    return options;
  }
  bool WaitHeld() {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return held_; });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int updates_ = 0;
  bool held_ = false;
  bool released_ = false;
};

class QueueLockOrderTest : public QueueRaceTest {
 protected:
  // Waits until n backends of this database wait for a lock (a row lock or the queue lock).
  bool WaitForLockWaiters(int64_t n) { return testsupport::WaitForLockWaiters(db_, ctx_, n); }
  std::string Enqueue(const std::string& thread, const std::string& client) {
    return MustEnqueue(store_, QueuedRunInput(thread, client)).QueueID;
  }

  // A queue writer that touches several rows of one thread, with the queue it starts from.
  struct Writer {
    const char* name;
    // Builds the thread's queue and returns the write.
    std::function<std::function<Status(const Database&)>(const std::string& thread)> prepare;
  };
  std::vector<Writer> Writers() {
    return {
        // Locks its row, then lifts the pause of the thread's other rows.
        {"claim by id",
         [this](const std::string& thread) {
           Enqueue(thread, "a");
           std::string x = Enqueue(thread, "x");
           Enqueue(thread, "c");
           EXPECT_TRUE(*PauseAgentPlatformQueuedRunsForThread(store_, ctx_, "p1", thread));
           return [this, thread, x](const Database& db) -> Status {
             auto r = ClaimAgentPlatformQueuedRunByID(db, ctx_, "p1", thread, x, 7);
             return r ? Ok() : Status(r.error());
           };
         }},
        // Updates its row, then pauses the thread's pending rows.
        {"preflight revert",
         [this](const std::string& thread) {
           Enqueue(thread, "a");
           std::string x = Enqueue(thread, "x");
           ZELNOR_EXPECT_OK(ClaimAgentPlatformQueuedRunByID(store_, ctx_, "p1", thread, x, 7));
           return [this, thread, x](const Database& db) -> Status {
             return RevertAgentPlatformQueuedRunOnPreflightError(db, ctx_, thread, x, "E", "m");
           };
         }},
        // Unbinds the other row bound to the task (later in queue order), then binds its own.
        {"promote binding",
         [this](const std::string& thread) {
           std::string x = Enqueue(thread, "x");
           std::string b = Enqueue(thread, "b");
           ZELNOR_EXPECT_OK(
               BindAgentPlatformQueuedRunPromoteAfterCancel(store_, ctx_, thread, b, "T"));
           return [this, thread, x](const Database& db) -> Status {
             return BindAgentPlatformQueuedRunPromoteAfterCancel(db, ctx_, thread, x, "T");
           };
         }},
        // One statement that locks the pending rows in the order it scans them: after this
        // reorder the row scanned first (c, never rewritten) is the last in queue order.
        {"pause",
         [this](const std::string& thread) {
           std::string a = Enqueue(thread, "a");
           std::string b = Enqueue(thread, "b");
           std::string c = Enqueue(thread, "c");
           ZELNOR_EXPECT_OK(
               ReorderAgentPlatformQueuedRuns(store_, ctx_, "p1", thread, 7, {b, a, c}));
           return [this, thread](const Database& db) -> Status {
             auto r = PauseAgentPlatformQueuedRunsForThread(db, ctx_, "p1", thread);
             return r ? Ok() : Status(r.error());
           };
         }},
    };
  }
};

// Each queue writer that touches more than one row of a thread, stopped before its second update
// while an enqueue of the same thread starts: the enqueue waits for the queue lock the writer took
// first (without it, the enqueue would lock the thread's rows up to the writer's row and the
// writer's second update would then wait for the enqueue: a deadlock, 40P01 to one of them).
TEST_F(QueueLockOrderTest, WritersStoppedMidwayDoNotDeadlockWithEnqueue) {
  for (const Writer& w : Writers()) {
    if (std::string_view(w.name) == "pause") continue;  // one statement: see the next test
    SCOPED_TRACE(w.name);
    const std::string thread = std::string("held-") + w.name;
    std::function<Status(const Database&)> write = w.prepare(thread);
    SecondUpdateHold hold;
    Result<orm::Session> held = OpenSession(hold.Options());
    ZELNOR_ASSERT_OK(held);
    Database writerDB(*held, false);
    Status written;
    std::thread writer([&] { written = write(writerDB); });
    const bool stopped = hold.WaitHeld();
    EXPECT_TRUE(stopped) << "the writer never reached its second update";
    Result<EnqueueAgentPlatformRunResult> enqueued = Fail(Errorf("not run"));
    std::thread enqueuer(
        [&] { enqueued = EnqueueAgentPlatformRun(store_, ctx_, QueuedRunInput(thread, "late")); });
    if (stopped) {
      EXPECT_TRUE(WaitForLockWaiters(1)) << "the enqueue never waited for the writer";
    }
    hold.Release();
    writer.join();
    enqueuer.join();
    ZELNOR_EXPECT_OK(written);
    ZELNOR_EXPECT_OK(enqueued);
    Result<std::vector<AgentPlatformQueuedRunPO>> active =
        ListPendingAgentPlatformQueuedRuns(store_, ctx_, "p1", thread);
    ZELNOR_ASSERT_OK(active);
    std::set<int64_t> sorts;
    for (const AgentPlatformQueuedRunPO& r : *active) sorts.insert(r.SortOrder);
    EXPECT_EQ(sorts.size(), active->size());
  }
}

// The pause is one statement, so it is stopped inside it: a row trigger holds it after it has
// locked the first row it scans (the last in queue order) while an enqueue starts.
TEST_F(QueueLockOrderTest, PauseStoppedMidwayDoesNotDeadlockWithEnqueue) {
  const std::string thread = "held-pause";
  std::function<Status(const Database&)> pause;
  for (const Writer& w : Writers()) {
    if (std::string_view(w.name) == "pause") pause = w.prepare(thread);
  }
  ASSERT_TRUE(pause);
  ZELNOR_ASSERT_OK(db_.ExecScript(ctx_, R"sql(
CREATE FUNCTION hold_pause() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  IF NEW.auto_drain_paused AND NOT OLD.auto_drain_paused THEN
    PERFORM pg_advisory_xact_lock_shared(4242);
  END IF;
  RETURN NEW;
END $$;
CREATE TRIGGER hold_pause BEFORE UPDATE ON agent_platform_queued_runs
  FOR EACH ROW EXECUTE FUNCTION hold_pause();
)sql"));
  Result<orm::Session> holder = OpenSession();
  ZELNOR_ASSERT_OK(holder);
  Result<orm::Session> gate = holder->Begin(ctx_);
  ZELNOR_ASSERT_OK(gate);
  ZELNOR_ASSERT_OK(gate->Exec(ctx_, "SELECT pg_advisory_xact_lock(4242)"));
  // The pause scans the table in its physical order, where the row never rewritten comes first.
  Result<orm::Session> scanning =
      orm::Open(ctx_, orm::kPostgres,
                database_->dsn() + " options='-c enable_indexscan=off -c enable_bitmapscan=off'");
  ZELNOR_ASSERT_OK(scanning);
  Database pauseDB(*scanning, false);
  Status paused;
  std::thread pauser([&] { paused = pause(pauseDB); });
  const bool stopped = WaitForLockWaiters(1);
  EXPECT_TRUE(stopped) << "the pause never reached its first row";
  Result<EnqueueAgentPlatformRunResult> enqueued = Fail(Errorf("not run"));
  std::thread enqueuer(
      [&] { enqueued = EnqueueAgentPlatformRun(store_, ctx_, QueuedRunInput(thread, "late")); });
  if (stopped) {
    EXPECT_TRUE(WaitForLockWaiters(2)) << "the enqueue never waited for the pause";
  }
  ZELNOR_ASSERT_OK(gate->Rollback(ctx_));
  pauser.join();
  enqueuer.join();
  ZELNOR_EXPECT_OK(paused);
  ZELNOR_EXPECT_OK(enqueued);
}

// The same writers against enqueues with nothing held: round after round, no deadlock.
TEST_F(QueueLockOrderTest, UndelayedRoundsDoNotDeadlock) {
  constexpr int kRounds = 60;
  Result<orm::Session> second = OpenSession();
  ZELNOR_ASSERT_OK(second);
  Database other(*second, false);
  for (const Writer& w : Writers()) {
    int failures = 0;
    for (int round = 0; round < kRounds; ++round) {
      const std::string thread = std::string(w.name) + "-" + std::to_string(round);
      std::function<Status(const Database&)> write = w.prepare(thread);
      Status written;
      Result<EnqueueAgentPlatformRunResult> enqueued = Fail(Errorf("not run"));
      RunAll(2, [&](int i) {
        if (i == 0) {
          written = write(other);
        } else {
          enqueued = EnqueueAgentPlatformRun(store_, ctx_, QueuedRunInput(thread, "late"));
        }
      });
      if (!written.ok() || !enqueued.has_value()) {
        ++failures;
        ADD_FAILURE() << w.name << " round " << round << ": "
                      << (written.ok() ? enqueued.error().Text() : written.error().Text());
      }
    }
    EXPECT_EQ(failures, 0) << w.name;
  }
}

TEST_F(QueueRaceTest, TolerantReadsKeepTheCallersTransactionUsable) {
  ZELNOR_ASSERT_OK(db_.Exec(ctx_, "DROP TABLE agent_platform_queued_runs"));
  Status st = db_.Transaction(ctx_, [&](orm::Session& tx) -> Status {
    Database bound = store_.WithTx(tx);
    Result<bool> has = HasPromotedAgentPlatformQueuedRun(bound, ctx_, "p1", "t1", "T");
    EXPECT_TRUE(has.has_value() && !*has);
    auto got = GetPromotedAgentPlatformQueuedRun(bound, ctx_, "p1", "t1", "T");
    EXPECT_TRUE(got.has_value() && !got->has_value());
    auto list = ListPendingResumeSteeredQueuedRuns(bound, ctx_, "task", "parent");
    EXPECT_TRUE(list.has_value() && list->empty());
    // The transaction still runs statements.
    Result<int64_t> n = tx.Exec(ctx_, "SELECT 1");
    ZELNOR_EXPECT_OK(n) << (n ? "" : n.error().Text());
    return {};
  });
  ZELNOR_EXPECT_OK(st);
  // Without a transaction the reads answer the same.
  Result<bool> has = HasPromotedAgentPlatformQueuedRun(store_, ctx_, "p1", "t1", "T");
  EXPECT_TRUE(has.has_value() && !*has);
  // Other operations return the error.
  auto list = ListPendingAgentPlatformQueuedRuns(store_, ctx_, "p1", "t1");
  EXPECT_FALSE(list.has_value());
}

}  // namespace
}  // namespace zelnor::database

namespace zelnor::database {
namespace {

// Every operation runs under the caller's context: a done one sends nothing.
TEST_F(QueueRaceTest, ADoneContextSendsNothing) {
  AgentPlatformQueuedRunPO row = MustEnqueue(store_, QueuedRunInput("t1", "a"));
  auto [done, cancel] = WithCancel(ctx_);
  cancel();
  auto errOf = [](const auto& r) { return r ? Error() : r.error(); };
  struct Case {
    const char* name;
    std::function<Error()> call;
  };
  const std::string id = row.QueueID;
  const Case cases[] = {
      {"enqueue",
       [&] { return errOf(EnqueueAgentPlatformRun(store_, done, QueuedRunInput("t1", "b"))); }},
      {"list", [&] { return errOf(ListPendingAgentPlatformQueuedRuns(store_, done, "p1", "t1")); }},
      {"get", [&] { return errOf(GetAgentPlatformQueuedRunByID(store_, done, id)); }},
      {"cancel",
       [&] { return errOf(CancelAgentPlatformQueuedRun(store_, done, "p1", "t1", id, 7)); }},
      {"reorder",
       [&] { return errOf(ReorderAgentPlatformQueuedRuns(store_, done, "p1", "t1", 7, {id})); }},
      {"claim by id",
       [&] { return errOf(ClaimAgentPlatformQueuedRunByID(store_, done, "p1", "t1", id, 7)); }},
      {"claim next",
       [&] {
         return errOf(ClaimNextDrainableAgentPlatformQueuedRun(store_, done, "p1", "t1", "", {}));
       }},
      {"has promoted",
       [&] { return errOf(HasPromotedAgentPlatformQueuedRun(store_, done, "p1", "t1", "T")); }},
      {"get promoted",
       [&] { return errOf(GetPromotedAgentPlatformQueuedRun(store_, done, "p1", "t1", "T")); }},
      {"bind",
       [&] {
         return BindAgentPlatformQueuedRunPromoteAfterCancel(store_, done, "t1", id, "T").error();
       }},
      {"mark started",
       [&] { return MarkAgentPlatformQueuedRunStarted(store_, done, id, "r", "k").error(); }},
      {"revert",
       [&] {
         return RevertAgentPlatformQueuedRunOnPreflightError(store_, done, "t1", id, "E", "m")
             .error();
       }},
      {"pause",
       [&] { return errOf(PauseAgentPlatformQueuedRunsForThread(store_, done, "p1", "t1")); }},
      {"steered",
       [&] {
         return MarkAgentPlatformQueuedRunSteered(store_, done, id, "r", "k", {"s"}).error();
       }},
      {"deferred",
       [&] {
         return MarkAgentPlatformQueuedRunSteeredDeferredToResume(store_, done, id, "r", "k", "p",
                                                                  "{}")
             .error();
       }},
      {"list deferred",
       [&] { return errOf(ListPendingResumeSteeredQueuedRuns(store_, done, "k", "p")); }},
      {"delivered",
       [&] {
         return MarkAgentPlatformQueuedRunPendingResumeDelivered(store_, done, id, "c").error();
       }},
      {"consumed",
       [&] {
         return MarkAgentPlatformQueuedRunSteerConsumed(store_, done, "t1", "k", "s").error();
       }},
      {"consume if pending",
       [&] {
         return errOf(ConsumeAgentPlatformSteeredSessionIfPending(store_, done, "t1", "k", "s"));
       }},
  };
  for (const Case& c : cases) {
    statements_.Clear();
    Error err = c.call();
    EXPECT_TRUE(err.Is(context::Canceled)) << c.name << ": " << (err ? err.Text() : "nil");
    EXPECT_EQ(statements_.Sent(), 0u) << c.name;
  }
}

// A failing statement comes back unchanged and the operation's earlier writes roll back.
TEST_F(QueueRaceTest, InjectedFaultsLeaveTheQueueAsItWas) {
  AgentPlatformQueuedRunPO a = MustEnqueue(store_, QueuedRunInput("t1", "a"));
  ZELNOR_ASSERT_OK(PauseAgentPlatformQueuedRunsForThread(store_, ctx_, "p1", "t1"));
  // Enqueue: BEGIN, lock, replay read, active rows, un-pause, insert.
  statements_.Clear();
  statements_.FailAt(6, Errorf("injected"));
  auto r = EnqueueAgentPlatformRun(store_, ctx_, QueuedRunInput("t1", "b"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "injected");
  std::vector<AgentPlatformQueuedRunPO> rows = AllQueuedRuns(db_);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows[0].AutoDrainPaused);
  // Preflight revert: BEGIN, the queue lock, the row, the thread's pause.
  AgentPlatformQueuedRunPO b = MustEnqueue(store_, QueuedRunInput("t1", "b"));
  ZELNOR_ASSERT_OK(ClaimAgentPlatformQueuedRunByID(store_, ctx_, "p1", "t1", a.QueueID, 7));
  statements_.Clear();
  statements_.FailAt(4, Errorf("injected"));
  Status st = RevertAgentPlatformQueuedRunOnPreflightError(store_, ctx_, "t1", a.QueueID, "E", "m");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "injected");
  EXPECT_EQ(testsupport::QueuedRun(store_, a.QueueID).Status, "starting");
  EXPECT_FALSE(testsupport::QueuedRun(store_, b.QueueID).AutoDrainPaused);
}

}  // namespace
}  // namespace zelnor::database
