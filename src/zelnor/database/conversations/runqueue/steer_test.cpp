/*
 * Runs the steer operations against a real PostgreSQL queue table and reads the rows back to check
 * status, run ids and markers. The tests cover the marker text and its length limit, the refusal
 * of a row that another claim has started, and the path of a deferred steer from listing through
 * delivery to consumption. Rows come from the fixture's Enqueue, which puts them in thread "t1",
 * so the consumption calls name that thread.
 */
#include "zelnor/database/conversations/runqueue/steer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/database.h"
#include "tests/support/status_matchers.h"
#include "zelnor/database/conversations/runqueue/queue.h"
#include "zelnor/database/conversations/runqueue/queue_testing.h"
#include "zelnor/database/errors.h"

namespace zelnor::database {
namespace {

using testsupport::MustEnqueue;
using testsupport::QueuedRun;
using testsupport::QueuedRunInput;

class SteerTest : public zelnor::testsupport::PostgresSessionTest {
 protected:
  void SetUp() override {
    PostgresSessionTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it is checked
    // here before db_ is used.
    if (IsSkipped() || HasFatalFailure()) return;
    store_ = Database(db_, false);
    Status st = EnsureAgentPlatformQueuedRunsTable(store_);
    ZELNOR_ASSERT_OK(st);
  }
  // The client id has to differ between calls within a test, since enqueuing a known client id
  // again is a replay and not a new row.
  std::string Enqueue(const std::string& client) {
    return MustEnqueue(store_, QueuedRunInput("t1", client)).QueueID;
  }
  const Context ctx_ = Context::Background();
  Database store_;
};

TEST_F(SteerTest, MarkSteeredMarkers) {
  struct Case {
    std::string name;
    std::vector<std::string> sessions;
    std::string marker;
  };
  // The last case sits exactly on the column limit: "unconsumed:" has 11 characters, and 11 + 53 =
  // 64.
  std::vector<Case> cases = {
      {"no session", {}, ""},
      {"blank session", {"  "}, ""},
      {"session trimmed", {" s-1 ", "s-2"}, "unconsumed:s-1"},
      {"53 characters fit", {std::string(53, 'a')}, "unconsumed:" + std::string(53, 'a')},
  };
  for (const Case& c : cases) {
    // The case name doubles as the client id, so names must stay unique.
    std::string id = Enqueue(c.name);
    ZELNOR_ASSERT_OK(
        MarkAgentPlatformQueuedRunSteered(store_, ctx_, id, " run ", "task", c.sessions))
        << c.name;
    AgentPlatformQueuedRunPO row = QueuedRun(store_, id);
    EXPECT_EQ(row.Status, "steered") << c.name;
    EXPECT_EQ(row.StartedRunID, "run") << c.name;
    EXPECT_EQ(row.ErrorCode, c.marker) << c.name;
  }
  // An unknown id succeeds: the update changes no row and the follow-up read finds no started one.
  ZELNOR_EXPECT_OK(MarkAgentPlatformQueuedRunSteered(store_, ctx_, "qrun_none", "r", "t", {"s"}));
}

// Claim X, promote it back to pending, a second claimant starts X as run-2: the first claimant's
// late steer mark must not turn run-2's row into a steer of run-1.
TEST_F(SteerTest, ALateSteerLeavesARowAnotherClaimStarted) {
  std::string x = Enqueue("x");
  ZELNOR_ASSERT_OK(ClaimAgentPlatformQueuedRunByID(store_, ctx_, "p1", "t1", x, 7));
  ZELNOR_ASSERT_OK(BindAgentPlatformQueuedRunPromoteAfterCancel(store_, ctx_, "t1", x, "task-0"));
  auto second = ClaimNextDrainableAgentPlatformQueuedRun(store_, ctx_, "p1", "t1", "task-0", {});
  ASSERT_TRUE(second.has_value() && second->has_value());
  ASSERT_EQ((*second)->QueueID, x);
  ZELNOR_ASSERT_OK(MarkAgentPlatformQueuedRunStarted(store_, ctx_, x, "run-2", "task-2"));

  // The update skips the started row, and the follow-up read then finds it, which gives the
  // NotPending error. The deferred mark below takes the same path, so the row must still hold
  // run-2's values after both.
  Status steered = MarkAgentPlatformQueuedRunSteered(store_, ctx_, x, "run-1", "task-1", {"s-1"});
  ASSERT_FALSE(steered.ok());
  EXPECT_TRUE(steered.error().Is(ErrAgentPlatformQueuedRunNotPending)) << steered.error().Text();
  Status deferred = MarkAgentPlatformQueuedRunSteeredDeferredToResume(store_, ctx_, x, "run-1",
                                                                      "task-1", "parent", "{}");
  ASSERT_FALSE(deferred.ok());
  EXPECT_TRUE(deferred.error().Is(ErrAgentPlatformQueuedRunNotPending)) << deferred.error().Text();
  AgentPlatformQueuedRunPO row = QueuedRun(store_, x);
  EXPECT_EQ(row.Status, "started");
  EXPECT_EQ(row.StartedRunID, "run-2");
  EXPECT_EQ(row.StartedTaskID, "task-2");
  EXPECT_EQ(row.ErrorCode, "");
  EXPECT_EQ(row.ErrorMessage, "");

  // Steering from every other status stays: pending, starting, steered and cancelled rows.
  std::string pending = Enqueue("pending");
  std::string starting = Enqueue("starting");
  ZELNOR_ASSERT_OK(ClaimAgentPlatformQueuedRunByID(store_, ctx_, "p1", "t1", starting, 7));
  std::string canceled = Enqueue("canceled");
  ZELNOR_ASSERT_OK(CancelAgentPlatformQueuedRun(store_, ctx_, "p1", "t1", canceled, 7));
  // The pending row is listed twice on purpose: by its second turn it is already steered, which
  // covers marking a steered row again.
  for (const std::string& id : {pending, starting, canceled, pending}) {
    ZELNOR_ASSERT_OK(MarkAgentPlatformQueuedRunSteered(store_, ctx_, id, "run-9", "task-9", {"s"}));
    AgentPlatformQueuedRunPO r = QueuedRun(store_, id);
    EXPECT_EQ(r.Status, "steered");
    EXPECT_EQ(r.StartedRunID, "run-9");
    EXPECT_EQ(r.ErrorCode, "unconsumed:s");
  }
  ZELNOR_EXPECT_OK(MarkAgentPlatformQueuedRunSteeredDeferredToResume(store_, ctx_, "qrun_none", "r",
                                                                     "t", "p", "{}"));
}

TEST_F(SteerTest, MarkerTooLongFailsWithTheDatabasesError) {
  std::string id = Enqueue("a");
  // This first mark gives the row known values, so the checks after the failed one can show that
  // nothing was partly written.
  ZELNOR_ASSERT_OK(MarkAgentPlatformQueuedRunSteered(store_, ctx_, id, "r", "t", {"s"}));
  // 11 + 54 = 65 characters, one more than error_code holds.
  Status st =
      MarkAgentPlatformQueuedRunSteered(store_, ctx_, id, "r2", "t2", {std::string(54, 'a')});
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().Text().find("value too long"), std::string::npos) << st.error().Text();
  AgentPlatformQueuedRunPO row = QueuedRun(store_, id);
  EXPECT_EQ(row.ErrorCode, "unconsumed:s");
  EXPECT_EQ(row.StartedRunID, "r");
  // The longer prefix leaves less room for the id: "pending_resume:" has 15 characters, and 15 +
  // 50 = 65.
  Status deferred = MarkAgentPlatformQueuedRunSteeredDeferredToResume(store_, ctx_, id, "r", "t",
                                                                      std::string(50, 'p'), "{}");
  EXPECT_FALSE(deferred.ok());
}

TEST_F(SteerTest, DeferredSteersAreListedDeliveredAndConsumedOnce) {
  std::string a = Enqueue("a"), b = Enqueue("b"), c = Enqueue("c");
  ZELNOR_ASSERT_OK(MarkAgentPlatformQueuedRunSteeredDeferredToResume(store_, ctx_, a, "r", "T", "P",
                                                                     R"( {"input":1} )"));
  ZELNOR_ASSERT_OK(
      MarkAgentPlatformQueuedRunSteeredDeferredToResume(store_, ctx_, b, "r", "T", "Q", "{}"));
  ZELNOR_ASSERT_OK(
      MarkAgentPlatformQueuedRunSteeredDeferredToResume(store_, ctx_, c, "r", "T2", "P", "{}"));
  AgentPlatformQueuedRunPO ra = QueuedRun(store_, a);
  EXPECT_EQ(ra.ErrorCode, "pending_resume:P");
  EXPECT_EQ(ra.ErrorMessage, R"({"input":1})");
  // Both parents list the same two rows: b was deferred under "Q" but still appears for "P",
  // because only the task narrows the list. Row c belongs to "T2" and stays out.
  for (std::string parent : {"P", ""}) {
    auto listed = ListPendingResumeSteeredQueuedRuns(store_, ctx_, "T", parent);
    ZELNOR_ASSERT_OK(listed);
    ASSERT_EQ(listed->size(), 2u) << parent;
    EXPECT_EQ((*listed)[0].QueueID, a);
    EXPECT_EQ((*listed)[1].QueueID, b);
  }
  // A blank task returns an empty list without a query.
  EXPECT_TRUE(ListPendingResumeSteeredQueuedRuns(store_, ctx_, " ", "P")->empty());

  ZELNOR_ASSERT_OK(MarkAgentPlatformQueuedRunPendingResumeDelivered(store_, ctx_, a, "child"));
  // Delivery without a child session leaves an empty marker, so b has nothing to consume until it
  // is steered again below.
  ZELNOR_ASSERT_OK(MarkAgentPlatformQueuedRunPendingResumeDelivered(store_, ctx_, b, ""));
  EXPECT_EQ(QueuedRun(store_, a).ErrorCode, "unconsumed:child");
  EXPECT_EQ(QueuedRun(store_, a).ErrorMessage, "");
  EXPECT_EQ(QueuedRun(store_, b).ErrorCode, "");
  // A row no longer steered is left alone.
  std::string d = Enqueue("d");
  ZELNOR_ASSERT_OK(MarkAgentPlatformQueuedRunPendingResumeDelivered(store_, ctx_, d, "child"));
  EXPECT_EQ(QueuedRun(store_, d).ErrorCode, "");

  // Consumption with another task id leaves the marker; with none or the right one it clears once.
  EXPECT_FALSE(*ConsumeAgentPlatformSteeredSessionIfPending(store_, ctx_, "t1", "T2", "child"));
  EXPECT_TRUE(*ConsumeAgentPlatformSteeredSessionIfPending(store_, ctx_, "t1", "T", "child"));
  EXPECT_FALSE(*ConsumeAgentPlatformSteeredSessionIfPending(store_, ctx_, "t1", "T", "child"));
  // Steering b again under "T9" gives it a fresh marker. The next call passes no task, so thread
  // and session alone must find it.
  ZELNOR_ASSERT_OK(MarkAgentPlatformQueuedRunSteered(store_, ctx_, b, "r", "T9", {"s9"}));
  ZELNOR_ASSERT_OK(MarkAgentPlatformQueuedRunSteerConsumed(store_, ctx_, "t1", "", "s9"));
  EXPECT_EQ(QueuedRun(store_, b).ErrorCode, "");
  // A blank thread answers false before any statement is sent.
  EXPECT_FALSE(*ConsumeAgentPlatformSteeredSessionIfPending(store_, ctx_, "", "T", "s9"));
}

}  // namespace
}  // namespace zelnor::database
