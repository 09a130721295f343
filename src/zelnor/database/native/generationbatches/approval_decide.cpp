/*
 * Applies a user's decision to a batch of pending generation approvals, exactly once per client
 * decision id. The input is trimmed, checked and hashed first; then one transaction builds a
 * DecideTx, whose Run takes the locks and looks for a stored decision with the same id. If there
 * is one, replay compares it with the request and returns the current rows; if not, apply checks
 * the guards, changes the rows in memory and saves them together with the decision and its events.
 * The approval that empties the pending list also ends the activity and sets the task running
 * again. Two plain batch reads close the file.
 */
#include "zelnor/database/native/generationbatches/approval_decide.h"

#include <map>
#include <set>
#include <string>
#include <utility>

#include "zelnor/base/crypto.h"
#include "zelnor/base/strconv.h"
#include "zelnor/base/strings.h"
#include "zelnor/database/advisory_keys.h"
#include "zelnor/database/caller_id.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/native/generation/approvals.h"
#include "zelnor/database/native/generation/session_mode.h"
#include "zelnor/database/native/generationbatches/approval_decide_internal.h"
#include "zelnor/database/native/generationbatches/approval_rows.h"
#include "zelnor/nativeprotocol/errors.h"
#include "zelnor/orm/errors.h"
#include "zelnor/orm/session.h"

namespace zelnor::database {
namespace {

using ApprovalPO = AgentPlatformGenerationApprovalPO;
using BatchPO = AgentPlatformGenerationApprovalBatchPO;
using DecisionPO = AgentPlatformGenerationApprovalBatchDecisionPO;
using DecideInput = DecideAgentPlatformGenerationApprovalBatchInput;
using DecideResult = AgentPlatformGenerationApprovalBatchMutationResult;

// Bounds the references of a request as well as the members of a batch that can be decided, so an
// "all" decision can always name every pending member.
constexpr size_t kDecideMaxRefs = 32;

Error decideInvalid(std::string_view what) {
  return Error::New("decide generation approval batch: " + std::string(what));
}

void decideTrim(std::string& s) { s = std::string(TrimSpace(s)); }

// The hashed form of a decision, in its declared key order.
struct DecideHashForm {
  // The user id, the client decision id and the time are not part of the hash. The stored row is
  // found by the client decision id, and replay compares the user id itself.
  std::string TaskID;
  std::string BatchID;
  std::string Scope;
  std::string AllowScope;
  int64_t ExpectedBatchRevision = 0;
  std::vector<DecideAgentPlatformGenerationApprovalBatchRef> Approvals;

  static const json::Record<DecideHashForm>& JsonRecord() {
    // Built once and never deleted, so the reference stays valid until the process ends. The names
    // and their order shape the hashed text: changing them would make a repeat of an already
    // stored decision look like a conflict.
    static const auto& r =
        *new auto(json::Record<DecideHashForm>("DecideHashForm")
                      .Field("TaskID", &DecideHashForm::TaskID)
                      .Field("BatchID", &DecideHashForm::BatchID)
                      .Field("Scope", &DecideHashForm::Scope)
                      .Field("AllowScope", &DecideHashForm::AllowScope)
                      .Field("ExpectedBatchRevision", &DecideHashForm::ExpectedBatchRevision)
                      .Field("Approvals", &DecideHashForm::Approvals));
    return r;
  }
};

// A row that must exist: none is the ORM's record-not-found error.
template <class Row>
Result<Row> decideRequire(Result<std::optional<Row>> row) {
  if (!row) return Fail(row.error());
  // The public function turns this into the approval's own not-found error after the transaction.
  if (!row->has_value()) return Fail(orm::ErrRecordNotFound);
  return std::move(**row);
}

class DecideTx {
 public:
  // Keeps references to nearly all its arguments, so it must be run within the expression that
  // builds it.
  DecideTx(const Database& db, const Context& ctx, const DecideInput& in, std::string hash,
           Time now, const AgentPlatformActivitySnapshotBuilder& buildActivity,
           const AgentPlatformTaskBuilder& buildTask, DecideResult& out)
      : db_(db),
        ctx_(ctx),
        in_(in),
        hash_(std::move(hash)),
        now_(now),
        buildActivity_(buildActivity),
        buildTask_(buildTask),
        out_(out) {}

