// The durable start command of a queued native run: one row of agent_platform_task_commands of type
// "native_member_workflow_start", written by the host. Workers of one runtime route list the due
// commands of their route, claim one (a 120 s lease on updated_at, at most six counted attempts),
// start the engine workflow of the claimed run and then record the engine's run id or defer the
// command; a user may cancel a run that was not launched yet.
//
//   std::vector<std::string> due = *ListNativeMemberDispatch(store, ctx, route, now, 32, {});
//   Result<std::optional<NativeMemberDispatchClaim>> claim =
//       ClaimNativeMemberDispatch(store, ctx, due[0], route, now);
//   ... start the engine workflow of claim->Run ...
//   RecordNativeMemberDispatch(store, ctx, *claim, route, engineRunID, now);
//
// Every step is one transaction that locks, in this order, the agent task, the agent run, the
// command, then the workflow run (all FOR UPDATE; the binding row is read between the command and
// the run without a lock), re-checks the command, its payload, the stored binding, the live rows
// and the run's native execution (ReadNativeMemberExecution) under the locks, and refuses any
// disagreement with nativeprotocol::ErrConflict, rolling back.
//
// The lease is judged on the callers' clocks (updated_at is the claimer's now): a worker whose
// clock runs more than 120 s ahead takes over a live claim, and a run that is "running" without an
// engine run id is not taken as started. Either way the cost is one more start attempt, which the
// engine's single workflow per workflow id answers with the run it has; the claim's attempt fences
// the defers and every holder's record of that run settles the command. Hosts keep their clocks
// within the lease of each other.
//
// sweep plan: exempt ClaimNativeMemberDispatch, claims the one start command its id names (key
// reads under the task lock); ListNativeMemberDispatch is the poll
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/base/json/record.h"
#include "zelnor/base/time.h"
#include "zelnor/database/conversations/agent/records.h"
#include "zelnor/database/native/nativeprotocol/retry_workflow.h"
#include "zelnor/database/timeline/tasks/records.h"
#include "zelnor/nativeprotocol/binding.h"
#include "zelnor/nativeprotocol/route.h"
#include "zelnor/orm/session.h"
#include "zelnor/workflow/nativeruns/guard_result.h"
#include "zelnor/workflow/store/records.h"
#include "zelnor/workflow/store/store.h"

