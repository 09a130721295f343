// A fixture for the ends of a waiting approval batch's run: a task waiting on a batch, narration
// activities around it, a claimed cancel command, and calls of settle, fail and cancel with
// defaults that a case changes field by field.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/status_matchers.h"
#include "zelnor/database/native/generationbatches/approval_batches_testing.h"
#include "zelnor/database/native/generationbatches/approval_decide.h"
#include "zelnor/database/native/generationbatches/approval_ends.h"
#include "zelnor/database/native/generationbatches/approval_open.h"

namespace zelnor::database::testsupport {

// Sets up a task waiting on an approval batch and supplies ready arguments for the three ways its
// run can end. Waiting adds the task and opens the batch; a cancel case then calls RequestCancel,
// so that the request id and command named by Cancel and CancelClaim exist as rows. SettleInput
// and FailInput return plain values that a case alters before handing them to Settle or FailRun,
// and the Read methods fetch the rows afterwards. The pieces fit together by naming alone: task
// "t1" goes with run "run-t1" and command "cmd-t1".
inline const Time kApprovalEndAt = Time::Date(2026, 6, 7, 8, 9, 10, 987'654'321, 0);
// The same instant in whole microseconds, the finest step of a PostgreSQL timestamp: 987,654,321
// ns becomes 987,654,000 ns. The trailing 321 ns are lost whether the value is cut or rounded.
inline const Time kApprovalEndAtMicros = Time::Date(2026, 6, 7, 8, 9, 10, 987'654'000, 0);

// The tables an end writes, for DumpTables.
inline constexpr std::initializer_list<const char*> kApprovalEndTables = {
    "agent_platform_tasks",
    "agent_platform_runs",
    "agent_platform_task_commands",
    "agent_platform_activities",
    "agent_platform_activity_events",
    "agent_platform_generation_approvals",
    "agent_platform_generation_approval_batches",
    "agent_platform_generation_approval_session_modes",
};

class ApprovalEndTest : public ApprovalBatchTest {
 public:
  // Task `id` (activity counter at 5) waiting on a batch of the nodes.
  AgentPlatformGenerationApprovalBatchMutationResult Waiting(const std::vector<std::string>& nodes,
                                                             const std::string& id = "t1") {
    AddTask(id, 0, 5);
    auto r = Open(NewGroupRequest(id, nodes));
    // A fatal gtest assertion needs a void function, so a failed open is only recorded here and
    // the caller gets a default result.
    ZELNOR_EXPECT_OK(r);
    return r.value_or(AgentPlatformGenerationApprovalBatchMutationResult());
  }

  // An activity of task t1's run at timeline position seq.
  void AddActivity(const std::string& id, int64_t seq, const std::string& kind,
                   const std::string& status, const std::string& purpose,
                   const std::string& task = "t1") {
    AgentPlatformActivityPO a;
    a.ActivityID = id;
    a.TaskID = task;
    // This is the name of the task's first run; an activity for a later run needs its RunID set
    // some other way.
    a.RunID = "run-" + task;
    a.Kind = kind;
    a.Status = status;
    a.ActivitySeq = seq;
    a.Revision = 1;
    a.SourceType = "test";
    a.SourceID = id;
    a.TextPurpose = purpose;
    a.StartedAt = clock_.Now();
    Status st = db_.Create(ctx_, &a);
    ZELNOR_EXPECT_OK(st);
  }

  // A cancel request "cr-1" on the task and its "processing" command "cmd-1" at attempt 2.
  void RequestCancel(const std::string& task = "t1") {
    Exec(
        "UPDATE agent_platform_tasks SET cancel_request_id = 'cr-1', cancel_requested_at = "
        "now() WHERE task_id = '" +
        task + "'");
    // The command id carries the task, "cmd-t1" by default, and the attempt is 2. CancelClaim must
    // name the same id and attempt.
    AgentPlatformTaskCommandPO cmd = NewTaskCommand("cmd-" + task, task, "processing", 2);
    Status st = db_.Create(ctx_, &cmd);
    ZELNOR_EXPECT_OK(st);
  }

