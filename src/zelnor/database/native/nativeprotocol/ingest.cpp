/*
 * Turns a host's report of a paused runtime session into stored facts and then decides how the
 * session goes on. One transaction locks the task and run, checks that the report still fits them
 * and the stored binding, reads the snapshot and registers what it shows. It then takes one of two
 * exits: an attempt to resume, or an export stop when the export failed. A snapshot that cannot be
 * read leaves early with a diagnostics row, which is committed, while every error rolls the
 * transaction back. The result is collected in advance, which the callback fills and the caller
 * sees only on success.
 */
#include "zelnor/database/native/nativeprotocol/ingest.h"

#include <string>
#include <utility>

#include "zelnor/base/crypto.h"
#include "zelnor/base/json/reader.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/native/nativeprotocol/export_stop.h"
#include "zelnor/database/native/nativeprotocol/ingest_internal.h"
#include "zelnor/database/native/nativeprotocol/pause_activity.h"
#include "zelnor/database/native/nativeprotocol/pause_activity_internal.h"
#include "zelnor/database/native/nativeprotocol/records.h"
#include "zelnor/database/native/nativeprotocol/task_binding.h"
#include "zelnor/nativeprotocol/canonical.h"
#include "zelnor/nativeprotocol/errors.h"
#include "zelnor/nativeprotocol/runtime_pause.h"
#include "zelnor/orm/errors.h"