  // The locks come in a fixed order: task, mode row, decision id, and then in replay or apply the
  // batch and its members. The decision is looked up only under these locks, so an earlier sender
  // of the same id has finished before the lookup.
  Status Run() {
    Result<AgentPlatformTaskPO> task = LockAgentPlatformTask(db_, ctx_, in_.TaskID);
    if (!task) return Fail(task.error());
    task_ = std::move(*task);
    Result<std::optional<AgentPlatformGenerationApprovalSessionModePO>> mode =
        LockGenerationApprovalSessionMode(db_, ctx_, task_.ProjectID, task_.ThreadID, task_.UserID);
    if (!mode) return Fail(mode.error());
    mode_ = std::move(*mode);
    // One client decision id names one decision across all tasks, and the task locks do not put
    // decisions of two tasks in order: without this lock two senders of one id that both find no
    // decision row would both apply it, and the second would fail on the decision row's key.
    if (db_.DB.Dialect() == orm::kPostgres) {
      // The lock belongs to the transaction and is released when that ends. On other dialects this
      // step is skipped, and the unique key on the decision row is what stops a second insert.
      if (Status lock = db_.DB.AdvisoryXactLock(
              ctx_, AdvisoryLockKey("agent_platform_generation_approval_batch_decision",
                                    in_.ClientDecisionID));
          !lock) {
        return Fail(lock.error());
      }
    }
    ZELNOR_ASSIGN_OR_RETURN(std::optional<DecisionPO> decision,
                            db_.DB.Model<DecisionPO>()
                                .Where("client_decision_id = ?", in_.ClientDecisionID)
                                .FirstOrNone(ctx_));
    // The replay must come before the guards. After a first decision at revision 1 the batch
    // stands at revision 2, so the same request would fail the revision guard although it was
    // applied.
    if (decision) return replay(*decision);
    return apply();
  }

 private:
  Status replay(const DecisionPO& decision) {
    // Reusing an id for anything but the same request by the same user is a conflict. The hash
    // covers the references, the allow scope and the expected revision, which have no column
    // compared here.
    if (decision.TaskID != in_.TaskID || decision.BatchID != in_.BatchID ||
        decision.UserID != in_.UserID || decision.RequestHash != hash_ ||
        decision.Scope != in_.Scope) {
      return ErrAgentPlatformGenerationApprovalConflict;
    }
    Result<BatchPO> batch =
        decideRequire(internal::lockApprovalBatch(db_, ctx_, in_.BatchID, task_.TaskID));
    if (!batch) return Fail(batch.error());
    Result<std::vector<ApprovalPO>> members =
        LockGenerationApprovalBatchMembers(db_, ctx_, batch->BatchID);
    if (!members) return Fail(members.error());
    // The batch may have moved on since the decision: applied at 2 and now at 3 is fine. A batch
    // at 1 could not contain that decision, so it is refused.
    if (members->size() != static_cast<size_t>(batch->MemberCount) ||
        batch->Revision < decision.AppliedRevision) {
      return ErrAgentPlatformGenerationApprovalConflict;
    }
    // Read without the lock that apply takes, as a replay changes nothing.
    Result<AgentPlatformActivityPO> activity =
        decideRequire(internal::readApprovalActivity(db_, ctx_, batch->ActivityID, task_.TaskID));
    if (!activity) return Fail(activity.error());
    out_.Task = task_;
    out_.Batch = std::move(*batch);
    out_.Members = std::move(*members);
    out_.Activity = std::move(*activity);
    // Mode and revision come from the stored decision, so a retry sees what was in force when it
    // was applied, while task, batch, members and activity are returned as they are now. Events
    // stay empty, as nothing new happened.
    out_.SessionMode = decision.SessionMode;
    out_.AppliedRevision = decision.AppliedRevision;
    out_.Idempotent = true;
    return Ok();
  }

