/*
 * Stores a new batch with its members and makes it the task's open batch, in one transaction. The
 * request is trimmed and checked before any statement. PrepareTx then locks the task and run and
 * takes the first answer that applies: a replay of the stored batch, a conflict over a fallback
 * receipt, a rejection fence, a refusal because the task is not free, or the new rows. A fence is
 * a success that stores nothing, so callers must look at the RejectionFence fields before they
 * rely on a batch.
 */
#include "zelnor/database/native/generationbatches/native_prepare.h"

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>

#include "zelnor/database/errors.h"
#include "zelnor/database/id_lists.h"
#include "zelnor/database/native/generation/native_batches.h"
#include "zelnor/database/native/generationbatches/native_ops.h"
#include "zelnor/database/native/generationbatches/run_context.h"
#include "zelnor/orm/errors.h"
#include "zelnor/orm/session.h"

namespace zelnor::database {
namespace {

using PrepareBatchPO = AgentPlatformNativeGenerationBatchPO;
using PrepareMemberPO = AgentPlatformNativeGenerationMemberPO;
using PrepareMutation = AgentPlatformNativeGenerationMutation;

// Inclusive: 1 to 32 members pass, 0 or 33 are invalid input.
constexpr int kPrepareMaxMembers = 32;

Error prepareInvalid(std::string_view what) {
  return Error::New("prepare native generation batch: " + std::string(what));
}

// The request's own checks, before any statement; normalises the batch and the members in place.
Status prepareValidate(PrepareAgentPlatformNativeGenerationBatchInput& in, Time at) {
  PrepareBatchPO& b = in.Batch;
  // Trimming in place means that the checks, the replay comparison and the stored row all see the
  // same text. The JSON payload is not in the list and is stored as sent.
  for (std::string* s :
       {&b.BatchID, &b.TaskID, &b.AgentRunID, &b.ProjectID, &b.ThreadID, &b.PlatformConversationID,
        &b.PlatformSessionID, &b.StagedExecutionID, &b.CanvasID, &b.TargetType, &b.TargetID,
        &b.TargetLabel, &b.ApprovalMode, &b.PayloadHash}) {
    *s = internal::nativeBatchTrim(*s);
  }
  const int n = static_cast<int>(in.Members.size());
  if (b.BatchID.empty() || b.TaskID.empty() || b.AgentRunID.empty() || b.ProjectID.empty() ||
      b.ThreadID.empty() || b.UserID <= 0 || b.PlatformConversationID.empty() ||
      b.PlatformSessionID.empty() || b.StagedExecutionID.empty() || b.CanvasID.empty() ||
      (b.TargetType != "node" && b.TargetType != "group") || b.TargetID.empty() ||
      (b.ApprovalMode != "ask" && b.ApprovalMode != "auto") || b.PayloadHash.empty() ||
      b.PreparedPayloadJSON.text.empty() || n < 1 || n > kPrepareMaxMembers) {
    return prepareInvalid("invalid input");
  }
  // Whatever the caller put in these fields is overwritten, so a request cannot choose its own
  // status, revision or count.
  b.Status = "prepared";
  b.Revision = 1;
  b.MemberCount = n;
  b.CreatedAt = at;
  b.UpdatedAt = at;
  // Filled with trimmed node ids, so "n1" and " n1" in one request count as a duplicate.
  std::set<std::string> nodes;
  for (int i = 0; i < n; ++i) {
    // The input is taken by value but its members are pointers, so the trimming and the fields set
    // below change the caller's own objects, even when a later member is refused.
    PrepareMemberPO* m = in.Members[i];
    if (m == nullptr) return prepareInvalid("nil member");
    for (std::string* s :
         {&m->MemberID, &m->NodeID, &m->NodeInterface, &m->NodeLabel, &m->SpecHash}) {
      *s = internal::nativeBatchTrim(*s);
    }
    if (m->MemberID.empty() || m->NodeID.empty() || m->NodeInterface.empty() ||
        m->SpecHash.empty() || m->SpecJSON.text.empty()) {
      return prepareInvalid("invalid member");
    }
    if (!nodes.insert(m->NodeID).second) return prepareInvalid("duplicate node");
    m->BatchID = b.BatchID;
    // The request's order becomes the stored order, counted from 0.
    m->OrderIndex = i;
    m->Status = "pending";
    m->Revision = 1;
    m->CreatedAt = at;
    m->UpdatedAt = at;
  }
  // A node target has exactly one member, the target itself: target n1 with members n1 and n2 is
  // refused, and so is n2 alone. The member count was checked above, so Members[0] exists. A
  // group's target id is not compared with its members.
  if (b.TargetType == "node" && (n != 1 || in.Members[0]->NodeID != b.TargetID)) {
    return prepareInvalid("node target mismatch");
  }
  return Ok();
}

// A row read FOR UPDATE that must exist: none is ErrAgentPlatformNativeGenerationNotFound.
template <class Row, class... A>
Result<Row> prepareLock(const Database& db, const Context& ctx, const char* where,
                        const A&... args) {
  // The row lock lasts until the transaction ends, so what the caller checks on the row still
  // holds when it writes.
  ZELNOR_ASSIGN_OR_RETURN(std::optional<Row> row,
                          db.DB.Model<Row>().Where(where, args...).ForUpdate().FirstOrNone(ctx));
  if (!row) return Fail(ErrAgentPlatformNativeGenerationNotFound);
  return std::move(*row);
}

bool prepareAgrees(const AgentPlatformTaskPO& task, const AgentPlatformRunPO& run,
                   const PrepareBatchPO& b) {
  // Checks only that the request, run and task belong together. Whether the run is current and the
  // task free is left to prepareAdmit, so a stored batch can still be replayed when the task would
  // take no new one.
  return task.ExperienceVersion == 2 && run.TaskID == task.TaskID && run.ProjectID == b.ProjectID &&
         run.ThreadID == b.ThreadID && task.ProjectID == b.ProjectID &&
         task.ThreadID == b.ThreadID && task.UserID == b.UserID &&
         run.PlatformConversationID == b.PlatformConversationID &&
         run.PlatformSessionID == b.PlatformSessionID;
}

bool prepareSameRequest(const PrepareBatchPO& stored, const PrepareBatchPO& b) {
  // A replay answers with the stored row. Fields not compared here, such as the target label or
  // approval mode, therefore come back as first stored and not as repeated.
  return stored.TaskID == b.TaskID && stored.AgentRunID == b.AgentRunID &&
         stored.PayloadHash == b.PayloadHash && stored.StagedExecutionID == b.StagedExecutionID &&
         stored.CanvasID == b.CanvasID && stored.TargetType == b.TargetType &&
         stored.TargetID == b.TargetID;
}

// The task as a NativeGenerationTaskConflict unless it may take a new batch on this run.
Status prepareAdmit(const AgentPlatformTaskPO& task, const AgentPlatformRunPO& run) {
  // The run must be the task's current one, the task running with no cancellation requested, and
  // nothing else open on it. A task already holding b1 refuses b2 this way. The error carries all
  // these fields, so the caller can see which one stood in the way.
  if (task.CurrentRunID == run.RunID && task.Status == "running" &&
      !task.CancelRequestedAt.has_value() && task.ActiveQuestionID.empty() &&
      task.ActiveApprovalID.empty() && task.ActiveApprovalBatchID.empty() &&
      task.ActiveNativeHITLBatchID.empty()) {
    return Ok();
  }
  NativeGenerationTaskConflict c;
  c.TaskID = task.TaskID;
  c.CurrentRunID = task.CurrentRunID;
  c.TaskStatus = task.Status;
  c.ActiveQuestionID = task.ActiveQuestionID;
  c.ActiveApprovalID = task.ActiveApprovalID;
  c.ActiveApprovalBatchID = task.ActiveApprovalBatchID;
  c.ActiveNativeHITLBatchID = task.ActiveNativeHITLBatchID;
  c.CancelRequested = task.CancelRequestedAt.has_value();
  return c.AsError();
}

// Serves one attempt of one transaction. It keeps references to the handle, context and input, so
// it must not outlive the call that made it.
class PrepareTx {
 public:
  PrepareTx(const Database& db, const Context& ctx,
            const PrepareAgentPlatformNativeGenerationBatchInput& in, Time at)
      : db_(db), ctx_(ctx), in_(in), b_(in.Batch), at_(at) {}

