// The ends of the agent run behind a generation approval batch. The batch's run (its
// agent_run_id) reaches its own end while the batch may still wait for the user:
// - settling records the run's normal completion (while its batch waits, after its batch was
//   approved, or for a run started to deliver a workflow result); only the run row changes, and a
//   repeat with the same terminal data returns the run as it stands;
// - failing records that the run failed while its batch waits: the waiting batch is closed, the
//   task's open activities fail, and the task and the run become "failed";
// - cancelling carries out the task's cancel request while it waits on the batch: the waiting
//   batch is closed, the open activities are canceled, the task becomes "canceled" and the task
//   command a worker claimed for the cancellation is completed in the same transaction.
//
// Closing a waiting batch at time t: pending members become "canceled" (approved ones keep their
// status), the batch and its approval activity become "canceled" with revision r = the batch's + 1
// (the activity's display payload rebuilt), and every other activity of the task that is running
// (it takes the terminal status and a content seal) or is an "assistant_text" of empty or
// "undetermined" purpose (which becomes "progress") is changed with revision + 1. One
// "activity.snapshot" event per changed activity in timeline order, then one "task.updated".
//
// Lock order (one transaction each), always the task row first:
//   settling:   task, run, then with a batch id the batch and its approval activity;
//   failing:    task, run, the thread's mode row, batch, members in batch order, approval
//               activity, the other activities by activity_seq;
//   cancelling: task, the thread's mode row, batch, members in batch order, approval activity,
//               the command, the other activities by activity_seq.
// A decision and a failure or cancellation of one batch therefore run one after the other.
//
// The claims (approval_claims.h): a claim locks the task, then the member claim the mode row, the
// batch and the approval, the authorisation claim the run, the mode row, the chosen approval
// (approved first, oldest, smallest id) and then its batch; the first claim stamps consumed_at, a
// repeat returns the row untouched. Settling writes only the run; a repeated terminal payload is
// compared as a JSON value (json::JsonEqual), since jsonb renders numbers anew (1e2 as 100, -0 as
// 0). Cancelling reads and writes the claimed command here so that a missing command is not-found
// and its updated_at is the cancel time. Failing and cancelling close the batch in
// WaitingBatchClosing and number m + 1 events through the tasks appender.
// approval_end_races_test.cpp forces both orders of a decision against a failure or a cancellation
// and of a failure against a settle; approval_mixed_load_test.cpp runs every approval operation
// and the native batches' (prepare, activate, resolve, begin, bind, settle, release, abandon,
// cancel) on the same tasks from 16 connections on the shared tests/support/mixed_load.h.
//
// Benchmark: bench/approval_claims_bench (what it measures and its figures: bench/README.md).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/base/time.h"
#include "zelnor/database/conversations/agent/records.h"
#include "zelnor/database/database.h"
#include "zelnor/database/native/generation/records.h"
#include "zelnor/database/timeline/tasks/records.h"
#include "zelnor/database/timeline/tasks/timeline.h"

namespace zelnor::database {

struct SettleAgentPlatformGenerationApprovalBatchRunInput {
  std::string TaskID;
  std::string RunID;
  std::string BatchID;        // the batch the run waits on; empty when the task no longer waits
  std::string PlatformSSEID;  // the run's last stream event id; may be empty
  std::string RunTerminalPayloadJSON;  // may be empty
  Time OccurredAt;                     // zero: now
};

struct FailWaitingAgentPlatformGenerationApprovalBatchRunInput {
  std::string TaskID;
  std::string RunID;
  std::string PlatformSSEID;           // may be empty
  std::string RunTerminalPayloadJSON;  // may be empty
  std::string SafeErrorCode;           // shown to the user
  std::string SafeErrorMessage;        // shown to the user
  Time OccurredAt;                     // zero: now
};

// The rows as written.
struct FailWaitingAgentPlatformGenerationApprovalBatchRunResult {
  AgentPlatformTaskPO Task;
  AgentPlatformRunPO Run;
  AgentPlatformGenerationApprovalBatchPO Batch;
  std::vector<AgentPlatformGenerationApprovalPO> Members;  // in batch order
  AgentPlatformActivityPO Activity;                        // the batch's approval activity
  std::vector<AgentPlatformActivityEventPO> Events;        // in sequence order
};

// The rows as written.
struct CancelWaitingAgentPlatformGenerationApprovalBatchResult {
  AgentPlatformTaskPO Task;
  AgentPlatformGenerationApprovalBatchPO Batch;
  std::vector<AgentPlatformGenerationApprovalPO> Members;
  AgentPlatformActivityPO Activity;
  std::vector<AgentPlatformActivityEventPO> Events;
};

// Completes the run and returns it as it now stands. Errors: "settle generation approval batch
// run: task and run are required" (a blank task or run id, nothing sent); a failed guard is
// ErrAgentPlatformGenerationApprovalConflict; a completed run settled again with another cursor or
// payload is "%w: approval batch run terminal cursor differs" / "%w: approval batch run terminal
// payload differs", a run in any other status "%w: approval batch run has status %s" (all three
// match the conflict sentinel). Payloads compare by JSON value, since the stored jsonb renders
// numbers anew (1e2 as 100, -0 as 0). A missing row is the ORM's record-not-found error.
Result<AgentPlatformRunPO> SettleAgentPlatformGenerationApprovalBatchRun(
    const Database& db, const Context& ctx,
    SettleAgentPlatformGenerationApprovalBatchRunInput input);

// Fails the waiting run and closes its batch; events carry source keys
// "generation_approval_batch_run_error:<run id>:activity:<activity id>" and ":task". Errors: "fail
// waiting generation approval batch run: invalid input" (a blank id or safe error, a missing
// builder; nothing sent), ErrAgentPlatformGenerationApprovalConflict (a failed guard),
// ErrAgentPlatformGenerationApprovalNotFound (a missing row), a builder's or a write's error
// unchanged. Writes, in order: every member, the batch, the changed activities in timeline order,
// the run, the task, the events.
Result<FailWaitingAgentPlatformGenerationApprovalBatchRunResult>
FailWaitingAgentPlatformGenerationApprovalBatchRun(
    const Database& db, const Context& ctx,
    FailWaitingAgentPlatformGenerationApprovalBatchRunInput input,
    const AgentPlatformActivitySnapshotBuilder& buildActivityPayload,
    const AgentPlatformTaskBuilder& buildTaskPayload);

// Cancels the task waiting on its batch and completes the claimed cancel command (status = the
// claim's FinalStatus, last_error_code = its ErrorCode); the run row is neither read nor written.
// Events carry source keys "generation_approval_batch_cancel:<cancel request id>:...". Errors:
// "cancel waiting generation approval batch: invalid input" (a blank id, a missing builder, a claim
// with a blank command id, an attempt not above 0 or a final status other than "succeeded";
// nothing sent), then as for failing; a command no longer "processing" or of another attempt is a
// conflict. Writes, in order: every member, the batch, the changed activities, the task, the
// command, the events.
Result<CancelWaitingAgentPlatformGenerationApprovalBatchResult>
CancelWaitingAgentPlatformGenerationApprovalBatch(
    const Database& db, const Context& ctx, std::string_view taskID, std::string_view runID,
    std::string_view cancelRequestID, Time canceledAt,
    const AgentPlatformActivitySnapshotBuilder& buildActivityPayload,
    const AgentPlatformTaskBuilder& buildTaskPayload, const AgentPlatformTaskCommandClaim& claim);

}  // namespace zelnor::database