  // Everything that must be true before a decision may change anything. The expected revision
  // stops a user who decided on an outdated view, and batch and activity must carry the same
  // revision. The task must be waiting on exactly this batch, with no question, single approval or
  // cancel request in play.
  bool guardsHold(const BatchPO& batch, const std::vector<ApprovalPO>& members,
                  const AgentPlatformActivityPO& activity) const {
    return members.size() == static_cast<size_t>(batch.MemberCount) && !members.empty() &&
           members.size() <= kDecideMaxRefs && batch.Revision == in_.ExpectedBatchRevision &&
           batch.Revision == activity.Revision && task_.Status == "waiting_user" &&
           task_.ActiveApprovalBatchID == batch.BatchID && task_.ActiveQuestionID.empty() &&
           task_.ActiveApprovalID.empty() && !task_.CancelRequestedAt.has_value() &&
           internal::approvalBatchOpen(batch.Status) && activity.Status == "running";
  }

  // Whether the references select what the scope asks for.
  bool selectionHolds(const std::vector<ApprovalPO>& members) const {
    if (in_.Scope == "all") {
      std::vector<const ApprovalPO*> pending;
      for (const ApprovalPO& m : members) {
        if (m.Status == "pending") pending.push_back(&m);
      }
      // The references must match the pending members one by one, in the order the members were
      // read. With a approved and b and c pending, the list b, c passes, while c, b or a, b, c is
      // refused.
      if (pending.size() != in_.Approvals.size()) return false;
      for (size_t i = 0; i < pending.size(); ++i) {
        if (pending[i]->ApprovalID != in_.Approvals[i].ApprovalID ||
            pending[i]->SpecHash != in_.Approvals[i].SpecHash) {
          return false;
        }
      }
      return true;
    }
    // Validation has already refused an empty list, so front() exists. An id that belongs to no
    // member passes this check and is refused in apply, where it leaves the count of approved
    // members at zero.
    const DecideAgentPlatformGenerationApprovalBatchRef& ref = in_.Approvals.front();
    for (const ApprovalPO& m : members) {
      if (m.ApprovalID == ref.ApprovalID && m.SpecHash != ref.SpecHash) return false;
    }
    return true;
  }

