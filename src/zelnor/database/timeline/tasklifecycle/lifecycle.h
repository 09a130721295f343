// The life of an agent task: its creation together with its first run, root message, first
// activity and first events; its end on the service's own decision; the settling of an agent run
// that hands its work over to a workflow; and whether a waiting task waits for a generation
// approval.
//
//   Status st = CreateAgentPlatformInitialTaskRunWithApprovalMode(
//       db, ctx, AgentPlatformInitialApprovalMode{"ask", "client-mode-1", 0}, &task, &run,
//       &message, &activity, events);  // events: pointers to the rows numbered 1..n
//   Result<std::vector<AgentPlatformActivityEventPO>> written = TerminateAgentPlatformTask(
//       db, ctx, task.TaskID, "canceled", "canceled", "user_canceled", "Canceled.", "cancel-1",
//       now, activitySnapshot, taskSnapshot);
//
// Each operation runs in one transaction on the handle's session bound to ctx (a savepoint inside
// the caller's transaction when the handle is bound to one) and locks the task row before its other
// rows. A thread holds at most one active task ("running" or "waiting_user"): creations of one
// thread are serialised by a transaction advisory lock on the thread id, taken after the
// account-deletion locks and before any row lock, and the loser of a race, like any creation on a
// thread that has an active task, fails with ErrAgentPlatformActiveTaskExists.
//
// A creation checks the whole initial projection before any statement; inside the account-deletion
// guard its transaction takes the thread's lock (pg_advisory_xact_lock), the FOR UPDATE read of the
// thread's active task, the inserts, the approval mode (applied, or the thread's default ensured)
// and the events in one statement. A refusal, a unique violation included, is
// ErrAgentPlatformActiveTaskExists, so concurrent creations queue on the lock. Termination and the
// workflow hand-off lock the task first and number events only through the appender; the hand-off
// recognises its replay semantically. The native protocol's command counts
// (NativeProtocolAPResumeUnsettledExcept, NativeProtocolRetryDecisionPending) are in
// zelnor_nativeprotocol and take the caller's transaction.
//
// Lock order: a creation takes the account-deletion fence keys of the task's user and project
// first (shared, ascending, through the guard), then the transaction advisory lock on the thread
// id, then the FOR UPDATE read of the thread's active task, then inserts the task, its run, root
// message, first activity and events, and last the thread's approval mode row (created when
// missing, then locked: LockGenerationApprovalSessionMode). Termination and the
// workflow hand-off take no fence key and no advisory lock: the task, then its run, then the
// task's activities by activity_seq and its commands, the conversation last.
//
// sweep lockorder: group timeline/taskfinalize, whose LockOrderSweep runs the termination
// against the finalisation, the cancel follow-ups and a stream write of one task.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/base/time.h"
#include "zelnor/database/conversations/agent/records.h"
#include "zelnor/database/database.h"
#include "zelnor/database/timeline/tasks/records.h"
#include "zelnor/database/timeline/tasks/timeline.h"
#include "zelnor/orm/value.h"

