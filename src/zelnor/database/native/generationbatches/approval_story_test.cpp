// A generation approval batch from opening to the resumed task, and a joined "run_nodes" batch (on
// PostgreSQL).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/status_matchers.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/native/generation/session_mode.h"
#include "zelnor/database/native/generationbatches/approval_batches_testing.h"
#include "zelnor/database/native/generationbatches/approval_decide.h"
#include "zelnor/database/native/generationbatches/approval_open.h"
#include "zelnor/database/native/generationbatches/approval_open_internal.h"

namespace zelnor::database {
namespace {

using testsupport::NewDecision;
using testsupport::NewGroupRequest;
using testsupport::NewNodeRequest;

// The last 999 nanoseconds are below the microsecond resolution of a PostgreSQL timestamp. The
// stored creation time is expected to drop them, giving 500'000'000, where rounding would have
// given 500'001'000.
const Time kStoryOpenAt = Time::Date(2026, 6, 1, 10, 0, 0, 500'000'999, 0);
const Time kStoryOpenAtMicros = Time::Date(2026, 6, 1, 10, 0, 0, 500'000'000, 0);
// Five minutes after the opening and on a whole second, so it compares equal to what is read back
// without a truncated twin like the one above.
const Time kStoryDecideAt = Time::Date(2026, 6, 1, 10, 5, 0, 0, 0);

class ApprovalStoryTest : public testsupport::ApprovalBatchTest {};

// Follows one batch through its revisions: 1 when opened, 2 after one member is approved, 3 after
// the rest are. The steps share one task and build on each other's counters, so a change to an
// early step shifts the sequence numbers expected later.
TEST_F(ApprovalStoryTest, GroupAskedDecidedPerMemberThenAllWithSession) {
  // The task starts with its event counter at 5 and its activity counter at 3, so numbers that
  // continue the counters can be told from numbers that start at 1.
  AddTask("t1", 5, 3);
  OpenAgentPlatformGenerationApprovalBatchInput req = NewGroupRequest("t1", {"n0", "n1", "n2"});
  req.OccurredAt = kStoryOpenAt;
  auto opened = Open(req);
  ZELNOR_ASSERT_OK(opened);
  EXPECT_EQ(opened->SessionMode, "ask");
  EXPECT_FALSE(opened->Idempotent);
  ASSERT_TRUE(opened->Batch.has_value());
  const AgentPlatformGenerationApprovalBatchPO batch = *opened->Batch;
  EXPECT_EQ(batch.Status, "pending");
  EXPECT_EQ(batch.Revision, 1);
  EXPECT_EQ(batch.MemberCount, 3);
  EXPECT_EQ(batch.CreatedAt, kStoryOpenAtMicros);
  ASSERT_EQ(opened->Members.size(), 3u);
  // Members come back in the order of the request, each with its position as the index: n0 is 0,
  // n1 is 1, n2 is 2.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(opened->Members[i].BatchOrderIndex, i);
    EXPECT_EQ(opened->Members[i].Status, "pending");
    EXPECT_EQ(opened->Members[i].AuthorizationSource, "user");
    EXPECT_EQ(opened->Members[i].BatchID, batch.BatchID);
  }
  ASSERT_TRUE(opened->Activity.has_value());
  // The activity counter stood at 3, so the new activity takes 3 + 1 = 4.
  EXPECT_EQ(opened->Activity->ActivitySeq, 4);
  EXPECT_EQ(opened->Activity->Kind, "generation_approval");
  EXPECT_EQ(opened->Activity->SourceType, "workflow_generation_approval_batch");
  EXPECT_EQ(opened->Activity->SourceID, batch.BatchID);
  EXPECT_EQ(opened->Activity->Revision, 1);
  ASSERT_EQ(opened->Events.size(), 2u);
  // The two events take 5 + 1 = 6 and 7: first the snapshot of the new activity, then the task's
  // change to waiting.
  EXPECT_EQ(opened->Events[0].TaskEventSeq, 6);
  EXPECT_EQ(opened->Events[0].EventType, "activity.snapshot");
  EXPECT_EQ(opened->Events[0].SourceEventID, "generation_approval_batch_open:" + batch.BatchID);
  EXPECT_EQ(opened->Events[0].ActivityRevision, 1);
  EXPECT_EQ(opened->Events[1].TaskEventSeq, 7);
  EXPECT_EQ(opened->Events[1].EventType, "task.updated");
  EXPECT_EQ(opened->Events[1].SourceEventID, "generation_approval_batch_waiting:" + batch.BatchID);
  // This event tells of the task and not of an activity, so it carries no activity revision.
  EXPECT_EQ(opened->Events[1].ActivityRevision, std::nullopt);
  // The builders saw the task as written, before its counters advanced.
  EXPECT_EQ(opened->Events[0].SafePayloadJSON.text,
            "{\"activity\":\"" + batch.ActivityID + "\",\"rev\":1,\"next\":5}");
  EXPECT_EQ(opened->Events[1].SafePayloadJSON.text,
            "{\"task\":\"waiting_user\",\"rev\":2,\"next\":5}");
  AgentPlatformTaskPO task = ReadTask("t1");
  EXPECT_EQ(task.Status, "waiting_user");
  EXPECT_EQ(task.Revision, 2);
  EXPECT_EQ(task.ActiveApprovalBatchID, batch.BatchID);
  // Despite their names, these counters hold the last number handed out. After events 6 and 7 the
  // value is 7, and the next event gets 8.
  EXPECT_EQ(task.NextActivitySeq, 4);
  EXPECT_EQ(task.NextEventSeq, 7);
  EXPECT_EQ(task.LastEventSeq, 7);
  EXPECT_EQ(Events("t1").size(), 2u);
  // Opening also recorded a session mode for this project, thread and user, keyed by the run that
  // opened the batch. The result is nested: the outer level tells whether the read worked, the
  // inner one whether a row was found.
  auto bootstrap = GetAgentPlatformGenerationApprovalSessionMode(store_, ctx_, "p1", "th-t1", 7);
  ASSERT_TRUE(bootstrap.has_value() && bootstrap->has_value());
  EXPECT_EQ((*bootstrap)->ClientModeID, "bootstrap:run-t1");
  EXPECT_EQ((*bootstrap)->Mode, "ask");

