/*
 * Tests the reasoning checkpoint against the task state fixture's store. The tests work on a task
 * t1, send batches of frames with rising cursors, and compare the returned event and cursor with
 * the rows read back. Together they follow a reasoning from its first text through its seal to a
 * later status-only segment, and cover the calls that are refused. Batches build on one another
 * within a test, so their order matters.
 */
#include "zelnor/database/timeline/taskstate/reasoning_checkpoint.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "tests/support/status_matchers.h"
#include "zelnor/database/timeline/taskstate/taskstate_testing.h"
#include "zelnor/orm/errors.h"

namespace zelnor::database {
namespace {

// Also the last part of the source event ids expected below.
constexpr const char* kReasoningEvent = "REASONING_MESSAGE_CONTENT";

class ReasoningCheckpointTest : public testsupport::TaskStateTest {
 protected:
  // A running task whose first reasoning activity "first" belongs to its run.
  AgentPlatformRunPO TaskWithReasoning(const std::string& id) {
    AgentPlatformRunPO run = AddTask(id);
    AddActivity(id, "first", "reasoning");
    return run;
  }
  // Leaves OccurredAt unset, so the checkpoint takes the time from the database's clock. With both
  // flags at their defaults the batch is plain content.
  Result<AgentPlatformReasoningCheckpointResult> Apply(
      const AgentPlatformRunPO& run, std::vector<AgentPlatformContentFrame> frames,
      bool start = false, bool seal = false) {
    return ApplyAgentPlatformReasoningCheckpoint(store_, ctx_,
                                                 {.Run = run,
                                                  .EventType = kReasoningEvent,
                                                  .Frames = std::move(frames),
                                                  .Start = start,
                                                  .Seal = seal},
                                                 builders_.Snapshot(), builders_.Delta());
  }
  AgentPlatformActivityPO Activity(const std::string& taskID, const std::string& id) {
    for (const AgentPlatformActivityPO& a : Activities(taskID)) {
      if (a.ActivityID == id) return a;
    }
    // Records the failure without stopping the test; the caller then compares against an empty
    // activity.
    ADD_FAILURE() << "no activity " << id;
    return {};
  }
};

TEST_F(ReasoningCheckpointTest, BuildersAreRequiredBeforeAnyStatement) {
  AgentPlatformRunPO run = TaskWithReasoning("t1");
  // Seeding sends statements too, so the record is emptied here for the count at the end to cover
  // only the calls under test.
  statements_.Clear();
  struct Case {
    const char* name;
    AgentPlatformActivitySnapshotBuilder snapshot;
    AgentPlatformActivityDeltaBuilder delta;
  };
  // Each case leaves out one builder and is otherwise a valid batch, so the missing builder is
  // what gets it refused.
  for (const Case& c : std::vector<Case>{{"no snapshot", {}, builders_.Delta()},
                                         {"no delta", builders_.Snapshot(), {}}}) {
    Result<AgentPlatformReasoningCheckpointResult> r = ApplyAgentPlatformReasoningCheckpoint(
        store_, ctx_, {.Run = run, .EventType = kReasoningEvent, .Frames = {{"1-0", "a"}}},
        c.snapshot, c.delta);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().Text(), "reasoning checkpoint payload builders are required");
  }
  // A start batch holds one frame; an ended context sends nothing either.
  Result<AgentPlatformReasoningCheckpointResult> two =
      Apply(run, {{"1-0", "a"}, {"1-1", "b"}}, true);
  EXPECT_FALSE(two.has_value());
  auto [done, cancel] = WithCancel(ctx_);
  cancel();
  Result<AgentPlatformReasoningCheckpointResult> ended = ApplyAgentPlatformReasoningCheckpoint(
      store_, done, {.Run = run, .EventType = kReasoningEvent, .Frames = {{"1-0", "a"}}},
      builders_.Snapshot(), builders_.Delta());
  EXPECT_FALSE(ended.has_value());
  // One count covers all four refused calls: the two missing builders, the start with two frames
  // and the ended context.
  EXPECT_EQ(statements_.Sent(), 0u);
}

TEST_F(ReasoningCheckpointTest, FramesGoIntoTheFirstReasoningOnce) {
  AgentPlatformRunPO run = TaskWithReasoning("t1");
  // The three texts join in stream order without separators, which is why the second frame carries
  // its own trailing space. They produce a single event, named after the last cursor, 3-0.
  Result<AgentPlatformReasoningCheckpointResult> r =
      Apply(run, {{"2-0", "think"}, {"2-1", "ing "}, {"3-0", "hard"}});
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->Cursor, "3-0");
  ASSERT_TRUE(r->Event.has_value());
  EXPECT_EQ(r->Event->EventType, "activity.delta");
  EXPECT_EQ(r->Event->SourceEventID, "run-t1:3-0:REASONING_MESSAGE_CONTENT");
  EXPECT_EQ(Activity("t1", "first").ContentText, "thinking hard");
  EXPECT_EQ(Events("t1").size(), 1u);

