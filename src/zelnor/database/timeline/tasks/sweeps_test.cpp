// The task timeline's store sweeps.
//
// Plans: the outbox reader over 10^5 events of which all but a few hundred are published, with
// the reader's index as the host's migration builds it (kAgentPlatformOutboxIndexSQL): a poll
// reads its page through the index, never the published history. Texts and blank ids: below.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/support/plan_sweep.h"
#include "tests/support/status_matchers.h"
#include "tests/support/store_sweeps.h"
#include "zelnor/database/timeline/tasks/outbox.h"
#include "zelnor/database/timeline/tasks/timeline.h"
#include "zelnor/database/timeline/tasks/timeline_testing.h"

namespace zelnor::database {
namespace {

// Adds nothing to the store fixture; it gives these sweeps a suite name of their own. The handles,
// clock and context used below come from the base.
class TimelineSweepTest : public testsupport::TimelineStoreTest {};

TEST_F(TimelineSweepTest, PlanSweep) {
  // Built before the sweep runs, because the plan under test is expected to read through this
  // index.
  ZELNOR_ASSERT_OK(db_.Exec(ctx_, std::string(kAgentPlatformOutboxIndexSQL)));
  const std::vector<testsupport::PlanRow> rows = {
      {
          .operation = "ListPendingAgentPlatformActivityEvents",
          .tables = {"agent_platform_activity_events"},
          // 1,000 tasks' events; every 200th unpublished, a few of those not due yet.
          .seed = [&](const Context& ctx) -> Status {
            // Of the 100,000 events, the 500 with g divisible by 200 are unpublished. The 100 of
            // those divisible by 1000 wait another hour, which leaves 400 with no wait set. The
            // sequence keeps numbers unique per task: g = 1, 1001 and 2001 are events 1, 2 and 3
            // of task-1, while task-0 starts at 2 with g = 1000. Creation times rise by a
            // millisecond per event, and all times come from the test clock.
            Result<int64_t> n = db_.Exec(
                ctx,
                "INSERT INTO agent_platform_activity_events (event_id, task_id, run_id, "
                "activity_id, task_event_seq, event_type, activity_revision, payload_protocol, "
                "safe_payload_json, source_engine, source_event_id, published_at, "
                "publish_attempts, next_publish_at, created_at) "
                "SELECT 'evt_' || g, 'task-' || (g % 1000), 'run-' || (g % 1000), '', g / 1000 + "
                "1, "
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
            // Reads through the session it is handed, not through db_. The limit of 100 is well
            // below the 400 candidates, so the page must come back full; any other size is
            // reported as an error, since a plan over too few rows would prove little.
            Result<std::vector<AgentPlatformActivityEventPO>> due =
                ListPendingAgentPlatformActivityEvents(Database(s, false), ctx, 100);
            if (!due) return Fail(due.error());
            return due->size() == 100u ? Ok() : Status(Errorf("%d events due", due->size()));
          },
      },
  };
  testsupport::PlanSweep(db_, database_->dsn(), clock_.AsClock()).Expect("timeline/tasks", rows);
}

// Texts and blank ids: the replay probe with a source event id that holds a NUL byte or invalid
// UTF-8 is no replay key and finds none without a statement; the probe and mark-published by a
// blank or padded id match nothing.
TEST_F(TimelineSweepTest, TextSweep) {
  const std::vector<std::string> tables = {"agent_platform_activity_events"};
  // One event that both the text and the blank id rows build on. It leaves published_at null,
  // which the mark-published check below relies on.
  auto seedEvent = [&](const Context& ctx) -> Status {
    Result<int64_t> n = db_.Exec(
        ctx,
        "INSERT INTO agent_platform_activity_events (event_id, task_id, run_id, activity_id, "
        "task_event_seq, event_type, payload_protocol, safe_payload_json, source_engine, "
        "source_event_id, publish_attempts, created_at) VALUES ('evt-1', 't1', 'run-t1', '', 1, "
        "'task.updated', 'tob.task.v1', '{}', 'agent_platform', 'src-1', 0, now())");
    if (!n) return Fail(n.error());
    return Ok();
  };
  const std::vector<testsupport::TextRow> texts = {
      {
          .operation = "FindAgentPlatformActivityEventBySource",
          .tables = tables,
          .setup = seedEvent,
          .call = [&](const Context& ctx,
                      const std::string& text) -> Result<std::optional<std::string>> {
            // The prefix ends in a space where the seeded key "src-1" has a hyphen, so no text
            // appended to it can form the seeded key. Any event found is therefore an error.
            Result<std::optional<AgentPlatformActivityEventPO>> found =
                FindAgentPlatformActivityEventBySource(store_, ctx, "t1", "agent_platform",
                                                       "src " + text);
            if (!found) return Fail(found.error());
            if (found->has_value()) return Fail(Errorf("a probe by another key found an event"));
            return std::optional<std::string>();
          },
          .invalid = [](const Error&) { return false; },
      },
  };
  const std::vector<testsupport::BlankIdRow> blanks = {
      {
          .operation = "FindAgentPlatformActivityEventBySource",
          .tables = tables,
          .seed = [&](const Context& ctx) -> Result<std::string> {
            if (Status st = seedEvent(ctx); !st) return Fail(st.error());
            // The id that does match the seeded event, here its task id; the call below receives
            // the id to try in that place.
            return std::string("t1");
          },
          .call = [&](const Context& ctx, const std::string& id) -> Result<bool> {
            // Engine and source event id stay those of the seeded row, so the task id alone
            // decides whether the event is found.
            Result<std::optional<AgentPlatformActivityEventPO>> found =
                FindAgentPlatformActivityEventBySource(store_, ctx, id, "agent_platform", "src-1");
            if (!found) return Fail(found.error());
            return found->has_value();
          },
      },
      {
          .operation = "MarkAgentPlatformActivityEventPublished",
          .tables = tables,
          .seed = [&](const Context& ctx) -> Result<std::string> {
            if (Status st = seedEvent(ctx); !st) return Fail(st.error());
            // For this operation the id is the event's own, not the task's.
            return std::string("evt-1");
          },
          .call = [&](const Context& ctx, const std::string& id) -> Result<bool> {
            if (Status st = MarkAgentPlatformActivityEventPublished(store_, ctx, id, Time()); !st) {
              return Fail(st.error());
            }
            // Success of the call does not tell whether a row matched, so the table is asked
            // instead. The seeded event is unpublished, so a count above zero means that the id
            // reached it.
            Result<orm::ResultSet> rs = db_.Query(
                ctx,
                "SELECT count(*) FROM agent_platform_activity_events WHERE published_at IS "
                "NOT NULL");
            if (!rs) return Fail(rs.error());
            return rs->At(0, 0).int_value() > 0;
          },
      },
  };
  testsupport::TextSweep(db_, statements_).Expect("timeline/tasks", texts, blanks);
}

}  // namespace
}  // namespace zelnor::database
