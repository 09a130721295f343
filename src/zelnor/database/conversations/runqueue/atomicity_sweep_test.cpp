// The queue's multi-statement writes, each faulted at every statement (tests/support's sweep).
#include "tests/support/atomicity_sweep.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/database.h"
#include "tests/support/status_matchers.h"
#include "zelnor/database/conversations/agent/records.h"
#include "zelnor/database/conversations/runqueue/queue.h"
#include "zelnor/database/conversations/runqueue/queue_testing.h"

namespace zelnor::database {
namespace {

// Prepares the queue table and the run table for the sweep. Setup steps write through store_,
// while the operations under test build their Database from the session the sweep passes in, so
// that their statements go through that session.
class RunQueueAtomicitySweepTest : public testsupport::PostgresSessionTest {
 protected:
  void SetUp() override {
    PostgresSessionTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it is checked
    // here before db_ is used.
    if (IsSkipped() || HasFatalFailure()) return;
    store_ = Database(db_, false);
    Status st = EnsureAgentPlatformQueuedRunsTable(store_);
    ZELNOR_ASSERT_OK(st);
    st = db_.AutoMigrate<AgentPlatformRunPO>(ctx_);
    ZELNOR_ASSERT_OK(st);
  }

  // Enqueues n pending runs of thread th1 (clients c1..cn); their ids land in ids_.
  Status Pending(int n) {
    // Ids of an earlier setup are dropped, so that ids_[0] is the run of client c1 from the latest
    // call.
    ids_.clear();
    for (int i = 1; i <= n; ++i) {
      Result<EnqueueAgentPlatformRunResult> r = EnqueueAgentPlatformRun(
          store_, ctx_, testsupport::QueuedRunInput("th1", "c" + std::to_string(i)));
      if (!r) return Fail(r.error());
      ids_.push_back(r->Row.QueueID);
    }
    return Ok();
  }

  const Context ctx_ = Context::Background();
  Database store_;
  std::vector<std::string> ids_;
};

// Each row pairs a setup with one operation and names the tables to watch. The lambdas capture by
// reference and read ids_ when they run, since the vector is still empty while the rows are built.
// The queue ids come back from the enqueue call instead of being fixed here, and queue_id is
// listed as volatile.
TEST_F(RunQueueAtomicitySweepTest, AtomicitySweep) {
  const std::vector<std::string> tables = {std::string(AgentPlatformQueuedRunPO::TableName()),
                                           std::string(AgentPlatformRunPO::TableName())};
  // The inner lambda copies n because the outer parameter is gone once pending returns; a
  // reference to it would dangle by the time the sweep runs the setup.
  auto pending = [&](int n) { return [&, n](const Context&) { return Pending(n); }; };
  const std::vector<testsupport::SweepRow> rows = {
      {
          .operation = "EnqueueAgentPlatformRun",
          .tables = tables,
          .setup = pending(1),
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            // Client c9 differs from c1, which the setup has already queued, so this is a new
            // client's run in a thread that has one waiting.
            return testsupport::SweepStatus(EnqueueAgentPlatformRun(
                Database(s, false), ctx, testsupport::QueuedRunInput("th1", "c9")));
          },
          .volatile_columns = {"queue_id"},
      },
      {
          .operation = "CancelAgentPlatformQueuedRun",
          .tables = tables,
          .setup = pending(2),
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            return testsupport::SweepStatus(
                CancelAgentPlatformQueuedRun(Database(s, false), ctx, "p1", "th1", ids_[0], 7));
          },
          .volatile_columns = {"queue_id"},
      },
      {
          .operation = "ReorderAgentPlatformQueuedRuns",
          .tables = tables,
          .setup = pending(3),
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            // Of three pending runs, the third and then the first are passed, so the list both
            // changes their order and leaves out the second.
            return testsupport::SweepStatus(ReorderAgentPlatformQueuedRuns(
                Database(s, false), ctx, "p1", "th1", 7, {ids_[2], ids_[0]}));
          },
          .volatile_columns = {"queue_id"},
      },
      {
          .operation = "ClaimAgentPlatformQueuedRunByID",
          .tables = tables,
          .setup = pending(2),
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            // Claims the second run by id while the first is still pending ahead of it.
            return testsupport::SweepStatus(
                ClaimAgentPlatformQueuedRunByID(Database(s, false), ctx, "p1", "th1", ids_[1], 7));
          },
          .volatile_columns = {"queue_id"},
      },
      {
          .operation = "ClaimNextDrainableAgentPlatformQueuedRun",
          .tables = tables,
          .setup = pending(2),
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            // The result has two layers: an error, or a success that may hold no run.
            Result<std::optional<AgentPlatformQueuedRunPO>> claimed =
                ClaimNextDrainableAgentPlatformQueuedRun(Database(s, false), ctx, "p1", "th1", "",
                                                         {});
            if (!claimed) return Fail(claimed.error());
            // An empty claim is turned into an error; otherwise the operation could count as a
            // success without having claimed anything.
            return claimed->has_value() ? Ok() : Status(Error::New("nothing claimed"));
          },
          .volatile_columns = {"queue_id"},
      },
      {
          .operation = "BindAgentPlatformQueuedRunPromoteAfterCancelWithRouting",
          .tables = tables,
          .setup = pending(2),
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            // This call returns a plain Status, so it needs no SweepStatus around it.
            return BindAgentPlatformQueuedRunPromoteAfterCancelWithRouting(
                Database(s, false), ctx, "th1", ids_[1], "task-1", "backend-1", "lane-1",
                R"({"text":"again"})");
          },
          .volatile_columns = {"queue_id"},
      },
      {
          .operation = "RevertAgentPlatformQueuedRunOnPreflightError",
          .tables = tables,
          .setup = [&](const Context& ctx) -> Status {
            // The revert needs a run that is already claimed, so the setup queues two and claims
            // the first. The second stays pending beside it.
            if (Status st = Pending(2); !st) return Fail(st.error());
            return testsupport::SweepStatus(
                ClaimAgentPlatformQueuedRunByID(store_, ctx, "p1", "th1", ids_[0], 7));
          },
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            return RevertAgentPlatformQueuedRunOnPreflightError(Database(s, false), ctx, "th1",
                                                                ids_[0], "E_PREFLIGHT", "no");
          },
          .volatile_columns = {"queue_id"},
      },
      {
          .operation = "PauseAgentPlatformQueuedRunsForThread",
          .tables = tables,
          .setup = pending(2),
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            // Works on the whole thread and takes no queue id, so both pending runs are in its
            // reach.
            return testsupport::SweepStatus(
                PauseAgentPlatformQueuedRunsForThread(Database(s, false), ctx, "p1", "th1"));
          },
          .volatile_columns = {"queue_id"},
      },
  };
  // The sweep gets the DSN besides the session, and the fixture's clock. The rows use ids_ and
  // store_ of this fixture, so they must not outlive the test body.
  testsupport::AtomicitySweep(db_, database_->dsn(), clock_.AsClock()).Expect("runqueue", rows);
}

}  // namespace
}  // namespace zelnor::database
