// The stream's other frame writers in the family's sweep (the assistant text's phases are swept
// in assistant_text_test.cpp): reasoning chunks, status signals and steers, semantic activities,
// tool-call frames, a content checkpoint and a workflow-result continuation. A fault at any
// statement, or a backend ended before it, leaves the timeline as it was, and the retry ends as a
// clean call does.
#include "tests/support/atomicity_sweep.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/status_matchers.h"
#include "zelnor/database/native/generation/records.h"
#include "zelnor/database/timeline/taskstream/assistant_text.h"
#include "zelnor/database/timeline/taskstream/reasoning.h"
#include "zelnor/database/timeline/taskstream/semantic.h"
#include "zelnor/database/timeline/taskstream/stream_testing.h"
#include "zelnor/database/timeline/taskstream/tool_calls.h"
#include "zelnor/database/timeline/taskstream/workflow_continuation.h"

namespace zelnor::database {
namespace {

using testsupport::TaskStreamTest;

// Extends the stream fixture with the tool-call and approval batch tables, which the writers swept
// here need in addition to the timeline's own.
class StreamAtomicitySweepTest : public TaskStreamTest {
 protected:
  void SetUp() override {
    TaskStreamTest::SetUp();
    // A skip or a fatal assertion in the base SetUp only returns from that function, so this one
    // must look for it before it goes on to use the database.
    if (IsSkipped() || HasFatalFailure()) return;
    Status st = db_.AutoMigrate<AgentPlatformToolCallStatePO, AgentPlatformToolCallFramePO,
                                AgentPlatformGenerationApprovalBatchPO>(ctx_);
    ZELNOR_ASSERT_OK(st);
    // The migration's statements are dropped, so the log starts empty for the test.
    statements_.Clear();
  }

  // The seed helpers report trouble through test assertions, and the setups below do not read a
  // status from them. This turns the recorded failures into the Status that a setup must return.
  // HasFailure also counts non-fatal failures and stays true for the rest of the test, so after
  // one failed seed the later setups fail as well.
  Status Seeded() { return HasFailure() ? Status(Errorf("the seed failed")) : Ok(); }