namespace zelnor::database {

// The generation approval mode that the user chose when starting a task.
struct AgentPlatformInitialApprovalMode {
  std::string Mode;          // "ask" or "auto"
  std::string ClientModeID;  // the client's identifier of that choice
  int64_t ActorUserID = 0;   // the user who chose; 0 or less: the task's user
};

struct SettleAgentPlatformRunForWorkflowHandoffInput {
  std::string TaskID;
  std::string RunID;
  // The runtime session in which the terminal state was observed; none when unknown.
  std::optional<std::string> ObservedPlatformSessionID;
  std::string PlatformSSEID;  // the runtime's last stream event id of the run
  orm::Json RunTerminalPayloadJSON;
  int16_t ExpectedExperienceVersion = 0;
  int16_t ExpectedActivitySchemaVersion = 0;
  Time OccurredAt;  // zero: now
};

struct SettleAgentPlatformRunForWorkflowHandoffResult {
  AgentPlatformTaskPO Task;  // as read
  AgentPlatformRunPO Run;    // after the change
  bool AlreadyApplied = false;
};

// Creates a task with its first run, root message, first activity and initial events, with no
// approval mode of the user's.
Status CreateAgentPlatformInitialTaskRun(const Database& db, const Context& ctx,
                                         AgentPlatformTaskPO* task, AgentPlatformRunPO* run,
                                         AgentPlatformMessagePO* message,
                                         AgentPlatformActivityPO* activity,
                                         std::span<AgentPlatformActivityEventPO* const> events);

// The caller builds every row completely (event payloads included); the rows are checked before any
// statement ("create agent platform initial task run: ..." naming the first failed check: complete
// initial projection is required, thread mismatch, task mismatch, root linkage mismatch, sequence
// mismatch, invalid initial event, activity event mismatch, invalid approval mode). An event with
// an empty run id takes the run's id (also in the caller's row). Then, inside the account-deletion
// guard for the task's user and project, one transaction: the thread's creation lock, the locking
// read of the thread's active task (ErrAgentPlatformActiveTaskExists when there is one), the
// inserts of task, run, message and activity (a unique violation of the task insert is
// ErrAgentPlatformActiveTaskExists), the thread's approval mode for a task of experience version 2
// whose policy is not "auto" (the user's mode applied, or else the default ensured: "ask" when the
// run asks for runtime generation approval, "auto" otherwise), then the events in order. Any
// failure rolls everything back.
Status CreateAgentPlatformInitialTaskRunWithApprovalMode(
    const Database& db, const Context& ctx,
    const std::optional<AgentPlatformInitialApprovalMode>& mode, AgentPlatformTaskPO* task,
    AgentPlatformRunPO* run, AgentPlatformMessagePO* message, AgentPlatformActivityPO* activity,
    std::span<AgentPlatformActivityEventPO* const> events);

// The refusal of a termination whose texts hold a NUL byte or invalid UTF-8 (before any
// statement).
inline constexpr std::string_view kTerminateTaskTextRefused =
    "terminate agent platform task: texts must be UTF-8 without NUL bytes";

// Ends an active task: every running activity (ascending activity_seq) takes activityStatus and an
// "activity.snapshot" event, then the task takes taskStatus and a "task.updated" event (source
// engine "gateway", source event ids sourceEventID + ":activity:" + activity id and sourceEventID +
// ":task"), built by the caller's builders with the rows as changed so far. Returns the events
// written in that order. A blank task id, or a task already
// "completed", "failed" or "canceled", writes nothing and returns no events; a missing task is the
// ORM's not-found error. A builder error rolls everything back and is returned unchanged. A zero
// occurredAt is now. Texts holding a NUL byte or invalid UTF-8 are kTerminateTaskTextRefused.
Result<std::vector<AgentPlatformActivityEventPO>> TerminateAgentPlatformTask(
    const Database& db, const Context& ctx, std::string_view taskID, std::string_view taskStatus,
    std::string_view activityStatus, std::string_view errorCode, std::string_view safeErrorMessage,
    std::string_view sourceEventID, Time occurredAt,
    const AgentPlatformActivitySnapshotBuilder& activityPayload,
    const AgentPlatformTaskBuilder& taskPayload);

// Completes a running agent run whose work a workflow carries on; the task stays "running" and no
// event is written. The task must still accept it (expected versions, "running" with this run
// current, no cancel request, no open question), the terminal observation must belong to the run's
// session, no resume of a paused runtime session and no user retry decision may be unsettled, and
// the run must belong to the task's project, thread and conversation; every refusal wraps
// ErrAgentPlatformFinalizeConflict. A run already "completed" with the same cursor and an equal
// payload (each may be left empty) is a replay: AlreadyApplied, nothing written.
Result<SettleAgentPlatformRunForWorkflowHandoffResult> SettleAgentPlatformRunForWorkflowHandoff(
    const Database& db, const Context& ctx,
    const SettleAgentPlatformRunForWorkflowHandoffInput& in);

// True exactly when the task is "waiting_user" with no open single approval and no open question,
// and exactly one of its approval batch and native HITL batch is set (ids compared after trimming).
bool HasPendingAgentPlatformGenerationApproval(const AgentPlatformTaskPO& task);

}  // namespace zelnor::database
