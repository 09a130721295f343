/*
 * Takes an enqueued resume command through its delivery to the runtime: listing, claim, binding of
 * metadata and environment, post, receipt and hand-over, or a retry later. Progress lives on the
 * command row, in its status, attempts, due time and error code, and in the delivery part of its
 * payload. The steps that follow a claim each open their own transaction, lock task, run and
 * command, and require that the row still carries the claim's attempt number. The delivery's
 * certainty then picks the branch: before the first post a stale resume can simply be dropped,
 * after acceptance there is a child session to adopt or to quiet. Context is bound before the
 * first post, because the body may not change once it was posted.
 */
#include "zelnor/database/native/nativeprotocol/resume_outbox.h"

#include <algorithm>
#include <string>
#include <utility>

#include "zelnor/base/json/reader.h"
#include "zelnor/database/caller_id.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/id_lists.h"
#include "zelnor/database/native/nativeprotocol/export_stop.h"
#include "zelnor/database/native/nativeprotocol/records.h"
#include "zelnor/database/native/nativeprotocol/resume_outbox_internal.h"
#include "zelnor/nativeprotocol/canonical.h"
#include "zelnor/nativeprotocol/errors.h"
#include "zelnor/nativeprotocol/resume_delivery.h"
#include "zelnor/nativeprotocol/runtime_pause.h"

