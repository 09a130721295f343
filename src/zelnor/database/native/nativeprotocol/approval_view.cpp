/*
 * Builds the approval view of a native protocol session by sorting the calls of its stored pause
 * into approvals, questions and pending counts. Two public entry points share one reader: the
 * strict one needs a pause, while the discovering one accepts an unpaused session and adds a
 * read-only flag and a history of earlier sessions. The reader does its work in a callback that
 * receives a database session and a binding. One populating routine serves both the current view
 * and the history entries, and takes the session to read from the view's APSessionID, so that must
 * be set first. The JSON records fix the keys of the output.
 */
#include "zelnor/database/native/nativeprotocol/approval_view.h"

#include <map>
#include <set>
#include <string>
#include <tuple>
#include <utility>

#include "zelnor/base/json/reader.h"
#include "zelnor/base/strings.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/native/nativeprotocol/approval_view_internal.h"
#include "zelnor/database/native/nativeprotocol/resume_payload.h"
#include "zelnor/database/native/nativeprotocol/resume_payload_internal.h"
#include "zelnor/database/native/nativeprotocol/resume_views_internal.h"
#include "zelnor/database/timeline/tasks/records.h"
#include "zelnor/nativeprotocol/errors.h"
#include "zelnor/nativeprotocol/prepared_store.h"
#include "zelnor/nativeprotocol/resume_delivery.h"
#include "zelnor/orm/errors.h"

