/*
 * Moves a paused session towards its resume within the caller's transaction.
 * TryResumeNativeProtocolFacts leads: it needs a recorded pause, gives way to an export stop,
 * settles approval calls that a steer has overtaken, turns complete decisions into feedback and
 * makes sure that missing tool results are collected. Only then does the store try to resume,
 * calling back to write the resume command. The order matters, because the feedback saved by one
 * step is what the next one reads. The advance record carries the command id and the counts of
 * what is still missing back to the caller.
 */
#include "zelnor/database/native/nativeprotocol/resume_attempt.h"

#include <set>
#include <string>
#include <tuple>
#include <utility>

#include "zelnor/base/strings.h"
#include "zelnor/database/conversations/agent/records.h"
#include "zelnor/database/conversations/runqueue/queue.h"
#include "zelnor/database/conversations/runqueue/steer.h"
#include "zelnor/database/native/nativeprotocol/approval_view.h"
#include "zelnor/database/native/nativeprotocol/approval_view_internal.h"
#include "zelnor/database/native/nativeprotocol/export_stop.h"
#include "zelnor/database/native/nativeprotocol/export_stop_internal.h"
#include "zelnor/database/native/nativeprotocol/pause_activity.h"
#include "zelnor/database/native/nativeprotocol/pause_activity_internal.h"
#include "zelnor/database/native/nativeprotocol/result_collection.h"
#include "zelnor/database/native/nativeprotocol/result_collection_internal.h"
#include "zelnor/database/native/nativeprotocol/resume_attempt_internal.h"
#include "zelnor/database/native/nativeprotocol/resume_payload.h"
#include "zelnor/database/native/nativeprotocol/resume_payload_internal.h"
#include "zelnor/database/timeline/tasks/records.h"
#include "zelnor/nativeprotocol/errors.h"
#include "zelnor/nativeprotocol/resume_delivery.h"
#include "zelnor/nativeprotocol/runtime_resume.h"
#include "zelnor/orm/errors.h"