namespace zelnor::workflow {

inline constexpr std::string_view kNativeMemberWorkflowStart =
    database::kNativeMemberWorkflowStartCommandType;
inline constexpr std::string_view kNativeStartAcceptanceUnknown = "native_start_acceptance_unknown";
inline constexpr std::string_view kNativeCanvasProjectionPending =
    "native_canvas_projection_pending";
inline constexpr std::string_view kNativeCanceledBeforeLaunch = "canceled_before_launch";
inline constexpr std::string_view kNativeStartCanceledReconcile = "native_start_canceled_reconcile";
inline constexpr int64_t kNativeMemberDispatchMaxAttempts = 6;
inline constexpr Duration kNativeMemberDispatchLease = Duration(120'000'000'000);   // 120 s
inline constexpr Duration kNativeMemberDispatchBackoff = Duration(30'000'000'000);  // 30 s
inline constexpr int kNativeMemberDispatchMaxList = 32;
inline constexpr size_t kNativeMemberReceiptMaxBytes = 128;

// Six counted attempts ended without a known outcome: the command is failed (committed) and the
// host must reconcile the start with the engine.
extern const Error ErrNativeMemberDispatchAttention;

// Hex SHA-256 of "native-member-workflow-start:" + executionID.
std::string NativeMemberDispatchID(std::string_view executionID);

// The command's payload, rewritten whole on every change (keys in this order).
struct nativeMemberDispatchPayload {
  nativeprotocol::NativeProtocolBinding Binding;  // "binding": the command's route
  std::string ExecutionID;                        // "execution_id"
  std::optional<Time> FirstStartAt;               // "first_start_at", omitted when unset
  std::string TemporalRunID;  // "temporal_run_id", the receipt; omitted when empty

  static const json::Record<nativeMemberDispatchPayload>& JsonRecord();
};

// Handed to the worker by the claim and handed back unchanged to the step that reports the outcome.
struct NativeMemberDispatchClaim {
  bool HadStartAttempt = false;  // an earlier claim may already have started the engine workflow
  std::string CommandID;
  int64_t Attempt = 0;  // the command's attempts after this claim (1 to 6)
  WorkflowRunPO Run;    // the run row as read under lock during the claim
};

// sweep paging: exempt ListNativeMemberDispatch, a poll of at most 32 due ids without an offset or
// cursor: the next poll reads what is still due
// The identifiers of the route's due start commands (pending and due, or processing with a lease
// older than 120 s), oldest first; limit 1..32, else 32; task ids narrow when not empty. ErrInvalid
// for an incomplete route or a zero now, unsent.
Result<std::vector<std::string>> ListNativeMemberDispatch(
    const Store& store, const Context& ctx, const nativeprotocol::NativeProtocolRoute& route,
    Time now, int limit, std::span<const std::string> taskIDs);

// The claim, or none when there is nothing to start (settled, leased, not due, or settled by this
// call). The seventh due claim of an unstarted run fails the command, commits, and answers
// ErrNativeMemberDispatchAttention.
Result<std::optional<NativeMemberDispatchClaim>> ClaimNativeMemberDispatch(
    const Store& store, const Context& ctx, const std::string& commandID,
    const nativeprotocol::NativeProtocolRoute& route, Time now);

// The engine accepted the start with run id `receipt` (non-empty, unpadded, at most 128 bytes of
// valid UTF-8 without a NUL byte, else ErrInvalid unsent). Replays succeed; another receipt is
// ErrConflict. The command's status is not checked: a command failed for reconciliation becomes
// "succeeded".
Status RecordNativeMemberDispatch(const Store& store, const Context& ctx,
                                  const NativeMemberDispatchClaim& claim,
                                  const nativeprotocol::NativeProtocolRoute& route,
                                  const std::string& receipt, Time now);

// The engine's answer was lost: due again attempts x 30 s later.
Status DeferNativeMemberDispatch(const Store& store, const Context& ctx,
                                 const NativeMemberDispatchClaim& claim,
                                 const nativeprotocol::NativeProtocolRoute& route, Time now);

// Not started because the canvas projection is not ready: the attempt is given back and the
// command is due again 30 s later.
Status DeferNativeMemberProjection(const Store& store, const Context& ctx,
                                   const NativeMemberDispatchClaim& claim,
                                   const nativeprotocol::NativeProtocolRoute& route, Time now);

// Cancels a native run that was not launched yet, for its user. Handled is "canceled before
// launch" (by this call or an earlier one); READ Err FIRST: Handled is also true with ErrConflict
// for another user, with the read error of the command, and with the write's error when the
// command could not be written after the run was closed (everything rolled back). Not a native
// run: false, nil, nothing read. On a live task exactly one retry credential must be given and
// accepted for the run.
GuardedStepResult CancelNativeMemberBeforeLaunch(const Store& store, const Context& ctx,
                                                 const WorkflowRunPO* run, int64_t userID,
                                                 std::span<const std::string> retryCredentials);

// ---- shared with the launch guards

// Whether the member's agent task is still live (see start_commands.cpp), read in tx.
Result<bool> nativeMemberTaskLive(const Context& ctx, const orm::Session& tx,
                                  const database::AgentPlatformTaskPO& task,
                                  const database::AgentPlatformRunPO& agentRun);

// The first cancel command of the task asked to preserve in-flight media generation.
Result<bool> nativeMemberPreservesInFlightGeneration(const Context& ctx, const orm::Session* tx,
                                                     std::string_view taskID);

// Cancels a queued run (and its pending node runs) at now: false for a run that is not queued;
// ErrConflict when a node run left "pending" or the run has a job. run->Status follows.
Result<bool> closeNativeMemberBeforeLaunch(const Context& ctx, const orm::Session& tx,
                                           WorkflowRunPO* run, Time now);

// Locks the task (task_id) and then its agent run (run_id and task_id) FOR UPDATE in tx; a missing
// row is the ORM's not-found error.
Status lockNativeTaskAndAgentRun(const Context& ctx, const orm::Session& tx,
                                 const std::string& taskID, const std::string& agentRunID,
                                 database::AgentPlatformTaskPO* task,
                                 database::AgentPlatformRunPO* agentRun);

}  // namespace zelnor::workflow