  // The second member alone.
  auto member = NewDecision("t1", batch.BatchID, "d-member", "member", 1, {opened->Members[1]});
  // The decision names revision 1, the one the opening returned, and only the member at index 1.
  member.OccurredAt = kStoryDecideAt;
  auto partial = Decide(member);
  ZELNOR_ASSERT_OK(partial);
  // One of three members is approved and two are pending, so the batch is only partially approved.
  // Even so its revision moves from 1 to 2, which makes every decision prepared against revision 1
  // out of date.
  EXPECT_EQ(partial->Batch->Status, "partially_approved");
  EXPECT_EQ(partial->Batch->Revision, 2);
  EXPECT_EQ(partial->AppliedRevision, 2);
  // The activity stays running while members are still pending, but its revision follows the
  // change.
  EXPECT_EQ(partial->Activity->Status, "running");
  EXPECT_EQ(partial->Activity->Revision, 2);
  EXPECT_EQ(partial->Members[1].Status, "approved");
  EXPECT_EQ(partial->Members[1].Revision, 2);
  EXPECT_EQ(partial->Members[1].DecidedBy, 7);
  EXPECT_EQ(partial->Members[1].ClientDecisionID, "d-member");
  EXPECT_EQ(partial->Members[0].Status, "pending");
  EXPECT_EQ(partial->SessionMode, "ask");
  EXPECT_FALSE(partial->AppliedSessionMode.has_value());
  // The task goes on waiting, so there is no task event here, only the activity's.
  ASSERT_EQ(partial->Events.size(), 1u);
  EXPECT_EQ(partial->Events[0].TaskEventSeq, 8);
  EXPECT_EQ(partial->Events[0].SourceEventID, "generation_approval_batch_decision:d-member");
  EXPECT_EQ(partial->Events[0].RunID, "run-t1");
  task = ReadTask("t1");
  EXPECT_EQ(task.Status, "waiting_user");
  // Handing out event number 8 moves the task's counter but not its revision, which changes only
  // when the task pauses or resumes in this story.
  EXPECT_EQ(task.Revision, 2);
  EXPECT_EQ(task.NextEventSeq, 8);

