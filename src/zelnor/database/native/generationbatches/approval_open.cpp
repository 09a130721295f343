/*
 * Opens a request for approval of generation nodes on a task, or answers it from what is already
 * stored. The entry point trims and validates its own copy of the input, then runs one transaction
 * that locks the task and its run, settles the session mode and sets aside members that already
 * hold an approved row. What remains is replayed from an existing batch, joined to the active
 * batch, reported as blocked by it, approved for the session, or opened as a new batch that puts
 * the task in waiting_user. Row ids are name-based UUIDs over the request's contents, so a
 * repeated request computes the same ids and finds its earlier rows. The locked task, the narrowed
 * member list and the result under construction are shared by all these steps, so their order
 * matters.
 */
#include "zelnor/database/native/generationbatches/approval_open.h"

#include <algorithm>
#include <set>
#include <string>
#include <utility>

#include "zelnor/base/ids.h"
#include "zelnor/base/json/reader.h"
#include "zelnor/base/strconv.h"
#include "zelnor/base/strings.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/native/generation/approvals.h"
#include "zelnor/database/native/generation/session_mode.h"
#include "zelnor/database/native/generationbatches/approval_open_internal.h"
#include "zelnor/database/native/generationbatches/approval_rows.h"
#include "zelnor/database/native/generationbatches/narration.h"
#include "zelnor/database/native/generationbatches/narration_internal.h"
#include "zelnor/nativeprotocol/errors.h"
#include "zelnor/orm/errors.h"
#include "zelnor/orm/session.h"

