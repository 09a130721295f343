// Cancelling and abandoning native generation batches, on PostgreSQL.

#include "zelnor/database/native/generationbatches/native_cancel.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/support/status_matchers.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/native/generationbatches/native_batches_testing.h"
#include "zelnor/database/native/generationbatches/native_execution.h"
#include "zelnor/database/native/generationbatches/native_hitl.h"
#include "zelnor/orm/errors.h"

namespace zelnor::database {
namespace {

using testsupport::NewNativeBuilders;

// The attempt is a parameter because the refusal tests vary it: 2 stands for a command claimed
// again, 0 for an invalid claim. The last two fields are what the command row must show after a
// successful cancellation, its final status and its error code.
AgentPlatformTaskCommandClaim CancelClaim(int64_t attempt = 1) {
  return {"cmd-1", attempt, "succeeded", "user_canceled"};
}

// Works on fixed ids, so a test that expects more than an input error first sets up task t1 with
// batch b1 and requests the cancellation.
class NativeCancelTest : public testsupport::NativeGenerationBatchTest {
 protected:
  Result<AgentPlatformNativeGenerationMutation> Cancel(
      const AgentPlatformTaskCommandClaim& claim = CancelClaim()) {
    return CancelAgentPlatformNativeGenerationBatch(store_, ctx_, "t1", "run-t1", "b1", "cr-1",
                                                    Time(), NewNativeBuilders(), claim);
  }

  // Empties the tables between cases. Without it the second case would meet the t1 and b1 rows of
  // the first, and leftover events would spoil the row counts.
  void Reset() {
    Exec(
        "TRUNCATE agent_platform_tasks, agent_platform_runs, agent_platform_activities, "
        "agent_platform_activity_events, agent_platform_messages, agent_platform_task_commands, "
        "agent_platform_native_generation_batches, agent_platform_native_generation_members, "
        "agent_platform_generation_approval_session_modes");
  }