  Status apply() {
    // Batch, members and activity are locked in this order after the task, and judged only when
    // all are held.
    Result<BatchPO> batch =
        decideRequire(internal::lockApprovalBatch(db_, ctx_, in_.BatchID, task_.TaskID));
    if (!batch) return Fail(batch.error());
    Result<std::vector<ApprovalPO>> members =
        LockGenerationApprovalBatchMembers(db_, ctx_, batch->BatchID);
    if (!members) return Fail(members.error());
    Result<AgentPlatformActivityPO> activity =
        decideRequire(internal::lockApprovalActivity(db_, ctx_, batch->ActivityID, task_.TaskID));
    if (!activity) return Fail(activity.error());
    if (!guardsHold(*batch, *members, *activity) || !selectionHolds(*members)) {
      return ErrAgentPlatformGenerationApprovalConflict;
    }
    std::set<std::string> named;
    for (const auto& ref : in_.Approvals) named.insert(ref.ApprovalID);
    size_t approved = 0;
    size_t pending = 0;
    for (ApprovalPO& m : *members) {
      // Members the request does not name are left alone and only counted. With a, b and c pending
      // and a named, the loop ends with one approved and two pending.
      if (named.count(m.ApprovalID) == 0) {
        if (m.Status == "pending") ++pending;
        continue;
      }
      // A new decision cannot approve a member twice. Only a repeat under the same client decision
      // id is answered as a success, through replay.
      if (m.Status != "pending") return ErrAgentPlatformGenerationApprovalConflict;
      m.Status = "approved";
      m.ClientDecisionID = in_.ClientDecisionID;
      m.DecidedBy = in_.UserID;
      m.AuthorizationSource = "user";
      m.Revision += 1;
      m.DecidedAt = now_;
      m.UpdatedAt = now_;
      ++approved;
    }
    // Reached when the named id is not in the batch. The changes so far are in memory, so
    // returning here has written nothing.
    if (approved == 0) return ErrAgentPlatformGenerationApprovalConflict;

    // Batch and activity get the same new number, because the guards of the next decision require
    // them to be equal. Members and the task count their own revisions.
    const int64_t revision = batch->Revision + 1;
    batch->Revision = revision;
    batch->UpdatedAt = now_;
    activity->Revision = revision;
    activity->UpdatedAt = now_;
    // With members still pending, the activity keeps running and the task keeps waiting on the
    // batch, so a further decision can pass the guards.
    if (pending > 0) {
      batch->Status = "partially_approved";
    } else {
      batch->Status = "approved";
      batch->DecidedBy = in_.UserID;
      batch->DecidedAt = now_;
      activity->Status = "succeeded";
      activity->EndedAt = now_;
      task_.Status = "running";
      // The cleared id ends the wait. Claims of this batch's members then rely on its "approved"
      // status instead of on its being active.
      task_.ActiveApprovalBatchID.clear();
      task_.Revision += 1;
      task_.UpdatedAt = now_;
    }

    // Without a mode row for the thread, the decision records the "ask" default.
    out_.SessionMode = mode_.has_value() ? mode_->Mode : std::string(kGenerationApprovalModeAsk);
    // Validation allows "session" only with scope "all", so the grant goes with a fully approved
    // batch. The mode row was locked at the start of Run, before the batch rows.
    if (in_.AllowScope == "session") {
      Result<AgentPlatformGenerationApprovalSessionModePO> granted =
          UpsertGenerationApprovalSessionMode(db_, ctx_, task_.ProjectID, task_.ThreadID,
                                              task_.UserID, in_.UserID, kGenerationApprovalModeAuto,
                                              "approval:" + in_.ClientDecisionID, batch->BatchID,
                                              now_);
      if (!granted) return Fail(granted.error());
      out_.SessionMode = granted->Mode;
      out_.AppliedSessionMode = std::move(*granted);
    }

    // Built only after statuses and revisions are final, since the display is made from the
    // changed batch and members and goes into the activity payload that follows.
    Result<std::string> display = BuildGenerationApprovalBatchDisplayJSON(*batch, *members);
    if (!display) return Fail(display.error());
    activity->DisplayPayloadJSON = orm::Json(std::move(*display));
    Result<std::string> activityPayload = buildActivity_(task_, *activity);
    if (!activityPayload) return Fail(activityPayload.error());
    std::optional<std::string> taskPayload;
    // The task changes only when the last pending member is approved, so only then is there a task
    // payload and a second event.
    if (pending == 0) {
      Result<std::string> p = buildTask_(task_);
      if (!p) return Fail(p.error());
      taskPayload = std::move(*p);
    }
    std::vector<AgentPlatformActivityEventPO> events;
    // The event's key contains the client decision id, so two decisions on one batch get different
    // keys. The resumed event below uses the batch id instead, as a batch is completed once.
    Result<AgentPlatformActivityEventPO> decided = internal::approvalSnapshotEvent(
        task_, *activity, "generation_approval_batch_decision:" + in_.ClientDecisionID,
        batch->AgentRunID, now_, std::move(*activityPayload));
    if (!decided) return Fail(decided.error());
    events.push_back(std::move(*decided));
    if (taskPayload.has_value()) {
      Result<AgentPlatformActivityEventPO> resumed =
          internal::approvalTaskEvent(task_, "generation_approval_batch_resumed:" + batch->BatchID,
                                      batch->AgentRunID, now_, std::move(*taskPayload));
      if (!resumed) return Fail(resumed.error());
      events.push_back(std::move(*resumed));
    }

    DecisionPO decision;
    decision.ClientDecisionID = in_.ClientDecisionID;
    decision.BatchID = batch->BatchID;
    decision.TaskID = task_.TaskID;
    decision.UserID = in_.UserID;
    decision.Scope = in_.Scope;
    decision.RequestHash = hash_;
    decision.AppliedRevision = revision;
    // Stored so that a replay can return this mode even if the thread's mode has changed since.
    decision.SessionMode = out_.SessionMode;
    decision.CreatedAt = now_;
    // Every member is saved, including those the request did not name; their values are unchanged.
    for (ApprovalPO& m : *members) {
      if (Status st = db_.DB.Save(ctx_, &m); !st) return Fail(st.error());
    }
    if (Status st = db_.DB.Save(ctx_, &*batch); !st) return Fail(st.error());
    if (Status st = db_.DB.Save(ctx_, &*activity); !st) return Fail(st.error());
    if (Status st = db_.DB.Save(ctx_, &task_); !st) return Fail(st.error());
    if (Status st = db_.DB.Create(ctx_, &decision); !st) {
      // The id's row written by someone else meanwhile: another decision, not this one's to make.
      if (orm::IsUniqueViolation(st.error())) return ErrAgentPlatformGenerationApprovalConflict;
      return Fail(st.error());
    }
    if (Status st = InsertAgentPlatformActivityEvents(db_, ctx_, events); !st) {
      return Fail(st.error());
    }
    // The events' payloads and the saves are done by now, so the rows can be moved into the
    // result.
    out_.Task = task_;
    out_.Batch = std::move(*batch);
    out_.Members = std::move(*members);
    out_.Activity = std::move(*activity);
    out_.Events = std::move(events);
    out_.AppliedRevision = revision;
    return Ok();
  }