namespace zelnor::database {
namespace {

using ApprovalPO = AgentPlatformGenerationApprovalPO;
using BatchPO = AgentPlatformGenerationApprovalBatchPO;
using MemberInput = OpenAgentPlatformGenerationApprovalBatchMemberInput;
using OpenResult = AgentPlatformGenerationApprovalBatchMutationResult;

// This bounds both the members of one request and the size a batch may reach through joins.
constexpr size_t kOpenMaxMembers = 32;
// Limits count Unicode code points, not bytes, so 128 three-byte characters still fit.
constexpr size_t kOpenMaxID = 128;
constexpr size_t kOpenMaxLabel = 256;

Error openInvalid(std::string_view what) {
  return Error::New("open generation approval batch: " + std::string(what));
}

void openTrim(std::string& s) { s = std::string(TrimSpace(s)); }

// Repeated object keys are accepted with the last one winning, so only text that does not parse at
// all is rejected here.
bool openJSONValid(std::string_view text) {
  json::ReadOptions options;
  options.duplicates = json::Duplicates::kLastWins;
  return json::Parse(text, options).has_value();
}

// Whether every text of the request is what a text column holds (valid UTF-8 without a NUL byte).
bool openTextsStorable(const OpenAgentPlatformGenerationApprovalBatchInput& in) {
  for (const std::string* s : {&in.TaskID, &in.AgentRunID, &in.WorkflowRunID, &in.Kind,
                               &in.CanvasID, &in.GroupID, &in.GroupLabel, &in.FallbackMode}) {
    if (!StorableText(*s)) return false;
  }
  auto member = [](const MemberInput& m) {
    for (const std::string* s :
         {&m.NodeRunID, &m.NodeID, &m.NodeInterface, &m.NodeLabel, &m.SpecJSON, &m.SpecHash}) {
      if (!StorableText(*s)) return false;
    }
    return true;
  };
  if (in.AutoMember.has_value() && !member(*in.AutoMember)) return false;
  return std::all_of(in.Members.begin(), in.Members.end(), member);
}

// Trims a member in place and checks it.
bool openMemberValid(MemberInput& m) {
  openTrim(m.NodeRunID);
  openTrim(m.NodeID);
  openTrim(m.NodeInterface);
  openTrim(m.NodeLabel);
  openTrim(m.SpecHash);
  // SpecJSON is parsed but, unlike the other texts, not trimmed, so the stored settings keep the
  // caller's exact text. NodeLabel is the one text that may be empty.
  if (m.NodeRunID.empty() || m.NodeID.empty() || m.NodeInterface.empty() || m.SpecHash.empty() ||
      m.SpecSchemaVersion != 2 || m.SpecJSON.empty() || !openJSONValid(m.SpecJSON)) {
    return false;
  }
  // Lengths are measured after trimming, so surrounding blanks do not use up the limit.
  for (const std::string* id : {&m.NodeRunID, &m.NodeID, &m.NodeInterface, &m.SpecHash}) {
    if (CountRunes(*id) > kOpenMaxID) return false;
  }
  return CountRunes(m.NodeLabel) <= kOpenMaxLabel;
}

// The UUID is computed from the name alone and the prefix is only put in front. Two ids built from
// the same name therefore share their UUID part, and names must differ wherever that is unwanted.
std::string openUUID(std::string_view prefix, std::string_view name) {
  return std::string(prefix) + UUIDv5(kNamespaceOID, name);
}

// Whether a stored approval stands for the candidate: same interface and settings (settings hash
// and node id matched by the query or the caller).
bool openSameSpec(const ApprovalPO& row, const MemberInput& m) {
  // A matching hash is not taken as proof of matching settings: the stored settings are compared
  // as well, and a difference counts as another spec.
  return row.NodeInterface == m.NodeInterface &&
         EqualAgentPlatformGenerationApprovalSpecJSON(row.SpecJSON.text, m.SpecJSON);
}

// The active approval batch is deliberately not part of this test, because joinOrBlock applies it
// while such a batch is active. The native batch is tested separately, since session approvals do
// not depend on it.
bool openTaskFree(const AgentPlatformTaskPO& task) {
  return !internal::approvalTaskCancelRequested(task) && task.ActiveQuestionID.empty() &&
         task.ActiveApprovalID.empty();
}

// A native generation batch holds the task: no approval batch may open or grow beside it.
bool openNativeBarrier(const AgentPlatformTaskPO& task) {
  return !task.ActiveNativeHITLBatchID.empty();
}

// A member row of a batch (or, turned by the caller, a session approval).
ApprovalPO openMemberRow(const AgentPlatformTaskPO& task, const AgentPlatformRunPO& run,
                         const OpenAgentPlatformGenerationApprovalBatchInput& input,
                         const MemberInput& m, std::string approvalID, std::string batchID,
                         int32_t position, Time now) {
  ApprovalPO row;
  row.ApprovalID = std::move(approvalID);
  row.TaskID = task.TaskID;
  row.BatchID = std::move(batchID);
  row.BatchOrderIndex = position;
  row.AgentRunID = run.RunID;
  row.WorkflowRunID = input.WorkflowRunID;
  row.NodeRunID = m.NodeRunID;
  row.NodeID = m.NodeID;
  row.NodeInterface = m.NodeInterface;
  row.NodeLabel = m.NodeLabel;
  // Source and status are those of a row still waiting for the user's decision; approveForSession
  // overwrites both, along with the id, batch id and position.
  row.AuthorizationSource = "user";
  row.SpecSchemaVersion = m.SpecSchemaVersion;
  row.SpecJSON = orm::Json(m.SpecJSON);
  row.SpecHash = m.SpecHash;
  row.Status = "pending";
  row.Revision = 1;
  row.CreatedAt = now;
  row.UpdatedAt = now;
  return row;
}

// The replay of a batch found by its id: every remaining candidate must be one of its members.
Result<bool> openMembersMatch(const std::vector<ApprovalPO>& members, const BatchPO& batch,
                              const std::vector<MemberInput>& candidates) {
  // The loaded rows are compared with the count stored on the batch, not with the number of
  // candidates. A batch opened for n1 and later joined by n2 has two members and still matches a
  // replay that asks for n1 alone.
  if (members.size() != static_cast<size_t>(batch.MemberCount)) return false;
  for (const MemberInput& c : candidates) {
    auto it = std::find_if(members.begin(), members.end(),
                           [&](const ApprovalPO& m) { return m.NodeID == c.NodeID; });
    if (it == members.end() || it->SpecHash != c.SpecHash || !openSameSpec(*it, c)) return false;
  }
  return true;
}

// Holds the state of one attempt inside a transaction. Run is meant to be called once per object,
// because it narrows the caller's input and changes the locked task as it goes.
class OpenTx {
 public:
  OpenTx(const Database& db, const Context& ctx, OpenAgentPlatformGenerationApprovalBatchInput& in,
         Time now, const AgentPlatformActivitySnapshotBuilder& buildActivity,
         const AgentPlatformTaskBuilder& buildTask, OpenResult& out)
      : db_(db),
        ctx_(ctx),
        in_(in),
        now_(now),
        buildActivity_(buildActivity),
        buildTask_(buildTask),
        out_(out) {}