namespace zelnor::database {

namespace {

using nativeprotocol::ErrConflict;
using nativeprotocol::ErrInvalid;
using nativeprotocol::NativeProtocolRoute;

// The listing compares all three parts for equality, so an empty one is refused up front instead
// of being searched for as an empty string.
bool outboxRouteComplete(const NativeProtocolRoute& route) {
  return !route.APBaseURL.empty() && !route.APTenantID.empty() && !route.BackendLane.empty();
}

// Checks the command read without a lock against its own payload and the route.
Status outboxCheckUnlocked(const AgentPlatformTaskCommandPO& cmd,
                           const NativeProtocolResumePayload& p, const NativeProtocolRoute& route) {
  const nativeprotocol::NativeProtocolBinding& b = p.Binding;
  const nativeprotocol::APResumeRequest& r = p.Request;
  // A worker serves one route; this keeps it from taking up a command whose binding belongs to
  // another.
  if (!b.valid() || !(b.Route() == route)) {
    return Errorf("%w: resume %s is not bound on this route", ErrConflict, cmd.CommandID);
  }
  // The command ID doubles as the idempotency key on the row and in the request, so all three must
  // be equal. The user ID is compared in its decimal form: binding user 42 needs the request text
  // "42".
  if (cmd.TaskID != b.TaskID || r.IdempotencyKey != cmd.IdempotencyKey ||
      cmd.IdempotencyKey != cmd.CommandID || r.Resume.ConversationID != b.APConversationID ||
      r.Resume.ResumeFrom.empty() || r.TenantID != b.APTenantID ||
      r.UserID != std::to_string(b.UserID) || r.Mode != nativeprotocol::kAPResumeMode ||
      r.Transport != nativeprotocol::kAPResumeTransport || !r.ReuseLastConfigOverride) {
    return Errorf("%w: resume %s does not match its binding", ErrConflict, cmd.CommandID);
  }
  return Ok();
}

// Takes the payload by value, so clearing the delivery leaves the caller's copy alone. Two reads
// of one command can then be compared on what must never move between them.
Result<std::string> outboxWithoutDelivery(NativeProtocolResumePayload p) {
  p.Delivery = NativeProtocolDelivery{};
  return EncodeNativeProtocolResumePayload(p);
}

// The run has to be the task's current one, and either trace of a cancel (its time or its request
// ID) ends liveness. The task may be running or waiting_user, yet the run itself must be "running"
// in both cases.
bool outboxTaskLive(const AgentPlatformTaskPO& task, const AgentPlatformRunPO& run) {
  return task.CurrentRunID == run.RunID && !task.CancelRequestedAt.has_value() &&
         task.CancelRequestID.empty() && !task.FinishedAt.has_value() &&
         (task.Status == "running" || task.Status == "waiting_user") && run.Status == "running" &&
         !run.FinishedAt.has_value();
}

// Locks the claim's command and requires that the claim still holds it.
Result<LockedNativeProtocolDelivery> outboxLockWithFence(const Context& ctx, const orm::Session& tx,
                                                         const NativeProtocolResumeClaim& claim) {
  // The attempt number is the fence: each successful claim adds one, so a worker holding attempt 3
  // fails here once attempt 4 has taken over. The test runs on the locked row, so the answer holds
  // until the caller's transaction ends. A retry sets the row back to pending, which ends the
  // claim as well.
  Result<LockedNativeProtocolDelivery> locked =
      lockNativeProtocolDelivery(ctx, tx, claim.CommandID, claim.Payload.Binding.Route());
  if (!locked) return Fail(locked.error());
  if (locked->Command.Status != "processing" || locked->Command.Attempts != claim.Attempt) {
    return Fail(Errorf("%w: resume %s is no longer held by attempt %d", ErrConflict,
                       claim.CommandID, claim.Attempt));
  }
  return locked;
}

// A run started by the ad agent reads its questions without the restricted form's limits.
bool outboxAdAgentRun(const AgentPlatformRunPO& run) {
  // An empty, unreadable or differently shaped context gives false, which leaves the restricted
  // question limits in force.
  if (run.ContinuationContextJSON.text.empty()) return false;
  Result<json::Value> v = json::Parse(run.ContinuationContextJSON.text);
  if (!v || !v->IsObject()) return false;
  const json::Value* source = v->Find("ad_agent_source");
  if (source == nullptr || !source->IsObject()) return false;
  const json::Value* runID = source->Find("run_id");
  return runID != nullptr && runID->IsString() && !runID->AsString().empty();
}

// Every step a worker takes stamps the time it is given (the lease clock, the first post, the
// back-off, the adopted run): the zero time would void the lease at once, close the post window
// and stamp year 1 on the rows.
Status outboxNeedsTime(Time now, std::string_view step) {
  if (now.IsZero()) return Errorf("%w: resume %s needs a time", ErrConflict, step);
  return Ok();
}

// The delivery's final "failed" states are committed before the caller hears of them.
struct outboxAttention {
  // Set inside a transaction callback that still returns Ok, so that the failed row is committed.
  // The caller looks at it after the commit and only then returns
  // ErrNativeProtocolDeliveryAttention; returning that error from the callback would undo the row.
  bool raised = false;
};

}  // namespace

// A limit out of range becomes 32 and is not moved to the nearest bound: 10 stays 10, while 0, -5
// and 100 all give 32.
int64_t nativeProtocolListLimit(int64_t limit) { return limit >= 1 && limit <= 32 ? limit : 32; }

// Reads without locks, so the IDs are only candidates: another worker may claim or finish one
// before the caller does. ClaimNativeProtocolResume decides again under the locks.
Result<std::vector<std::string>> ListNativeProtocolResumeCommands(
    const Database& db, const Context& ctx, const NativeProtocolRoute& route, Time now,
    int64_t limit, const std::vector<std::string>& taskIDs) {
  if (!outboxRouteComplete(route) || now.IsZero()) {
    return Fail(Errorf("%w: resume listing needs a route and a time", ErrConflict));
  }
  const std::vector<std::string> tasks = WithoutBlankIDs(taskIDs);
  // A task filter made up of blank IDs selects nothing. Without this return the query would lose
  // its task condition and list the commands of every task on the route.
  if (!taskIDs.empty() && tasks.empty()) return std::vector<std::string>{};
  if (Status st = ctx.Err(); !st) return Fail(st.error());
  orm::Query<void> q = db.DB.Table(std::string(TableOf<AgentPlatformTaskCommandPO>::kTable));
  if (!tasks.empty()) q.Where("?", IDIn(db.DB, "task_id", tasks));
  // The three status branches follow what a claim accepts: pending and due, processing with an
  // expired lease (updated_at is the lease clock), or failed with the attention code and a stored
  // receipt. A command that failed with another code is not listed. The earliest due comes first,
  // and command_id settles ties so that the order is stable.
  q.Where("command_type = ?", nativeprotocol::kResumeCommandType)
      .Where("payload_json -> 'binding' ->> 'ap_base_url' = ?", route.APBaseURL)
      .Where("payload_json -> 'binding' ->> 'ap_tenant_id' = ?", route.APTenantID)
      .Where("payload_json -> 'binding' ->> 'backend_lane' = ?", route.BackendLane)
      .Where(
          "(status = ? AND (next_attempt_at IS NULL OR next_attempt_at <= ?)) OR "
          "(status = ? AND updated_at <= ?) OR "
          "(status = ? AND last_error_code = ? AND "
          "payload_json -> 'delivery' -> 'receipt' ->> 'session_id' IS NOT NULL AND "
          "(next_attempt_at IS NULL OR next_attempt_at <= ?))",
          "pending", now, "processing", now.Add(-kResumeClaimLease), "failed",
          kDeliveryAttentionCode, now)
      .Order("COALESCE(next_attempt_at, updated_at) ASC, command_id ASC")
      .Limit(nativeProtocolListLimit(limit));
  return q.Pluck<std::string>(ctx, "command_id");
}

// The command is first read without a lock because its payload names the task and run, and those
// must be locked before it. Writers of the pause hold the task and run locks when they reach the
// command, so locking the command first could deadlock with them. Whatever the first read showed
// is checked again once the locks are held.
Result<LockedNativeProtocolDelivery> lockNativeProtocolDelivery(const Context& ctx,
                                                                const orm::Session& tx,
                                                                std::string_view commandID,
                                                                const NativeProtocolRoute& route) {
  AgentPlatformTaskCommandPO unlocked;
  if (Status st = tx.Model<AgentPlatformTaskCommandPO>()
                      .Where("command_id = ? AND command_type = ?", commandID,
                             nativeprotocol::kResumeCommandType)
                      .First(ctx, &unlocked);
      !st) {
    return Fail(st.error());
  }
  NativeProtocolResumePayload first;
  if (Status st = decodeNativeProtocolResumePayload(unlocked.PayloadJSON.text, &first); !st) {
    return Fail(st.error());
  }
  if (Status st = outboxCheckUnlocked(unlocked, first, route); !st) return Fail(st.error());

  const nativeprotocol::NativeProtocolBinding& b = first.Binding;
  LockedNativeProtocolDelivery locked;
  if (Status st = tx.Model<AgentPlatformTaskPO>()
                      .Where("task_id = ?", b.TaskID)
                      .ForUpdate()
                      .First(ctx, &locked.Task);
      !st) {
    return Fail(st.error());
  }
  // Looking the run up by both IDs makes a run of another task count as not found.
  if (Status st = tx.Model<AgentPlatformRunPO>()
                      .Where("run_id = ? AND task_id = ?", b.RunID, b.TaskID)
                      .ForUpdate()
                      .First(ctx, &locked.Run);
      !st) {
    return Fail(st.error());
  }
  // Another worker may have changed the command since the first read, so from here on only this
  // locked copy is used for its columns and payload.
  if (Status st = tx.Model<AgentPlatformTaskCommandPO>()
                      .Where("command_id = ?", commandID)
                      .ForUpdate()
                      .First(ctx, &locked.Command);
      !st) {
    return Fail(st.error());
  }
  const AgentPlatformTaskCommandPO& cmd = locked.Command;
  if (cmd.TaskID != b.TaskID || cmd.CommandType != nativeprotocol::kResumeCommandType ||
      cmd.IdempotencyKey != cmd.CommandID) {
    return Fail(Errorf("%w: resume %s changed under its lock", ErrConflict, cmd.CommandID));
  }
  if (Status st = decodeNativeProtocolResumePayload(cmd.PayloadJSON.text, &locked.Payload); !st) {
    return Fail(st.error());
  }
  // Between the two reads only the delivery may have moved, for instance by a counted post. A
  // change elsewhere, such as metadata bound in the meantime, fails the call, because the checks
  // and locks above were based on the first payload.
  Result<std::string> before = outboxWithoutDelivery(first);
  if (!before) return Fail(before.error());
  Result<std::string> now = outboxWithoutDelivery(locked.Payload);
  if (!now) return Fail(now.error());
  if (Status st = nativeprotocol::CompareNativeProtocolJSON(*before, *now); !st) {
    return Fail(st.error());
  }
  // An empty certainty matches none of the states that the later steps branch on. It is stopped
  // here, before a step could take it for a command that was posted and not yet accepted.
  if (locked.Payload.Delivery.Certainty().empty()) {
    return Fail(
        Errorf("%w: resume %s has an impossible delivery state", ErrConflict, cmd.CommandID));
  }
  // The payload carries its own copy of the binding. It must equal the task's stored binding by
  // value, so a resume enqueued under a different binding is not delivered.
  AgentPlatformNativeProtocolBindingPO stored;
  if (Status st = tx.Model<AgentPlatformNativeProtocolBindingPO>()
                      .Where("task_id = ?", b.TaskID)
                      .First(ctx, &stored);
      !st) {
    return Fail(st.error());
  }
  Result<std::string> binding = json::Marshal(locked.Payload.Binding);
  if (!binding) return Fail(binding.error());
  if (Status st = nativeprotocol::CompareNativeProtocolJSON(stored.PayloadJSON.text, *binding);
      !st) {
    return Fail(st.error());
  }
  const nativeprotocol::NativeProtocolBinding& lb = locked.Payload.Binding;
  const AgentPlatformTaskPO& task = locked.Task;
  const AgentPlatformRunPO& run = locked.Run;
  // The checks so far compared JSON with JSON; this one holds the binding against the live columns
  // of task and run. The run's platform session is left out on purpose, since it changes at
  // hand-over; nativeProtocolPauseCurrent looks at it.
  if (task.ExperienceVersion != 2 || task.ProjectID != lb.ProjectID ||
      task.ThreadID != lb.ThreadID || task.UserID != lb.UserID ||
      task.ConversationID != lb.ConversationID || run.ProjectID != lb.ProjectID ||
      run.ThreadID != lb.ThreadID || run.ConversationID != lb.ConversationID ||
      run.PlatformConversationID != lb.APConversationID || run.PlatformPresetID != lb.APPresetID) {
    return Fail(Errorf("%w: task %s or run %s no longer matches resume %s", ErrConflict, lb.TaskID,
                       lb.RunID, cmd.CommandID));
  }
  return locked;
}

// The pause is current while the run still points at the session that the resume continues from.
// Completion replaces that session ID with the child's, so this turns false after the hand-over
// even if the task is still live.
bool nativeProtocolPauseCurrent(const LockedNativeProtocolDelivery& locked) {
  return outboxTaskLive(locked.Task, locked.Run) &&
         locked.Run.PlatformSessionID == locked.Payload.Request.Resume.ResumeFrom;
}

// Callers set the status and the other columns on command before calling, because the status also
// decides whether shell values are kept. The time given becomes updated_at, so each save by the
// claim's holder also renews its lease.
Status saveNativeProtocolDelivery(const Context& ctx, const orm::Session& tx,
                                  AgentPlatformTaskCommandPO& command,
                                  const NativeProtocolResumePayload& payload, Time now) {
  // The shell variables the host gives the resumed session may carry credentials, and the row is
  // kept for good: their values are needed only while the same body may be posted again. Once the
  // runtime has accepted the resume, or the resume has ended, only their names are kept.
  NativeProtocolResumePayload stored = payload;
  std::optional<nativeprotocol::APResumeEnvironment>& env = stored.Request.Environment;
  // A failed command can lose its values too: it is claimed again only if it was accepted, and an
  // accepted resume is not posted again.
  if (env && env->ShellEnv &&
      (payload.Delivery.Certainty() == kDeliveryAccepted || command.Status == "succeeded" ||
       command.Status == "failed")) {
    // Only the stored copy is blanked, {"A":"x"} becoming {"A":""}; the caller's payload keeps its
    // values.
    for (auto& [name, value] : *env->ShellEnv) value.clear();
  }
  Result<std::string> text = EncodeNativeProtocolResumePayload(stored);
  if (!text) return Fail(text.error());
  command.PayloadJSON = orm::Json(std::move(*text));
  command.UpdatedAt = now;
  Result<int64_t> n = tx.Model<AgentPlatformTaskCommandPO>()
                          .Where("command_id = ?", command.CommandID)
                          .UpdateColumns(ctx, orm::ColumnMap{
                                                  {"payload_json", command.PayloadJSON},
                                                  {"status", command.Status},
                                                  {"attempts", command.Attempts},
                                                  {"next_attempt_at", command.NextAttemptAt},
                                                  {"last_error_code", command.LastErrorCode},
                                                  {"updated_at", now},
                                              });
  if (!n) return Fail(n.error());
  return Ok();
}

// An empty result without an error means there is nothing to do now: the command has ended, is
// leased to another worker, is not due, or was closed here because its pause is gone. A returned
// claim is the ticket that the later steps check.
Result<std::optional<NativeProtocolResumeClaim>> ClaimNativeProtocolResume(
    const Database& db, const Context& ctx, std::string_view commandID,
    const NativeProtocolRoute& route, Time now) {
  if (Status st = CheckCallerID("resume command id", commandID); !st) return Fail(st.error());
  if (Status st = outboxNeedsTime(now, "claim"); !st) return Fail(st.error());
  std::optional<NativeProtocolResumeClaim> claim;
  outboxAttention attention;
  Status st = db.DB.Transaction(ctx, [&](orm::Session& tx) -> Status {
    Result<LockedNativeProtocolDelivery> locked =
        lockNativeProtocolDelivery(ctx, tx, commandID, route);
    if (!locked) return Fail(locked.error());
    AgentPlatformTaskCommandPO& cmd = locked->Command;
    const std::string certainty = locked->Payload.Delivery.Certainty();
    if (cmd.Status == "succeeded") return Ok();
    // With a lease of length L and the last write at T, a claim at T+L succeeds and an earlier one
    // gets nothing. The listing draws the line at the same instant.
    if (cmd.Status == "processing" && cmd.UpdatedAt.After(now.Add(-kResumeClaimLease))) return Ok();
    if (cmd.Status != "pending" && cmd.Status != "processing" && cmd.Status != "failed") {
      return Errorf("%w: resume %s has status %q", ErrConflict, cmd.CommandID, cmd.Status);
    }
    // Nothing was sent, so a resume whose pause has passed can be closed without asking the
    // runtime. This comes before the due-time test, so a command in back-off is closed too. After
    // a post a child session may exist, and this shortcut no longer applies.
    if (certainty == kDeliveryNeverPosted && !nativeProtocolPauseCurrent(*locked)) {
      cmd.Status = "succeeded";
      cmd.LastErrorCode = std::string(kCanceledBeforeDispatchCode);
      cmd.NextAttemptAt.reset();
      return saveNativeProtocolDelivery(ctx, tx, cmd, locked->Payload, now);
    }
    const bool flagged = cmd.Status == "failed";
    // Of the failed commands only an accepted one with the attention code is taken up again, since
    // its child session still has to be adopted or quieted. The others stay as they are.
    if (flagged &&
        (cmd.LastErrorCode != kDeliveryAttentionCode || certainty != kDeliveryAccepted)) {
      return Ok();
    }
    // The due time does not hold back an expired processing row; its claim had already cleared it.
    if ((cmd.Status == "pending" || flagged) && cmd.NextAttemptAt.has_value() &&
        cmd.NextAttemptAt->After(now)) {
      return Ok();
    }
    // The cap on claims counts only until acceptance. After that a child session exists, and
    // giving up would leave it without an owner, so claims go on without limit.
    if (certainty == kDeliveryAccepted || cmd.Attempts < kMaxResumeClaims) {
      cmd.Status = "processing";
      cmd.Attempts += 1;
      cmd.NextAttemptAt.reset();
      if (Status saved = saveNativeProtocolDelivery(ctx, tx, cmd, locked->Payload, now); !saved) {
        return Fail(saved.error());
      }
      // The claim carries the number after the increment: a row at 2 attempts yields attempt 3,
      // which is what outboxLockWithFence expects to find on the row.
      claim =
          NativeProtocolResumeClaim{cmd.CreatedAt, cmd.CommandID, cmd.Attempts, locked->Payload};
      return Ok();
    }
    // The claims are used up without an acceptance. With no receipt stored, neither the listing
    // nor a later claim picks this row up again.
    cmd.Status = "failed";
    cmd.LastErrorCode = std::string(kDeliveryAttentionCode);
    cmd.NextAttemptAt.reset();
    attention.raised = true;
    return saveNativeProtocolDelivery(ctx, tx, cmd, locked->Payload, now);
  });
  if (!st) return Fail(st.error());
  if (attention.raised) return Fail(ErrNativeProtocolDeliveryAttention);
  return claim;
}

namespace {

// The environment is complete: project ids set (possibly empty), at least one mount, a mode, an
// image and at least one shell variable.
bool outboxEnvironmentComplete(const std::optional<nativeprotocol::APResumeEnvironment>& env) {
  return env.has_value() && env->ProjectIDs.has_value() && env->SandboxMounts.has_value() &&
         !env->SandboxMounts->empty() && !env->EnvironmentMode.empty() &&
         !env->SandboxImage.empty() && env->ShellEnv.has_value() && !env->ShellEnv->empty();
}

}  // namespace

// Fixes the metadata and environment of the request once, before it is first posted. Repeating the
// call with values equal to the stored ones returns the stored payload; other values give
// ErrConflict.
Result<NativeProtocolResumePayload> BindNativeProtocolResumeContext(
    const Database& db, const Context& ctx, const NativeProtocolResumeClaim& claim,
    std::string_view sourceContext, std::string_view metadata,
    const std::optional<nativeprotocol::APResumeEnvironment>& environment) {
  // The object test looks at the first character of the canonical form, which tells an object from
  // an array, a string or a number.
  Result<std::string> canonical = nativeprotocol::CanonicalJSON(metadata);
  if (!canonical || !canonical->starts_with("{")) {
    return Fail(Errorf("%w: resume metadata must be a JSON object", ErrInvalid));
  }
  if (sourceContext.empty() || !outboxEnvironmentComplete(environment)) {
    return Fail(
        Errorf("%w: resume context needs its source and a complete environment", ErrInvalid));
  }
  // The round trip through JSON makes an independent copy in the form a later decode of the
  // payload yields. It happens before the transaction, so an environment that can't be encoded
  // fails without taking locks.
  Result<std::string> envText = json::Marshal(*environment);
  if (!envText) return Fail(envText.error());
  nativeprotocol::APResumeEnvironment frozen;
  if (Status st = json::Unmarshal(*envText, &frozen); !st) return Fail(st.error());

  NativeProtocolResumePayload result;
  Status st = db.DB.Transaction(ctx, [&](orm::Session& tx) -> Status {
    Result<LockedNativeProtocolDelivery> locked = outboxLockWithFence(ctx, tx, claim);
    if (!locked) return Fail(locked.error());
    NativeProtocolResumePayload& p = locked->Payload;
    nativeprotocol::APResumeRequest& r = p.Request;
    const bool hasMetadata = !r.RequestMetadata.bytes.empty();
    const bool hasEnvironment = r.Environment.has_value();
    // Each part already stored is compared on its own, so a mismatch is reported even when only
    // one of the two was bound.
    if (hasMetadata) {
      if (Status same = sameNativeProtocolJSON(r.RequestMetadata.bytes, *canonical); !same) {
        return Errorf("%w: resume %s is bound to other metadata", ErrConflict, claim.CommandID);
      }
    }
    if (hasEnvironment) {
      Result<std::string> stored = json::Marshal(*r.Environment);
      if (!stored) return Fail(stored.error());
      if (Status same = sameNativeProtocolJSON(*stored, *envText); !same) {
        return Errorf("%w: resume %s is bound to another environment", ErrConflict,
                      claim.CommandID);
      }
    }
    // A full repeat ends here without a write, also after a post. The run's context is not
    // compared again, and the lease is not renewed.
    if (hasMetadata && hasEnvironment) {
      result = p;
      return Ok();
    }
    // Adding to the request now would change the body behind an idempotency key that the runtime
    // may already have seen.
    if (p.Delivery.Certainty() != kDeliveryNeverPosted) {
      return Errorf("%w: resume %s was posted already", ErrConflict, claim.CommandID);
    }
    // The run's context is stored as jsonb, which renders numbers anew: compare values.
    if (Status same = sameNativeProtocolJSON(locked->Run.ContinuationContextJSON.text.empty()
                                                 ? std::string_view("null")
                                                 : locked->Run.ContinuationContextJSON.text,
                                             sourceContext);
        !same) {
      // Only a difference in value is reported as a changed context; other errors, such as
      // unreadable JSON, pass through. A run without a stored context counts as null, so the
      // caller must give the text null for it, as an empty source is refused above.
      if (same.error().Is(ErrConflict)) {
        return Errorf("%w: resume %s: the run's context changed", ErrConflict, claim.CommandID);
      }
      return Fail(same.error());
    }
    // If one part was stored before, it has just been found equal in value, so writing both does
    // not change its meaning.
    r.RequestMetadata = json::RawJSON{*canonical};
    r.Environment = frozen;
    if (Status saved = saveNativeProtocolDelivery(ctx, tx, locked->Command, p, tx.Now().UTC());
        !saved) {
      return Fail(saved.error());
    }
    result = p;
    return Ok();
  });
  if (!st) return Fail(st.error());
  return result;
}

// Records an empty digest on the first post. If the first post was recorded with a non-empty
// digest, a re-post through this function is refused.
Result<std::optional<NativeProtocolResumePayload>> PrepareNativeProtocolResumePost(
    const Database& db, const Context& ctx, const NativeProtocolResumeClaim& claim,
    std::string_view sessionSnapshot, Time now) {
  return PrepareNativeProtocolResumePostWithWireDigest(db, ctx, claim, sessionSnapshot, now, "");
}

// Returns the payload to post, or an empty result when the pause has passed and nothing may be
// sent. The post is counted and committed before the caller sends it, so a crash in between leaves
// the command as posted with an unknown outcome, not as never posted.
Result<std::optional<NativeProtocolResumePayload>> PrepareNativeProtocolResumePostWithWireDigest(
    const Database& db, const Context& ctx, const NativeProtocolResumeClaim& claim,
    std::string_view sessionSnapshot, Time now, std::string_view wireDigest) {
  if (Status st = outboxNeedsTime(now, "post"); !st) return Fail(st.error());
  std::optional<NativeProtocolResumePayload> result;
  outboxAttention attention;
  Status st = db.DB.Transaction(ctx, [&](orm::Session& tx) -> Status {
    Result<LockedNativeProtocolDelivery> locked = outboxLockWithFence(ctx, tx, claim);
    if (!locked) return Fail(locked.error());
    NativeProtocolResumePayload& p = locked->Payload;
    AgentPlatformTaskCommandPO& cmd = locked->Command;
    Result<bool> stop = NativeExportStopRequested(ctx, tx, locked->Task.TaskID);
    if (!stop) return Fail(stop.error());
    // A stop recorded in the payload or requested for the task blocks re-posts as well as the
    // first post, which is why it is tested before the certainty.
    if (!p.StopReason.empty() || *stop) {
      return Errorf("%w: task %s is stopping; resume %s is not posted", ErrConflict,
                    locked->Task.TaskID, cmd.CommandID);
    }
    const std::string certainty = p.Delivery.Certainty();
    if (certainty == kDeliveryAccepted) {
      return Errorf("%w: resume %s was accepted already", ErrConflict, cmd.CommandID);
    }
    // The snapshot is checked only before the first post. For a re-post the runtime may already
    // have acted on the earlier one, so the session need not be paused any more.
    if (certainty == kDeliveryNeverPosted) {
      if (!nativeProtocolPauseCurrent(*locked)) {
        cmd.Status = "succeeded";
        cmd.LastErrorCode = std::string(kCanceledBeforeDispatchCode);
        return saveNativeProtocolDelivery(ctx, tx, cmd, p, now);
      }
      nativeprotocol::APIdentity identity = p.Identity();
      identity.UnrestrictedQuestions = outboxAdAgentRun(locked->Run);
      nativeprotocol::AllowedTools allowed(p.Binding.AllowedTools.begin(),
                                           p.Binding.AllowedTools.end());
      Result<std::optional<nativeprotocol::APPause>> pause =
          nativeprotocol::ReadAPPause(sessionSnapshot, identity, allowed);
      if (!pause) return Fail(pause.error());
      if (!pause->has_value()) return ErrNativeProtocolSessionNotPaused;
      // Only the answers are taken from the stored request; the rest is built anew from the
      // snapshot. If the result differs from what is stored, the session now waits for something
      // other than what these answers were given for.
      nativeprotocol::Resume feedback;
      feedback.ConversationID = p.Request.Resume.ConversationID;
      feedback.ResumeFrom = p.Request.Resume.ResumeFrom;
      feedback.ToolResults = p.Request.Resume.ToolResults;
      feedback.UserInteractions = p.Request.Resume.UserInteractions;
      Result<nativeprotocol::APResumeRequest> rebuilt =
          nativeprotocol::BuildAPResume(identity, **pause, feedback, cmd.IdempotencyKey);
      if (!rebuilt) return Fail(rebuilt.error());
      // These two do not come from the pause. Without copying them over, a request with bound
      // context would fail the comparison below.
      rebuilt->RequestMetadata = p.Request.RequestMetadata;
      rebuilt->Environment = p.Request.Environment;
      Result<std::string> a = json::Marshal(*rebuilt);
      if (!a) return Fail(a.error());
      Result<std::string> b = json::Marshal(p.Request);
      if (!b) return Fail(b.error());
      if (Status same = sameNativeProtocolJSON(*b, *a); !same) {
        if (same.error().Is(ErrConflict)) {
          return Errorf("%w: resume %s no longer answers the paused session", ErrConflict,
                        cmd.CommandID);
        }
        return Fail(same.error());
      }
    }
    NativeProtocolDelivery& d = p.Delivery;
    const bool firstPost = !d.FirstPostAt.has_value();
    // Both limits must hold: the number of posts, and the time since the first one. The window is
    // open at its end, so a re-post exactly at its close is refused; the first post has no window
    // to meet.
    if (d.PostCount < kMaxResumePosts &&
        (firstPost || now.Before(d.FirstPostAt->Add(kMaxResumePostWindow)))) {
      // The first post fixes the start of the window and the digest of the body. Later posts must
      // bring the same digest, so that one idempotency key stands for one body.
      if (firstPost) {
        d.FirstPostAt = now.UTC();
        d.WireDigest = std::string(wireDigest);
      } else if (d.WireDigest != wireDigest) {
        return Errorf("%w: resume %s is re-posted with another body", ErrConflict, cmd.CommandID);
      }
      d.PostCount += 1;
      if (Status saved = saveNativeProtocolDelivery(ctx, tx, cmd, p, now); !saved) {
        return Fail(saved.error());
      }
      result = p;
      return Ok();
    }
    // Posts or window are spent and no receipt came, so it stays unknown whether the runtime took
    // the resume. This code differs from the attention code that listing and claim look for, so
    // the command is not retried by itself.
    cmd.Status = "failed";
    cmd.LastErrorCode = std::string(kAcceptanceUnknownCode);
    cmd.NextAttemptAt.reset();
    attention.raised = true;
    return saveNativeProtocolDelivery(ctx, tx, cmd, p, now);
  });
  if (!st) return Fail(st.error());
  if (attention.raised) return Fail(ErrNativeProtocolDeliveryAttention);
  return result;
}

// Stores the runtime's acceptance. The status stays processing, so the same claim can go on to
// CompleteNativeProtocolResume. From this save on the row holds shell variable names only, while
// the returned payload still has the values it was read with.
Result<NativeProtocolResumePayload> RecordNativeProtocolResumeReceipt(
    const Database& db, const Context& ctx, const NativeProtocolResumeClaim& claim, int httpStatus,
    std::string_view responseBody, Time now) {
  if (Status st = outboxNeedsTime(now, "receipt"); !st) return Fail(st.error());
  NativeProtocolResumePayload result;
  Status st = db.DB.Transaction(ctx, [&](orm::Session& tx) -> Status {
    Result<LockedNativeProtocolDelivery> locked = outboxLockWithFence(ctx, tx, claim);
    if (!locked) return Fail(locked.error());
    NativeProtocolResumePayload& p = locked->Payload;
    if (p.Delivery.Certainty() == kDeliveryNeverPosted) {
      return Errorf("%w: resume %s was never posted", ErrConflict, claim.CommandID);
    }
    Result<nativeprotocol::APAcceptance> receipt =
        nativeprotocol::ReadAPAcceptance(httpStatus, responseBody, p.Identity().Session);
    if (!receipt) return Fail(receipt.error());
    // A re-post may bring the same receipt again, which is accepted. A different one would mean a
    // second child session for one resume, so the first receipt is kept and the call fails.
    if (p.Delivery.Receipt.has_value() && !(*p.Delivery.Receipt == *receipt)) {
      return Errorf("%w: resume %s was accepted as another session", ErrConflict, claim.CommandID);
    }
    p.Delivery.Receipt = *receipt;
    if (Status saved = saveNativeProtocolDelivery(ctx, tx, locked->Command, p, now); !saved) {
      return Fail(saved.error());
    }
    result = p;
    return Ok();
  });
  if (!st) return Fail(st.error());
  return result;
}

namespace {

// Statuses in which the child needs no interrupt, so the command can be closed when its pause has
// passed.
bool outboxChildEnded(std::string_view status) {
  return status == "failed" || status == "killed" || status == "archived" ||
         status == "committed" || status == "interrupted";
}

}  // namespace

// Has three outcomes. If the pause is current, the run adopts the child and the handoff carries
// the updated run. If it has passed and the child is quiet, the command is closed and the handoff
// stays empty. Otherwise the handoff asks the caller to interrupt the child.
Result<NativeProtocolHandoff> CompleteNativeProtocolResume(const Database& db, const Context& ctx,
                                                           const NativeProtocolResumeClaim& claim,
                                                           std::string_view childSnapshot,
                                                           Time now) {
  if (Status st = outboxNeedsTime(now, "completion"); !st) return Fail(st.error());
  NativeProtocolHandoff handoff;
  Status st = db.DB.Transaction(ctx, [&](orm::Session& tx) -> Status {
    Result<LockedNativeProtocolDelivery> locked = outboxLockWithFence(ctx, tx, claim);
    if (!locked) return Fail(locked.error());
    NativeProtocolResumePayload& p = locked->Payload;
    AgentPlatformTaskCommandPO& cmd = locked->Command;
    // Besides keeping the order of steps, this guards the receipt that is dereferenced next.
    if (p.Delivery.Certainty() != kDeliveryAccepted) {
      return Errorf("%w: resume %s is not accepted", ErrConflict, claim.CommandID);
    }
    const nativeprotocol::APAcceptance& receipt = *p.Delivery.Receipt;
    // The snapshot is verified against the identity and the receipt before anything is written.
    // What comes back is the child's status, used below to tell whether it has ended.
    Result<std::string> child = nativeprotocol::VerifyAPChild(childSnapshot, p.Identity(), receipt);
    if (!child) return Fail(child.error());
    if (nativeProtocolPauseCurrent(*locked)) {
      Result<int64_t> conv =
          tx.Model<AgentPlatformConversationPO>()
              .Where("id = ? AND platform_conversation_id = ?", p.Binding.ConversationID,
                     p.Binding.APConversationID)
              .UpdateColumns(ctx, orm::ColumnMap{{"last_run_id", locked->Run.RunID},
                                                 {"last_platform_session_id", receipt.SessionID},
                                                 {"updated_at", now}});
      if (!conv) return Fail(conv.error());
      // No row matches if the conversation has moved to another runtime conversation. The error
      // rolls the whole hand-over back, so the run keeps its old session.
      if (*conv != 1) {
        return Errorf("%w: conversation %s is not on runtime conversation %s", ErrConflict,
                      p.Binding.ConversationID, p.Binding.APConversationID);
      }
      // The changes are made on a copy that also feeds the update, so the caller receives the
      // adopted run without reading it again. The platform status is cleared because it described
      // the paused session.
      AgentPlatformRunPO run = locked->Run;
      run.PlatformSessionID = receipt.SessionID;
      run.PlatformStreamKey = receipt.StreamKey;
      run.PlatformStatus.clear();
      run.UpdatedAt = now;
      Result<int64_t> runs =
          tx.Model<AgentPlatformRunPO>()
              .Where("run_id = ?", run.RunID)
              .UpdateColumns(ctx, orm::ColumnMap{{"platform_session_id", run.PlatformSessionID},
                                                 {"platform_stream_key", run.PlatformStreamKey},
                                                 {"platform_status", run.PlatformStatus},
                                                 {"updated_at", now}});
      if (!runs) return Fail(runs.error());
      // A task that is already running keeps its revision; only the change from waiting_user
      // raises it.
      if (locked->Task.Status == "waiting_user") {
        Result<int64_t> tasks =
            tx.Model<AgentPlatformTaskPO>()
                .Where("task_id = ?", locked->Task.TaskID)
                .UpdateColumns(ctx, orm::ColumnMap{{"status", std::string("running")},
                                                   {"revision", orm::Expr("revision + 1")},
                                                   {"updated_at", now}});
        if (!tasks) return Fail(tasks.error());
      }
      // Closing the command in the transaction that moves the run leaves no state in which the
      // child is adopted and the command is still open.
      cmd.Status = "succeeded";
      cmd.LastErrorCode.clear();
      cmd.NextAttemptAt.reset();
      if (Status saved = saveNativeProtocolDelivery(ctx, tx, cmd, p, now); !saved) {
        return Fail(saved.error());
      }
      handoff.Run = std::move(run);
      return Ok();
    }
    const bool canceled =
        locked->Task.CancelRequestedAt.has_value() || !locked->Task.CancelRequestID.empty();
    // A child that waits for tool results goes no further by itself, and for a canceled task none
    // are to be sent, so it counts as quiet. If the pause passed without a cancel, such a child is
    // still interrupted.
    if (outboxChildEnded(*child) ||
        (*child == nativeprotocol::kAPStatusAwaitingToolResults && canceled)) {
      cmd.Status = "succeeded";
      cmd.LastErrorCode = std::string(kChildQuiescedCode);
      cmd.NextAttemptAt.reset();
      return saveNativeProtocolDelivery(ctx, tx, cmd, p, now);
    }
    // Nothing is saved here: the command stays processing under this attempt. The caller can
    // complete again with a newer snapshot or schedule a retry; failing both, the lease runs out
    // and the command is listed again.
    handoff.InterruptChild = true;
    return Ok();
  });
  if (!st) return Fail(st.error());
  return handoff;
}

// The delay doubles with each attempt. Before acceptance 3 attempts give 8 seconds, and from 6 on
// it stays at 64. After acceptance it is held between 60 and 300: 3 attempts give 60, 7 give 128,
// and 9 give 512 cut to 300. Capping the exponent first keeps the shift within range for negative
// or very large counts.
Duration nativeProtocolResumeRetryDelay(int64_t attempts, bool accepted) {
  const int64_t capped = std::clamp<int64_t>(attempts, 0, accepted ? 9 : 6);
  int64_t seconds = int64_t{1} << capped;
  if (accepted) seconds = std::clamp<int64_t>(seconds, 60, 300);
  return std::chrono::seconds(seconds);
}

// Gives the claim up and sets the next due time. The attempt was counted when it was claimed, so a
// first failure before acceptance waits 2 seconds. The cap on claims is not tested here but at the
// next claim, and this claim can't be used for further steps.
Status RetryNativeProtocolResume(const Database& db, const Context& ctx,
                                 const NativeProtocolResumeClaim& claim, Time now) {
  if (Status st = outboxNeedsTime(now, "retry"); !st) return Fail(st.error());
  return db.DB.Transaction(ctx, [&](orm::Session& tx) -> Status {
    Result<LockedNativeProtocolDelivery> locked = outboxLockWithFence(ctx, tx, claim);
    if (!locked) return Fail(locked.error());
    AgentPlatformTaskCommandPO& cmd = locked->Command;
    const bool accepted = locked->Payload.Delivery.Certainty() == kDeliveryAccepted;
    cmd.Status = "pending";
    cmd.LastErrorCode = std::string(kDeliveryRetryCode);
    cmd.NextAttemptAt = now.Add(nativeProtocolResumeRetryDelay(cmd.Attempts, accepted));
    return saveNativeProtocolDelivery(ctx, tx, cmd, locked->Payload, now);
  });
}

}  // namespace zelnor::database
