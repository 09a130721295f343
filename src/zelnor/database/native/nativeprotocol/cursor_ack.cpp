/*
 * Keeps the position reached in the runtime's event stream, on the run and on its conversation,
 * and finds the position from which a new run starts. An acknowledgement is parsed, routed to its
 * binding and then stored on both rows in the routing transaction, where each keeps the later of
 * its own and the given cursor. A first run instead inherits the cursor of the conversation's last
 * run, provided that run's rows, start contract and stored binding all match. A mismatch there
 * gives the empty cursor, while failed database reads are returned as errors.
 */
#include "zelnor/database/native/nativeprotocol/cursor_ack.h"

#include <optional>
#include <string>

#include "zelnor/base/json/record.h"
#include "zelnor/database/native/nativeprotocol/cursor_ack_internal.h"
#include "zelnor/database/native/nativeprotocol/records.h"
#include "zelnor/nativeprotocol/cursors.h"
#include "zelnor/nativeprotocol/errors.h"
#include "zelnor/orm/errors.h"

namespace zelnor::database {

namespace {

using nativeprotocol::ErrConflict;
using nativeprotocol::ErrInvalid;

// The earlier run's last cursor when the conversation's history qualifies as the stream this run
// continues; nullopt when it does not (the empty cursor).
Result<std::optional<std::string>> previousNativeCursor(
    const Context& ctx, const orm::Session& db, const AgentPlatformTaskPO& task,
    const AgentPlatformRunPO& run, const nativeprotocol::NativeProtocolStartContract& contract,
    const nativeprotocol::NativeProtocolBinding& binding, std::string_view apConversationID) {
  // The row is locked so that its last run and last session cannot change while they are compared,
  // for as long as the transaction of db lasts. A missing conversation is an error, unlike a
  // missing earlier run below, since this run refers to it.
  AgentPlatformConversationPO conv;
  if (Status st = db.Model<AgentPlatformConversationPO>()
                      .Where("id = ?", run.ConversationID)
                      .ForUpdate()
                      .First(ctx, &conv);
      !st) {
    return Fail(st.error());
  }
  // Without a last run, or when the last run is this one, there is nothing to continue.
  if (conv.ProjectID != task.ProjectID || conv.ThreadID != task.ThreadID ||
      conv.UserID != task.UserID || conv.PlatformConversationID != apConversationID ||
      conv.LastRunID.empty() || conv.LastRunID == run.RunID) {
    return std::optional<std::string>();
  }
  AgentPlatformRunPO prev;
  if (Status st =
          db.Model<AgentPlatformRunPO>().Where("run_id = ?", conv.LastRunID).First(ctx, &prev);
      !st) {
    if (st.error().Is(orm::ErrRecordNotFound)) return std::optional<std::string>();
    return Fail(st.error());
  }
  // The earlier run must be the finished first run of another task in the same thread and
  // conversation, with the same preset. Its session must also be the conversation's last one;
  // otherwise its cursor would not be where the conversation's stream ended.
  if (prev.TaskID.empty() || prev.TaskID == task.TaskID || prev.ProjectID != task.ProjectID ||
      prev.ThreadID != task.ThreadID || prev.ConversationID != task.ConversationID ||
      prev.PlatformConversationID != apConversationID ||
      prev.PlatformPresetID != run.PlatformPresetID || prev.PlatformSessionID.empty() ||
      prev.PlatformSessionID != conv.LastPlatformSessionID || prev.RunScope != "task" ||
      !prev.ParentRunID.empty() || prev.RunReason != "initial" || !prev.FinishedAt.has_value() ||
      !nativeProtocolFinishedStatus(prev.Status)) {
    return std::optional<std::string>();
  }
  // The stored context is passed as both arguments because no separately frozen copy is at hand
  // for the earlier run. An unreadable contract is treated like an absent one.
  Result<std::optional<nativeprotocol::NativeProtocolStartContract>> prevContract =
      nativeprotocol::NativeProtocolAcceptedStartContract(prev.ContinuationContextJSON.text,
                                                          prev.ContinuationContextJSON.text);
  if (!prevContract || !prevContract->has_value()) return std::optional<std::string>();
  AgentPlatformTaskPO prevTask;
  if (Status st =
          db.Model<AgentPlatformTaskPO>().Where("task_id = ?", prev.TaskID).First(ctx, &prevTask);
      !st) {
    if (st.error().Is(orm::ErrRecordNotFound)) return std::optional<std::string>();
    return Fail(st.error());
  }
  // The earlier run has to be both root and current run of its task. If the task had moved on to a
  // later run, the cursor of its first run would not mark the end of its work.
  if (prevTask.ExperienceVersion != 2 || !nativeProtocolFinishedStatus(prevTask.Status) ||
      !prevTask.FinishedAt.has_value() || prevTask.UserID != task.UserID ||
      prevTask.ProjectID != task.ProjectID || prevTask.ThreadID != task.ThreadID ||
      prevTask.ConversationID != task.ConversationID || prevTask.RootRunID != prev.RunID ||
      prevTask.CurrentRunID != prev.RunID || prevTask.RootMessageID.empty()) {
    return std::optional<std::string>();
  }
  AgentPlatformNativeProtocolBindingPO stored;
  if (Status st = db.Model<AgentPlatformNativeProtocolBindingPO>()
                      .Where("task_id = ?", prevTask.TaskID)
                      .First(ctx, &stored);
      !st) {
    if (st.error().Is(orm::ErrRecordNotFound)) return std::optional<std::string>();
    return Fail(st.error());
  }
  // Builds the binding that the earlier task should have stored if it spoke to the same runtime
  // conversation: this run's binding with only task, run and allowed tools exchanged. Comparing it
  // with the stored JSON checks the remaining fields at once. An earlier binding with another
  // tenant, for example, differs and gives the empty cursor, while different tools alone do not
  // matter.
  nativeprotocol::NativeProtocolBinding replaced = binding;
  replaced.TaskID = prevTask.TaskID;
  replaced.RunID = prev.RunID;
  replaced.AllowedTools = (*prevContract)->AllowedTools;
  const nativeprotocol::NativeProtocolStartContract& pc = **prevContract;
  Result<std::string> expected = json::Marshal(replaced);
  // The marshalling result is tested first, since the comparison dereferences it. The contracts
  // are compared as well, because the stored binding alone does not show what the earlier run was
  // started with.
  if (!expected || !replaced.valid() ||
      !nativeprotocol::CompareNativeProtocolJSON(stored.PayloadJSON.text, *expected) ||
      pc.Protocol != contract.Protocol || pc.BackendLane != contract.BackendLane ||
      pc.APBaseURL != contract.APBaseURL || pc.APTenantID != contract.APTenantID ||
      pc.APPresetID != contract.APPresetID) {
    return std::optional<std::string>();
  }
  // A stored cursor that does not parse is not passed on as a starting point.
  if (!nativeprotocol::ParseNativeStreamID(prev.LastPlatformSSEID))
    return std::optional<std::string>();
  return std::optional<std::string>(prev.LastPlatformSSEID);
}

}  // namespace

// Used for runs and tasks alike. A paused task in "waiting_user" is not finished, so its stream is
// not continued by another task.
bool nativeProtocolFinishedStatus(std::string_view status) {
  return status == "completed" || status == "failed" || status == "canceled";
}

// Copies fields and checks nothing, so the caller must test valid() before relying on the result.
// Identity comes from the task, and the runtime's address, tenant, preset and tools come from the
// contract.
nativeprotocol::NativeProtocolBinding nativeProtocolBindingOf(
    const AgentPlatformTaskPO& task, const AgentPlatformRunPO& run,
    const nativeprotocol::NativeProtocolStartContract& contract,
    std::string_view apConversationID) {
  nativeprotocol::NativeProtocolBinding b;
  b.TaskID = task.TaskID;
  b.RunID = run.RunID;
  b.ProjectID = task.ProjectID;
  b.ThreadID = task.ThreadID;
  b.ConversationID = task.ConversationID;
  b.UserID = task.UserID;
  b.Protocol = contract.Protocol;
  b.BackendLane = contract.BackendLane;
  b.APBaseURL = contract.APBaseURL;
  b.APTenantID = contract.APTenantID;
  b.APConversationID = std::string(apConversationID);
  b.APPresetID = contract.APPresetID;
  b.AllowedTools = contract.AllowedTools;
  return b;
}

// Must run inside a transaction, so that the lock holds until both rows are written.
Result<std::string> acknowledgeNativeProtocolCursor(
    const Context& ctx, const orm::Session& tx,
    const nativeprotocol::NativeProtocolBinding& binding, std::string_view cursor) {
  // Read without a lock of its own; the routing transaction already holds the run.
  AgentPlatformRunPO run;
  if (Status st =
          tx.Model<AgentPlatformRunPO>().Where("run_id = ?", binding.RunID).First(ctx, &run);
      !st) {
    return Fail(st.error());
  }
  AgentPlatformConversationPO conv;
  if (Status st = tx.Model<AgentPlatformConversationPO>()
                      .Where("id = ?", binding.ConversationID)
                      .ForUpdate()
                      .First(ctx, &conv);
      !st) {
    return Fail(st.error());
  }
  // Checked under the lock and before the writes, so a conversation that now belongs to another
  // thread or runtime conversation keeps its cursor.
  if (conv.ThreadID != binding.ThreadID ||
      conv.PlatformConversationID != binding.APConversationID) {
    return Fail(Errorf("%w: conversation %s is not the binding's", ErrConflict, conv.ID));
  }
  // Both results are worked out before either row is written, so a cursor that cannot be compared
  // changes nothing. They are kept apart because the rows may stand at different positions: with
  // the run at 5, the conversation at 9 and an acknowledgement of 7, the run moves to 7 and the
  // conversation stays at 9.
  Result<std::string> runCursor =
      nativeprotocol::LaterNativeProtocolCursor(run.LastPlatformSSEID, cursor);
  if (!runCursor) return Fail(runCursor.error());
  Result<std::string> convCursor =
      nativeprotocol::LaterNativeProtocolCursor(conv.LastPlatformSSEID, cursor);
  if (!convCursor) return Fail(convCursor.error());
  // A repeated or older acknowledgement leaves the value as it was and needs no write.
  if (*runCursor != run.LastPlatformSSEID) {
    Result<int64_t> n = tx.Model<AgentPlatformRunPO>()
                            .Where("run_id = ?", run.RunID)
                            .Update(ctx, "last_platform_sse_id", *runCursor);
    if (!n) return Fail(n.error());
  }
  if (*convCursor != conv.LastPlatformSSEID) {
    Result<int64_t> n = tx.Model<AgentPlatformConversationPO>()
                            .Where("id = ?", conv.ID)
                            .Update(ctx, "last_platform_sse_id", *convCursor);
    if (!n) return Fail(n.error());
  }
  // May be later than the cursor passed in, when the run was already further on.
  return *runCursor;
}

Result<std::string> AcknowledgeNativeProtocolControl(
    const Database& db, const Context& ctx, const nativeprotocol::NativeProtocolRoute& route,
    const NativeProtocolInvocation& invocation, std::string_view cursor) {
  // Parsed before routing, so a malformed cursor opens no transaction and takes no locks.
  if (Result<nativeprotocol::NativeStreamID> parsed = nativeprotocol::ParseNativeStreamID(cursor);
      !parsed) {
    return Fail(parsed.error());
  }
  // Filled in the callback but returned only after routing has succeeded, so a cursor whose
  // transaction failed is not reported as accepted.
  std::string accepted;
  Result<nativeprotocol::NativeProtocolBinding> routed = WithNativeProtocolInvocation(
      db, ctx, route, invocation,
      [&](orm::Session& tx, const nativeprotocol::NativeProtocolBinding& binding) -> Status {
        Result<std::string> c = acknowledgeNativeProtocolCursor(ctx, tx, binding, cursor);
        if (!c) return Fail(c.error());
        accepted = std::move(*c);
        return Ok();
      });
  if (!routed) return Fail(routed.error());
  return accepted;
}

// An empty result means that there is no earlier position to continue from; an error means that
// the run must not start this way.
Result<std::string> NativeProtocolInitialCursor(const Database& db, const Context& ctx,
                                                const AgentPlatformTaskPO& task,
                                                const AgentPlatformRunPO& run,
                                                std::string_view frozenContext,
                                                std::string_view apConversationID) {
  Result<std::optional<nativeprotocol::NativeProtocolStartContract>> contract =
      nativeprotocol::NativeProtocolAcceptedStartContract(run.ContinuationContextJSON.text,
                                                          frozenContext);
  if (!contract) return Fail(contract.error());
  // A run without a native start contract has no cursor here, and the freshness checks below do
  // not apply to it.
  if (!contract->has_value()) return std::string();
  // The task is already "running" while its first run is still "created". A session, a cursor or a
  // finish time on the run shows that it has been started before, and handing it an inherited
  // cursor could then move it to a wrong position.
  const bool freshTask = task.ExperienceVersion == 2 && task.Status == "running" &&
                         !task.FinishedAt.has_value() && !task.CancelRequestedAt.has_value() &&
                         task.CancelRequestID.empty() && !task.RootMessageID.empty() &&
                         task.RootRunID == run.RunID && task.CurrentRunID == run.RunID;
  const bool freshRun =
      run.TaskID == task.TaskID && run.ProjectID == task.ProjectID &&
      run.ThreadID == task.ThreadID && run.ConversationID == task.ConversationID &&
      run.RunScope == "task" && run.RunReason == "initial" && run.ParentRunID.empty() &&
      run.Status == "created" && !run.FinishedAt.has_value() && run.PlatformSessionID.empty() &&
      run.LastPlatformSSEID.empty() && run.PlatformConversationID == apConversationID;
  if (!freshTask || !freshRun) {
    return Fail(
        Errorf("%w: run %s is not the fresh first run of its task", ErrConflict, run.RunID));
  }
  // With no runtime conversation yet there is no stream to continue. This comes after the
  // freshness check, so a run that is not fresh fails even without a conversation id.
  if (apConversationID.empty()) return std::string();
  const nativeprotocol::NativeProtocolBinding binding =
      nativeProtocolBindingOf(task, run, **contract, apConversationID);
  // The binding takes its preset from the contract, so the run's own preset is compared
  // separately.
  if (!binding.valid() || binding.APPresetID != run.PlatformPresetID) {
    return Fail(Errorf("%w: run %s cannot be bound with its start", ErrConflict, run.RunID));
  }
  Result<std::optional<std::string>> previous =
      previousNativeCursor(ctx, db.DB, task, run, **contract, binding, apConversationID);
  if (!previous) return Fail(previous.error());
  // A history that does not qualify becomes the empty cursor here, the same answer as for a
  // conversation without an earlier run.
  return previous->value_or(std::string());
}

}  // namespace zelnor::database