  Status Run(PrepareMutation& out) {
    // Preparations of the same task queue on this lock. The batch lookup, the fences and the
    // admission below thus see what an earlier preparation committed, and two of them cannot both
    // find the task free.
    Result<AgentPlatformTaskPO> task =
        prepareLock<AgentPlatformTaskPO>(db_, ctx_, "task_id = ?", b_.TaskID);
    if (!task) return Fail(task.error());
    Result<AgentPlatformRunPO> run =
        prepareLock<AgentPlatformRunPO>(db_, ctx_, "run_id = ?", b_.AgentRunID);
    if (!run) return Fail(run.error());
    if (!prepareAgrees(*task, *run, b_)) return ErrAgentPlatformNativeGenerationConflict;
    if (Status st = RequireLegacyExecutionProtocol(&*run); !st) return Fail(st.error());
    // Copied, not moved: the checks below still need both rows, and the replay and fence answers
    // return these copies.
    out.Task = *task;
    out.Run = *run;

    // The replay must be looked up before the other checks. A first preparation leaves this batch
    // id on the task, so prepareAdmit would refuse the caller's own retry. A batch id already used
    // for another task is a conflict.
    ZELNOR_ASSIGN_OR_RETURN(
        std::optional<PrepareBatchPO> stored,
        db_.DB.Model<PrepareBatchPO>().Where("batch_id = ?", b_.BatchID).FirstOrNone(ctx_));
    if (stored) {
      if (!prepareSameRequest(*stored, b_)) return ErrAgentPlatformNativeGenerationConflict;
      Result<std::vector<PrepareMemberPO>> members =
          LockNativeGenerationMembers(db_, ctx_, stored->BatchID);
      if (!members) return Fail(members.error());
      out.Batch = std::move(*stored);
      out.Members = std::move(*members);
      out.Idempotent = true;
      return Ok();
    }

    // The request's time may come from the caller, and an old one would make an expired receipt
    // look live.
    const Time clock = db_.DB.Now();
    for (const PrepareMemberPO* m : in_.Members) {
      auto [receipt, found] = ReadAgentPlatformPrepareFallback(&*run, m->NodeID);
      // A receipt with a workflow run blocks its node whatever its expiry. Without one it blocks
      // only before the expiry: if that is 12:00, a request at 11:59 conflicts and one at exactly
      // 12:00 passes.
      if (found && (!receipt.WorkflowRunID.empty() || clock.Before(receipt.ExpiresAt))) {
        return ErrAgentPlatformNativeGenerationConflict;
      }
    }

    // The fences come before admission, so a fenced request gets its fence even if the task is
    // busy. The task-wide one goes first as it covers every node; memberFence then matters for
    // members rejected in a batch that was not rejected as a whole.
    Result<bool> fenced = taskWideFence(*task, out);
    if (!fenced) return Fail(fenced.error());
    if (*fenced) return Ok();
    fenced = memberFence(*task, out);
    if (!fenced) return Fail(fenced.error());
    if (*fenced) return Ok();

    if (Status st = prepareAdmit(*task, *run); !st) return Fail(st.error());
    PrepareBatchPO batch = b_;
    if (Status st = db_.DB.Create(ctx_, &batch); !st) return Fail(st.error());
    std::vector<PrepareMemberPO> members;
    for (const PrepareMemberPO* m : in_.Members) {
      // Rows are copied out of the request, which stays intact should the transaction run again.
      PrepareMemberPO row = *m;
      if (Status st = db_.DB.Create(ctx_, &row); !st) return Fail(st.error());
      members.push_back(std::move(row));
    }
    // Marks the task as taken: until this id is cleared, prepareAdmit refuses any other batch. The
    // save shares the transaction with the inserts, so neither is stored without the other.
    task->ActiveNativeHITLBatchID = batch.BatchID;
    task->Revision += 1;
    task->UpdatedAt = at_;
    if (Status st = db_.DB.Save(ctx_, &*task); !st) return Fail(st.error());
    out.Task = std::move(*task);
    out.Batch = std::move(batch);
    out.Members = std::move(members);
    return Ok();
  }

