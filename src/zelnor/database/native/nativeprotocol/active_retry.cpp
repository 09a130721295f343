/*
 * Stores a user's retry of a protocol member as one task command row, which is created pending and
 * settled exactly once as "succeeded", with the real outcome in its JSON payload. Creating the row
 * also fills in the caller's receipt; later operations load the row under a lock, check it against
 * that receipt, let the caller act, and copy the row's current state back onto the receipt. Rows
 * read back pass through one decoder that refuses payloads disagreeing with their columns, so the
 * other functions rely on its checks. Functions that take a session expect an open transaction,
 * because the row locks and the rollback of partial work depend on it.
 */
#include "zelnor/database/native/nativeprotocol/active_retry.h"

#include <string>
#include <utility>

#include "zelnor/base/strings.h"
#include "zelnor/database/native/nativeprotocol/active_retry_internal.h"
#include "zelnor/database/native/nativeprotocol/preparation.h"
#include "zelnor/database/native/nativeprotocol/preparation_internal.h"
#include "zelnor/database/native/nativeprotocol/retry_request_internal.h"
#include "zelnor/database/native/nativeprotocol/retry_workflow.h"
#include "zelnor/database/native/nativeprotocol/retry_workflow_internal.h"
#include "zelnor/nativeprotocol/active_retries.h"
#include "zelnor/nativeprotocol/canonical.h"
#include "zelnor/nativeprotocol/errors.h"
#include "zelnor/nativeprotocol/resume_delivery.h"
#include "zelnor/nativeprotocol/store.h"
#include "zelnor/orm/errors.h"