  // Takes the locks in a fixed order: task, run, session mode, approved rows, then batch. Keep
  // that order when adding steps, since transactions that lock the same rows in different orders
  // can deadlock. Success does not imply a new batch; the caller has to look at which fields of
  // the result are filled.
  Status Run() {
    Result<AgentPlatformTaskPO> task = LockAgentPlatformTask(db_, ctx_, in_.TaskID);
    if (!task) return Fail(task.error());
    task_ = std::move(*task);
    if (Status st = db_.DB.Model<AgentPlatformRunPO>()
                        .Where("run_id = ? AND task_id = ?", in_.AgentRunID, task_.TaskID)
                        .ForUpdate()
                        .First(ctx_, &run_);
        !st) {
      return Fail(st.error());
    }
    // The run must belong to the task's project and thread. The user id must be positive because
    // it is part of the key under which the session mode is looked up.
    if (run_.ProjectID != task_.ProjectID || run_.ThreadID != task_.ThreadID || task_.UserID <= 0) {
      return ErrAgentPlatformGenerationApprovalConflict;
    }
    if (Status st = sessionMode(); !st) return Fail(st.error());
    std::vector<MemberInput> candidates = in_.Members;
    // In auto mode the extra member is authorized along with the requested ones. It is compared by
    // node and hash, so a copy of a requested member is not added twice.
    if (out_.SessionMode == kGenerationApprovalModeAuto && in_.AutoMember.has_value()) {
      const MemberInput& a = *in_.AutoMember;
      if (std::none_of(candidates.begin(), candidates.end(), [&](const MemberInput& m) {
            return m.NodeID == a.NodeID && m.SpecHash == a.SpecHash;
          })) {
        candidates.push_back(a);
      }
    }
    std::vector<MemberInput> remaining;
    // Splits the candidates: those with an approved row are returned as authorized, the others go
    // on. If n1 is approved and n2 is not, only n2 reaches the batch steps.
    for (const MemberInput& c : candidates) {
      Result<std::optional<ApprovalPO>> found =
          internal::lockApprovedApproval(db_, ctx_, task_.TaskID, c.NodeID, c.SpecHash);
      if (!found) return Fail(found.error());
      if (!found->has_value()) {
        remaining.push_back(c);
        continue;
      }
      // An approved row with the same node and hash but different settings must not authorize the
      // candidate, and it is not treated as absent either.
      if (!openSameSpec(**found, c)) return ErrAgentPlatformGenerationApprovalConflict;
      out_.AuthorizedMembers.push_back(std::move(**found));
    }
    // Set before the early returns so that the replay and blocked answers also carry the locked
    // task. Paths that change the task assign it again.
    out_.Task = task_;
    if (remaining.empty()) return Ok();
    // The identity has to be computed after this narrowing. For a group of n1 and n2 with n1
    // already approved, the batch id is derived from n2 alone.
    in_.Members = std::move(remaining);
    identity_ = BuildGenerationApprovalBatchIdentity(in_);

    Result<std::optional<BatchPO>> replayed =
        internal::lockApprovalBatch(db_, ctx_, identity_.BatchID, task_.TaskID);
    if (!replayed) return Fail(replayed.error());
    // The replay check comes before the active-batch check. Otherwise a retry of the request that
    // opened the active batch would be handled as a join or a block.
    if (replayed->has_value()) return replay(std::move(**replayed));
    // This applies in auto mode too: while a batch is active, no session approval is created
    // beside it.
    if (!task_.ActiveApprovalBatchID.empty()) return joinOrBlock();
    if (task_.CurrentRunID != run_.RunID || task_.Status != "running" || !openTaskFree(task_)) {
      return ErrAgentPlatformGenerationApprovalConflict;
    }
    // Session approvals neither open a batch nor make the task wait, so they are created before
    // the native batch is considered.
    if (out_.SessionMode == kGenerationApprovalModeAuto) return approveForSession();
    if (openNativeBarrier(task_)) return ErrAgentPlatformGenerationApprovalConflict;
    return openBatch();
  }