 private:
  // The most recently updated rejected batch of the task fences every node of the request.
  Result<bool> taskWideFence(const AgentPlatformTaskPO& task, PrepareMutation& out) {
    // The batch id breaks ties between equal times, so the same batch is reported each time.
    ZELNOR_ASSIGN_OR_RETURN(
        std::optional<PrepareBatchPO> rejected,
        db_.DB.Model<PrepareBatchPO>()
            .Where("task_id = ? AND status = ?", task.TaskID, std::string("rejected"))
            .Order("updated_at DESC, batch_id ASC")
            .FirstOrNone(ctx_));
    if (!rejected) return false;
    out.RejectionFenceBatchID = rejected->BatchID;
    // All requested nodes are listed, including those the rejected batch never contained.
    for (const PrepareMemberPO* m : in_.Members) out.RejectionFenceNodeIDs.push_back(m->NodeID);
    out.RejectionFenceTaskWide = true;
    out.Idempotent = true;
    return true;
  }

  // A member rejected before fences its node, and any node with the same interface and settings
  // hash that the task never had approved.
  Result<bool> memberFence(const AgentPlatformTaskPO& task, PrepareMutation& out) {
    // Newest batch first, so the first match in the loop below names the most recent rejection.
    std::vector<std::tuple<std::string, std::string, std::string, std::string>> rejected;
    Status st = db_.DB.Scan(
        ctx_, &rejected,
        "SELECT members.batch_id, members.node_id, members.node_interface, members.spec_hash "
        "FROM agent_platform_native_generation_members members "
        "JOIN agent_platform_native_generation_batches batches "
        "ON batches.batch_id = members.batch_id "
        "WHERE batches.task_id = ? AND members.status = ? "
        "ORDER BY batches.updated_at DESC, members.order_index ASC",
        task.TaskID, std::string("rejected"));
    if (!st) return Fail(st.error());
    if (rejected.empty()) return false;
    std::vector<std::string> requested;
    for (const PrepareMemberPO* m : in_.Members) requested.push_back(m->NodeID);
    // Requested nodes that the task had approved in some batch. Approval lifts only the match by
    // interface and hash; a node that was itself rejected stays fenced.
    std::vector<std::string> approvedList;
    st = db_.DB.Scan(ctx_, &approvedList,
                     "SELECT DISTINCT members.node_id "
                     "FROM agent_platform_native_generation_members members "
                     "JOIN agent_platform_native_generation_batches batches "
                     "ON batches.batch_id = members.batch_id "
                     "WHERE batches.task_id = ? AND members.status = ? AND ?",
                     task.TaskID, std::string("approved"),
                     IDIn(db_.DB, "members.node_id", requested));
    if (!st) return Fail(st.error());
    const std::set<std::string> approved(approvedList.begin(), approvedList.end());
    for (const PrepareMemberPO* m : in_.Members) {
      const bool wasApproved = approved.contains(m->NodeID);
      // Say n1 was rejected with hash h. A request for n1 is fenced whatever its settings; n2 with
      // the same interface and hash h is fenced too, unless n2 was approved before; n2 with
      // another hash passes.
      for (const auto& [batchID, nodeID, nodeInterface, specHash] : rejected) {
        if (nodeID == m->NodeID ||
            (!wasApproved && nodeInterface == m->NodeInterface && specHash == m->SpecHash)) {
          // The first fenced node in request order sets the batch id; later nodes may match
          // another batch without changing it.
          if (out.RejectionFenceBatchID.empty()) out.RejectionFenceBatchID = batchID;
          if (std::find(out.RejectionFenceNodeIDs.begin(), out.RejectionFenceNodeIDs.end(),
                        m->NodeID) == out.RejectionFenceNodeIDs.end()) {
            out.RejectionFenceNodeIDs.push_back(m->NodeID);
          }
          break;
        }
      }
    }
    // One fenced node stops the whole request: with n1 fenced and n2 not, nothing is stored and
    // only n1 is listed. The task-wide flag is not set here, which tells the two fences apart.
    if (out.RejectionFenceNodeIDs.empty()) return false;
    out.Idempotent = true;
    return true;
  }

  const Database& db_;
  const Context& ctx_;
  const PrepareAgentPlatformNativeGenerationBatchInput& in_;
  const PrepareBatchPO& b_;
  const Time at_;
};

}  // namespace

Result<AgentPlatformNativeGenerationMutation> PrepareAgentPlatformNativeGenerationBatch(
    const Database& db, const Context& ctx, PrepareAgentPlatformNativeGenerationBatchInput input) {
  // Fixed before the transaction starts, so batch, members and task share one time even if the
  // body runs more than once.
  const Time at = internal::nativeBatchTime(db, input.Batch.CreatedAt);
  if (Status st = prepareValidate(input, at); !st) return Fail(st.error());
  return internal::nativeBatchTransaction<PrepareMutation>(
      db, ctx, [&](const Database& tx, PrepareMutation& out) -> Status {
        return PrepareTx(tx, ctx, input, at).Run(out);
      });
}

}  // namespace zelnor::database