namespace zelnor::database {

namespace {

using nativeprotocol::ErrConflict;
using nativeprotocol::ErrInvalid;
using nativeprotocol::NativeProtocolBinding;

// Counted in bytes, so text with multi-byte UTF-8 characters reaches the limit with fewer than 512
// characters.
constexpr size_t kMaxOperationFieldBytes = 512;

// The %w keeps ErrConflict in the error chain, so callers can test for it with Is whatever the
// text says.
Error activeConflict(std::string_view what) {
  return Errorf("%w: active user retry %s", ErrConflict, std::string(what));
}

// Surrounding blanks are refused, not trimmed: "t1" passes and " t1" fails. The fields are later
// compared with stored values exactly as given.
bool operationFieldValid(std::string_view v) {
  return !v.empty() && v.size() <= kMaxOperationFieldBytes && TrimSpace(v) == v;
}

// Because the id follows from the credential, a receipt alone is enough to find its row, and the
// decoder can recompute the id to check it.
std::string pendingRowID(std::string_view credential) {
  return std::string(credential) + std::string(kNativeRetryPendingSuffix);
}

// The row status and payload agree (see the file comment of the header).
bool consistentState(const AgentPlatformTaskCommandPO& row,
                     const NativeProtocolActiveRetryPayload& p) {
  // A pending row has no decision, no admission and no dispatched command yet; any of them would
  // mean that work went ahead without the row being settled.
  if (row.Status == "pending") {
    return p.Status == kNativeRetryAwaitingUser && !p.Decision && p.Admissions.empty() &&
           p.DispatchCommandID.empty();
  }
  if (row.Status != "succeeded") return false;
  // A canceled retry leaves the decision unset, which keeps it apart from a rejected one, where
  // the decision is an explicit false.
  if (p.Status == kNativeRetryCanceled) return !p.Decision && p.Admissions.empty();
  if (p.Status == kNativeRetryRejected) {
    return p.Decision == std::optional<bool>(false) && p.Admissions.size() == 1;
  }
  if (p.Status == kNativeRetryQueued || p.Status == kNativeRetryBusy) {
    // Queued and busy both mean that the user approved and exactly one admission was recorded.
    // They differ in what follows: only a queued retry has a workflow to wait for.
    return p.Decision == std::optional<bool>(true) && p.Admissions.size() == 1;
  }
  return false;
}

// Whether the workflow of a queued retry is still running; ErrConflict for a queued row without
// an admitted admission of its member or without a start command.
Result<bool> queuedRetryUnsettled(const Context& ctx, const orm::Session& tx,
                                  std::string_view taskID,
                                  const NativeProtocolActiveRetryPayload& p) {
  // front() needs a non-empty list. The decoder guarantees exactly one admission for a queued
  // payload, so only a decoded, queued payload may be passed in.
  const nativeprotocol::Admission& admission = p.Admissions.front();
  if (admission.Member != p.Member || admission.Outcome != nativeprotocol::kAdmissionAdmitted ||
      p.DispatchCommandID.empty()) {
    return Fail(activeConflict("queued without an admitted workflow"));
  }
  Result<AgentPlatformTaskCommandPO> start =
      readNativeMemberWorkflowStart(ctx, tx, p.DispatchCommandID, taskID);
  if (!start) return Fail(start.error());
  // Until the start command has succeeded the retry counts as running, and the node run is not
  // looked up, since a missing one would come back as an error.
  if (start->Status != "succeeded") return true;
  const std::string nodeRunID = NativeMemberNodeRunID(admission.ExecutionID);
  Result<NativeRetryNodeRun> node = readNativeRetryNodeRun(ctx, tx, nodeRunID);
  if (!node) return Fail(node.error());
  Result<std::string> run = readNativeRetryWorkflowRunStatus(ctx, tx, node->WorkflowRunID, taskID);
  if (!run) return Fail(run.error());
  // Both the node run and its workflow run must have ended. A finished node inside a workflow that
  // is still running leaves the retry unsettled.
  if (!isTerminalNativeWorkflowStatus(node->Status) || !isTerminalNativeWorkflowStatus(*run)) {
    return true;
  }
  Result<int64_t> jobs = countUnsettledNativeRetryJobs(ctx, tx, nodeRunID);
  if (!jobs) {
    // Not-found from the job count means still running here, whereas not-found from the node or
    // workflow reads above is returned as an error.
    if (jobs.error().Is(orm::ErrRecordNotFound)) return true;
    return Fail(jobs.error());
  }
  return *jobs > 0;
}

}  // namespace

// The record is built once, on first use, and deliberately never freed, so it stays usable during
// program exit. The names are the stored format: renaming one stops existing rows from decoding as
// before. The last three fields are omitted while empty, as they are in a newly filed retry.
const json::Record<NativeProtocolActiveRetryPayload>&
NativeProtocolActiveRetryPayload::JsonRecord() {
  using R = NativeProtocolActiveRetryPayload;
  static const auto& r =
      *new auto(json::Record<R>("NativeProtocolActiveRetryPayload")
                    .Field("version", &R::Version)
                    .Field("binding", &R::Binding)
                    .Field("credential", &R::Credential)
                    .Field("request_id", &R::RequestID)
                    .Field("member", &R::Member)
                    .Field("mode", &R::Mode)
                    .Field("status", &R::Status)
                    .Field("decision", &R::Decision, json::kOmitEmpty)
                    .Field("admissions", &R::Admissions, json::kOmitEmpty)
                    .Field("dispatch_command_id", &R::DispatchCommandID, json::kOmitEmpty));
  return r;
}

bool NativeProtocolRetryOperationContext::Valid() const {
  return operationFieldValid(ProjectID) && operationFieldValid(ThreadID) &&
         operationFieldValid(TaskID) && operationFieldValid(OperationCredential);
}

const json::Record<NativeProtocolRetryOperationContext>&
NativeProtocolRetryOperationContext::JsonRecord() {
  using R = NativeProtocolRetryOperationContext;
  static const auto& r = *new auto(json::Record<R>("NativeProtocolRetryOperationContext")
                                       .Field("project_id", &R::ProjectID)
                                       .Field("thread_id", &R::ThreadID)
                                       .Field("task_id", &R::TaskID)
                                       .Field("operation_credential", &R::OperationCredential));
  return r;
}

// Turns a row into its payload only when both tell the same story. A decoding failure is reported
// as a conflict too, so callers see one kind of error for any unusable row.
Result<NativeProtocolActiveRetryPayload> decodeNativeProtocolActiveRetry(
    const AgentPlatformTaskCommandPO& row) {
  if (row.CommandType != nativeprotocol::kUserRetryPendingCommandType) {
    return Fail(activeConflict("row of another type"));
  }
  NativeProtocolActiveRetryPayload p;
  if (Status st = json::Unmarshal(row.PayloadJSON.text, &p); !st) {
    return Fail(activeConflict("payload does not decode"));
  }
  // The credential inside the payload must lead back to the row's own id. For credential "c", the
  // command id and the idempotency key must both be "c" followed by the pending suffix. The task
  // is likewise held twice, in the binding and in the column, and must match.
  if (p.Version != 1 || !p.Binding.valid() || p.Binding.TaskID != row.TaskID ||
      row.CommandID != pendingRowID(p.Credential) || row.IdempotencyKey != row.CommandID ||
      p.RequestID.empty() || p.Member.MemberID.empty() || p.Member.AttemptID.empty() ||
      p.Member.ConfigHash.empty() || (p.Mode != "ask" && p.Mode != "auto") ||
      !consistentState(row, p)) {
    return Fail(activeConflict("row is inconsistent"));
  }
  return p;
}

// Finds the task by id alone and then compares user, project and thread, so a binding that names
// the right task with the wrong owner is a conflict, while a missing task passes on the database's
// not-found.
Result<std::string> NativeProtocolRetryMode(const Database& db, const Context& ctx,
                                            const NativeProtocolBinding& binding) {
  AgentPlatformTaskPO task;
  if (Status st =
          db.DB.Model<AgentPlatformTaskPO>().Where("task_id = ?", binding.TaskID).First(ctx, &task);
      !st) {
    return Fail(st.error());
  }
  if (task.UserID != binding.UserID || task.ProjectID != binding.ProjectID ||
      task.ThreadID != binding.ThreadID) {
    return Fail(activeConflict("task does not match the binding"));
  }
  return nativePrepareApprovalMode(db, ctx, task, binding);
}

// Files the pending row for a receipt of the active route on the same task and run. The mode
// should be "ask" or "auto", the two values the decoder accepts when the row is read back. The
// payload's version is not set here, so it comes from the struct's initial value, and the decoder
// expects 1.
Result<NativeProtocolActiveRetry> CreateNativeProtocolActiveRetry(
    const Database& db, const Context& ctx, const NativeProtocolBinding& binding,
    NativeProtocolRetryReceipt& receipt, std::string_view mode) {
  if (receipt.Route != kNativeRetryRouteActive || receipt.TaskID != binding.TaskID ||
      receipt.RunID != binding.RunID) {
    return Fail(activeConflict("receipt is not an active retry of the binding"));
  }
  NativeProtocolActiveRetry out;
  NativeProtocolActiveRetryPayload& p = out.Payload;
  p.Binding = binding;
  p.Credential = receipt.OperationCredential;
  p.RequestID = receipt.RequestID;
  p.Member = receipt.Ref;
  p.Mode = std::string(mode);
  p.Status = std::string(kNativeRetryAwaitingUser);
  Result<std::string> payload = json::Marshal(p);
  if (!payload) return Fail(payload.error());
  // One clock reading serves both timestamps, so a new row has equal creation and update times.
  const Time now = db.DB.Now().UTC();
  AgentPlatformTaskCommandPO& row = out.Row;
  row.CommandID = pendingRowID(receipt.OperationCredential);
  row.TaskID = binding.TaskID;
  row.CommandType = std::string(nativeprotocol::kUserRetryPendingCommandType);
  row.IdempotencyKey = row.CommandID;
  row.PayloadJSON = orm::Json(*payload);
  row.Status = "pending";
  row.CreatedAt = now;
  row.UpdatedAt = now;
  if (Status st = db.DB.Create(ctx, &row); !st) return Fail(st.error());
  // The receipt changes only after the insert succeeded; on any earlier failure the caller's copy
  // is as it was.
  receipt.RetryCommandID = row.CommandID;
  receipt.Status = p.Status;
  receipt.ApprovalMode = p.Mode;
  return out;
}

// Reads the row with FOR UPDATE, so call it inside a transaction: the lock keeps others from
// settling the row between this read and a later save, and it ends with the transaction.
Result<NativeProtocolActiveRetry> LoadNativeProtocolActiveRetry(
    const Database& db, const Context& ctx, const NativeProtocolRetryReceipt& receipt) {
  if (receipt.Route != kNativeRetryRouteActive) {
    return Fail(activeConflict("receipt is not active"));
  }
  NativeProtocolActiveRetry out;
  if (Status st = db.DB.Model<AgentPlatformTaskCommandPO>()
                      .Where("command_id = ? AND task_id = ?",
                             pendingRowID(receipt.OperationCredential), receipt.TaskID)
                      .ForUpdate()
                      .First(ctx, &out.Row);
      !st) {
    return Fail(st.error());
  }
  Result<NativeProtocolActiveRetryPayload> p = decodeNativeProtocolActiveRetry(out.Row);
  if (!p) return Fail(p.error());
  // The id lookup covers credential and task only. Request, member and run are compared as well,
  // so a row filed for another attempt is not mistaken for this retry.
  if (p->Credential != receipt.OperationCredential || p->RequestID != receipt.RequestID ||
      p->Member != receipt.Ref || p->Binding.RunID != receipt.RunID) {
    return Fail(activeConflict("row belongs to another retry"));
  }
  out.Payload = std::move(*p);
  return out;
}

// Settles the row. The update matches only while the status is still "pending", so of two saves
// the second changes 0 rows and gets a conflict. The payload must already carry a final status
// (canceled, rejected, queued or busy), because a "succeeded" row still awaiting the user would no
// longer decode.
Status SaveNativeProtocolActiveRetry(const Database& db, const Context& ctx,
                                     const AgentPlatformTaskCommandPO& row,
                                     const NativeProtocolActiveRetryPayload& payload) {
  Result<std::string> encoded = json::Marshal(payload);
  if (!encoded) return Fail(encoded.error());
  Result<int64_t> n =
      db.DB.Model<AgentPlatformTaskCommandPO>()
          .Where("command_id = ? AND task_id = ? AND command_type = ? AND status = ?",
                 row.CommandID, row.TaskID, nativeprotocol::kUserRetryPendingCommandType, "pending")
          .UpdateColumns(ctx, {{"payload_json", orm::Json(*encoded)},
                               {"status", "succeeded"},
                               {"updated_at", db.DB.Now().UTC()}});
  if (!n) return Fail(n.error());
  if (*n != 1) return activeConflict("row was settled already");
  return Ok();
}

// Brings a receipt, stored when the retry was filed, up to the row's present state. Receipts of
// other routes have no such row and go straight to the terminal mapping.
Status OverlayNativeRetryReceipt(const Context& ctx, const orm::Session& tx,
                                 NativeProtocolRetryReceipt& receipt) {
  if (receipt.Route != kNativeRetryRouteActive) {
    return nativeTerminalRetryWorkflowMapping(ctx, tx, receipt);
  }
  Result<NativeProtocolActiveRetry> active =
      LoadNativeProtocolActiveRetry(Database(tx, false), ctx, receipt);
  if (!active) return Fail(active.error());
  const NativeProtocolActiveRetryPayload& p = active->Payload;
  receipt.Status = p.Status;
  receipt.ApprovalMode = p.Mode;
  receipt.Approved = p.Decision;
  // Pending and canceled rows hold no admission, so the receipt keeps the admission and execution
  // id it came with.
  if (p.Admissions.size() == 1) {
    receipt.Admission = p.Admissions.front().Outcome;
    receipt.ExecutionID = p.Admissions.front().ExecutionID;
  }
  return nativeRetryWorkflowMapping(ctx, tx, p.Binding, receipt);
}

// Proves that the caller's operation matches the stored receipt command, runs fn in the same
// transaction, and returns the refreshed receipt. An empty fn makes it a plain read of the current
// state. An error from any step rolls back what fn wrote.
Result<NativeProtocolRetryReceipt> WithNativeProtocolRetryOperation(
    const Database& db, const Context& ctx, const nativeprotocol::NativeProtocolRoute& route,
    int64_t actor, const NativeProtocolRetryOperationContext& operation,
    const NativeProtocolRetryOperation& fn) {
  if (!operation.Valid()) return Fail(Errorf("%w: user retry operation", ErrInvalid));
  if (actor < 1) return Fail(Errorf("%w: user retry actor", ErrInvalid));
  NativeProtocolRetryReceipt result;
  Status st = db.DB.Transaction(ctx, [&](orm::Session& tx) -> Status {
    AgentPlatformTaskCommandPO row;
    if (Status read = tx.Model<AgentPlatformTaskCommandPO>()
                          .Where("command_id = ? AND command_type = ?",
                                 operation.OperationCredential, kNativeRetryCommandType)
                          .First(ctx, &row);
        !read) {
      return Fail(read.error());
    }
    nativeProtocolRetryOperation stored;
    if (Status decoded = json::Unmarshal(row.PayloadJSON.text, &stored); !decoded) {
      return activeConflict("receipt command does not decode");
    }
    const std::string& credential = operation.OperationCredential;
    // Besides comparing the stored fields, this derives the credential again from task, actor and
    // the stored user operation id, so a credential presented by another actor is refused.
    if (stored.Actor != actor || stored.Request.TaskID != operation.TaskID ||
        stored.Request.ProjectID != operation.ProjectID ||
        stored.Request.ThreadID != operation.ThreadID || row.Status != "succeeded" ||
        row.TaskID != operation.TaskID || row.IdempotencyKey != credential ||
        stored.Receipt.OperationCredential != credential ||
        NativeProtocolRetryCredential(operation.TaskID, actor, stored.Request.UserOperationID) !=
            credential) {
      return activeConflict("receipt command is not this retry");
    }
    Result<NativeProtocolRetrySource> source =
        readNativeRetrySource(ctx, tx, route, actor, stored.Request);
    if (!source) return Fail(source.error());
    NativeProtocolRetryReceipt receipt = stored.Receipt;
    if (receipt.Route == kNativeRetryRouteActive) {
      // Loading before fn runs also locks the pending row, and the lock lasts until the
      // transaction ends, so fn works on a row nobody else can settle meanwhile.
      Result<NativeProtocolActiveRetry> active =
          LoadNativeProtocolActiveRetry(Database(tx, false), ctx, receipt);
      if (!active) return Fail(active.error());
      Result<std::string> filed = json::Marshal(active->Payload.Binding);
      Result<std::string> now = json::Marshal(source->Binding);
      if (!filed || !now) return activeConflict("binding does not encode");
      // Canonical JSON makes the comparison independent of key order and spacing, so only a real
      // difference between the filed and the current binding is a conflict.
      Result<std::string> a = nativeprotocol::CanonicalJSON(*filed);
      Result<std::string> b = nativeprotocol::CanonicalJSON(*now);
      if (!a || !b || *a != *b) return activeConflict("binding changed since the retry was filed");
    }
    if (fn) {
      if (Status ran = fn(tx, *source, receipt); !ran) return Fail(ran.error());
    }
    // The overlay runs after fn so that the receipt shows what fn did: if fn settled the row as
    // queued with one admission, the receipt reports queued, approved and that admission's
    // outcome.
    if (Status overlaid = OverlayNativeRetryReceipt(ctx, tx, receipt); !overlaid) {
      return Fail(overlaid.error());
    }
    result = std::move(receipt);
    return Ok();
  });
  if (!st) return Fail(st.error());
  return result;
}

// Cancels the task's undecided retries, locking them in command id order so that two concurrent
// calls take the locks in the same sequence and do not deadlock on them. The first failure stops
// the loop with earlier rows already changed, so the caller must roll back its transaction on
// error.
Status CancelNativeProtocolRetryOperations(const Context& ctx, const orm::Session& tx,
                                           std::string_view taskID) {
  ZELNOR_ASSIGN_OR_RETURN(std::vector<AgentPlatformTaskCommandPO> rows,
                          tx.Model<AgentPlatformTaskCommandPO>()
                              .Where("task_id = ? AND command_type = ? AND status = ?", taskID,
                                     nativeprotocol::kUserRetryPendingCommandType, "pending")
                              .Order("command_id ASC")
                              .ForUpdate()
                              .All(ctx));
  const nativeprotocol::Store store = nativeprotocol::NewStore(tx);
  for (const AgentPlatformTaskCommandPO& row : rows) {
    Result<NativeProtocolActiveRetryPayload> p = decodeNativeProtocolActiveRetry(row);
    if (!p) return Fail(p.error());
    if (p->Status != kNativeRetryAwaitingUser || p->Decision) {
      return activeConflict("undecided row is not awaiting the user");
    }
    // The protocol store gets an explicit false for the member, while the row's own decision stays
    // unset, as the decoder requires of a canceled payload. The callback has nothing to add.
    if (Status st = store.SaveDecisions(ctx, p->Binding.Scope(), p->RequestID, {{p->Member, false}},
                                        [](orm::Session&) -> Status { return Ok(); });
        !st) {
      return Fail(st.error());
    }
    p->Status = std::string(kNativeRetryCanceled);
    if (Status st = SaveNativeProtocolActiveRetry(Database(tx, false), ctx, row, *p); !st) {
      return Fail(st.error());
    }
  }
  return Ok();
}

// A pending row is unsettled by itself, and a queued one while its workflow runs. Canceled,
// rejected and busy rows started nothing to wait for and are skipped. No lock is taken, so the
// answer holds only for the moment of reading unless the caller prevents changes. A row that does
// not decode is an error, not a "settled" answer.
Result<bool> NativeProtocolRetryUnsettled(const Context& ctx, const orm::Session& tx,
                                          std::string_view taskID) {
  ZELNOR_ASSIGN_OR_RETURN(std::vector<AgentPlatformTaskCommandPO> rows,
                          tx.Model<AgentPlatformTaskCommandPO>()
                              .Where("task_id = ? AND command_type = ?", taskID,
                                     nativeprotocol::kUserRetryPendingCommandType)
                              .All(ctx));
  for (const AgentPlatformTaskCommandPO& row : rows) {
    Result<NativeProtocolActiveRetryPayload> p = decodeNativeProtocolActiveRetry(row);
    if (!p) return Fail(p.error());
    if (row.Status != "succeeded") return true;
    if (p->Status != kNativeRetryQueued) continue;
    Result<bool> running = queuedRetryUnsettled(ctx, tx, taskID, *p);
    if (!running) return Fail(running.error());
    if (*running) return true;
  }
  return false;
}

// Joins two sources of open work, resumes and user retries. The retry rows are read only when no
// resume is open, so an inconsistent retry row goes unnoticed while the first answer is true.
Result<bool> NativeProtocolResumeUnsettled(const Context& ctx, const orm::Session& tx,
                                           std::string_view taskID) {
  Result<bool> resume = nativeprotocol::NativeProtocolAPResumeUnsettledExcept(ctx, tx, taskID, "");
  if (!resume) return Fail(resume.error());
  if (*resume) return true;
  return NativeProtocolRetryUnsettled(ctx, tx, taskID);
}

}  // namespace zelnor::database