  // A failed read is recorded without stopping the test, since gtest's fatal assertions need a
  // function that returns void. The caller then compares against a default record.
  AgentPlatformActivityPO ReadActivity(const std::string& id) {
    AgentPlatformActivityPO a;
    ZELNOR_EXPECT_OK(
        db_.Model<AgentPlatformActivityPO>().Where("activity_id = ?", id).First(ctx_, &a));
    return a;
  }
};

TEST_F(NativeCancelTest, CancelsWhatIsStillOpen) {
  struct Case {
    std::string name;
    std::string stage;
    std::string mode;
    std::string batchStatus;           // after the cancellation
    std::string approvalActivity;      // its status after, "" without one
    std::vector<std::string> members;  // statuses after
    size_t events;
  };
  // The old narration, the running reasoning and the task give 3 events in every case. The
  // approval activity adds a fourth when it is still open; in the completed case it has already
  // succeeded, so the count stays at 3.
  const std::vector<Case> cases = {
      {"prepared",
       "prepared",
       "ask",
       "invalidated",
       "",
       {"invalidated", "invalidated", "invalidated"},
       3},
      {"waiting for the user",
       "pending",
       "ask",
       "invalidated",
       "canceled",
       {"invalidated", "invalidated", "invalidated"},
       4},
      {"executing without approval",
       "bound",
       "auto",
       "invalidated",
       "",
       {"approved", "approved", "approved"},
       3},
      {"approved and executing",
       "executing",
       "ask",
       "invalidated",
       "canceled",
       {"approved", "approved", "rejected"},
       4},
      {"completed",
       "completed",
       "ask",
       "completed",
       "succeeded",
       {"approved", "approved", "rejected"},
       3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    AddNativeTask("t1");
    // Narration that ended with an undetermined purpose is turned into progress.
    AddActivity("t1", "a-old-text", "assistant_text", "succeeded", 1, "undetermined");
    AddActivity("t1", "a-final", "assistant_text", "succeeded", 2, "final");
    // The two rows above take sequence numbers 1 and 2 by hand, so the task's counter is brought
    // level before DriveTo, which leads to an approval activity in the "ask" stages past
    // "prepared".
    Exec("UPDATE agent_platform_tasks SET next_activity_seq = 2");
    DriveTo("t1", "b1", c.stage, c.mode);
    // Sequence 10 puts this after the narration, so the old text at 1 is the first to get its
    // event below.
    AddActivity("t1", "a-late", "reasoning", "running", 10);
    RequestCancel("t1");
    const int64_t before = ReadTask("t1").LastEventSeq;
    auto out = Cancel();
    ZELNOR_ASSERT_OK(out);
    EXPECT_EQ(out->Batch->Status, c.batchStatus);
    // The completion time is set even in the prepared case, where nothing ran.
    if (c.batchStatus == "invalidated") {
      EXPECT_TRUE(out->Batch->ExecutionCompletedAt.has_value());
    }
    ASSERT_EQ(out->Members.size(), c.members.size());
    for (size_t i = 0; i < c.members.size(); ++i) EXPECT_EQ(out->Members[i].Status, c.members[i]);
    EXPECT_EQ(out->Task.Status, "canceled");
    EXPECT_EQ(out->Task.ActiveNativeHITLBatchID, "");
    EXPECT_TRUE(out->Task.FinishedAt.has_value());
    EXPECT_FALSE(out->Activity.has_value());
    // One snapshot per changed activity (the old narration, the approval activity when it
    // changes, the running reasoning), then the task.
    ASSERT_EQ(out->Events.size(), c.events);
    EXPECT_EQ(out->Events.front().SourceEventID,
              "native_generation_cancel:cr-1:activity:a-old-text");
    EXPECT_EQ(out->Events.back().SourceEventID, "native_generation_cancel:cr-1:task");
    // Event numbers continue the task's own count without gaps: with 5 before and 4 events, the
    // first is 6 and the task ends at 9.
    EXPECT_EQ(out->Events.front().TaskEventSeq, before + 1);
    EXPECT_EQ(ReadTask("t1").LastEventSeq, before + static_cast<int64_t>(c.events));
    EXPECT_EQ(ReadActivity("a-old-text").TextPurpose, "progress");
    EXPECT_EQ(ReadActivity("a-final").TextPurpose, "final");
    EXPECT_EQ(ReadActivity("a-late").Status, "canceled");
    if (!c.approvalActivity.empty()) {
      EXPECT_EQ(ReadActivity(out->Batch->ActivityID).Status, c.approvalActivity);
    }
    AgentPlatformTaskCommandPO cmd;
    ZELNOR_ASSERT_OK(
        db_.Model<AgentPlatformTaskCommandPO>().Where("command_id = 'cmd-1'").First(ctx_, &cmd));
    // Both values come from the claim: a cancellation that worked still stores its reason in the
    // error code field.
    EXPECT_EQ(cmd.Status, "succeeded");
    EXPECT_EQ(cmd.LastErrorCode, "user_canceled");
  }
}

// A workflow may report its end after the task was canceled. Settle then finds the batch
// invalidated and answers as for a repeat instead of failing.
TEST_F(NativeCancelTest, AfterCancellingAnExecutingBatchSettleReplaysAndReleaseConflicts) {
  AddNativeTask("t1");
  DriveTo("t1", "b1", "bound", "auto");
  RequestCancel("t1");
  ZELNOR_ASSERT_OK(Cancel());
  SettleAgentPlatformNativeGenerationWorkflowInput settle;
  settle.BatchID = "b1";
  settle.WorkflowRunID = "wf-b1";
  // The status has to be a valid one but does not influence the answer, because settle returns for
  // an invalidated batch before it compares statuses.
  settle.Status = "completed";
  auto settled = SettleAgentPlatformNativeGenerationWorkflow(store_, ctx_, settle);
  ZELNOR_ASSERT_OK(settled);
  EXPECT_TRUE(settled->Idempotent);
  // The task's barrier is already empty here, which would make the release of a settled batch
  // Idempotent. Release checks the batch's own status first, and "invalidated" is a conflict.
  auto released =
      ReleaseAgentPlatformNativeGenerationBarrier(store_, ctx_, "b1", "wf-b1", "exec-b1", Time());
  ASSERT_FALSE(released.has_value());
  EXPECT_TRUE(released.error().Is(ErrAgentPlatformNativeGenerationConflict));
}

// Every case starts from a state in which the cancellation could succeed, a pending batch with a
// cancel request, and then breaks one condition through SQL or the claim.
TEST_F(NativeCancelTest, RefusesWithoutWriting) {
  struct Case {
    std::string name;
    std::string sql;  // after the cancel request
    AgentPlatformTaskCommandClaim claim;
    const Error* sentinel;
  };
  // A deleted command gives the ORM's error instead of the conflict. The case without activities
  // relies on the pending stage, in which the batch has an approval activity.
  const std::vector<Case> cases = {
      {"run still running", "UPDATE agent_platform_runs SET status = 'running'", CancelClaim(),
       &ErrAgentPlatformNativeGenerationConflict},
      {"another attempt", "", CancelClaim(2), &ErrAgentPlatformNativeGenerationConflict},
      {"command no longer processing",
       "UPDATE agent_platform_task_commands SET status = 'succeeded'", CancelClaim(),
       &ErrAgentPlatformNativeGenerationConflict},
      {"another cancel request", "UPDATE agent_platform_tasks SET cancel_request_id = 'cr-2'",
       CancelClaim(), &ErrAgentPlatformNativeGenerationConflict},
      {"task completed", "UPDATE agent_platform_tasks SET status = 'completed'", CancelClaim(),
       &ErrAgentPlatformNativeGenerationConflict},
      {"approval activity gone", "DELETE FROM agent_platform_activities", CancelClaim(),
       &ErrAgentPlatformNativeGenerationConflict},
      {"no command", "DELETE FROM agent_platform_task_commands", CancelClaim(),
       &orm::ErrRecordNotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    AddNativeTask("t1");
    DriveTo("t1", "b1", "pending");
    RequestCancel("t1");
    if (!c.sql.empty()) Exec(c.sql);
    // Taken after the case's own SQL, so an equal dump afterwards shows that the refused call left
    // the rows unchanged.
    const std::string before = Dump();
    auto out = Cancel(c.claim);
    ASSERT_FALSE(out.has_value());
    EXPECT_TRUE(out.error().Is(*c.sentinel)) << out.error().Text();
    EXPECT_EQ(Dump(), before);
  }
}

TEST_F(NativeCancelTest, RefusesBadInputUnsent) {
  const std::string invalid = "cancel native generation batch: invalid input";
  NativeGenerationPayloadBuilders noDisplay = NewNativeBuilders();
  noDisplay.BuildDisplay = nullptr;
  struct Case {
    std::string name;
    // Stored as a function so that the call runs inside the loop, after the statement counter is
    // cleared.
    std::function<Result<AgentPlatformNativeGenerationMutation>()> call;
  };
  const std::vector<Case> cases = {
      {"blank task",
       [&] {
         return CancelAgentPlatformNativeGenerationBatch(
             store_, ctx_, " ", "run-t1", "b1", "cr-1", Time(), NewNativeBuilders(), CancelClaim());
       }},
      {"blank request",
       [&] {
         return CancelAgentPlatformNativeGenerationBatch(
             store_, ctx_, "t1", "run-t1", "b1", "", Time(), NewNativeBuilders(), CancelClaim());
       }},
      {"missing builder",
       [&] {
         return CancelAgentPlatformNativeGenerationBatch(store_, ctx_, "t1", "run-t1", "b1", "cr-1",
                                                         Time(), noDisplay, CancelClaim());
       }},
      {"attempt 0", [&] { return Cancel(CancelClaim(0)); }},
      {"blank command",
       [&] {
         return Cancel({"  ", 1, "succeeded", ""});
       }},
      {"claim failed",
       [&] {
         return Cancel({"cmd-1", 1, "failed", ""});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    statements_.Clear();
    auto out = c.call();
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().Text(), invalid);
    // This test adds no task or batch, so the count is what shows that the input check came before
    // any database access.
    EXPECT_EQ(statements_.Sent(), 0u);
  }
}

TEST_F(NativeCancelTest, Abandonment) {
  struct Case {
    std::string name;
    std::string stage;  // "" for none beyond "prepared"
    std::string reason;
    int calls;
    std::string outcome;  // "invalidated", "idempotent", "conflict", "invalid"
  };
  const std::vector<Case> cases = {
      {"128 bytes", "prepared", std::string(128, 'r'), 1, "invalidated"},
      {"129 bytes", "prepared", std::string(129, 'r'), 1, "invalid"},
      {"blank", "prepared", "   ", 1, "invalid"},
      {"twice", "prepared", "gone", 2, "idempotent"},
      {"after activation", "pending", "gone", 1, "conflict"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    AddNativeTask("t1");
    DriveTo("t1", "b1", c.stage);
    Result<AgentPlatformNativeGenerationMutation> out = Fail(Errorf("not run"));
    std::string before;
    for (int i = 0; i < c.calls; ++i) {
      // Taken anew in each pass, so for two calls it holds the state between them, and the
      // idempotent check compares against the first abandonment's result. The statement counter is
      // cleared after the dump to leave the dump's reads out of the count.
      before = Dump();
      statements_.Clear();
      out = AbandonAgentPlatformNativeGenerationBeforeExecution(store_, ctx_, "b1", "run-t1",
                                                                "session-t1", c.reason, Time());
    }
    if (c.outcome == "invalid") {
      ASSERT_FALSE(out.has_value());
      EXPECT_EQ(out.error().Text(), "abandon native generation before execution: invalid input");
      EXPECT_EQ(statements_.Sent(), 0u);
      continue;
    }
    if (c.outcome == "conflict") {
      ASSERT_FALSE(out.has_value());
      EXPECT_TRUE(out.error().Is(ErrAgentPlatformNativeGenerationConflict));
      EXPECT_EQ(Dump(), before);
      continue;
    }
    ZELNOR_ASSERT_OK(out);
    EXPECT_EQ(out->Idempotent, c.outcome == "idempotent");
    if (out->Idempotent) {
      EXPECT_EQ(Dump(), before);
    }
    EXPECT_EQ(out->Batch->Status, "invalidated");
    EXPECT_FALSE(out->Batch->ExecutionCompletedAt.has_value());
    for (const auto& m : out->Members) EXPECT_EQ(m.Status, "invalidated");
    EXPECT_EQ(out->Task.Status, "running");
    EXPECT_EQ(out->Task.ActiveNativeHITLBatchID, "");
    EXPECT_TRUE(out->Events.empty());
    EXPECT_EQ(Rows("agent_platform_activity_events"), 0);
  }
  // An unknown batch id gives its own not-found error, so a caller can tell it from a batch in the
  // wrong state.
  auto unknown = AbandonAgentPlatformNativeGenerationBeforeExecution(store_, ctx_, "nope", "run-t1",
                                                                     "session-t1", "x", Time());
  ASSERT_FALSE(unknown.has_value());
  EXPECT_TRUE(unknown.error().Is(ErrAgentPlatformNativeGenerationNotFound));
}

}  // namespace
}  // namespace zelnor::database
