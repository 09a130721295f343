// Opening a generation approval batch: the workflow path asks to run one generation node
// ("run_nodes") or a group of them ("run_group"), and every node run needs an approved
// authorisation row for its task, node and settings first. Members already approved are reported as
// authorised; in mode "auto" the rest are approved at once as session approvals; in mode "ask" they
// become one batch with one approval activity, the running narration is sealed and the task waits
// for the user ("waiting_user"); a further "run_nodes" request of the same run joins the waiting
// batch; a repeated request finds its batch again and writes nothing.
//
// Lock order (one transaction): the task, its run, the thread's mode row, the approved rows looked
// up per candidate, the batch (replayed or open), its members in batch order, the approval
// activity; the narration sealing then locks the running narration activities by activity_seq and
// each one's message.
//
// With approval_decide.h, approval_rows.h and narration.h: opening makes the default "bootstrap:"
// mode row when the thread has none (an experience-2 task with policy "auto" touches none); the
// narration sealing (CloseAgentPlatformNarrationForGenerationApproval, also for other pauses) locks
// the running reasoning and assistant-text activities and hands both back unsaved. A decision locks
// the task, the mode row, then (on PostgreSQL) a transaction advisory lock on its client decision
// id, then the batch, its members, the activity; the decision row is read under that lock, so two
// sends of one decision id queue on it whichever tasks they name, the second replaying (or, for
// another task, the conflict). While the task's native generation batch holds it
// (active_native_hitl_batch_id), no approval batch opens or grows beside it. The caller's builders
// see the rows as they are about to be written, before the task's event counters advance; the
// events are then numbered by the tasks appender with those payloads. Any user id above 0 may
// decide (the host authorises), and specs compare with exact numbers (1e2 equals 100; two integers
// above 2^53 that doubles would merge differ). approval_faults_test.cpp forces both orders of a
// decision and a join.
//
// Benchmark: bench/approval_batch_bench (what it measures and its figures: bench/README.md).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/base/time.h"
#include "zelnor/database/database.h"
#include "zelnor/database/native/generationbatches/approval_results.h"
#include "zelnor/database/timeline/tasks/timeline.h"

namespace zelnor::database {

// One node run that asks for authorisation.
struct OpenAgentPlatformGenerationApprovalBatchMemberInput {
  std::string NodeRunID;
  std::string NodeID;
  std::string NodeInterface;
  std::string NodeLabel;          // may be empty
  int16_t SpecSchemaVersion = 0;  // must be 2
  std::string SpecJSON;           // the generation settings, a JSON text
  std::string SpecHash;           // the caller's hash of the settings
};

// The request to open (or join) a batch; the operation works on its own copy.
struct OpenAgentPlatformGenerationApprovalBatchInput {
  std::string TaskID;
  std::string AgentRunID;
  std::string WorkflowRunID;
  std::string Kind;  // "run_nodes" or "run_group"
  std::string CanvasID;
  std::string GroupID;       // "run_group" only
  std::string GroupLabel;    // "run_group" only
  std::string FallbackMode;  // "ask" or "auto": the mode of a thread that has no mode row yet
  std::vector<OpenAgentPlatformGenerationApprovalBatchMemberInput> Members;  // 1 to 32
  // A further node run authorised along with the members, in mode "auto" only.
  std::optional<OpenAgentPlatformGenerationApprovalBatchMemberInput> AutoMember;
  Time OccurredAt;  // zero: now
};

// The batch's identity and id.
struct GenerationApprovalBatchIdentity {
  std::string BatchID;   // "approval_batch_" + UUID of Identity
  std::string Identity;  // task:workflow run:kind:group then node id:settings hash of each member
};
GenerationApprovalBatchIdentity BuildGenerationApprovalBatchIdentity(
    const OpenAgentPlatformGenerationApprovalBatchInput& input);

// The content-derived ids of the machinery: "activity_" / "approval_" + the OID-namespace UUIDv5
// of the text each function names.
// "generation-approval-batch-activity:" + identity.
std::string GenerationApprovalBatchActivityID(std::string_view identity);
// identity + ":" + node id + ":" + settings hash: a member of a new batch.
std::string GenerationApprovalBatchMemberID(std::string_view identity, std::string_view nodeID,
                                            std::string_view specHash);

// Opens, joins or finds the task's batch, or approves the members at once in mode "auto". The
// builders (both required: "open generation approval batch: payload builders are required") are
// called inside the transaction with the task as it is about to be written, before its event
// counters advance; their error is returned unchanged and rolls everything back. Fields of the
// result by outcome: all authorised: Task; auto: Task, Members (the session approvals, also
// appended to AuthorizedMembers); new batch: Task, Batch, Members, Activity, Events; replay:
// Task, Batch, Members, Activity, Idempotent; join: Task, Batch, Members, Activity, Events (one);
// blocked: Task, BlockingBatch. SessionMode and AuthorizedMembers are set on every outcome past
// the run check. A missing task or run is the ORM's record-not-found error; stored state that
// contradicts the request is ErrAgentPlatformGenerationApprovalConflict.
//
// While the task's active_native_hitl_batch_id names a native generation batch, no approval batch
// opens beside it: a new batch (mode "ask") is the conflict, writing nothing (the default mode row
// rolls back too), and a request that would join the task's waiting batch is blocked. What opens
// no batch, members already authorised and session approvals in mode "auto", passes as without
// the barrier.
Result<AgentPlatformGenerationApprovalBatchMutationResult> OpenAgentPlatformGenerationApprovalBatch(
    const Database& db, const Context& ctx, OpenAgentPlatformGenerationApprovalBatchInput input,
    const AgentPlatformActivitySnapshotBuilder& buildActivityPayload,
    const AgentPlatformTaskBuilder& buildTaskPayload);

}  // namespace zelnor::database