  const Database& db_;
  const Context& ctx_;
  const DecideInput& in_;
  const std::string hash_;
  const Time now_;
  const AgentPlatformActivitySnapshotBuilder& buildActivity_;
  const AgentPlatformTaskBuilder& buildTask_;
  DecideResult& out_;
  AgentPlatformTaskPO task_;
  std::optional<AgentPlatformGenerationApprovalSessionModePO> mode_;
};

Result<std::optional<BatchPO>> decideReadBatch(const Context& ctx, const orm::Query<BatchPO>& q) {
  return q.FirstOrNone(ctx);
}

}  // namespace

const json::Record<DecideAgentPlatformGenerationApprovalBatchRef>&
DecideAgentPlatformGenerationApprovalBatchRef::JsonRecord() {
  using Ref = DecideAgentPlatformGenerationApprovalBatchRef;
  // These names are also part of the hashed text of a decision, since the hash form contains the
  // list of references.
  static const auto& r =
      *new auto(json::Record<Ref>("DecideAgentPlatformGenerationApprovalBatchRef")
                    .Field("approval_id", &Ref::ApprovalID)
                    .Field("spec_hash", &Ref::SpecHash));
  return r;
}

// Expects trimmed input. The references are hashed in the order given, so the same ids in another
// order give another hash and would not match a stored decision.
Result<std::string> generationApprovalBatchDecisionHash(const DecideInput& input) {
  DecideHashForm form{
      input.TaskID,   input.BatchID, input.Scope, input.AllowScope, input.ExpectedBatchRevision,
      input.Approvals};
  Result<std::string> text = json::Marshal(form);
  if (!text) return Fail(text.error());
  return Sha256Hex(*text);
}

// Trims the input in place and returns its hash, so the caller goes on with the same values that
// were hashed.
Result<std::string> validateGenerationApprovalBatchDecisionInput(DecideInput* input) {
  if (input == nullptr) return Fail(decideInvalid("input is required"));
  DecideInput& in = *input;
  // Collected over all texts before it is tested, so unstorable text is reported as such, ahead of
  // a missing id or a wrong scope.
  bool storable = true;
  for (std::string* s :
       {&in.TaskID, &in.BatchID, &in.ClientDecisionID, &in.Scope, &in.AllowScope}) {
    decideTrim(*s);
    storable = storable && StorableText(*s);
  }
  for (const DecideAgentPlatformGenerationApprovalBatchRef& ref : in.Approvals) {
    storable = storable && StorableText(ref.ApprovalID) && StorableText(ref.SpecHash);
  }
  if (!storable) {
    return Fail(
        Errorf("decide generation approval batch: %w: text with a NUL byte or invalid UTF-8",
               nativeprotocol::ErrInvalid));
  }
  // An expected revision of zero counts as not given, and AllowScope may only be empty or
  // "session".
  if (in.TaskID.empty() || in.BatchID.empty() || in.ClientDecisionID.empty() || in.UserID <= 0 ||
      in.ExpectedBatchRevision <= 0 || (in.Scope != "member" && in.Scope != "all") ||
      in.Approvals.empty() || in.Approvals.size() > kDecideMaxRefs ||
      (!in.AllowScope.empty() && in.AllowScope != "session")) {
    return Fail(decideInvalid("invalid identity"));
  }
  // The list is known to hold at least one reference here, so "more than one" is enough to enforce
  // exactly one. A grant for the session needs a decision on the whole batch.
  if (in.Scope == "member" && (in.Approvals.size() > 1 || !in.AllowScope.empty())) {
    return Fail(decideInvalid("member scope requires one approval and cannot grant session"));
  }
  std::set<std::string> seen;
  for (DecideAgentPlatformGenerationApprovalBatchRef& ref : in.Approvals) {
    // Trimming comes before the duplicate check, so "a1" and " a1" count as the same reference.
    decideTrim(ref.ApprovalID);
    decideTrim(ref.SpecHash);
    if (ref.ApprovalID.empty() || ref.SpecHash.empty()) {
      return Fail(decideInvalid("invalid approval ref"));
    }
    if (!seen.insert(ref.ApprovalID).second) return Fail(decideInvalid("duplicate approval ref"));
  }
  // Hashed last, so two requests that differ only in surrounding spaces get the same hash and the
  // second is replayed.
  return generationApprovalBatchDecisionHash(in);
}

Result<DecideResult> DecideAgentPlatformGenerationApprovalBatch(
    const Database& db, const Context& ctx, DecideInput input,
    const AgentPlatformActivitySnapshotBuilder& buildActivityPayload,
    const AgentPlatformTaskBuilder& buildTaskPayload) {
  // The input was taken by value, so trimming it does not touch the caller's copy.
  Result<std::string> hash = validateGenerationApprovalBatchDecisionInput(&input);
  if (!hash) return Fail(hash.error());
  // Checked before the transaction opens; otherwise an empty builder would only show up after rows
  // had been locked.
  if (!buildActivityPayload || !buildTaskPayload) {
    return Fail(decideInvalid("payload builders are required"));
  }
  const Time now = NormalizeAgentPlatformGenerationApprovalTime(input.OccurredAt);
  Result<DecideResult> out =
      db.DB.Transaction<DecideResult>(ctx, [&](orm::Session& tx) -> Result<DecideResult> {
        // Local to the transaction body, so a failed run leaves no half-filled result for the
        // caller.
        DecideResult attempt;
        ZELNOR_RETURN_IF_ERROR(DecideTx(db.WithTx(tx), ctx, input, *hash, now, buildActivityPayload,
                                        buildTaskPayload, attempt)
                                   .Run());
        return attempt;
      });
  // Covers the rows Run requires, such as a batch that does not exist or belongs to another task.
  if (!out && out.error().Is(orm::ErrRecordNotFound)) {
    return Fail(ErrAgentPlatformGenerationApprovalNotFound);
  }
  return out;
}

Result<std::optional<BatchPO>> GetAgentPlatformGenerationApprovalBatchByID(
    const Database& db, const Context& ctx, std::string_view batchID) {
  // A blank id gives an empty result without a query; it is not an error.
  if (BlankID(batchID)) return std::optional<BatchPO>();
  return decideReadBatch(
      ctx, db.DB.Model<BatchPO>().Where("batch_id = ?", std::string(TrimSpace(batchID))));
}

Result<std::optional<BatchPO>> GetActiveAgentPlatformGenerationApprovalBatch(
    const Database& db, const Context& ctx, std::string_view taskID) {
  if (BlankID(taskID)) return std::optional<BatchPO>();
  // Active means still open to decisions. If a task has several such batches, the oldest is
  // returned, and the smaller batch id decides between equal creation times.
  return decideReadBatch(
      ctx, db.DB.Model<BatchPO>()
               .Where("task_id = ? AND status IN (?, ?)", std::string(TrimSpace(taskID)),
                      std::string("pending"), std::string("partially_approved"))
               .Order("created_at ASC, batch_id ASC"));
}

}  // namespace zelnor::database
