// The queue under concurrent callers on PostgreSQL, and its reads inside a caller's transaction.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/database.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/conversations/runqueue/queue.h"
#include "zelnor/database/conversations/runqueue/queue_testing.h"
#include "zelnor/database/conversations/runqueue/steer.h"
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
    ASSERT_TRUE(st.ok()) << st.error().Text();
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
      EXPECT_TRUE(st.ok()) << st.error().Text();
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
  ASSERT_TRUE(second.has_value());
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
        EXPECT_TRUE(r.has_value()) << r.error().Text();
      } else {
        auto r = EnqueueAgentPlatformRun(
            store_, ctx_, QueuedRunInput("t1", "n" + std::to_string(i) + "-" + std::to_string(k)));
        EXPECT_TRUE(r.has_value()) << r.error().Text();
      }
    }
  });
  std::set<int64_t> sorts;
  std::vector<AgentPlatformQueuedRunPO> rows = AllQueuedRuns(db_);
  for (const auto& r : rows) sorts.insert(r.SortOrder);
  EXPECT_EQ(rows.size(), 45u);
  EXPECT_EQ(sorts.size(), rows.size());
}

TEST_F(QueueRaceTest, TolerantReadsKeepTheCallersTransactionUsable) {
  ASSERT_TRUE(db_.Exec(ctx_, "DROP TABLE agent_platform_queued_runs").has_value());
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
    EXPECT_TRUE(n.has_value()) << (n ? "" : n.error().Text());
    return {};
  });
  EXPECT_TRUE(st.ok()) << st.error().Text();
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
  ASSERT_TRUE(PauseAgentPlatformQueuedRunsForThread(store_, ctx_, "p1", "t1").has_value());
  // Enqueue: BEGIN, lock, replay read, active rows, un-pause, insert.
  statements_.Clear();
  statements_.FailAt(6, Errorf("injected"));
  auto r = EnqueueAgentPlatformRun(store_, ctx_, QueuedRunInput("t1", "b"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "injected");
  std::vector<AgentPlatformQueuedRunPO> rows = AllQueuedRuns(db_);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows[0].AutoDrainPaused);
  // Preflight revert: BEGIN, the row, the thread's pause.
  AgentPlatformQueuedRunPO b = MustEnqueue(store_, QueuedRunInput("t1", "b"));
  ASSERT_TRUE(ClaimAgentPlatformQueuedRunByID(store_, ctx_, "p1", "t1", a.QueueID, 7).has_value());
  statements_.Clear();
  statements_.FailAt(3, Errorf("injected"));
  Status st = RevertAgentPlatformQueuedRunOnPreflightError(store_, ctx_, "t1", a.QueueID, "E", "m");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "injected");
  EXPECT_EQ(testsupport::QueuedRun(store_, a.QueueID).Status, "starting");
  EXPECT_FALSE(testsupport::QueuedRun(store_, b.QueueID).AutoDrainPaused);
}

}  // namespace
}  // namespace zelnor::database
