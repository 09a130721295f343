// Preparing a native generation batch: an agent run's request to generate a set of canvas nodes,
// recorded before anything is shown to the user or executed. The batch starts "prepared" with
// every member "pending" and becomes the task's open batch (active_native_hitl_batch_id).
//
// Lock order: the task, then the run (both FOR UPDATE); the batch and member rows read afterwards
// are not locked (a replay locks the stored members). The task lock serialises every preparation
// of one task, so of two preparations with different batch ids one inserts and the other meets
// the barrier.
#pragma once

#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/database/database.h"
#include "zelnor/database/native/generation/records.h"
#include "zelnor/database/native/generationbatches/native_scope.h"

namespace zelnor::database {

// The caller fills the batch's ids, user, runtime conversation and session, staged execution,
// canvas, target, failed-only flag, approval mode, payload hash and payload (and optionally
// CreatedAt), and each member's id, node, interface, label, settings and their hash. The members
// are the caller's own records and are normalised in place (trimmed, numbered, "pending").
struct PrepareAgentPlatformNativeGenerationBatchInput {
  AgentPlatformNativeGenerationBatchPO Batch;
  std::vector<AgentPlatformNativeGenerationMemberPO*> Members;
};

// Validates the request before any statement ("prepare native generation batch: invalid input",
// ": nil member", ": invalid member", ": duplicate node", ": node target mismatch"), then in one
// transaction: task and run FOR UPDATE (missing: ErrAgentPlatformNativeGenerationNotFound); task,
// run and request must agree (ErrAgentPlatformNativeGenerationConflict); a run under the native
// tool protocol is refused by RequireLegacyExecutionProtocol's error; a stored batch of the same id
// with the same task, run, payload hash, staged execution, canvas and target is replayed
// (Idempotent, its stored members; the request's members are not compared) and any other content
// is the conflict; a node held by a live prepare fallback receipt of the run (bound to a workflow
// run, or not expired on the session clock) is the conflict; a rejected batch of the task answers
// a task-wide rejection fence, a rejected member on the same node (or with the same interface and
// settings hash, unless the node was approved in the task before) a member fence (both Idempotent,
// no batch, nothing written); a task not open for a batch is a NativeGenerationTaskConflict with
// the task's state. Otherwise the batch and its members are inserted and the task holds the batch.
Result<AgentPlatformNativeGenerationMutation> PrepareAgentPlatformNativeGenerationBatch(
    const Database& db, const Context& ctx, PrepareAgentPlatformNativeGenerationBatchInput input);

}  // namespace zelnor::database