 private:
  // Decides the mode in three steps: a version 2 task with the auto policy wins without reading
  // the stored mode, then comes the stored row, then a new default built from FallbackMode.
  // FallbackMode therefore has no effect once a row exists.
  Status sessionMode() {
    if (task_.ExperienceVersion == 2 && task_.GenerationApprovalPolicy == "auto") {
      out_.SessionMode = std::string(kGenerationApprovalModeAuto);
      return Ok();
    }
    Result<std::optional<AgentPlatformGenerationApprovalSessionModePO>> mode =
        LockGenerationApprovalSessionMode(db_, ctx_, task_.ProjectID, task_.ThreadID, task_.UserID);
    if (!mode) return Fail(mode.error());
    if (mode->has_value()) {
      out_.SessionMode = (*mode)->Mode;
      return Ok();
    }
    Result<AgentPlatformGenerationApprovalSessionModePO> created =
        EnsureGenerationApprovalSessionModeDefault(db_, ctx_, task_.ProjectID, task_.ThreadID,
                                                   task_.UserID, in_.FallbackMode, run_.RunID,
                                                   now_);
    if (!created) return Fail(created.error());
    // The mode is taken from the returned row rather than from the input, so the answer agrees
    // with what the helper reports as stored.
    out_.SessionMode = created->Mode;
    return Ok();
  }

  // The found batch, its members and activity, Idempotent.
  Status answerReplay(BatchPO batch, std::vector<ApprovalPO> members) {
    Result<std::optional<AgentPlatformActivityPO>> activity =
        internal::readApprovalActivity(db_, ctx_, batch.ActivityID, task_.TaskID);
    if (!activity) return Fail(activity.error());
    out_.Batch = std::move(batch);
    out_.Members = std::move(members);
    out_.Activity = std::move(*activity);
    out_.Idempotent = true;
    return Ok();
  }

  // Answers with the stored batch whatever its status and writes nothing. A batch with the same id
  // whose members no longer fit the request is a conflict.
  Status replay(BatchPO batch) {
    Result<std::vector<ApprovalPO>> members =
        LockGenerationApprovalBatchMembers(db_, ctx_, batch.BatchID);
    if (!members) return Fail(members.error());
    Result<bool> match = openMembersMatch(*members, batch, in_.Members);
    if (!match) return Fail(match.error());
    if (!*match) return ErrAgentPlatformGenerationApprovalConflict;
    return answerReplay(std::move(batch), std::move(*members));
  }

  // Being blocked is a successful outcome: the caller recognises it by BlockingBatch being set
  // while Batch and Members are not filled.
  Status block(BatchPO batch) {
    out_.BlockingBatch = std::move(batch);
    return Ok();
  }

