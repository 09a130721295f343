// The human approval of a native generation batch in approval mode "ask": activation turns the
// runtime's authorize tool call into a waiting task with an approval activity on the timeline;
// resolution applies the user's per-member decisions (or a blanket denial), records the
// authorization, optionally switches the thread to automatic approval, closes the activity and
// lets the task run again. Both write their timeline changes and outbox events in the batch's
// transaction.
//
// Lock order: the task, its run, the batch, its members (LockAgentPlatformNativeGenerationScope);
// then activation seals the running narration (its activities by activity_seq, then each one's
// message) and resolution takes the thread's approval mode row, then the approval activity.
//
// Resolution takes no user: the caller has authorised the decision before it calls.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/base/time.h"
#include "zelnor/database/database.h"
#include "zelnor/database/native/generationbatches/native_scope.h"

namespace zelnor::database {

struct ActivateAgentPlatformNativeGenerationHITLInput {
  std::string BatchID;
  std::string TaskID;
  std::string AgentRunID;
  std::string PlatformConversationID;
  std::string PlatformSessionID;        // the authorize tool call's runtime session
  std::string ToolCallID;               // the authorize tool call
  std::string SourceEventID;            // optional source key of the approval activity's event
  Time OccurredAt;                      // zero: now
  bool AllowRunSessionAdvance = false;  // the run may already be in a newer runtime session
};

struct DecideAgentPlatformNativeGenerationMember {
  std::string MemberID;
  std::string Decision;  // "approve" or "reject"
};

struct ResolveAgentPlatformNativeGenerationHITLInput {
  std::string BatchID;
  std::string PlatformConversationID;
  std::string PlatformSessionID;  // the authorize tool call's runtime session
  std::string ToolCallID;         // the authorize tool call
  std::string AuthorizationID;
  std::string AuthorizationHash;
  // "" or "session": the thread's approval mode becomes "auto" when at least one member is
  // approved; a resolution that approves none leaves the mode as it was.
  std::string AllowScope;
  std::string ResolutionSource;  // "approve" (per-member decisions) or "deny" (reject all)
  std::vector<DecideAgentPlatformNativeGenerationMember> Decisions;
  Time OccurredAt;  // zero: now
};

// The approval activity of a batch: "activity_" + the OID-namespace UUIDv5 of
// "native-generation-hitl:" + batch id.
std::string NativeGenerationHITLActivityID(std::string_view batchID);

// Activation: "activate native generation HITL: invalid input" for a missing id or builder
// (nothing sent). The same tool call and session again is Idempotent (nothing written); any guard
// (task, run, conversation, session, a batch not "prepared" in mode "ask", a task not running
// free with this batch open, another tool call) is ErrAgentPlatformNativeGenerationConflict. The
// batch becomes "pending" (revision kept), the approval activity is inserted, the running
// narration sealed, the task "waiting_user"; k + 2 events (one per sealed activity, the approval
// activity's, the task's).
Result<AgentPlatformNativeGenerationMutation> ActivateAgentPlatformNativeGenerationHITL(
    const Database& db, const Context& ctx, ActivateAgentPlatformNativeGenerationHITLInput input,
    const NativeGenerationPayloadBuilders& builders);

// Resolution: "resolve native generation HITL: invalid input" for a missing field or builder, a
// source other than "approve"/"deny" or a scope other than ""/"session" (nothing sent);
// ErrAgentPlatformNativeGenerationNotFound for an unknown batch. The same authorization id and
// hash on a decided batch is Idempotent; any guard, a bad or repeated decision, decisions that do
// not cover the members exactly, or "deny" with decisions is the conflict. Members, batch (revision
// + 1), the session grant (with "session" and at least one approved member), the approval
// activity and the task are written, then two events. Errors of the mode write, the activity
// read and the builders pass unchanged.
Result<AgentPlatformNativeGenerationMutation> ResolveAgentPlatformNativeGenerationHITL(
    const Database& db, const Context& ctx, ResolveAgentPlatformNativeGenerationHITLInput input,
    const NativeGenerationPayloadBuilders& builders);

}  // namespace zelnor::database
