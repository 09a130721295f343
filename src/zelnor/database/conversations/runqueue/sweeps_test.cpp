// The run queue's plan sweep: its two claims on a thread whose queue has held 10^5 runs, all but a
// few of them started, steered or canceled long ago.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/atomicity_sweep.h"
#include "tests/support/database.h"
#include "tests/support/plan_sweep.h"
#include "zelnor/database/conversations/agent/records.h"
#include "zelnor/database/conversations/runqueue/queue.h"

namespace zelnor::database {
namespace {

constexpr int kPlanRows = 100000;

class RunQueueSweepsTest : public testsupport::PostgresSessionTest {
 protected:
  void SetUp() override {
    PostgresSessionTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    Status st = EnsureAgentPlatformQueuedRunsTable(Database(db_, false));
    if (st) st = db_.AutoMigrate<AgentPlatformRunPO>(ctx_);
    ASSERT_TRUE(st.ok()) << st.error().Text();
  }

  // kPlanRows rows of thread t1 (q000000 ...), one in ten thousand still pending, the others
  // started; the rest of each row copied from one template.
  Status SeedQueue(const Context& ctx) {
    AgentPlatformQueuedRunPO t;
    t.QueueID = "template";
    t.ProjectID = "p1";
    t.ThreadID = "t1";
    t.UserID = 7;
    t.ClientQueueID = "client-template";
    t.Status = "pending";
    t.PayloadJSON = orm::Json(R"({"text":"hi"})");
    t.CreatedAt = clock_.Now();
    t.UpdatedAt = t.CreatedAt;
    if (Status st = db_.Create(ctx, &t); !st) return st;
    const std::map<std::string, std::string> differ = {
        {"queue_id", "'q' || lpad(i::text, 6, '0')"},
        {"client_queue_id", "'client-' || i"},
        {"sort_order", "i"},
        {"status", "CASE WHEN i % 10000 = 9999 THEN 'pending' ELSE 'started' END"},
    };
    return testsupport::CopyTemplateRows(ctx, db_, "agent_platform_queued_runs", "queue_id",
                                         differ, 0, kPlanRows - 1);
  }

  const Context ctx_ = Context::Background();
};

TEST_F(RunQueueSweepsTest, PlanSweep) {
  const std::vector<std::string> tables = {"agent_platform_queued_runs"};
  auto seed = [&](const Context& ctx) { return SeedQueue(ctx); };
  const std::vector<testsupport::PlanRow> rows = {
      {
          .operation = "ClaimNextDrainableAgentPlatformQueuedRun",
          .tables = tables,
          .seed = seed,
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            Result<std::optional<AgentPlatformQueuedRunPO>> claimed =
                ClaimNextDrainableAgentPlatformQueuedRun(Database(s, false), ctx, "p1", "t1", "",
                                                         {});
            if (!claimed) return Fail(claimed.error());
            if (!claimed->has_value()) return Errorf("no row claimed");
            return Ok();
          },
          .limit = 1,
      },
      {
          .operation = "ClaimAgentPlatformQueuedRunByID",
          .tables = tables,
          .seed = seed,
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            return testsupport::SweepStatus(ClaimAgentPlatformQueuedRunByID(
                Database(s, false), ctx, "p1", "t1", "q059999", 7));
          },
          .limit = 1,
      },
  };
  testsupport::PlanSweep(db_, database_->dsn(), clock_.AsClock())
      .Expect("conversations/runqueue", rows);
}

}  // namespace
}  // namespace zelnor::database