  // A decision on the old revision is refused.
  auto stale =
      Decide(NewDecision("t1", batch.BatchID, "d-stale", "member", 1, {opened->Members[2]}));
  // The member named here is still pending and the decision id is new. What is out of date is the
  // revision: the decision says 1 and the batch is at 2.
  ASSERT_FALSE(stale.has_value());
  EXPECT_TRUE(stale.error().Is(ErrAgentPlatformGenerationApprovalConflict));

  // The rest, granting the session.
  auto all =
      NewDecision("t1", batch.BatchID, "d-all", "all", 2, {opened->Members[0], opened->Members[2]});
  // The session scope reaches beyond this batch: the stored mode goes from "ask" to "auto", as
  // checked below.
  all.AllowScope = "session";
  all.OccurredAt = kStoryDecideAt;
  auto resumed = Decide(all);
  ZELNOR_ASSERT_OK(resumed);
  // With the member approved earlier, these two complete the three, so the batch closes as
  // approved at revision 3.
  EXPECT_EQ(resumed->Batch->Status, "approved");
  EXPECT_EQ(resumed->Batch->Revision, 3);
  EXPECT_EQ(resumed->Batch->DecidedAt, kStoryDecideAt);
  EXPECT_EQ(resumed->Activity->Status, "succeeded");
  EXPECT_EQ(resumed->Activity->EndedAt, kStoryDecideAt);
  EXPECT_EQ(resumed->SessionMode, "auto");
  ASSERT_TRUE(resumed->AppliedSessionMode.has_value());
  EXPECT_EQ(resumed->AppliedSessionMode->Mode, "auto");
  // The mode's client id is built from the decision id, and the grant is revision 2 of the mode
  // that the opening recorded.
  EXPECT_EQ(resumed->AppliedSessionMode->ClientModeID, "approval:d-all");
  EXPECT_EQ(resumed->AppliedSessionMode->SourceBatchID, batch.BatchID);
  EXPECT_EQ(resumed->AppliedSessionMode->Revision, 2);
  ASSERT_EQ(resumed->Events.size(), 2u);
  // The last event was 8, so the activity's snapshot takes 9 and the task's return to running
  // takes 10.
  EXPECT_EQ(resumed->Events[0].TaskEventSeq, 9);
  EXPECT_EQ(resumed->Events[1].TaskEventSeq, 10);
  EXPECT_EQ(resumed->Events[1].EventType, "task.updated");
  EXPECT_EQ(resumed->Events[1].SourceEventID, "generation_approval_batch_resumed:" + batch.BatchID);
  task = ReadTask("t1");
  EXPECT_EQ(task.Status, "running");
  EXPECT_EQ(task.Revision, 3);
  // Resuming also clears the link to the batch, so the task no longer points at an approval that
  // is over.
  EXPECT_EQ(task.ActiveApprovalBatchID, "");
  EXPECT_EQ(task.NextEventSeq, 10);
  EXPECT_EQ(task.LastEventSeq, 10);

  // The same decision after the resume: answered from the decision row, nothing written.
  const std::string before = DumpTables(testsupport::kApprovalTables);
  // This decision still names revision 2 while the batch is at 3. It must be recognized by its
  // decision id before revisions are compared, or the repeat would be refused as a conflict like
  // "d-stale".
  auto again = Decide(all);
  ZELNOR_ASSERT_OK(again);
  EXPECT_TRUE(again->Idempotent);
  EXPECT_TRUE(again->Events.empty());
  EXPECT_EQ(again->SessionMode, "auto");
  // Revision 3 is the one this decision produced the first time. The applied mode is empty because
  // the repeat applies none, although the mode in force is still reported as "auto".
  EXPECT_EQ(again->AppliedRevision, 3);
  EXPECT_FALSE(again->AppliedSessionMode.has_value());
  EXPECT_EQ(again->Batch->Status, "approved");
  EXPECT_EQ(DumpTables(testsupport::kApprovalTables), before);