  // One list serves all rows and is wider than a single writer needs, so a row also covers tables
  // that its operation has no reason to touch.
  const std::vector<std::string> tables_ = {"agent_platform_tasks",
                                            "agent_platform_runs",
                                            "agent_platform_conversations",
                                            "agent_platform_activities",
                                            "agent_platform_messages",
                                            "agent_platform_activity_events",
                                            "agent_platform_task_commands",
                                            "agent_platform_tool_call_states",
                                            "agent_platform_tool_call_frames",
                                            "agent_platform_generation_approval_batches"};
};

TEST_F(StreamAtomicitySweepTest, AtomicitySweep) {
  using testsupport::SweepRow;
  using testsupport::SweepStatus;
  // One instant is shared by the inputs, so repeated calls of an operation are given the same
  // time.
  const Time at = clock_.Now();
  // A running task t1 (run "run-t1") with a running reasoning activity.
  auto reasoning = [&](const Context&) -> Status {
    AddTask("t1");
    AddActivity("t1", "first-t1", "reasoning");
    return Seeded();
  };
  // The semantic, tool-call and checkpoint rows begin with a task that has no activity yet.
  auto task = [&](const Context&) -> Status {
    AddTask("t1");
    return Seeded();
  };
  // The inputs are built once, outside the rows, and the callbacks refer to them. The source id e1
  // occurs in several of them without a clash, because each row has a setup of its own.
  ApplyAgentPlatformSemanticActivityInput semantic;
  semantic.TaskID = "t1";
  semantic.RunID = "run-t1";
  semantic.SourceEngine = "agent_platform";
  semantic.SourceEventID = "e1";
  semantic.SourceType = "skill_call";
  semantic.SourceID = "run-t1:s1";
  semantic.Kind = "skill";
  semantic.Phase = "start";
  semantic.Status = "running";
  semantic.DisplayPayloadJSON = R"({"name":"s"})";
  semantic.OccurredAt = at;
  ApplyAgentPlatformToolCallFrameInput tool;
  tool.TaskID = "t1";
  tool.RunID = "run-t1";
  tool.ToolCallID = "call-1";
  tool.SourceEventID = "e1";
  tool.EventType = "TOOL_CALL_START";
  tool.ToolName = "view";
  tool.OccurredAt = at;
  // SourceEventID stays unset, although a plain assistant text call requires one; this input is
  // used by the checkpoint row only.
  ApplyAgentPlatformAssistantTextInput start;
  start.TaskID = "t1";
  start.RunID = "run-t1";
  start.PlatformSSEID = "1-0";
  start.MessageID = "m1";
  start.TextBurstID = "b1";
  start.PlatformMessageID = "p1";
  start.Phase = "start";
  start.OccurredAt = at;
  // The workflow result of run-t1, which completed after an approved batch.
  auto sourceRun = [&](const Context&) -> Status {
    AddTask("t1");
    // Turns the seeded run into a finished one. The skill, preset and approval values are the same
    // ones that the continuation run carries below, so change them in both places.
    SetRun("run-t1", {{"status", std::string("completed")},
                      {"finished_at", at},
                      {"skill_id", std::string("skill-1")},
                      {"platform_preset_id", std::string("preset-1")},
                      {"runtime_generation_approval", true}});
    AgentPlatformGenerationApprovalBatchPO batch;
    batch.BatchID = "batch-t1-1";
    batch.TaskID = "t1";
    batch.ActivityID = "act-batch-t1";
    batch.AgentRunID = "run-t1";
    batch.Kind = "run_nodes";
    batch.Status = "approved";
    batch.Revision = 1;
    batch.MemberCount = 1;
    // This create returns its own status, which is passed on directly; failures of AddTask and
    // SetRun are picked up by Seeded at the end.
    if (Status st = db_.Create(ctx_, &batch); !st) return Fail(st.error());
    return Seeded();
  };
  // The hash h1 recurs in the run id, the command id, the request id, the idempotency key and the
  // context JSON, and run-t1 is both the source run and the parent. A change to either has to be
  // made in all of these places.
  CreateAgentPlatformWorkflowResultContinuationInput continuation;
  continuation.TaskID = "t1";
  continuation.SourceRunID = "run-t1";
  continuation.ResultHash = "h1";
  continuation.MaxWorkflowResultRuns = 3;
  {
    // The references fill the run and command inside the input itself, and the block keeps their
    // short names out of the rest of the test. The new run stays in the thread and conversation of
    // run-t1.
    AgentPlatformRunPO& run = continuation.ContinuationRun;
    run.RunID = "cont-t1-h1";
    run.TaskID = "t1";
    run.ParentRunID = "run-t1";
    run.RunReason = "workflow_result";
    run.ProjectID = "p1";
    run.ThreadID = "th-t1";
    run.ConversationID = "conv-t1";
    run.Status = "created";
    run.InputVisibility = "internal";
    run.RunScope = "main";
    run.ClientRunID = "client-cont-t1-h1";
    run.RequestID = "req-h1";
    run.SkillID = "skill-1";
    run.PlatformPresetID = "preset-1";
    run.RuntimeGenerationApproval = true;
    run.ContinuationContextJSON = orm::Json(R"({"workflow_result":{"hash":"h1"},"kind":"wf"})");
    AgentPlatformTaskCommandPO& cmd = continuation.ContinuationCommand;
    cmd.CommandID = "cmd-t1-h1";
    cmd.TaskID = "t1";
    cmd.CommandType = "start_workflow_result_continuation";
    cmd.IdempotencyKey = "workflow_result:run-t1:h1";
    // The payload names the run to start, so its run_id must equal the RunID set above.
    cmd.PayloadJSON = orm::Json(R"({"run_id":"cont-t1-h1"})");
    cmd.Status = "pending";
    continuation.OccurredAt = at;
  }
  // The callbacks hold the inputs and builders by reference, which works because these locals live
  // until Expect has returned. Each one makes its Database from the session it is given, so the
  // operation's statements run there and not on the fixture's store.
  const std::vector<SweepRow> rows = {
      {
          .operation = "ApplyAgentPlatformFirstReasoning",
          .tables = tables_,
          .setup = reasoning,
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            return SweepStatus(ApplyAgentPlatformFirstReasoning(
                Database(s, false), ctx, "t1", "run-t1", "e1", "thinking", true, at,
                builders_.Snapshot(), builders_.Delta()));
          },
          .volatile_columns = {"event_id"},
      },
      {
          .operation = "ApplyAgentPlatformReasoningStatusSignal",
          .tables = tables_,
          .setup = reasoning,
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            return SweepStatus(ApplyAgentPlatformReasoningStatusSignal(
                Database(s, false), ctx, "t1", "run-t1", "e1", false, true, at,
                builders_.Snapshot()));
          },
          .volatile_columns = {"event_id"},
      },
      {
          .operation = "CloseRunningReasoningActivitiesForSteer",
          .tables = tables_,
          .setup = reasoning,
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            return SweepStatus(CloseRunningReasoningActivitiesForSteer(
                Database(s, false), ctx, "t1", "steer-1", at, builders_.Snapshot()));
          },
          .volatile_columns = {"event_id"},
      },
      {
          .operation = "ApplyAgentPlatformSemanticActivity",
          .tables = tables_,
          .setup = task,
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            return SweepStatus(ApplyAgentPlatformSemanticActivity(Database(s, false), ctx, semantic,
                                                                  builders_.Snapshot()));
          },
          .volatile_columns = {"event_id"},
      },
      {
          .operation = "ApplyAgentPlatformToolCallFrame",
          .tables = tables_,
          .setup = task,
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            // This row names no volatile column, unlike the others, so event_id gets no exemption
            // here.
            return SweepStatus(ApplyAgentPlatformToolCallFrame(Database(s, false), ctx, tool));
          },
      },
      {
          .operation = "ApplyAgentPlatformAssistantTextCheckpoint",
          .tables = tables_,
          .setup = task,
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            // The run is read inside the callback because it does not exist until the row's setup
            // has added it.
            AgentPlatformRunPO run = ReadRun("run-t1");
            return SweepStatus(ApplyAgentPlatformAssistantTextCheckpoint(
                Database(s, false), ctx, run, start, {}, builders_.Snapshot(), builders_.Delta()));
          },
          .volatile_columns = {"event_id"},
      },
      {
          .operation = "CreateAgentPlatformWorkflowResultContinuation",
          .tables = tables_,
          .setup = sourceRun,
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            return SweepStatus(CreateAgentPlatformWorkflowResultContinuation(
                Database(s, false), ctx, continuation,
                [](const AgentPlatformTaskPO& t) -> Result<std::string> {
                  // The payload depends on nothing but the task row, so a retry from the same
                  // state builds the same text.
                  return Sprintf(R"({"task":"%s","revision":%d})", t.TaskID, t.Revision);
                }));
          },
          .volatile_columns = {"event_id"},
      },
  };
  testsupport::AtomicitySweep(db_, database_->dsn(), clock_.AsClock())
      .Expect("timeline/taskstream", rows);
}

}  // namespace
}  // namespace zelnor::database
