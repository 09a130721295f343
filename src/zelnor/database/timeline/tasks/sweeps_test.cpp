// The task timeline's store sweeps.
//
// Plans: the outbox reader over 10^5 events of which all but a few hundred are published, with
// the reader's index as the host's migration builds it (kAgentPlatformOutboxIndexSQL): a poll
// reads its page through the index, never the published history.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/plan_sweep.h"
#include "zelnor/database/timeline/tasks/outbox.h"
#include "zelnor/database/timeline/tasks/timeline_testing.h"

namespace zelnor::database {
namespace {

class TimelineSweepTest : public testsupport::TimelineStoreTest {};

TEST_F(TimelineSweepTest, PlanSweep) {
  ASSERT_TRUE(db_.Exec(ctx_, std::string(kAgentPlatformOutboxIndexSQL)).has_value());
  const std::vector<testsupport::PlanRow> rows = {
      {
          .operation = "ListPendingAgentPlatformActivityEvents",
          .tables = {"agent_platform_activity_events"},
          // 1,000 tasks' events; every 200th unpublished, a few of those not due yet.
          .seed = [&](const Context& ctx) -> Status {
            Result<int64_t> n = db_.Exec(
                ctx,
                "INSERT INTO agent_platform_activity_events (event_id, task_id, run_id, "
                "activity_id, task_event_seq, event_type, activity_revision, payload_protocol, "
                "safe_payload_json, source_engine, source_event_id, published_at, "
                "publish_attempts, next_publish_at, created_at) "
                "SELECT 'evt_' || g, 'task-' || (g % 1000), 'run-' || (g % 1000), '', g / 1000 + 1, "
                "'task.updated', NULL, 'tob.task.v1', '{}', 'agent_platform', 'src-' || g, "
                "CASE WHEN g % 200 = 0 THEN NULL ELSE CAST(? AS timestamptz) END, 0, "
                "CASE WHEN g % 1000 = 0 THEN CAST(? AS timestamptz) + interval '1 hour' END, "
                "CAST(? AS timestamptz) - interval '1 day' + g * interval '1 millisecond' "
                "FROM generate_series(1, 100000) AS g",
                clock_.Now(), clock_.Now(), clock_.Now());
            if (!n) return Fail(n.error());
            return Ok();
          },
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            Result<std::vector<AgentPlatformActivityEventPO>> due =
                ListPendingAgentPlatformActivityEvents(Database(s, false), ctx, 100);
            if (!due) return Fail(due.error());
            return due->size() == 100u ? Ok() : Status(Errorf("%d events due", due->size()));
          },
      },
  };
  testsupport::PlanSweep(db_, database_->dsn(), clock_.AsClock()).Expect("timeline/tasks", rows);
}

}  // namespace
}  // namespace zelnor::database