  // The leading space checks that the lookup trims the id it is given.
  auto byID = GetAgentPlatformGenerationApprovalBatchByID(store_, ctx_, " " + batch.BatchID);
  ASSERT_TRUE(byID.has_value() && byID->has_value());
  EXPECT_EQ((*byID)->Status, "approved");
  auto active = GetActiveAgentPlatformGenerationApprovalBatch(store_, ctx_, "t1");
  // Having no active batch is a successful read with an empty value, not an error.
  ZELNOR_ASSERT_OK(active);
  EXPECT_FALSE(active->has_value());
}

// A second node request on a waiting task adds a member to the pending batch and does not open
// another one.
TEST_F(ApprovalStoryTest, RunNodesJoinedThenBlocked) {
  AddTask("t1");
  auto first = Open(NewNodeRequest("t1", "a"));
  ZELNOR_ASSERT_OK(first);
  const std::string batchID = first->Batch->BatchID;
  auto second = NewNodeRequest("t1", "b");
  // The workflow run may differ from the first member's. It does not prevent the join, and the new
  // member keeps its own.
  second.WorkflowRunID = "wf-2";
  auto joined = Open(second);
  ZELNOR_ASSERT_OK(joined);
  EXPECT_FALSE(joined->Idempotent);
  EXPECT_EQ(joined->Batch->BatchID, batchID);
  // Joining raises the batch revision from 1 to 2, so a decision based on the one-member batch can
  // no longer apply.
  EXPECT_EQ(joined->Batch->Revision, 2);
  EXPECT_EQ(joined->Batch->MemberCount, 2);
  EXPECT_EQ(joined->Activity->Revision, 2);
  ASSERT_EQ(joined->Members.size(), 2u);
  EXPECT_EQ(joined->Members[1].BatchOrderIndex, 1);
  EXPECT_EQ(joined->Members[1].WorkflowRunID, "wf-2");
  // The joining member's id is derived from the batch, the node and the settings hash, which lets
  // the test compute the expected value.
  EXPECT_EQ(joined->Members[1].ApprovalID,
            generationApprovalJoiningMemberID(batchID, "b", "hash-b"));
  // The task was already waiting, so the join sends only an activity event. The opening used
  // numbers 1 and 2, which leaves 3.
  ASSERT_EQ(joined->Events.size(), 1u);
  EXPECT_EQ(joined->Events[0].TaskEventSeq, 3);
  EXPECT_EQ(joined->Events[0].ActivityRevision, 2);
  EXPECT_EQ(joined->Events[0].SourceEventID,
            "generation_approval_batch_join:" + batchID + ":" + joined->Members[1].ApprovalID);
  AgentPlatformTaskPO task = ReadTask("t1");
  EXPECT_EQ(task.Revision, 2);
  EXPECT_EQ(task.NextEventSeq, 3);
  EXPECT_EQ(task.Status, "waiting_user");

  // The same join again changes nothing.
  const std::string before = DumpTables(testsupport::kApprovalTables);
  auto rejoined = Open(second);
  ZELNOR_ASSERT_OK(rejoined);
  EXPECT_TRUE(rejoined->Idempotent);
  EXPECT_EQ(rejoined->Members.size(), 2u);
  EXPECT_EQ(DumpTables(testsupport::kApprovalTables), before);

  // A decision made before the join is refused.
  auto stale = Decide(NewDecision("t1", batchID, "d-1", "member", 1, {first->Members[0]}));
  // The decision names revision 1, and the join has moved the batch to 2.
  ASSERT_FALSE(stale.has_value());
  EXPECT_TRUE(stale.error().Is(ErrAgentPlatformGenerationApprovalConflict));
}

class ApprovalBlockingTest : public testsupport::ApprovalBatchTest {};

// Each case breaks one condition for joining. The answer is then a successful result that carries
// the open batch as the blocker, with no batch of its own, no events and no rows changed.
TEST_F(ApprovalBlockingTest, RequestsThatCannotJoinSeeTheOpenBatch) {
  struct Case {
    const char* name;
    // Changes stored rows after the first batch is opened; null when the case needs no such
    // change.
    std::function<void(ApprovalBlockingTest&)> arrange;
    // Edits the second request before it is sent; null when the plain request for node "b" will
    // do.
    std::function<void(OpenAgentPlatformGenerationApprovalBatchInput&)> request;
  };
  const Case cases[] = {
      {"another run",
       [](ApprovalBlockingTest& t) {
         // The second run is stored as a running run of the same task, so the request differs from
         // the batch only in its run.
         t.Exec(
             "INSERT INTO agent_platform_runs (run_id, task_id, project_id, thread_id, "
             "client_run_id, status) VALUES ('run-2', 't1', 'p1', 'th-t1', 'c2', 'running')");
       },
       [](auto& in) { in.AgentRunID = "run-2"; }},
      {"another canvas", nullptr, [](auto& in) { in.CanvasID = "c2"; }},
      {"a group request", nullptr, [](auto& in) { in = NewGroupRequest("t1", {"b"}); }},
      {"a partially approved batch",
       [](ApprovalBlockingTest& t) {
         // The status is set directly because this batch has one member, and approving it would
         // complete the batch. The statement needs no filter, as the tables were reset and hold
         // one batch.
         t.Exec(
             "UPDATE agent_platform_generation_approval_batches SET status = "
             "'partially_approved'");
       },
       nullptr},
      {"a node already in the batch with other settings", nullptr,
       [](auto& in) {
         // Same node with another settings hash: neither a repeat of the stored member nor a new
         // node.
         in.Members[0].NodeID = "a";
         in.Members[0].SpecHash = "hash-other";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one database within the test, so each must start without the previous case's
    // task and batch.
    ResetTables();
    AddTask("t1");
    auto first = Open(NewNodeRequest("t1", "a"));
    ZELNOR_ASSERT_OK(first);
    if (c.arrange) c.arrange(*this);
    auto in = NewNodeRequest("t1", "b");
    if (c.request) c.request(in);
    // Taken after the arrangement, so that only what the blocked request writes could show up as a
    // difference.
    const std::string before = DumpTables(testsupport::kApprovalTables);
    auto blocked = Open(in);
    ASSERT_TRUE(blocked.has_value()) << blocked.error().Text();
    ASSERT_TRUE(blocked->BlockingBatch.has_value());
    EXPECT_EQ(blocked->BlockingBatch->BatchID, first->Batch->BatchID);
    EXPECT_FALSE(blocked->Batch.has_value());
    EXPECT_TRUE(blocked->Events.empty());
    EXPECT_EQ(DumpTables(testsupport::kApprovalTables), before);
  }
}

// A batch holds at most 32 members. Node n0 opens it, n1 to n31 join it, and n32 is answered with
// the full batch as the blocker.
TEST_F(ApprovalBlockingTest, ThirtyThirdMemberIsBlocked) {
  AddTask("t1");
  std::string batchID;
  for (int i = 0; i < 32; ++i) {
    auto r = Open(NewNodeRequest("t1", "n" + std::to_string(i)));
    ZELNOR_ASSERT_OK(r);
    // Checked at each step, so that a limit reached too early is reported with the index of the
    // node that met it.
    ASSERT_FALSE(r->BlockingBatch.has_value()) << i;
    batchID = r->Batch->BatchID;
  }
  auto blocked = Open(NewNodeRequest("t1", "n32"));
  ASSERT_TRUE(blocked.has_value()) << blocked.error().Text();
  ASSERT_TRUE(blocked->BlockingBatch.has_value());
  EXPECT_EQ(blocked->BlockingBatch->MemberCount, 32);
  EXPECT_EQ(blocked->BlockingBatch->BatchID, batchID);
}

}  // namespace
}  // namespace zelnor::database