  // Adds one run_nodes member to the active batch, or reports that batch as blocking. Stored state
  // that contradicts itself gives an error, while a sound batch that merely cannot take this
  // member gives a block.
  Status joinOrBlock() {
    Result<std::optional<BatchPO>> open =
        internal::lockApprovalBatch(db_, ctx_, task_.ActiveApprovalBatchID, task_.TaskID);
    if (!open) return Fail(open.error());
    // The task names an active batch, so a missing row is an error and not a reason to open
    // another one.
    if (!open->has_value()) return Fail(orm::ErrRecordNotFound);
    BatchPO batch = std::move(**open);
    if (task_.Status != "waiting_user" || !internal::approvalBatchOpen(batch.Status)) {
      return ErrAgentPlatformGenerationApprovalConflict;
    }
    // Joining needs both sides to be run_nodes, a batch that is still pending, the same run and
    // canvas, and a task not held by anything else.
    if (in_.Kind != "run_nodes" || batch.Kind != "run_nodes" || batch.Status != "pending" ||
        batch.AgentRunID != run_.RunID || batch.CanvasID != in_.CanvasID ||
        task_.CurrentRunID != run_.RunID || !openTaskFree(task_) || openNativeBarrier(task_)) {
      return block(std::move(batch));
    }
    Result<std::vector<ApprovalPO>> members =
        LockGenerationApprovalBatchMembers(db_, ctx_, batch.BatchID);
    if (!members) return Fail(members.error());
    if (members->size() != static_cast<size_t>(batch.MemberCount)) {
      return ErrAgentPlatformGenerationApprovalConflict;
    }
    const MemberInput& joining = in_.Members.front();
    auto same = std::find_if(members->begin(), members->end(),
                             [&](const ApprovalPO& m) { return m.NodeID == joining.NodeID; });
    // A node can appear only once in a batch. The same node with the same spec is a repeated
    // request and gets the stored answer; with another spec it has to wait until this batch is
    // done.
    if (same != members->end()) {
      if (same->SpecHash == joining.SpecHash && openSameSpec(*same, joining)) {
        return answerReplay(std::move(batch), std::move(*members));
      }
      return block(std::move(batch));
    }
    // With 32 members the batch is full; the last member that can join is the one that finds 31
    // and takes position 31.
    if (members->size() >= kOpenMaxMembers) return block(std::move(batch));
    Result<std::optional<ApprovalPO>> approved =
        internal::lockApprovedApproval(db_, ctx_, task_.TaskID, joining.NodeID, joining.SpecHash);
    if (!approved) return Fail(approved.error());
    // Run already set aside candidates with an approved row, so finding one at this point is
    // treated as a conflict.
    if (approved->has_value()) return ErrAgentPlatformGenerationApprovalConflict;

    ApprovalPO member = openMemberRow(
        task_, run_, in_, joining,
        generationApprovalJoiningMemberID(batch.BatchID, joining.NodeID, joining.SpecHash),
        batch.BatchID, static_cast<int32_t>(members->size()), now_);
    batch.MemberCount += 1;
    batch.Revision += 1;
    batch.UpdatedAt = now_;
    Result<std::optional<AgentPlatformActivityPO>> locked =
        internal::lockApprovalActivity(db_, ctx_, batch.ActivityID, task_.TaskID);
    if (!locked) return Fail(locked.error());
    if (!locked->has_value()) return Fail(orm::ErrRecordNotFound);
    AgentPlatformActivityPO activity = std::move(**locked);
    // The batch and its activity advance their revisions together, and the batch was already
    // raised above. If it went from 3 to 4, the activity must still be at 3; any other value means
    // the two have drifted apart.
    if (activity.Status != "running" || activity.Revision != batch.Revision - 1) {
      return ErrAgentPlatformGenerationApprovalConflict;
    }
    // Appended before the display is built, so that the display includes the new member.
    members->push_back(member);
    activity.Revision = batch.Revision;
    activity.UpdatedAt = now_;
    Result<std::string> display = BuildGenerationApprovalBatchDisplayJSON(batch, *members);
    if (!display) return Fail(display.error());
    activity.DisplayPayloadJSON = orm::Json(std::move(*display));

    // The payload and the event are built before the first write, so a failing builder ends the
    // join before any of its rows are stored.
    Result<std::string> payload = buildActivity_(task_, activity);
    if (!payload) return Fail(payload.error());
    Result<AgentPlatformActivityEventPO> event = internal::approvalSnapshotEvent(
        task_, activity,
        "generation_approval_batch_join:" + batch.BatchID + ":" + member.ApprovalID, run_.RunID,
        now_, std::move(*payload));
    if (!event) return Fail(event.error());

    if (Status st = db_.DB.Create(ctx_, &member); !st) return Fail(st.error());
    if (Status st = db_.DB.Save(ctx_, &batch); !st) return Fail(st.error());
    if (Status st = db_.DB.Save(ctx_, &activity); !st) return Fail(st.error());
    if (Status st = db_.DB.Save(ctx_, &task_); !st) return Fail(st.error());
    if (Status st = InsertAgentPlatformActivityEvents(db_, ctx_, {*event}); !st) {
      return Fail(st.error());
    }
    out_.Task = task_;
    out_.Batch = std::move(batch);
    out_.Members = std::move(*members);
    out_.Activity = std::move(activity);
    out_.Events.push_back(std::move(*event));
    return Ok();
  }

  // Builds pending rows in request order. The order index is the place in the narrowed list, so
  // with n1 already approved, n2 gets position 0.
  std::vector<ApprovalPO> memberRows() const {
    std::vector<ApprovalPO> rows;
    for (size_t i = 0; i < in_.Members.size(); ++i) {
      const MemberInput& m = in_.Members[i];
      rows.push_back(
          openMemberRow(task_, run_, in_, m,
                        GenerationApprovalBatchMemberID(identity_.Identity, m.NodeID, m.SpecHash),
                        identity_.BatchID, static_cast<int32_t>(i), now_));
    }
    return rows;
  }