  // The same batch again: nothing written, the stored cursor returned.
  const std::string before =
      DumpTables({"agent_platform_activities", "agent_platform_activity_events"});
  r = Apply(run, {{"2-0", "think"}, {"2-1", "ing "}, {"3-0", "hard"}});
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_FALSE(r->Event.has_value());
  EXPECT_EQ(r->Cursor, "3-0");
  // Comparing whole tables also catches a changed column or a rewritten row, which an event count
  // would miss.
  EXPECT_EQ(DumpTables({"agent_platform_activities", "agent_platform_activity_events"}), before);

  // A seal seals the first reasoning with a snapshot.
  r = Apply(run, {{"4-0", "."}}, false, true);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  ASSERT_TRUE(r->Event.has_value());
  EXPECT_EQ(r->Event->EventType, "activity.snapshot");
  AgentPlatformActivityPO first = Activity("t1", "first");
  EXPECT_TRUE(first.ContentSealedAt.has_value());
  // The sealing frame's own text is kept: its full stop is added to the text stored before.
  EXPECT_EQ(first.ContentText, "thinking hard.");
}

TEST_F(ReasoningCheckpointTest, AfterTheFirstReasoningOnlyStartsAndSealsCount) {
  AgentPlatformRunPO run = TaskWithReasoning("t1");
  // One batch both writes the first text and seals it, so the rest of the test runs against a
  // sealed first reasoning.
  ZELNOR_ASSERT_OK(Apply(run, {{"1-0", "a"}}, false, true));
  // Taken after the seal, so that the seal's own event is not counted below.
  const size_t events = Events("t1").size();

  Result<AgentPlatformReasoningCheckpointResult> r = Apply(run, {{"2-0", "ignored"}});
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_FALSE(r->Event.has_value());
  EXPECT_EQ(r->Cursor, "2-0");
  // The run is read back because the batch wrote no event: the stored cursor is the only trace
  // that 2-0 was accepted.
  EXPECT_EQ(ReadRun("run-t1").LastPlatformSSEID, "2-0");
  EXPECT_EQ(Events("t1").size(), events);

  // A start needs a frame for its cursor even when the text is empty, since the receipt is built
  // from that cursor.
  r = Apply(run, {{"3-0", ""}}, true);
  ZELNOR_ASSERT_OK(r);
  ASSERT_TRUE(r->Event.has_value());
  EXPECT_EQ(r->Event->SourceEventID, "run-t1:3-0:REASONING_MESSAGE_CONTENT");
  std::vector<AgentPlatformActivityPO> acts = Activities("t1");
  ASSERT_EQ(acts.size(), 2u);
  // The new segment is expected last, after the sealed first reasoning. Its id is kept to find the
  // same activity again after the seal.
  const AgentPlatformActivityPO segment = acts.back();
  EXPECT_EQ(segment.Presentation, "status_only");
  EXPECT_FALSE(segment.ContentSealedAt.has_value());

  r = Apply(run, {{"4-0", ""}}, false, true);
  ZELNOR_ASSERT_OK(r);
  ASSERT_TRUE(r->Event.has_value());
  EXPECT_TRUE(Activity("t1", segment.ActivityID).ContentSealedAt.has_value());
  // The start and the seal add one event each, and the ignored 2-0 adds none.
  EXPECT_EQ(Events("t1").size(), events + 2);
}

TEST_F(ReasoningCheckpointTest, ATaskWithoutReasoningMovesNoCursor) {
  // AddTask alone gives the task no reasoning activity, so the lookup finds nothing and the
  // callback fails.
  AgentPlatformRunPO run = AddTask("t1");
  Result<AgentPlatformReasoningCheckpointResult> r = Apply(run, {{"1-0", "a"}});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(orm::ErrRecordNotFound)) << r.error().Text();
  // The failure inside the callback must leave the run's stored cursor as it was, with no event
  // written either.
  EXPECT_EQ(ReadRun("run-t1").LastPlatformSSEID, "");
  EXPECT_TRUE(Events("t1").empty());
}

}  // namespace
}  // namespace zelnor::database