  static SettleAgentPlatformGenerationApprovalBatchRunInput SettleInput(
      const std::string& batchID, const std::string& task = "t1") {
    SettleAgentPlatformGenerationApprovalBatchRunInput in;
    in.TaskID = task;
    in.RunID = "run-" + task;
    in.BatchID = batchID;
    in.PlatformSSEID = "sse-9";
    // 1e2 and -0 equal 100 and 0, but parsing and printing them again can change their spelling,
    // so a comparison shows whether the text itself was kept.
    in.RunTerminalPayloadJSON = R"({"answer":"done","n":1e2,"z":-0})";
    in.OccurredAt = kApprovalEndAt;
    return in;
  }
  static FailWaitingAgentPlatformGenerationApprovalBatchRunInput FailInput(
      const std::string& task = "t1") {
    FailWaitingAgentPlatformGenerationApprovalBatchRunInput in;
    in.TaskID = task;
    in.RunID = "run-" + task;
    in.PlatformSSEID = "sse-7";
    in.RunTerminalPayloadJSON = R"({"error":"tool"})";
    in.SafeErrorCode = "generation_failed";
    in.SafeErrorMessage = "The generation could not start.";
    in.OccurredAt = kApprovalEndAt;
    return in;
  }
  static AgentPlatformTaskCommandClaim CancelClaim(const std::string& task = "t1") {
    return {"cmd-" + task, 2, "succeeded", "canceled_by_user"};
  }

  Result<AgentPlatformRunPO> Settle(SettleAgentPlatformGenerationApprovalBatchRunInput in) {
    return SettleAgentPlatformGenerationApprovalBatchRun(store_, ctx_, std::move(in));
  }
  Result<FailWaitingAgentPlatformGenerationApprovalBatchRunResult> FailRun(
      FailWaitingAgentPlatformGenerationApprovalBatchRunInput in) {
    return FailWaitingAgentPlatformGenerationApprovalBatchRun(store_, ctx_, std::move(in),
                                                              ActivityBuilder(), TaskBuilder());
  }
  Result<CancelWaitingAgentPlatformGenerationApprovalBatchResult> Cancel(
      const std::string& requestID = "cr-1", AgentPlatformTaskCommandClaim claim = CancelClaim(),
      const std::string& task = "t1") {
    // The default claim names the command of "t1", so a case that passes another task must pass
    // CancelClaim(task) as well.
    return CancelWaitingAgentPlatformGenerationApprovalBatch(
        store_, ctx_, task, "run-" + task, requestID, kApprovalEndAt, ActivityBuilder(),
        TaskBuilder(), claim);
  }

  // Like the two readers below, this records a failure for a missing row and still returns, so the
  // caller then sees a default row.
  AgentPlatformRunPO ReadRun(const std::string& id) {
    AgentPlatformRunPO run;
    Status st = db_.Model<AgentPlatformRunPO>().Where("run_id = ?", id).First(ctx_, &run);
    ZELNOR_EXPECT_OK(st);
    return run;
  }
  AgentPlatformActivityPO ReadActivity(const std::string& id) {
    AgentPlatformActivityPO a;
    Status st = db_.Model<AgentPlatformActivityPO>().Where("activity_id = ?", id).First(ctx_, &a);
    ZELNOR_EXPECT_OK(st);
    return a;
  }
  AgentPlatformTaskCommandPO ReadCommand(const std::string& id) {
    AgentPlatformTaskCommandPO c;
    Status st = db_.Model<AgentPlatformTaskCommandPO>().Where("command_id = ?", id).First(ctx_, &c);
    ZELNOR_EXPECT_OK(st);
    return c;
  }
};

}  // namespace zelnor::database::testsupport
