/*
 * Drives the timeline write routine against a real store and checks both its results and the
 * statements it sends. The fixture supplies a spec and a ready-made body, and the tests wrap that
 * body to add a marker statement, count calls or force an early end. One test pins the order of
 * writes and the numbering, the other compares the task before and after writes that must leave no
 * trace.
 */
#include "zelnor/database/timeline/taskstream/write_pattern.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/status_matchers.h"
#include "zelnor/database/timeline/taskstream/stream_testing.h"
#include "zelnor/orm/errors.h"

namespace zelnor::database {
namespace {

using testsupport::TaskStreamTest;

// Builds specs and bodies for task t1 and its run. Tests add the task themselves before the first
// write.
class TimelineWriteTest : public TaskStreamTest {
 protected:
  // The engine "mcp" differs from the runtime's default constant, so a check on an event's engine
  // shows that it came from the spec. The empty Skip function means no skip test is made.
  AgentPlatformTimelineWriteSpec Spec(std::string source) {
    return AgentPlatformTimelineWriteSpec{.TaskID = "t1",
                                          .RunID = "run-t1",
                                          .Engine = "mcp",
                                          .SourceEventID = std::move(source),
                                          .OccurredAt = clock_.Now(),
                                          .Skip = {}};
  }
  // A body that closes `close` and adds one new activity, with a snapshot of each.
  AgentPlatformTimelineBody AddOne(const std::string& id, const std::string& close = "") {
    return [this, id, close](AgentPlatformTimelineWrite& w) -> Status {
      if (!close.empty()) {
        // A limit of -1 takes all matching rows, oldest first. If none matches, the loop below
        // does nothing and no close event is queued.
        Result<std::vector<AgentPlatformActivityPO>> rows = LockAgentPlatformActivities(
            w.DB, *w.Ctx, false, -1, "task_id = ? AND activity_id = ?", w.Task.TaskID, close);
        if (!rows) return Fail(rows.error());
        for (AgentPlatformActivityPO& a : *rows) {
          a.Status = "succeeded";
          a.Revision += 1;
          // Taken after status and revision have changed, so the snapshot shows the closed row,
          // and before the new activity's snapshot, so the close gets the lower event number.
          if (Status st = w.Snapshot(a, w.SourceEventID + ":close", builders_.Snapshot()); !st) {
            return Fail(st.error());
          }
          w.ChangedActivities.push_back(a);
        }
      }
      AgentPlatformActivityPO a;
      a.ActivityID = id;
      a.TaskID = w.Task.TaskID;
      a.RunID = w.Run.RunID;
      a.Kind = "generation";
      a.Status = "running";
      a.Revision = 1;
      a.SourceType = "managed_generation";
      a.SourceID = id;
      a.StartedAt = w.OccurredAt;
      // NewActivity numbers its own copy, hence the snapshot below reads *w.Activity rather than
      // the local variable.
      w.NewActivity(a);
      return w.Snapshot(*w.Activity, w.SourceEventID, builders_.Snapshot());
    };
  }
};

// The first write takes activity 1 and event 1. The second closes a1 with event 2, then adds a2 as
// activity 2 with event 3, which are the numbers checked below.
TEST_F(TimelineWriteTest, WritesInTheFixedOrderAndNumbersFromTheTask) {
  AddTask("t1");
  ZELNOR_ASSERT_OK(WriteAgentPlatformTimeline(store_, ctx_, Spec("s1"), AddOne("a1")));
  // Drops the statements of the set-up and the first write, so the log holds the second write
  // alone.
  statements_.Clear();
  std::vector<std::string> order;
  AgentPlatformTimelineBody body = [&](AgentPlatformTimelineWrite& w) -> Status {
    if (Status st = AddOne("a2", "a1")(w); !st) return Fail(st.error());
    w.WriteOther = [&](const Database& db, const Context& ctx) -> Status {
      order.push_back("other");
      // A harmless statement that marks in the log where WriteOther ran.
      Result<int64_t> n = db.DB.Exec(ctx, "SELECT 1");
      if (!n) return Fail(n.error());
      return Ok();
    };
    return Ok();
  };
  Result<AgentPlatformTimelineWriteOutcome> out =
      WriteAgentPlatformTimeline(store_, ctx_, Spec("s2"), body);
  ZELNOR_ASSERT_OK(out);
  EXPECT_FALSE(out->Ignored);
  ASSERT_EQ(out->Events.size(), 2u);
  EXPECT_EQ(out->Events[0].TaskEventSeq, 2);
  EXPECT_EQ(out->Events[0].SourceEventID, "s2:close");
  EXPECT_EQ(out->Events[1].TaskEventSeq, 3);
  EXPECT_EQ(out->Events[1].SourceEngine, "mcp");
  EXPECT_EQ(out->Activity->ActivitySeq, 2);
  EXPECT_EQ(order, std::vector<std::string>{"other"});

  std::vector<std::string> writes;
  for (const std::string& sql : statements_.Sql()) {
    if (sql.starts_with("UPDATE") || sql.starts_with("INSERT") || sql == "SELECT 1") {
      // Cuts each statement down to verb and table: an UPDATE ends before " SET", an INSERT before
      // its column list. "SELECT 1" has neither, so find returns npos and the whole text is kept.
      writes.push_back(
          sql.substr(0, sql.find(" SET") == std::string::npos ? sql.find(" (") : sql.find(" SET")));
    }
  }
  // Both events go in with a single INSERT, so five entries cover the six writes.
  EXPECT_EQ(writes, (std::vector<std::string>{
                        "UPDATE \"agent_platform_activities\"",
                        "INSERT INTO \"agent_platform_activities\"",
                        "SELECT 1",
                        "UPDATE \"agent_platform_tasks\"",
                        "INSERT INTO \"agent_platform_activity_events\"",
                    }));
  AgentPlatformTaskPO task = ReadTask("t1");
  // The counters hold the last number used, not the next free one: three events and two activities
  // were written.
  EXPECT_EQ(task.NextEventSeq, 3);
  EXPECT_EQ(task.NextActivitySeq, 2);
  EXPECT_EQ(task.Revision, 3);
}

TEST_F(TimelineWriteTest, IgnoredWritesAndErrorsLeaveNothing) {
  AddTask("t1");
  ZELNOR_ASSERT_OK(WriteAgentPlatformTimeline(store_, ctx_, Spec("s1"), AddOne("a1")));
  const AgentPlatformTaskPO before = ReadTask("t1");
  // Counts how often a body is really entered, which tells the paths that stop earlier from those
  // that stop afterwards.
  int bodies = 0;
  auto counting = [&](AgentPlatformTimelineWrite& w) -> Status {
    ++bodies;
    return AddOne("a9")(w);
  };

  // A replay is found before anything is opened.
  statements_.Clear();
  Result<AgentPlatformTimelineWriteOutcome> out =
      WriteAgentPlatformTimeline(store_, ctx_, Spec("s1"), counting);
  ZELNOR_ASSERT_OK(out);
  EXPECT_TRUE(out->Ignored);
  // The single statement is the unlocked probe; no transaction was begun and no row locked.
  EXPECT_EQ(statements_.Sent(), 1u);

  // Skip, the body's Ignore, a Skip error, a body error after numbering.
  AgentPlatformTimelineWriteSpec skip = Spec("s2");
  skip.Skip = [](const AgentPlatformTaskPO& t) { return t.Status == "running"; };
  out = WriteAgentPlatformTimeline(store_, ctx_, skip, counting);
  ZELNOR_ASSERT_OK(out);
  EXPECT_TRUE(out->Ignored);
  // The body numbers a9 and queues its event before asking to be ignored, so this also shows that
  // numbers taken in memory are not stored.
  out = WriteAgentPlatformTimeline(store_, ctx_, Spec("s3"), [&](AgentPlatformTimelineWrite& w) {
    Status st = counting(w);
    w.Ignore = true;
    return st;
  });
  ZELNOR_ASSERT_OK(out);
  EXPECT_TRUE(out->Ignored);
  const Error refused = Errorf("refused");
  skip.Skip = [&](const AgentPlatformTaskPO&) -> Result<bool> { return Fail(refused); };
  out = WriteAgentPlatformTimeline(store_, ctx_, skip, counting);
  ASSERT_FALSE(out.has_value());
  EXPECT_TRUE(out.error().Is(refused));
  out = WriteAgentPlatformTimeline(store_, ctx_, Spec("s4"), [&](AgentPlatformTimelineWrite& w) {
    if (Status st = counting(w); !st) return st;
    return Status(refused);
  });
  ASSERT_FALSE(out.has_value());
  // Only s3 and s4 reached the body. The replay of s1 and both uses of the skipping spec ended
  // before it.
  EXPECT_EQ(bodies, 2);

  // Missing task, run of another task.
  AgentPlatformTimelineWriteSpec missing = Spec("s5");
  missing.TaskID = "t9";
  out = WriteAgentPlatformTimeline(store_, ctx_, missing, counting);
  ASSERT_FALSE(out.has_value());
  EXPECT_TRUE(out.error().Is(orm::ErrRecordNotFound));
  AddTask("t2");
  AgentPlatformTimelineWriteSpec otherRun = Spec("s6");
  // The run is looked up together with task t1, so naming the run of t2 counts as not found.
  otherRun.RunID = "run-t2";
  out = WriteAgentPlatformTimeline(store_, ctx_, otherRun, counting);
  ASSERT_FALSE(out.has_value());
  EXPECT_TRUE(out.error().Is(orm::ErrRecordNotFound));

  // Only the first write's activity and event may remain, and the counters must not have moved, or
  // later numbers would show a gap.
  const AgentPlatformTaskPO after = ReadTask("t1");
  EXPECT_EQ(after.NextEventSeq, before.NextEventSeq);
  EXPECT_EQ(after.NextActivitySeq, before.NextActivitySeq);
  EXPECT_EQ(Activities("t1").size(), 1u);
  EXPECT_EQ(Events("t1").size(), 1u);
}

}  // namespace
}  // namespace zelnor::database