  // Approves the remaining members at once on the strength of the session mode. The rows belong to
  // no batch, the task keeps its status, and no activity or event is produced.
  Status approveForSession() {
    std::vector<ApprovalPO> rows = memberRows();
    for (ApprovalPO& row : rows) {
      // The batch member id is replaced by one that depends only on task, node and hash, so the
      // approval is not tied to a particular workflow run or group.
      row.ApprovalID = generationApprovalSessionApprovalID(task_.TaskID, row.NodeID, row.SpecHash);
      row.BatchID.clear();
      row.BatchOrderIndex = 0;
      row.Status = "approved";
      row.AuthorizationSource = "session";
      row.DecidedAt = now_;
      // Looked up again right before the insert: an approved row with the same settings takes the
      // place of the new one, and one with different settings is a conflict.
      Result<std::optional<ApprovalPO>> found =
          internal::lockApprovedApproval(db_, ctx_, task_.TaskID, row.NodeID, row.SpecHash);
      if (!found) return Fail(found.error());
      if (found->has_value()) {
        if ((*found)->NodeInterface != row.NodeInterface ||
            !EqualAgentPlatformGenerationApprovalSpecJSON((*found)->SpecJSON.text,
                                                          row.SpecJSON.text)) {
          return ErrAgentPlatformGenerationApprovalConflict;
        }
        row = std::move(**found);
        continue;
      }
      if (Status st = db_.DB.Create(ctx_, &row); !st) return Fail(st.error());
    }
    // The rows are copied here before the next line moves them away; swapping the two lines would
    // leave nothing to copy.
    out_.AuthorizedMembers.insert(out_.AuthorizedMembers.end(), rows.begin(), rows.end());
    out_.Members = std::move(rows);
    return Ok();
  }

  // Opens a new batch in three stages: close the running narration and fill the rows in memory,
  // build all payloads and events, then write. The task is changed between the first two stages so
  // that the snapshots already describe a waiting task.
  Status openBatch() {
    Result<AgentPlatformNarrationSeal> seal =
        CloseAgentPlatformNarrationForGenerationApproval(db_, ctx_, task_, now_);
    if (!seal) return Fail(seal.error());

    BatchPO batch;
    batch.BatchID = identity_.BatchID;
    batch.TaskID = task_.TaskID;
    batch.ActivityID = GenerationApprovalBatchActivityID(identity_.Identity);
    batch.AgentRunID = run_.RunID;
    batch.WorkflowRunID = in_.WorkflowRunID;
    batch.Kind = in_.Kind;
    batch.CanvasID = in_.CanvasID;
    batch.GroupID = in_.GroupID;
    batch.GroupLabel = in_.GroupLabel;
    batch.Status = "pending";
    batch.Revision = 1;
    batch.MemberCount = static_cast<int32_t>(in_.Members.size());
    batch.CreatedAt = now_;
    batch.UpdatedAt = now_;
    std::vector<ApprovalPO> members = memberRows();

    AgentPlatformActivityPO activity;
    activity.ActivityID = batch.ActivityID;
    activity.TaskID = task_.TaskID;
    activity.RunID = run_.RunID;
    activity.Kind = "generation_approval";
    activity.Status = "running";
    // Starts equal to the batch revision; joinOrBlock later refuses to join if the two differ.
    activity.Revision = batch.Revision;
    activity.SourceType = "workflow_generation_approval_batch";
    activity.SourceID = batch.BatchID;
    activity.StartedAt = now_;
    activity.CreatedAt = now_;
    activity.UpdatedAt = now_;
    Result<std::string> display = BuildGenerationApprovalBatchDisplayJSON(batch, members);
    if (!display) return Fail(display.error());
    activity.DisplayPayloadJSON = orm::Json(std::move(*display));

    // Numbering takes the task as well as the activity, so it has to happen before the payloads
    // are built from both.
    NumberAgentPlatformActivity(task_, activity);
    task_.Status = "waiting_user";
    task_.ActiveApprovalBatchID = batch.BatchID;
    task_.Revision += 1;
    task_.UpdatedAt = now_;

    Result<std::string> openPayload = buildActivity_(task_, activity);
    if (!openPayload) return Fail(openPayload.error());
    Result<std::string> taskPayload = buildTask_(task_);
    if (!taskPayload) return Fail(taskPayload.error());
    // All payloads are built before the first event is created, so every builder is given the task
    // as it stood at this point.
    std::vector<std::string> sealedPayloads;
    for (const AgentPlatformActivityPO& sealed : seal->Activities) {
      Result<std::string> p = buildActivity_(task_, sealed);
      if (!p) return Fail(p.error());
      sealedPayloads.push_back(std::move(*p));
    }
    // Events are listed as closed narration first, then the opened batch, then the waiting task.
    // With two narration activities closed, that makes four events.
    std::vector<AgentPlatformActivityEventPO> events;
    for (size_t i = 0; i < seal->Activities.size(); ++i) {
      const AgentPlatformActivityPO& sealed = seal->Activities[i];
      Result<AgentPlatformActivityEventPO> ev = internal::approvalSnapshotEvent(
          task_, sealed,
          "generation_approval_batch_barrier:" + batch.BatchID + ":" + sealed.ActivityID,
          sealed.RunID, now_, std::move(sealedPayloads[i]));
      if (!ev) return Fail(ev.error());
      events.push_back(std::move(*ev));
    }
    Result<AgentPlatformActivityEventPO> opened = internal::approvalSnapshotEvent(
        task_, activity, "generation_approval_batch_open:" + batch.BatchID, run_.RunID, now_,
        std::move(*openPayload));
    if (!opened) return Fail(opened.error());
    events.push_back(std::move(*opened));
    Result<AgentPlatformActivityEventPO> waiting =
        internal::approvalTaskEvent(task_, "generation_approval_batch_waiting:" + batch.BatchID,
                                    run_.RunID, now_, std::move(*taskPayload));
    if (!waiting) return Fail(waiting.error());
    events.push_back(std::move(*waiting));

    if (Status st = db_.DB.Create(ctx_, &batch); !st) return Fail(st.error());
    // The chunk size equals the member count, so the rows go in as one chunk. It cannot be zero,
    // because Run returns earlier when no member remains.
    if (Status st = db_.DB.CreateInBatches(ctx_, &members, members.size()); !st) {
      return Fail(st.error());
    }
    if (Status st = db_.DB.Create(ctx_, &activity); !st) return Fail(st.error());
    if (Status st = saveAgentPlatformNarrationSeal(db_, ctx_, *seal); !st) return Fail(st.error());
    if (Status st = db_.DB.Save(ctx_, &task_); !st) return Fail(st.error());
    if (Status st = InsertAgentPlatformActivityEvents(db_, ctx_, events); !st) {
      return Fail(st.error());
    }
    out_.Task = task_;
    out_.Batch = std::move(batch);
    out_.Members = std::move(members);
    out_.Activity = std::move(activity);
    out_.Events = std::move(events);
    return Ok();
  }