namespace zelnor::database {

namespace {

using nativeprotocol::ErrConflict;
using nativeprotocol::ErrInvalid;

// A run started by the ad agent: its continuation context has an "ad_agent_source" object with
// a non-empty "run_id". A context that does not decode counts as none.
bool ingestAdAgentRun(const AgentPlatformRunPO& run) {
  // Every level is checked for its type, so a malformed context answers false instead of failing
  // the ingest. {"ad_agent_source":{"run_id":"r1"}} is true; a run_id of "" or 7 is false.
  Result<json::Value> context = json::Parse(run.ContinuationContextJSON.text);
  if (!context || !context->IsObject()) return false;
  const json::Value* source = context->Find("ad_agent_source");
  if (source == nullptr || !source->IsObject()) return false;
  const json::Value* runID = source->Find("run_id");
  return runID != nullptr && runID->IsString() && !runID->AsString().empty();
}

// The calls the runtime reports as failed executions: bound already (and not as a rejection), they
// are left alone; otherwise the execution failure is registered with its fixed answer.
Status ingestExecutionFailures(const Context& ctx, const nativeprotocol::Store& store,
                               const nativeprotocol::Scope& scope,
                               const nativeprotocol::Session& session,
                               const nativeprotocol::APPause& pause) {
  for (const nativeprotocol::PendingCall& call : pause.ExecutionRejections) {
    Result<nativeprotocol::CallBinding> bound = store.ReadCallBinding(ctx, scope, session, call);
    // A stored rejection falls through and is registered again, while a call bound in any other
    // way keeps its binding. The loop for unavailable calls is stricter and skips on whatever
    // binding it finds.
    if (bound && !bound->ExecutionRejected) continue;
    // Only a missing binding allows a registration. After another read error it is unknown whether
    // the call is bound, so the ingest stops.
    if (!bound && !bound.error().Is(orm::ErrRecordNotFound)) return Fail(bound.error());
    if (Status st = store.RegisterExecutionRejection(ctx, scope, session, call); !st) {
      return Fail(st.error());
    }
  }
  for (const nativeprotocol::PendingCall& call : pause.ExecutionUnavailable) {
    Result<nativeprotocol::CallBinding> bound = store.ReadCallBinding(ctx, scope, session, call);
    if (bound) continue;
    if (!bound.error().Is(orm::ErrRecordNotFound)) return Fail(bound.error());
    if (Status st = store.RegisterExecutionUnavailable(ctx, scope, session, call); !st) {
      return Fail(st.error());
    }
  }
  return Ok();
}

}  // namespace

std::string nativeProtocolDiagnosticID(std::string_view taskID, std::string_view runID,
                                       std::string_view parentSessionID) {
  // Hashing a JSON array keeps the borders between the parts: task "a" with run "bc" and task "ab"
  // with run "c" would be the same text if simply joined. No time or snapshot goes in, so the id
  // stays the same for repeated reports of one session.
  std::vector<std::string> key{std::string(taskID), std::string(runID),
                               std::string(parentSessionID),
                               std::string(kPauseContractInvalidCode)};
  Result<std::string> encoded = json::Marshal(key);
  return Sha256Hex(encoded ? *encoded : std::string());
}

Result<NativeProtocolAdvance> ApplyNativeProtocolFacts(
    const Database& db, const Context& ctx, const nativeprotocol::NativeProtocolBinding& binding,
    const NativeProtocolFacts& facts) {
  if (!binding.valid()) return Fail(Errorf("%w: invalid binding", ErrInvalid));
  if (facts.Session.ConversationID != binding.APConversationID) {
    return Fail(Errorf("%w: facts of another runtime conversation", ErrInvalid));
  }
  if (!nativeprotocol::ValidProtocolID(facts.Session.ParentSessionID)) {
    return Fail(Errorf("%w: blank or padded parent session id", ErrInvalid));
  }
  NativeProtocolAdvance advance;
  Status st = db.DB.Transaction(ctx, [&](orm::Session& tx) -> Status {
    // Each run of the callback starts from an empty result, so nothing set by a run that was
    // rolled back can reach the caller.
    advance = NativeProtocolAdvance{};
    Result<AgentPlatformRunPO> run = LockNativeProtocolTask(ctx, tx, binding);
    if (!run) return Fail(run.error());
    // Compared only after the run is locked, so the session cannot change between this test and
    // the writes below. A late report about a session the run has left ends here.
    if (run->PlatformSessionID != facts.Session.ParentSessionID) {
      return Errorf("%w: run %s follows another runtime session", ErrConflict, binding.RunID);
    }
    AgentPlatformNativeProtocolBindingPO stored;
    if (Status read = tx.Model<AgentPlatformNativeProtocolBindingPO>()
                          .Where("task_id = ?", binding.TaskID)
                          .First(ctx, &stored);
        !read) {
      return Fail(read.error());
    }
    Result<std::string> given = json::Marshal(binding);
    if (!given) return Fail(given.error());
    // The stored binding is compared as JSON rather than as text, because a database may return
    // the same value with other spacing or key order. The caller's binding supplies the tenant,
    // user and allowed tools used below, so it must equal the stored one.
    if (Status same = nativeprotocol::CompareNativeProtocolJSON(stored.PayloadJSON.text, *given);
        !same) {
      return Fail(same.error());
    }
    const nativeprotocol::Store store = nativeprotocol::NewStore(tx);
    const nativeprotocol::Scope scope = binding.Scope();
    std::optional<nativeprotocol::APPause> pause;
    // An empty snapshot is allowed: the report then adds only the facts the host already knows,
    // and pause stays unset.
    if (!facts.APSnapshot.empty()) {
      nativeprotocol::APIdentity identity;
      identity.Session = facts.Session;
      identity.TenantID = binding.APTenantID;
      identity.UserID = std::to_string(binding.UserID);
      identity.PresetID = binding.APPresetID;
      // Taken from the locked run, not from the report, so the host cannot choose how questions
      // are read.
      identity.UnrestrictedQuestions = ingestAdAgentRun(*run);
      nativeprotocol::AllowedTools allowed(binding.AllowedTools.begin(),
                                           binding.AllowedTools.end());
      Result<std::optional<nativeprotocol::APPause>> read =
          nativeprotocol::ReadAPPause(facts.APSnapshot, identity, allowed);
      // Returns Ok after the insert because an error would roll the diagnostics row back too.
      // Nothing else of the report is stored on this path: requests, calls and feedback are
      // dropped, and a failed export enqueues no stop.
      if (!read) {
        AgentPlatformNativeProtocolDiagnosticPO row;
        row.DiagnosticID = nativeProtocolDiagnosticID(binding.TaskID, binding.RunID,
                                                      facts.Session.ParentSessionID);
        row.TaskID = binding.TaskID;
        row.RunID = binding.RunID;
        row.ParentSessionID = facts.Session.ParentSessionID;
        row.Code = std::string(kPauseContractInvalidCode);
        row.SnapshotHash = Sha256Hex(facts.APSnapshot);
        row.CreatedAt = tx.Now().UTC();
        Result<int64_t> inserted = tx.Model<AgentPlatformNativeProtocolDiagnosticPO>()
                                       .OnConflict(orm::OnConflict::DoNothing())
                                       .Create(ctx, &row);
        if (!inserted) return Fail(inserted.error());
        advance.DiagnosticID = row.DiagnosticID;
        return Ok();
      }
      // Here the snapshot was read without error but holds no pause. That is an error, unlike the
      // diagnostics case, and leaves nothing behind.
      if (!*read) return ErrNativeProtocolSessionNotPaused;
      pause = std::move(**read);
    }
    for (const nativeprotocol::Request& request : facts.Requests) {
      if (Status w = store.RegisterRequest(ctx, scope, request); !w) return Fail(w.error());
    }
    // Registered before the snapshot's failures are ingested, which look up existing bindings: a
    // call the host bound in this same report is then found and not overwritten with a failure
    // answer.
    for (const nativeprotocol::CallBinding& call : facts.Calls) {
      if (Status w = store.RegisterCall(ctx, scope, facts.Session, call); !w)
        return Fail(w.error());
    }
    if (pause) {
      // The pause is confirmed first; its approval and question calls and the execution failures
      // are then attached to the same session.
      if (Status w = store.ConfirmPause(ctx, scope, facts.Session, pause->Calls); !w) {
        return Fail(w.error());
      }
      for (const nativeprotocol::CallBinding& b : pause->ApprovalBindings) {
        if (Status w = store.RegisterObservedApprovalCall(ctx, scope, facts.Session, b); !w) {
          return Fail(w.error());
        }
      }
      for (const nativeprotocol::CallBinding& b : pause->QuestionBindings) {
        if (Status w = store.RegisterQuestionCall(ctx, scope, facts.Session, b); !w) {
          return Fail(w.error());
        }
      }
      if (Status w = ingestExecutionFailures(ctx, store, scope, facts.Session, *pause); !w) {
        return Fail(w.error());
      }
    }
    // Comes after the pause's calls, so feedback may refer to an approval that this same snapshot
    // showed for the first time.
    for (const nativeprotocol::Feedback& fb : facts.Feedback) {
      if (Status w = store.RecordFeedback(ctx, scope, facts.Session, fb); !w)
        return Fail(w.error());
    }
    // The usual exit. A failed export must not reach the resume attempt, since that could enqueue
    // a resume for the session being stopped.
    if (!facts.ExportFailed) {
      return TryResumeNativeProtocolFacts(ctx, tx, binding, facts.Session, &advance);
    }
    // Reads the stored pause instead of testing the local one, so a report without a snapshot can
    // still stop a session whose pause an earlier report confirmed.
    Result<std::optional<nativeprotocol::APPause>> confirmed =
        store.ReadPause(ctx, scope, facts.Session);
    if (!confirmed) return Fail(confirmed.error());
    if (!*confirmed) {
      return Errorf("%w: export failed without a confirmed pause of %s", ErrConflict,
                    facts.Session.ParentSessionID);
    }
    advance.PauseConfirmed = true;
    // Needs the task and run locks taken at the start, because the enqueue goes on to lock the
    // task's other resume commands, and the lock order puts those later.
    Result<std::string> stop = EnqueueNativeExportStop(ctx, tx, binding, facts.Session);
    if (!stop) return Fail(stop.error());
    advance.CommandID = *stop;
    // Runs after the stop is written, in the same transaction, so the pause activity is brought up
    // to date together with it. A failure here undoes the stop as well.
    Result<std::optional<NativeProtocolApprovalView>> synced =
        syncNativeProtocolPauseActivity(ctx, tx, binding, facts.Session);
    if (!synced) return Fail(synced.error());
    return Ok();
  });
  if (!st) return Fail(st.error());
  return advance;
}

}  // namespace zelnor::database