namespace zelnor::database {

namespace {

using nativeprotocol::ErrConflict;
using nativeprotocol::MemberRef;

using approvalMemberKey = std::tuple<std::string, std::string, std::string>;

// Decisions and members are matched on this triple, so a decision recorded under another
// ConfigHash or AttemptID does not count for the member.
approvalMemberKey approvalKeyOf(const MemberRef& m) {
  return {m.MemberID, m.AttemptID, m.ConfigHash};
}

bool approvalNotFound(const Error& err) { return err.Is(orm::ErrRecordNotFound); }

// Walks the task's resume commands from newest to oldest. An accepted command names the session it
// resumed from, and that session's pause is rebuilt as a read-only entry. A stored command that
// fails a check ends the read with an error instead of being skipped.
Status readNativeProtocolApprovalHistory(
    const Context& ctx, const orm::Session& tx,
    const nativeprotocol::NativeProtocolBinding& binding, NativeProtocolApprovalView& view,
    const std::vector<NativeProtocolApprovalSpecProjector>& projectors) {
  // Asks for one row more than the limit, so truncation shows without a separate count. command_id
  // settles the order of rows with equal created_at.
  ZELNOR_ASSIGN_OR_RETURN(std::vector<AgentPlatformTaskCommandPO> commands,
                          tx.Model<AgentPlatformTaskCommandPO>()
                              .Where("task_id = ? AND command_type = ?", binding.TaskID,
                                     nativeprotocol::kResumeCommandType)
                              .Order("created_at DESC, command_id DESC")
                              .Limit(kApprovalViewHistory + 1)
                              .All(ctx));
  // With a limit of 20, for example, 21 rows set the flag and the oldest is dropped. The flag
  // counts commands, not entries, so it can be set while History is shorter than the limit.
  view.HistoryTruncated = static_cast<int64_t>(commands.size()) > kApprovalViewHistory;
  if (view.HistoryTruncated) commands.resize(kApprovalViewHistory);
  Result<std::string> current = json::Marshal(binding);
  if (!current) return Fail(current.error());
  // Seeded with the current session, which keeps it from appearing in its own history.
  std::set<std::string> seen{view.APSessionID};
  for (const AgentPlatformTaskCommandPO& cmd : commands) {
    NativeProtocolResumePayload p;
    if (Status st = decodeNativeProtocolResumePayload(cmd.PayloadJSON.text, &p); !st) {
      return Fail(st.error());
    }
    Result<std::string> stored = json::Marshal(p.Binding);
    if (!stored) return Fail(stored.error());
    // The stored binding is compared with the current one as JSON, so a command recorded under a
    // different binding fails the read.
    if (Status st = nativeprotocol::CompareNativeProtocolJSON(*stored, *current); !st) {
      return Fail(st.error());
    }
    const NativeProtocolDeliveryCertainty certainty = p.Delivery.Certainty();
    // Checked before the skip below, so an impossible delivery state is reported even for a
    // command that would not be shown.
    if (certainty.empty()) {
      return Errorf("%w: command %s holds an impossible delivery state", ErrConflict,
                    cmd.CommandID);
    }
    const std::string& from = p.Request.Resume.ResumeFrom;
    // Because rows run newest first, the newest accepted command for a session wins. Accepted
    // commands from A, B and A again give one entry for A, from its first row, and one for B.
    if (certainty != kDeliveryAccepted || seen.contains(from)) continue;
    if (from.empty() || p.Request.Resume.ConversationID != binding.APConversationID ||
        p.Request.IdempotencyKey != cmd.CommandID || cmd.IdempotencyKey != cmd.CommandID) {
      return Errorf("%w: command %s does not match its request", ErrConflict, cmd.CommandID);
    }
    // Marked before the entry is filled, so a session that turns out to have nothing to show is
    // not read again through an older command.
    seen.insert(from);
    NativeProtocolApprovalView entry;
    entry.APSessionID = from;
    entry.ReadOnly = true;
    entry.ResumeDelivery = NativeProtocolResumeDeliveryView{
        cmd.CommandID, cmd.Status, p.Delivery.Receipt ? p.Delivery.Receipt->SessionID : "",
        cmd.CreatedAt};
    Result<std::optional<NativeProtocolTimelineAnchor>> anchor =
        nativeProtocolTimelineAnchor(ctx, tx, binding, entry.ResumeDelivery);
    if (!anchor) return Fail(anchor.error());
    entry.TimelineAnchor = *anchor;
    // Passing false makes a missing pause an error, which here ends the whole history read.
    if (Status st = populateNativeProtocolPauseView(ctx, tx, binding, entry, false, projectors);
        !st) {
      return Fail(st.error());
    }
    // A session whose calls were all superseded, or were plain calls, leaves both lists empty and
    // is left out.
    if (!entry.Approvals.empty() || !entry.Questions.empty()) {
      view.History.push_back(std::move(entry));
    }
  }
  return Ok();
}

Result<NativeProtocolApprovalView> readNativeProtocolApprovalView(
    const Database& db, const Context& ctx, const nativeprotocol::NativeProtocolRoute& route,
    const NativeProtocolInvocation& invocation,
    const std::vector<NativeProtocolApprovalSpecProjector>& projectors, bool discover) {
  NativeProtocolApprovalView view;
  auto body = [&](orm::Session& tx,
                  const nativeprotocol::NativeProtocolBinding& binding) -> Status {
    // The populating step appends to lists and increments counters, so each run of the body has to
    // start from an empty view.
    view = NativeProtocolApprovalView{};
    view.APSessionID = invocation.APSessionID;
    if (Status st = populateNativeProtocolPauseView(ctx, tx, binding, view, discover, projectors);
        !st) {
      return Fail(st.error());
    }
    // Can be false only when discovering, and then neither the resume delivery nor the timeline
    // anchor is looked up.
    if (view.Paused) {
      Result<std::optional<NativeProtocolResumeDeliveryView>> delivery =
          nativeProtocolResumeDeliveryView(ctx, tx, binding, view.APSessionID);
      if (!delivery) return Fail(delivery.error());
      view.ResumeDelivery = *delivery;
      Result<std::optional<NativeProtocolTimelineAnchor>> anchor =
          nativeProtocolTimelineAnchor(ctx, tx, binding, *delivery);
      if (!anchor) return Fail(anchor.error());
      view.TimelineAnchor = *anchor;
    }
    // The strict read ends here, leaving ReadOnly and History as they were initialised.
    if (!discover) return Ok();
    AgentPlatformTaskPO task;
    if (Status st =
            tx.Model<AgentPlatformTaskPO>().Where("task_id = ?", binding.TaskID).First(ctx, &task);
        !st) {
      return Fail(st.error());
    }
    AgentPlatformRunPO run;
    if (Status st =
            tx.Model<AgentPlatformRunPO>().Where("run_id = ?", binding.RunID).First(ctx, &run);
        !st) {
      return Fail(st.error());
    }
    // A cancel request, by ID or by time, ends liveness whatever the status says: a "running" task
    // with a CancelRequestID is not live.
    const bool taskLive = task.CancelRequestID.empty() && !task.CancelRequestedAt.has_value() &&
                          !task.FinishedAt.has_value() &&
                          (task.Status == "running" || task.Status == "waiting_user");
    const bool runLive =
        !run.FinishedAt.has_value() && (run.Status == "created" || run.Status == "running");
    // Both must be live. A "waiting_user" task with a "created" run stays writable; give that run
    // a FinishedAt and the view becomes read-only.
    view.ReadOnly = !(taskLive && runLive);
    return readNativeProtocolApprovalHistory(ctx, tx, binding, view, projectors);
  };
  // The body writes into view by reference, so view is returned only once the wrapper reports
  // success; a failure part way discards it.
  Result<nativeprotocol::NativeProtocolBinding> bound =
      discover ? WithNativeProtocolBoundSession(db, ctx, route, invocation, {}, true, body)
               : WithNativeProtocolInvocation(db, ctx, route, invocation, body);
  if (!bound) return Fail(bound.error());
  return view;
}

}  // namespace

// The record is built on the first call and deliberately never freed, so the returned reference
// stays valid until the process ends, even while other statics are destroyed. The records below
// follow the same pattern.
const json::Record<NativeProtocolApprovalSpecView>& NativeProtocolApprovalSpecView::JsonRecord() {
  using S = NativeProtocolApprovalSpecView;
  static const auto& r =
      *new auto(json::Record<S>("NativeProtocolApprovalSpecView")
                    .Field("schema_version", &S::SchemaVersion)
                    .Field("spec_hash", &S::SpecHash)
                    .Field("media_type", &S::MediaType)
                    .Field("model_id", &S::ModelID)
                    .Field("reference_count", &S::ReferenceCount)
                    .Field("aspect_ratio", &S::AspectRatio, json::kOmitEmpty)
                    .Field("resolution", &S::Resolution, json::kOmitEmpty)
                    .Field("duration_seconds", &S::DurationSeconds, json::kOmitEmpty)
                    .Field("output_count", &S::OutputCount, json::kOmitEmpty)
                    .Field("generation_mode", &S::GenerationMode, json::kOmitEmpty)
                    .Field("voice_id", &S::VoiceID, json::kOmitEmpty)
                    .Field("language", &S::Language, json::kOmitEmpty));
  return r;
}

const json::Record<NativeProtocolApprovalMemberView>&
NativeProtocolApprovalMemberView::JsonRecord() {
  using M = NativeProtocolApprovalMemberView;
  static const auto& r = *new auto(json::Record<M>("NativeProtocolApprovalMemberView")
                                       .Embed(&M::Member)
                                       .Field("node_id", &M::NodeID)
                                       .Field("node_label", &M::NodeLabel)
                                       .Field("approved", &M::Approved)
                                       .Field("spec", &M::Spec, json::kOmitEmpty));
  return r;
}

// The last two keys go together: the scope ID is filled in only when a continuation was found.
const json::Record<NativeProtocolApprovalCallView>& NativeProtocolApprovalCallView::JsonRecord() {
  using C = NativeProtocolApprovalCallView;
  static const auto& r =
      *new auto(json::Record<C>("NativeProtocolApprovalCallView")
                    .Field("tool_call_id", &C::ToolCallID)
                    .Field("request_id", &C::RequestID)
                    .Field("members", &C::Members)
                    .Field("continuation_scope_id", &C::ContinuationScopeID, json::kOmitEmpty)
                    .Field("scope_continuation", &C::Continuation, json::kOmitEmpty));
  return r;
}

const json::Record<NativeProtocolQuestionView>& NativeProtocolQuestionView::JsonRecord() {
  using Q = NativeProtocolQuestionView;
  static const auto& r = *new auto(json::Record<Q>("NativeProtocolQuestionView")
                                       .Field("tool_call_id", &Q::ToolCallID)
                                       .Field("question_id", &Q::QuestionID)
                                       .Field("answered", &Q::Answered)
                                       .Field("payload", &Q::Payload)
                                       .Field("answer", &Q::Answer, json::kOmitEmpty));
  return r;
}

// History holds views of this same type, but nesting stops at one level because history is read
// only for the top view.
const json::Record<NativeProtocolApprovalView>& NativeProtocolApprovalView::JsonRecord() {
  using V = NativeProtocolApprovalView;
  static const auto& r =
      *new auto(json::Record<V>("NativeProtocolApprovalView")
                    .Field("paused", &V::Paused)
                    .Field("protocol", &V::Protocol)
                    .Field("ap_session_id", &V::APSessionID)
                    .Field("approvals", &V::Approvals)
                    .Field("pending_bindings", &V::PendingBindings)
                    .Field("pending_results", &V::PendingResults)
                    .Field("pending_decisions", &V::PendingDecisions)
                    .Field("questions", &V::Questions, json::kOmitEmpty)
                    .Field("read_only", &V::ReadOnly)
                    .Field("history", &V::History, json::kOmitEmpty)
                    .Field("history_truncated", &V::HistoryTruncated, json::kOmitEmpty)
                    .Field("resume_delivery", &V::ResumeDelivery, json::kOmitEmpty)
                    .Field("timeline_anchor", &V::TimelineAnchor, json::kOmitEmpty));
  return r;
}

// Turns a missing feedback record into an empty optional, so callers can tell "not answered yet"
// from a failed read. Other errors pass through.
Result<std::optional<nativeprotocol::Feedback>> nativeProtocolFeedbackIfAny(
    const Context& ctx, const nativeprotocol::Store& store, const nativeprotocol::Scope& scope,
    const nativeprotocol::Session& session, const nativeprotocol::PendingCall& call) {
  Result<nativeprotocol::Feedback> fb = store.ReadBoundFeedback(ctx, scope, session, call);
  if (!fb) {
    if (approvalNotFound(fb.error())) return std::optional<nativeprotocol::Feedback>();
    return Fail(fb.error());
  }
  return std::optional<nativeprotocol::Feedback>(std::move(*fb));
}

// An approval counts as superseded when it was rejected and its trimmed reason equals the fixed
// marker. An approved one with the same reason does not.
bool isSteerSupersededApprovalFeedback(const std::optional<nativeprotocol::Feedback>& fb) {
  return fb && fb->Approval && !fb->Approval->Approved &&
         TrimSpace(fb->Approval->Reason) == kSteerSupersededReason;
}

// Questions carry the marker differently: the feedback is approved and its override arguments hold
// a "__steered__" key under "answers". The key's value is ignored, so
// {"answers":{"__steered__":""}} matches and {"answers":{}} does not. Arguments that fail to parse
// give false, and the feedback then counts as an ordinary answer.
bool isSteerSupersededQuestionFeedback(const nativeprotocol::Feedback* feedback) {
  if (feedback == nullptr || !feedback->Approval || !feedback->Approval->Approved ||
      feedback->Approval->OverrideArgs.empty()) {
    return false;
  }
  Result<json::Value> args = json::Parse(feedback->Approval->OverrideArgs.bytes);
  if (!args || !args->IsObject()) return false;
  const json::Value* answers = args->Find("answers");
  return answers != nullptr && answers->IsObject() && answers->size() > 0 &&
         answers->Find("__steered__") != nullptr;
}

// Joins the prepared members of a request with its recorded decisions. A member without a decision
// keeps the initial value of Approved.
Result<std::vector<NativeProtocolApprovalMemberView>> nativeProtocolApprovalMembers(
    const Context& ctx, const nativeprotocol::Store& store, const nativeprotocol::Scope& scope,
    std::string_view requestID,
    const std::vector<NativeProtocolApprovalSpecProjector>& projectors) {
  Result<nativeprotocol::PreparedRead> prepared =
      nativeprotocol::ReadPreparedMembers(store, ctx, scope, requestID);
  if (!prepared) return Fail(prepared.error());
  Result<std::vector<nativeprotocol::Decision>> decisions =
      store.ReadRequestDecisions(ctx, scope, requestID);
  if (!decisions) return Fail(decisions.error());
  std::map<approvalMemberKey, bool> decided;
  // If a member has several decisions, the last one in the order the store returns them is kept.
  for (const nativeprotocol::Decision& d : *decisions)
    decided[approvalKeyOf(d.Member)] = d.Approved;
  // Only the first projector is used, and an empty one counts as none, which leaves Spec unset.
  const NativeProtocolApprovalSpecProjector* projector =
      !projectors.empty() && projectors.front() ? &projectors.front() : nullptr;
  std::vector<NativeProtocolApprovalMemberView> out;
  // Members and refs are paired by index, stopping at the shorter list: three members and two refs
  // give two views.
  for (size_t i = 0; i < prepared->Snapshot.Members.size() && i < prepared->Refs.size(); ++i) {
    const nativeprotocol::PreparedMember& member = prepared->Snapshot.Members[i];
    NativeProtocolApprovalMemberView mv;
    mv.Member = prepared->Refs[i];
    mv.NodeID = member.NodeID;
    mv.NodeLabel = member.NodeLabel;
    auto it = decided.find(approvalKeyOf(mv.Member));
    if (it != decided.end()) mv.Approved = it->second;
    if (projector != nullptr) mv.Spec = (*projector)(member, mv.Member);
    out.push_back(std::move(mv));
  }
  return out;
}

// Fills the view from the pause of the session named in view.APSessionID. Counters are added to
// and lists appended to, so the caller must pass a fresh view. allowUnpaused decides whether a
// missing pause is an error and whether a fully superseded pause may be reported as not paused.
Status populateNativeProtocolPauseView(
    const Context& ctx, const orm::Session& tx,
    const nativeprotocol::NativeProtocolBinding& binding, NativeProtocolApprovalView& view,
    bool allowUnpaused, const std::vector<NativeProtocolApprovalSpecProjector>& projectors) {
  const nativeprotocol::Store store = nativeprotocol::NewStore(tx);
  const nativeprotocol::Scope scope = binding.Scope();
  const nativeprotocol::Session session{binding.APConversationID, view.APSessionID};
  Result<std::optional<nativeprotocol::APPause>> pause = store.ReadPause(ctx, scope, session);
  if (!pause) return Fail(pause.error());
  // Set before the pause check, so an unpaused view still names its protocol.
  view.Protocol = binding.Protocol;
  if (!*pause) {
    if (!allowUnpaused) return ErrNativeProtocolSessionNotPaused;
    return Ok();
  }
  view.Paused = true;
  // A set, because one member can appear in several requests: undecided in two calls, it adds one
  // to the count, not two.
  std::set<approvalMemberKey> undecided;
  bool superseded = false;
  for (const nativeprotocol::PendingCall& call : (*pause)->Calls) {
    Result<nativeprotocol::Request> request = store.ReadBoundRequest(ctx, scope, session, call);
    // Some errors here classify the call rather than fail the read; the rest are returned at the
    // end of this block.
    if (!request) {
      const Error& err = request.error();
      if (err.Is(nativeprotocol::ErrInvalidApprovalRequest) ||
          err.Is(nativeprotocol::ErrExecutionRejected)) {
        // Such a call must already have feedback. It is then left out of the view, whereas missing
        // feedback is returned as an error.
        Result<nativeprotocol::Feedback> fb = store.ReadBoundFeedback(ctx, scope, session, call);
        if (!fb) return Fail(fb.error());
        continue;
      }
      if (err.Is(nativeprotocol::ErrQuestionCall)) {
        Result<nativeprotocol::CallBinding> bound =
            store.ReadCallBinding(ctx, scope, session, call);
        if (!bound) return Fail(bound.error());
        Result<std::optional<nativeprotocol::Feedback>> fb =
            nativeProtocolFeedbackIfAny(ctx, store, scope, session, call);
        if (!fb) return Fail(fb.error());
        if (*fb && isSteerSupersededQuestionFeedback(&**fb)) {
          superseded = true;
          continue;
        }
        NativeProtocolQuestionView q;
        q.ToolCallID = call.ToolCallID;
        q.QuestionID = bound->Question ? bound->Question->ID : "";
        // Any feedback that is not the superseded marker counts as an answer.
        q.Answered = fb->has_value();
        q.Call = bound->Question;
        q.Answers = *fb;
        if (!q.Answered) ++view.PendingDecisions;
        view.Questions.push_back(std::move(q));
        continue;
      }
      // No bound request exists yet, so the call is counted as waiting for its binding.
      if (approvalNotFound(err)) {
        ++view.PendingBindings;
        continue;
      }
      return Fail(err);
    }
    Result<std::optional<nativeprotocol::Feedback>> fb =
        nativeProtocolFeedbackIfAny(ctx, store, scope, session, call);
    if (!fb) return Fail(fb.error());
    // Calls of this kind need no decision. They add to PendingResults until feedback exists and
    // are never listed.
    if (call.Kind == nativeprotocol::kCallKindCall) {
      if (!*fb) ++view.PendingResults;
      continue;
    }
    if (isSteerSupersededApprovalFeedback(*fb)) {
      superseded = true;
      continue;
    }
    Result<std::vector<NativeProtocolApprovalMemberView>> members =
        nativeProtocolApprovalMembers(ctx, store, scope, request->ID, projectors);
    if (!members) return Fail(members.error());
    // Read again because the member helper returns only the member views, while the options and
    // operation ID needed below sit in the snapshot.
    Result<nativeprotocol::PreparedRead> prepared =
        nativeprotocol::ReadPreparedMembers(store, ctx, scope, request->ID);
    if (!prepared) return Fail(prepared.error());
    Result<std::optional<ScopeContinuation>> continuation =
        ReadScopeContinuation(prepared->Snapshot.Options.bytes);
    if (!continuation) return Fail(continuation.error());
    NativeProtocolApprovalCallView cv;
    cv.ToolCallID = call.ToolCallID;
    cv.RequestID = request->ID;
    cv.Members = std::move(*members);
    cv.Continuation = *continuation;
    if (cv.Continuation) cv.ContinuationScopeID = prepared->Snapshot.OperationID;
    for (const NativeProtocolApprovalMemberView& m : cv.Members) {
      if (!m.Approved) undecided.insert(approvalKeyOf(m.Member));
    }
    view.Approvals.push_back(std::move(cv));
  }
  // Unanswered questions were counted in the loop, so one of those plus two distinct undecided
  // members gives 3.
  view.PendingDecisions += static_cast<int64_t>(undecided.size());
  // When superseded calls leave nothing to show or wait for, discovery reports the session as not
  // paused. At least one superseded call is required: a pause holding only plain calls with
  // results stays paused.
  if (allowUnpaused && superseded && view.Questions.empty() && view.Approvals.empty() &&
      view.PendingBindings == 0 && view.PendingResults == 0 && view.PendingDecisions == 0) {
    view.Paused = false;
  }
  return Ok();
}

// Strict read: a session without a pause yields ErrNativeProtocolSessionNotPaused.
Result<NativeProtocolApprovalView> ReadNativeProtocolApprovalView(
    const Database& db, const Context& ctx, const nativeprotocol::NativeProtocolRoute& route,
    const NativeProtocolInvocation& invocation,
    const std::vector<NativeProtocolApprovalSpecProjector>& projectors) {
  return readNativeProtocolApprovalView(db, ctx, route, invocation, projectors, false);
}

// Discovering read: a session without a pause still yields a view, with history and the read-only
// flag filled in.
Result<NativeProtocolApprovalView> DiscoverNativeProtocolApprovalView(
    const Database& db, const Context& ctx, const nativeprotocol::NativeProtocolRoute& route,
    const NativeProtocolInvocation& invocation,
    const std::vector<NativeProtocolApprovalSpecProjector>& projectors) {
  return readNativeProtocolApprovalView(db, ctx, route, invocation, projectors, true);
}

}  // namespace zelnor::database