  // The references must outlive the object. The input is not read-only: Run replaces its member
  // list, and the later steps and the identity rely on the narrowed list.
  const Database& db_;
  const Context& ctx_;
  OpenAgentPlatformGenerationApprovalBatchInput& in_;
  const Time now_;
  const AgentPlatformActivitySnapshotBuilder& buildActivity_;
  const AgentPlatformTaskBuilder& buildTask_;
  OpenResult& out_;
  AgentPlatformTaskPO task_;
  AgentPlatformRunPO run_;
  GenerationApprovalBatchIdentity identity_;
};

}  // namespace

// Normalises the input in place and checks it; the transaction relies on the trimmed values and
// does not trim again. On failure the input may be left partly trimmed.
Status validateGenerationApprovalBatchOpenInput(
    OpenAgentPlatformGenerationApprovalBatchInput* input) {
  if (input == nullptr) return openInvalid("input is required");
  OpenAgentPlatformGenerationApprovalBatchInput& in = *input;
  if (!openTextsStorable(in)) {
    // This error wraps ErrInvalid so that callers can match it; the other failures here are plain
    // messages.
    return Errorf("open generation approval batch: %w: text with a NUL byte or invalid UTF-8",
                  nativeprotocol::ErrInvalid);
  }
  for (std::string* s : {&in.TaskID, &in.AgentRunID, &in.WorkflowRunID, &in.Kind, &in.CanvasID,
                         &in.GroupID, &in.GroupLabel, &in.FallbackMode}) {
    openTrim(*s);
  }
  if (in.TaskID.empty() || in.AgentRunID.empty() || in.WorkflowRunID.empty() ||
      in.CanvasID.empty() || (in.Kind != "run_nodes" && in.Kind != "run_group") ||
      (in.FallbackMode != kGenerationApprovalModeAsk &&
       in.FallbackMode != kGenerationApprovalModeAuto) ||
      in.Members.empty() || in.Members.size() > kOpenMaxMembers) {
    return openInvalid("invalid identity or member count");
  }
  // Kind and FallbackMode need no length check, since they were just matched against fixed values.
  if (CountRunes(in.GroupLabel) > kOpenMaxLabel) return openInvalid("identity exceeds bounds");
  for (const std::string* id :
       {&in.TaskID, &in.AgentRunID, &in.WorkflowRunID, &in.CanvasID, &in.GroupID}) {
    if (CountRunes(*id) > kOpenMaxID) return openInvalid("identity exceeds bounds");
  }
  if (in.Kind == "run_nodes" &&
      (in.Members.size() != 1 || !in.GroupID.empty() || !in.GroupLabel.empty())) {
    return openInvalid("run_nodes opens one member and forbids group identity");
  }
  if (in.Kind == "run_group" && in.GroupID.empty()) {
    return openInvalid("run_group requires group_id");
  }
  // Duplicates are detected on trimmed ids, so "n1" and " n1 " collide. One node may not appear
  // twice even with different hashes, because members are later looked up by node id alone.
  std::set<std::string> nodes;
  for (MemberInput& m : in.Members) {
    if (!openMemberValid(m)) return openInvalid("invalid member");
    if (!nodes.insert(m.NodeID).second) return openInvalid("duplicate node_id");
  }
  // The auto member is checked on its own and not against the set above; Run compares it with the
  // members when the mode is auto.
  if (in.AutoMember.has_value() && !openMemberValid(*in.AutoMember)) {
    return openInvalid("invalid member");
  }
  return Ok();
}

// Joins the request's parts in member order, so reordering members gives another batch id. Task
// t1, workflow run w1, run_group g1 and members n1/h1 and n2/h2 give
// "t1:w1:run_group:g1:n1:h1:n2:h2"; a run_nodes request leaves the group part empty, as in
// "t1:w1:run_nodes::n1:h1". Changing this format changes the ids of repeated requests, which would
// then miss their stored batch.
GenerationApprovalBatchIdentity BuildGenerationApprovalBatchIdentity(
    const OpenAgentPlatformGenerationApprovalBatchInput& input) {
  GenerationApprovalBatchIdentity id;
  id.Identity = input.TaskID + ":" + input.WorkflowRunID + ":" + input.Kind + ":" + input.GroupID;
  for (const MemberInput& m : input.Members) {
    id.Identity += ":" + m.NodeID + ":" + m.SpecHash;
  }
  id.BatchID = openUUID("approval_batch_", id.Identity);
  return id;
}

// The text before the identity keeps the UUID part different from that of the batch id, which is
// computed from the identity alone.
std::string GenerationApprovalBatchActivityID(std::string_view identity) {
  return openUUID("activity_", "generation-approval-batch-activity:" + std::string(identity));
}

std::string GenerationApprovalBatchMemberID(std::string_view identity, std::string_view nodeID,
                                            std::string_view specHash) {
  return openUUID("approval_",
                  std::string(identity) + ":" + std::string(nodeID) + ":" + std::string(specHash));
}

// A joining member is not part of the identity the batch was opened with, so the batch id takes
// its place. Joining n2 with hash h2 to batch b1 hashes "b1:n2:h2", and repeating the join gives
// the same id.
std::string generationApprovalJoiningMemberID(std::string_view batchID, std::string_view nodeID,
                                              std::string_view specHash) {
  return GenerationApprovalBatchMemberID(batchID, nodeID, specHash);
}

// The leading text separates these names from those of batch members, which share the "approval_"
// prefix.
std::string generationApprovalSessionApprovalID(std::string_view taskID, std::string_view nodeID,
                                                std::string_view specHash) {
  return openUUID("approval_", "session-generation-approval:" + std::string(taskID) + ":" +
                                   std::string(nodeID) + ":" + std::string(specHash));
}

// Takes the input by value, because validation trims it and the transaction shortens its member
// list; the caller's object stays as it was.
Result<OpenResult> OpenAgentPlatformGenerationApprovalBatch(
    const Database& db, const Context& ctx, OpenAgentPlatformGenerationApprovalBatchInput input,
    const AgentPlatformActivitySnapshotBuilder& buildActivityPayload,
    const AgentPlatformTaskBuilder& buildTaskPayload) {
  if (Status st = validateGenerationApprovalBatchOpenInput(&input); !st) return Fail(st.error());
  // Checked before the transaction starts, so a missing builder is reported without taking any
  // lock.
  if (!buildActivityPayload || !buildTaskPayload) {
    return Fail(openInvalid("payload builders are required"));
  }
  // One timestamp serves every row and event of the request, so their times agree exactly.
  const Time now = NormalizeAgentPlatformGenerationApprovalTime(input.OccurredAt);
  return db.DB.Transaction<OpenResult>(ctx, [&](orm::Session& tx) -> Result<OpenResult> {
    // The result is local to the callback, so a failing run returns only its error and no
    // half-filled result.
    OpenResult attempt;
    ZELNOR_RETURN_IF_ERROR(
        OpenTx(db.WithTx(tx), ctx, input, now, buildActivityPayload, buildTaskPayload, attempt)
            .Run());
    return attempt;
  });
}

}  // namespace zelnor::database
