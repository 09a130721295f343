/*
 * Finds completed resumes whose child session has neither a stored pause nor a rejected snapshot
 * yet, and hands them out for observation. The listing is an unlocked query that yields only
 * candidates; each one is checked again under the delivery locks, since its state may have changed
 * in between. A claim moves next_attempt_at forward as a lease, which hides the command from
 * listings and further claims until it runs out, while a read makes the same checks without
 * touching it. An empty result means that there is nothing to observe now and is not an error.
 */
#include "zelnor/database/native/nativeprotocol/observation.h"

#include <string>

#include "zelnor/database/caller_id.h"
#include "zelnor/database/id_lists.h"
#include "zelnor/database/native/nativeprotocol/observation_internal.h"
#include "zelnor/database/native/nativeprotocol/records.h"
#include "zelnor/database/native/nativeprotocol/resume_outbox.h"
#include "zelnor/database/native/nativeprotocol/resume_outbox_internal.h"
#include "zelnor/nativeprotocol/errors.h"
#include "zelnor/nativeprotocol/resume_delivery.h"
#include "zelnor/nativeprotocol/store.h"

namespace zelnor::database {

namespace {

using nativeprotocol::ErrConflict;
using nativeprotocol::ErrInvalid;

// The receipt must be set, which the caller ensures by testing for accepted delivery first. The
// liveness, session and stream tests repeat the EXISTS clause of the listing, so a change to one
// belongs in the other; otherwise commands are listed that no claim returns.
bool observableReceipt(const LockedNativeProtocolDelivery& l) {
  const NativeProtocolResumePayload& p = l.Payload;
  const nativeprotocol::APAcceptance& r = *p.Delivery.Receipt;
  const AgentPlatformTaskPO& task = l.Task;
  const AgentPlatformRunPO& run = l.Run;
  // The receipt must match the run's current session and stream, so an older resume drops out once
  // a later one has moved the run on.
  return r.ConversationID == p.Binding.APConversationID && !r.SessionID.empty() &&
         !r.StreamKey.empty() && r.SessionID == run.PlatformSessionID &&
         r.StreamKey == run.PlatformStreamKey && task.CurrentRunID == run.RunID &&
         !task.CancelRequestedAt.has_value() && task.CancelRequestID.empty() &&
         !task.FinishedAt.has_value() &&
         (task.Status == "running" || task.Status == "waiting_user") && run.Status == "running" &&
         !run.FinishedAt.has_value();
}

}  // namespace

// Returns command ids only and locks nothing, so two workers may get the same id; the claim
// decides between them. The command due longest comes first, judged by updated_at if it was never
// claimed, and the command id breaks ties.
Result<std::vector<std::string>> ListNativeProtocolObservationCommands(
    const Database& db, const Context& ctx, const nativeprotocol::NativeProtocolRoute& route,
    Time now, int64_t limit, const std::vector<std::string>& taskIDs) {
  if (route.APBaseURL.empty() || route.APTenantID.empty() || route.BackendLane.empty() ||
      now.IsZero()) {
    return Fail(Errorf("%w: observation listing needs a route and a time", ErrConflict));
  }
  const std::vector<std::string> tasks = WithoutBlankIDs(taskIDs);
  // A filter made up only of blank ids selects nothing. Without this return it would look like no
  // filter and list the commands of the whole route.
  if (!taskIDs.empty() && tasks.empty()) return std::vector<std::string>{};
  if (Status st = ctx.Err(); !st) return Fail(st.error());
  orm::Query<void> q = db.DB.Table(std::string(TableOf<AgentPlatformTaskCommandPO>::kTable) + " c");
  if (!tasks.empty()) q.Where("?", IDIn(db.DB, "c.task_id", tasks));
  q.Where("c.command_type = ? AND c.status = ? AND c.last_error_code = ?",
          nativeprotocol::kResumeCommandType, "succeeded", "")
      .Where("c.payload_json -> 'binding' ->> 'ap_base_url' = ?", route.APBaseURL)
      .Where("c.payload_json -> 'binding' ->> 'ap_tenant_id' = ?", route.APTenantID)
      .Where("c.payload_json -> 'binding' ->> 'backend_lane' = ?", route.BackendLane)
      .Where("c.payload_json -> 'delivery' -> 'receipt' ->> 'session_id' IS NOT NULL")
      .Where(
          "EXISTS (SELECT 1 FROM agent_platform_tasks t JOIN agent_platform_runs r "
          "ON r.run_id = t.current_run_id AND r.task_id = t.task_id "
          "WHERE t.task_id = c.task_id "
          "AND r.run_id = c.payload_json -> 'binding' ->> 'run_id' "
          "AND r.platform_session_id = c.payload_json -> 'delivery' -> 'receipt' ->> 'session_id' "
          "AND r.platform_stream_key = c.payload_json -> 'delivery' -> 'receipt' ->> 'stream_key' "
          "AND t.status IN ('running', 'waiting_user') AND t.finished_at IS NULL "
          "AND t.cancel_requested_at IS NULL "
          "AND (t.cancel_request_id = '' OR t.cancel_request_id IS NULL) "
          "AND r.status = 'running' AND r.finished_at IS NULL)")
      .Where("c.next_attempt_at IS NULL OR c.next_attempt_at <= ?", now)
      .Order("COALESCE(c.next_attempt_at, c.updated_at) ASC, c.command_id ASC")
      .Limit(nativeProtocolListLimit(limit));
  return q.Pluck<std::string>(ctx, "c.command_id");
}

// With claimAt set this takes the lease, and without it this only reads. The result is filled at
// the very end, so each earlier Ok return yields an empty optional.
Result<std::optional<NativeProtocolObservation>> nativeProtocolObservation(
    const Database& db, const Context& ctx, std::string_view commandID,
    const nativeprotocol::NativeProtocolRoute& route, std::optional<Time> claimAt) {
  // A lease counted from a zero time would already have run out.
  if (claimAt.has_value() && claimAt->IsZero()) {
    return Fail(Errorf("%w: observation claim without a time", ErrInvalid));
  }
  if (Status st = CheckCallerID("resume command id", commandID); !st) return Fail(st.error());
  std::optional<NativeProtocolObservation> out;
  Status st = db.DB.Transaction(ctx, [&](orm::Session& tx) -> Status {
    Result<LockedNativeProtocolDelivery> locked =
        lockNativeProtocolDelivery(ctx, tx, commandID, route);
    if (!locked) return Fail(locked.error());
    const AgentPlatformTaskCommandPO& cmd = locked->Command;
    const NativeProtocolResumePayload& p = locked->Payload;
    // Completion and acceptance are both required; this also guarantees the receipt that is
    // dereferenced below.
    if (cmd.Status != "succeeded" || !cmd.LastErrorCode.empty() ||
        p.Delivery.Certainty() != kDeliveryAccepted) {
      return Ok();
    }
    if (claimAt.has_value()) {
      // A command due exactly at claimAt may be claimed, like the <= in the listing. Of two
      // workers claiming at the same time, the second waits for the lock and then finds the time
      // moved forward.
      if (cmd.NextAttemptAt.has_value() && cmd.NextAttemptAt->After(*claimAt)) return Ok();
      // The lease is written before the remaining checks, and their empty results still commit it.
      // A command with nothing to observe is thus put off for a whole kObservationLease instead of
      // heading every listing, while an error rolls the lease back.
      Result<int64_t> n = tx.Model<AgentPlatformTaskCommandPO>()
                              .Where("command_id = ?", cmd.CommandID)
                              .Update(ctx, "next_attempt_at", claimAt->Add(kObservationLease));
      if (!n) return Fail(n.error());
    }
    if (!observableReceipt(*locked)) return Ok();
    const nativeprotocol::APAcceptance& receipt = *p.Delivery.Receipt;
    nativeprotocol::Store store = nativeprotocol::NewStore(tx);
    Result<std::optional<nativeprotocol::APPause>> pause = store.ReadPause(
        ctx, p.Binding.Scope(), nativeprotocol::Session{receipt.ConversationID, receipt.SessionID});
    if (!pause) return Fail(pause.error());
    // A stored pause for the receipt's session means that its outcome is already known.
    if (pause->has_value()) return Ok();
    // A diagnostics row for this session means that its snapshot was already rejected, so it is
    // not handed out again.
    Result<int64_t> rejected = tx.Model<AgentPlatformNativeProtocolDiagnosticPO>()
                                   .Where("task_id = ? AND run_id = ? AND parent_session_id = ?",
                                          p.Binding.TaskID, p.Binding.RunID, receipt.SessionID)
                                   .Count(ctx);
    if (!rejected) return Fail(rejected.error());
    if (*rejected > 0) return Ok();
    out = NativeProtocolObservation{locked->Run, p};
    return Ok();
  });
  if (!st) return Fail(st.error());
  return out;
}

// An empty result can also mean that another worker's lease is still running.
Result<std::optional<NativeProtocolObservation>> ClaimNativeProtocolObservation(
    const Database& db, const Context& ctx, std::string_view commandID,
    const nativeprotocol::NativeProtocolRoute& route, Time now) {
  return nativeProtocolObservation(db, ctx, commandID, route, now);
}

// Skips the due time, so it also returns a command that is currently leased.
Result<std::optional<NativeProtocolObservation>> ReadNativeProtocolObservation(
    const Database& db, const Context& ctx, std::string_view commandID,
    const nativeprotocol::NativeProtocolRoute& route) {
  return nativeProtocolObservation(db, ctx, commandID, route, std::nullopt);
}

}  // namespace zelnor::database