namespace zelnor::database {

namespace {

using nativeprotocol::ErrConflict;
using nativeprotocol::Feedback;
using nativeprotocol::PendingCall;

bool resumeNotFound(const Error& err) { return err.Is(orm::ErrRecordNotFound); }

// The steered queued runs of the paused session: "thread_id = ? AND started_task_id = ? AND
// status = ? AND error_code = ?".
orm::Query<AgentPlatformQueuedRunPO> resumeSteerMarkers(
    const orm::Session& tx, const nativeprotocol::NativeProtocolBinding& b,
    const std::string& marker) {
  // Counting and clearing share this filter, so they address the same rows. The marker ends in the
  // parent session id, which keeps steers meant for another session of the task out.
  return tx.Model<AgentPlatformQueuedRunPO>().Where(
      "thread_id = ? AND started_task_id = ? AND status = ? AND error_code = ?", b.ThreadID,
      b.TaskID, kQueuedRunSteered, marker);
}

// A stored resume payload as the enqueue step compares it: without the delivery state, the
// request's environment and its metadata (the delivery adds them later).
Result<std::string> resumeComparable(std::string_view stored) {
  NativeProtocolResumePayload p;
  if (Status st = decodeNativeProtocolResumePayload(stored, &p); !st) {
    return Fail(Errorf("%w: stored resume payload: %v", ErrConflict, st.error()));
  }
  // Only the stored side is reset. The fresh payload must therefore be built without these parts,
  // or a repeated enqueue would conflict with it.
  p.Delivery = NativeProtocolDelivery{};
  p.Request.Environment.reset();
  p.Request.RequestMetadata = json::RawJSON{};
  return EncodeNativeProtocolResumePayload(p);
}

}  // namespace

// Safe to repeat: the id follows from resumeKey, the insert skips an existing row, and the row is
// then read back and compared. The same resume passes again, while another payload under the same
// key is ErrConflict.
Status enqueueNativeProtocolResume(const Context& ctx, const orm::Session& tx,
                                   const nativeprotocol::NativeProtocolBinding& binding,
                                   const nativeprotocol::APPause& pause, std::string_view resumeKey,
                                   const nativeprotocol::Resume& resume,
                                   NativeProtocolAdvance* advance) {
  const std::string id = std::string(kResumeCommandPrefix) + std::string(resumeKey);
  nativeprotocol::APIdentity identity;
  identity.Session = pause.Session;
  identity.TenantID = binding.APTenantID;
  identity.UserID = std::to_string(binding.UserID);
  identity.PresetID = binding.APPresetID;
  // The command id goes into the request as well, so it is part of the payload that is compared
  // below.
  Result<nativeprotocol::APResumeRequest> request =
      nativeprotocol::BuildAPResume(identity, pause, resume, id);
  if (!request) return Fail(request.error());
  NativeProtocolResumePayload payload;
  payload.Binding = binding;
  payload.Request = std::move(*request);
  Result<std::string> encoded = EncodeNativeProtocolResumePayload(payload);
  if (!encoded) return Fail(encoded.error());
  const Time now = tx.Now().UTC();
  AgentPlatformTaskCommandPO row;
  row.CommandID = id;
  row.TaskID = binding.TaskID;
  row.CommandType = std::string(nativeprotocol::kResumeCommandType);
  row.IdempotencyKey = id;
  row.PayloadJSON = orm::Json(*encoded);
  row.Status = "pending";
  row.Attempts = 0;
  row.CreatedAt = now;
  row.UpdatedAt = now;
  // Inserting no row is not an error; the read that follows decides. If another unique column
  // caused the conflict, that read finds nothing under this id and fails.
  Result<int64_t> inserted = tx.Model<AgentPlatformTaskCommandPO>()
                                 .OnConflict(orm::OnConflict::DoNothing())
                                 .Create(ctx, &row);
  if (!inserted) return Fail(inserted.error());
  AgentPlatformTaskCommandPO stored;
  if (Status st =
          tx.Model<AgentPlatformTaskCommandPO>().Where("command_id = ?", id).First(ctx, &stored);
      !st) {
    return Fail(st.error());
  }
  if (stored.TaskID != row.TaskID || stored.CommandType != row.CommandType ||
      stored.IdempotencyKey != row.IdempotencyKey) {
    return Errorf("%w: resume %s is stored for another task, type or key", ErrConflict, id);
  }
  Result<std::string> comparable = resumeComparable(stored.PayloadJSON.text);
  if (!comparable) return Fail(comparable.error());
  // Compared by value: jsonb gives 1e3 back as 1000 and -0 as 0.
  if (Status st = sameNativeProtocolJSON(*comparable, *encoded); !st) {
    return Errorf("%w: resume %s holds another payload", ErrConflict, id);
  }
  // Set for a command that already existed as well as for a new one, and only after the comparison
  // has passed.
  advance->CommandID = id;
  return Ok();
}

// Settles the approval calls of a pause once the user has steered the conversation on: approvals
// are rejected and questions get a fixed answer, so the session need not wait for them. Feedback
// that already exists is kept.
Status autoSupersedeStaleNativePauseForSteer(const Context& ctx, const orm::Session& tx,
                                             const nativeprotocol::Store& store,
                                             const nativeprotocol::NativeProtocolBinding& binding,
                                             const nativeprotocol::Session& session,
                                             const std::vector<PendingCall>& calls) {
  const std::string parent(TrimSpace(session.ParentSessionID));
  // With no open transaction, session id or calls there is nothing to settle, which counts as
  // success.
  if (!tx.IsOpen() || parent.empty() || calls.empty()) return Ok();
  const std::string marker = std::string(kQueuedRunUnconsumedMarker) + parent;
  int64_t steers = 0;
  // In a savepoint: a missing queue table aborts only the savepoint, not the caller's transaction.
  Status counted = tx.Transaction(ctx, [&](orm::Session& sp) -> Status {
    Result<int64_t> n = resumeSteerMarkers(sp, binding, marker).Count(ctx);
    if (!n) return Fail(n.error());
    steers = *n;
    return Ok();
  });
  if (!counted) {
    // Without the table there can be no steered runs, so the resume goes on as if none were
    // counted.
    if (IsMissingQueuedRunsTableError(counted.error())) return Ok();
    return Fail(counted.error());
  }
  if (steers == 0) return Ok();
  const nativeprotocol::Scope scope = binding.Scope();
  // The marker may go only when no approval call is unbound. With one call bound and one not, the
  // first pass settles the bound one and keeps the marker; a later pass finds that feedback,
  // settles the other and clears it.
  bool allBound = true;
  bool supersededAny = false;
  for (const PendingCall& call : calls) {
    // Plain calls are left alone; their feedback is the tool's own result.
    if (call.Kind != nativeprotocol::kCallKindApproval) continue;
    Result<nativeprotocol::Request> request = store.ReadBoundRequest(ctx, scope, session, call);
    if (!request) {
      const Error& err = request.error();
      if (err.Is(nativeprotocol::ErrInvalidApprovalRequest) ||
          err.Is(nativeprotocol::ErrExecutionRejected)) {
        // Changes neither flag, so such a call does not hold back the marker.
        // deriveNativeApprovalFeedback later insists that it has feedback.
        continue;
      }
      // A question has no approval request, and the store says so through this error. Its feedback
      // is looked up first so that an answer already given is not replaced.
      if (err.Is(nativeprotocol::ErrQuestionCall)) {
        Result<std::optional<Feedback>> fb =
            nativeProtocolFeedbackIfAny(ctx, store, scope, session, call);
        if (!fb) return Fail(fb.error());
        if (*fb) {
          // Earlier feedback counts too; otherwise a pass that finds everything settled could not
          // clear the marker.
          supersededAny = true;
          continue;
        }
        Result<nativeprotocol::CallBinding> bound =
            store.ReadCallBinding(ctx, scope, session, call);
        if (!bound) return Fail(bound.error());
        if (!bound->Question) {
          allBound = false;
          continue;
        }
        Feedback answer;
        answer.Call = call;
        answer.QuestionID = bound->Question->ID;
        // A question is answered, not refused: the flag is true and the fixed text travels as the
        // answer's JSON.
        answer.Approval = nativeprotocol::Approval{
            true, "", json::RawJSON{std::string(kSteerSupersededQuestionAnswer)}};
        if (Status st = store.SaveFeedback(ctx, scope, session, answer); !st) {
          return Fail(st.error());
        }
        supersededAny = true;
        continue;
      }
      if (resumeNotFound(err)) {
        // The request is not recorded yet. The loop goes on to settle the other calls, and the
        // kept marker lets a later attempt handle this one.
        allBound = false;
        continue;
      }
      return Fail(err);
    }
    supersededAny = true;
    Result<std::optional<Feedback>> fb =
        nativeProtocolFeedbackIfAny(ctx, store, scope, session, call);
    if (!fb) return Fail(fb.error());
    // Only feedback is consulted, not single decisions: a request with one of two members decided
    // is still rejected as a whole.
    if (!*fb) {
      Feedback rejection;
      rejection.Call = call;
      rejection.RequestID = request->ID;
      rejection.Approval = nativeprotocol::Approval{false, std::string(kSteerSupersededReason), {}};
      if (Status st = store.SaveFeedback(ctx, scope, session, rejection); !st) {
        return Fail(st.error());
      }
    }
  }
  if (!allBound || !supersededAny) return Ok();
  // Emptying error_code takes the runs out of the filter, so the next attempt counts no steers and
  // returns early. Their status stays steered.
  Result<int64_t> cleared =
      resumeSteerMarkers(tx, binding, marker)
          .UpdateColumns(ctx, {{"error_code", std::string()}, {"updated_at", tx.Now().UTC()}});
  if (!cleared) return Fail(cleared.error());
  return Ok();
}

// Saves the feedback of approval requests whose members are all decided and counts what the other
// calls wait for. PendingBindings and PendingResults are added to, so advance should come in with
// zeros, while PendingDecisions is overwritten at the end.
Status deriveNativeApprovalFeedback(const Context& ctx, const nativeprotocol::Store& store,
                                    const nativeprotocol::NativeProtocolBinding& binding,
                                    const nativeprotocol::Session& session,
                                    const std::vector<PendingCall>& calls,
                                    NativeProtocolAdvance* advance) {
  const nativeprotocol::Scope scope = binding.Scope();
  // One set across all calls, so a member that two requests share counts once: undecided requests
  // over A, B and B, C give 3, not 4.
  std::set<std::tuple<std::string, std::string, std::string>> undecided;
  int64_t unanswered = 0;
  for (const PendingCall& call : calls) {
    Result<nativeprotocol::Request> request = store.ReadBoundRequest(ctx, scope, session, call);
    if (!request) {
      const Error& err = request.error();
      if (err.Is(nativeprotocol::ErrInvalidApprovalRequest) ||
          err.Is(nativeprotocol::ErrExecutionRejected)) {
        // Such a call can get no decision any more, so its feedback must already exist. A missing
        // one ends the attempt with an error instead of being counted as pending.
        Result<Feedback> fb = store.ReadBoundFeedback(ctx, scope, session, call);
        if (!fb) return Fail(fb.error());
        continue;
      }
      if (err.Is(nativeprotocol::ErrQuestionCall)) {
        Result<std::optional<Feedback>> fb =
            nativeProtocolFeedbackIfAny(ctx, store, scope, session, call);
        if (!fb) return Fail(fb.error());
        if (!*fb) ++unanswered;
        continue;
      }
      if (resumeNotFound(err)) {
        ++advance->PendingBindings;
        continue;
      }
      return Fail(err);
    }
    Result<std::optional<Feedback>> fb =
        nativeProtocolFeedbackIfAny(ctx, store, scope, session, call);
    if (!fb) return Fail(fb.error());
    if (call.Kind == nativeprotocol::kCallKindCall) {
      if (!*fb) ++advance->PendingResults;
      continue;
    }
    // The steer has settled this call. Without the skip, its undecided members would be counted as
    // pending, or a full set of decisions would save an approval on top of the rejection.
    if (isSteerSupersededApprovalFeedback(*fb)) continue;
    Result<std::vector<nativeprotocol::Decision>> decisions =
        store.ReadRequestDecisions(ctx, scope, request->ID);
    if (!decisions) return Fail(decisions.error());
    // Compares numbers only and so relies on the store returning one decision per member. What the
    // decisions say is not looked at here; the approval means that the request is fully decided.
    if (decisions->size() == request->Members.size()) {
      Feedback approval;
      approval.Call = call;
      approval.RequestID = request->ID;
      approval.Approval = nativeprotocol::Approval{true, "", {}};
      if (Status st = store.SaveFeedback(ctx, scope, session, approval); !st) {
        return Fail(st.error());
      }
      continue;
    }
    std::set<std::tuple<std::string, std::string, std::string>> decided;
    for (const nativeprotocol::Decision& d : *decisions) {
      decided.insert({d.Member.MemberID, d.Member.AttemptID, d.Member.ConfigHash});
    }
    for (const nativeprotocol::MemberRef& m : request->Members) {
      // A decision counts only for the same attempt and configuration, so one made for an earlier
      // attempt leaves the member undecided.
      std::tuple<std::string, std::string, std::string> key{m.MemberID, m.AttemptID, m.ConfigHash};
      if (!decided.contains(key)) undecided.insert(std::move(key));
    }
  }
  // Two unanswered questions and three undecided members give 5.
  advance->PendingDecisions = unanswered + static_cast<int64_t>(undecided.size());
  return Ok();
}

// Without a recorded pause it succeeds and leaves advance untouched, so the caller can tell by
// PauseConfirmed.
Status TryResumeNativeProtocolFacts(const Context& ctx, const orm::Session& tx,
                                    const nativeprotocol::NativeProtocolBinding& binding,
                                    const nativeprotocol::Session& session,
                                    NativeProtocolAdvance* advance) {
  const nativeprotocol::Store store = nativeprotocol::NewStore(tx);
  const nativeprotocol::Scope scope = binding.Scope();
  Result<std::optional<nativeprotocol::APPause>> pause = store.ReadPause(ctx, scope, session);
  if (!pause) return Fail(pause.error());
  if (!*pause) return Ok();
  advance->PauseConfirmed = true;
  Result<bool> stopped = NativeExportStopRequested(ctx, tx, binding.TaskID);
  if (!stopped) return Fail(stopped.error());
  // Checked before anything is written: a requested stop prevents new feedback, collections and
  // resumes, and its own command id is reported in place of a resume's.
  if (*stopped) {
    advance->CommandID = nativeExportStopCommandID(binding.TaskID);
    return Ok();
  }
  const std::vector<PendingCall>& calls = (*pause)->Calls;
  // Has to precede the derivation, which then finds the rejections and answers as feedback and no
  // longer counts those calls as waiting.
  if (Status st = autoSupersedeStaleNativePauseForSteer(ctx, tx, store, binding, session, calls);
      !st) {
    return Fail(st.error());
  }
  if (Status st = deriveNativeApprovalFeedback(ctx, store, binding, session, calls, advance); !st) {
    return Fail(st.error());
  }
  if (Status st = ensureNativeProtocolResultCollection(ctx, tx, binding, session, calls); !st) {
    return Fail(st.error());
  }
  const nativeprotocol::APPause& confirmed = **pause;
  // The callback writes through the session the store hands it, not through tx, so the command
  // belongs to the same unit of work as the store's own step. The returned flag is not needed, as
  // the callback sets advance->CommandID.
  Result<bool> resumed = store.TryResume(
      ctx, scope, session,
      [&](orm::Session& inner, const std::string& resumeKey, const nativeprotocol::Resume& resume) {
        return enqueueNativeProtocolResume(ctx, inner, binding, confirmed, resumeKey, resume,
                                           advance);
      });
  if (!resumed) return Fail(resumed.error());
  // Runs last, whether or not a resume was enqueued, so that it works on the feedback and command
  // written above. Only its error matters here; the view is dropped.
  Result<std::optional<NativeProtocolApprovalView>> synced =
      syncNativeProtocolPauseActivity(ctx, tx, binding, session);
  if (!synced) return Fail(synced.error());
  return Ok();
}

}  // namespace zelnor::database
