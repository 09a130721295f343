// The admission's lock order, forced: a second writer that needs a lock the first holds waits for
// it, in either order, and both end with their counters and sequences exact.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "tests/support/at_once.h"
#include "tests/support/statement_pause.h"
#include "tests/support/status_matchers.h"
#include "zelnor/workflow/freequeue/admission.h"
#include "zelnor/workflow/freequeue/freequeue_testing.h"

namespace zelnor::workflow {
namespace {

namespace fg = freegeneration;
using testsupport::FreeQueueTest;
using ::zelnor::testsupport::ErrorOf;
using ::zelnor::testsupport::NthStatement;
using ::zelnor::testsupport::StatementPause;

class AdmissionLockTest : public FreeQueueTest {
 protected:
  void SetUp() override {
    FreeQueueTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    SeedUser(1);
    SeedProject("proj", "ws-1");
    SeedRun("run-a", 1, "proj", 2);
    SeedRun("run-b", 1, "proj", 2);
  }

  // Sessions of this database waiting for a lock.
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

  // The first admission pauses before the statement `pause_at` matches; the second then runs and
  // must wait for a lock the first holds (waits) or pass it by (no wait).
  void Force(const std::string& prefix, int nth, bool second_waits) {
    StatementPause pause(NthStatement(prefix, nth));
    orm::Options options;
    options.observer = pause.Observer();
    Result<orm::Session> paused = OpenSession(options);
    ZELNOR_ASSERT_OK(paused);
    Store first(*paused);
    SetCanvasFreeOwnerAdmission(&first, owner_->Hook());
    Result<fg::Ticket> a = Fail(Error::New("not run"));
    std::thread t1(
        [&] { a = EnqueueCanvasFree(first, ctx_, NewRequest("run-a", 0, 1, "proj", "ws-1")); });
    ASSERT_TRUE(pause.WaitReached());
    Result<fg::Ticket> b = Fail(Error::New("not run"));
    std::thread t2(
        [&] { b = EnqueueCanvasFree(*store_, ctx_, NewRequest("run-b", 0, 1, "proj", "ws-1")); });
    if (second_waits) {
      EXPECT_TRUE(WaitForWaiter());
    } else {
      t2.join();
    }
    pause.Release();
    t1.join();
    if (second_waits) t2.join();
    ZELNOR_ASSERT_OK(a) << ErrorOf(a).Text();
    ZELNOR_ASSERT_OK(b) << ErrorOf(b).Text();
    // Who took the shared locks first numbers first.
    EXPECT_EQ(*a->DailyUsageSequence, second_waits ? 1 : 2);
    EXPECT_EQ(*b->DailyUsageSequence, second_waits ? 2 : 1);
    EXPECT_TRUE(FreeInvariantViolations().empty());
  }
};

// Paused holding the user row (before the project lock): the other run's admission of the same
// actor waits at the user row.
TEST_F(AdmissionLockTest, HoldingTheUserRow) { Force("SELECT \"projects\"", 1, true); }

// Paused holding the daily lock and both pools (before the budget): the other waits.
TEST_F(AdmissionLockTest, HoldingTheDailyLockAndPools) {
  Force("SELECT \"canvas_free_generation_run_budgets\"", 1, true);
}

// Paused before its run lock: the other admission passes through all of its locks first.
TEST_F(AdmissionLockTest, BeforeAnyLock) { Force("SELECT user_id, project_id", 1, false); }

}  // namespace
}  // namespace zelnor::workflow
