// The queue's lock order, forced: a writer paused while it holds some of its locks, and a second
// writer that needs one of them waits (or, for dispatch's workspace pools, passes it by); both
// end with the queue's invariants intact.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "tests/support/at_once.h"
#include "tests/support/statement_pause.h"
#include "tests/support/status_matchers.h"
#include "zelnor/workflow/freequeue/cancel.h"
#include "zelnor/workflow/freequeue/flow_testing.h"

namespace zelnor::workflow {
namespace {

namespace fg = freegeneration;
using testsupport::FreeFlowTest;
using ::zelnor::testsupport::NthStatement;
using ::zelnor::testsupport::StatementPause;

class QueueLockTest : public FreeFlowTest {
 protected:
  int64_t Waiters() {
    Result<orm::ResultSet> rs =
        db_.Query(ctx_,
                  "SELECT count(*) FROM pg_locks WHERE NOT granted AND pid IN (SELECT pid FROM "
                  "pg_stat_activity WHERE datname = current_database())");
    return rs ? rs->At(0, 0).int_value() : -1;
  }
  bool WaitForWaiter() {
    for (int i = 0; i < 2000; ++i) {
      if (Waiters() > 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  // `first` runs on a session that pauses before the statement `pause_at`; then `second` runs on
  // the fixture's store and must wait for a lock the first holds (or pass it by).
  void Force(const std::function<bool(std::string_view)>& pause_at,
             const std::function<Status(const Store&)>& first,
             const std::function<Status(const Store&)>& second, bool second_waits) {
    StatementPause pause(pause_at);
    orm::Options options;
    options.observer = pause.Observer();
    Result<orm::Session> paused = OpenSession(options);
    ZELNOR_ASSERT_OK(paused);
    Store held(*paused);
    Status a = Ok();
    Status b = Ok();
    std::thread t1([&] { a = first(held); });
    ASSERT_TRUE(pause.WaitReached());
    std::thread t2([&] { b = second(*store_); });
    if (second_waits) {
      EXPECT_TRUE(WaitForWaiter());
    } else {
      t2.join();
    }
    pause.Release();
    t1.join();
    if (second_waits) t2.join();
    ZELNOR_EXPECT_OK(a);
    ZELNOR_EXPECT_OK(b);
    EXPECT_TRUE(FreeInvariantViolations().empty());
  }

  Status DispatchAll(const Store& s, const Time& now) {
    Result<std::vector<fg::Ticket>> got = DispatchCanvasFree(s, ctx_, "prod", "img", now, 10);
    if (!got) return Fail(got.error());
    return Ok();
  }
};

// A claim holding run, pools, budget and ticket: a dispatch of the same ability waits at the
// ability pool.
TEST_F(QueueLockTest, AClaimHoldsTheAbilityPoolAgainstDispatch) {
  Time now;
  fg::Ticket t = Reserved(0, &now);
  Admit(1, 1);
  now = Eligible();
  Force(
      NthStatement("SELECT \"workflow_node_runs\"", 1),
      [&](const Store& s) -> Status {
        Result<Receipt> r = ClaimCanvasFreeSubmit(s, ctx_, t.ID, 1, "job", now);
        if (!r) return Fail(r.error());
        return Ok();
      },
      [&](const Store& s) { return DispatchAll(s, now); }, true);
  EXPECT_EQ(Row(t.ID).Ticket.State, "submitting");
}

// A dispatch holding the ability pool: a close of a ticket of that ability waits there.
TEST_F(QueueLockTest, ADispatchHoldsTheAbilityPoolAgainstATicketChange) {
  fg::Ticket a = Admit(1, 0);
  fg::Ticket b = Admit(1, 1);
  const Time now = Eligible();
  Force(
      NthStatement("SELECT \"canvas_free_generation_admissions\"", 1),
      [&](const Store& s) { return DispatchAll(s, now); },
      [&](const Store& s) { return CloseCanvasFreeUnsubmitted(s, ctx_, b.ID, "canceled", now); },
      true);
  EXPECT_EQ(Row(a.ID).Ticket.State, "reserved");
}

// A ticket change holding a workspace pool (paused before its budget lock): dispatch passes that
// workspace by without waiting and reserves another workspace's ticket.
TEST_F(QueueLockTest, DispatchPassesAHeldWorkspaceBy) {
  fg::Ticket a = Admit(1, 0);
  fg::Ticket b = Admit(2, 0);
  const Time now = Eligible();
  // The paused change also holds its ability pool, so the second ticket is moved to another
  // ability in the same workspace: its dispatch meets only the held workspace pool.
  ZELNOR_ASSERT_OK(db_.Exec(
      ctx_, "UPDATE canvas_free_generation_admissions SET ability_key = 'vid' WHERE ticket_id = ?",
      b.ID));
  CanvasFreePoolPO vid = PoolRow(kFreePoolAbility, "img");
  vid.PoolKey = "vid";
  vid.WaitingCount = 1;
  ZELNOR_ASSERT_OK(db_.Create(ctx_, &vid));
  ZELNOR_ASSERT_OK(db_.Exec(
      ctx_, "UPDATE canvas_free_generation_pools SET waiting_count = 1 WHERE pool_key = 'img'"));
  ZELNOR_ASSERT_OK(db_.Exec(ctx_,
                            "UPDATE canvas_free_generation_admissions SET ostrande_workspace_id = "
                            "'ws-1' WHERE ticket_id = ?",
                            b.ID));
  ZELNOR_ASSERT_OK(db_.Exec(
      ctx_, "UPDATE canvas_free_generation_pools SET waiting_count = 2 WHERE pool_key = 'ws-1'"));
  ZELNOR_ASSERT_OK(db_.Exec(
      ctx_, "UPDATE canvas_free_generation_pools SET waiting_count = 0 WHERE pool_key = 'ws-2'"));
  ASSERT_TRUE(FreeInvariantViolations().empty());
  Result<std::vector<fg::Ticket>> got = Fail(Error::New("not run"));
  Force(
      NthStatement("SELECT \"canvas_free_generation_run_budgets\"", 1),
      [&](const Store& s) { return RecordCanvasFreeCheck(s, ctx_, a.ID, 1, 1); },
      [&](const Store& s) -> Status {
        got = DispatchCanvasFree(s, ctx_, "prod", "vid", now, 10);
        if (!got) return Fail(got.error());
        return Ok();
      },
      false);
  ZELNOR_ASSERT_OK(got);
  EXPECT_TRUE(got->empty());  // ws-1 was held: passed by for this round
}

// A run cancellation holding the run's pools: a check of a ticket of another run waits at the
// ability pool, and the cancellation's tickets end canceled.
TEST_F(QueueLockTest, ARunCancellationHoldsItsPools) {
  fg::Ticket mine = Admit(1, 0);
  fg::Ticket other = Admit(2, 0);
  const Time now = Eligible();
  Force(
      NthStatement("SELECT \"canvas_free_generation_run_budgets\"", 1),
      [&](const Store& s) {
        return s.db().Transaction(ctx_, [&](orm::Session& tx) -> Status {
          Result<int64_t> u = tx.Exec(
              ctx_, "UPDATE workflow_runs SET status = 'canceled' WHERE workflow_run_id = 'run-1'");
          if (!u) return Fail(u.error());
          return CancelCanvasFreeRunTx(tx, ctx_, "run-1", now);
        });
      },
      [&](const Store& s) { return RecordCanvasFreeCheck(s, ctx_, other.ID, 1, 1); }, true);
  EXPECT_EQ(Row(mine.ID).Ticket.State, "canceled");
  EXPECT_EQ(Row(other.ID).LastCheckOrdinal, 1);
}

}  // namespace
}  // namespace zelnor::workflow
