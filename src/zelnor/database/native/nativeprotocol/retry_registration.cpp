/*
 * Registers the request of a user retry and files the receipt that answers it. One function checks
 * the task, proves the retry's source where needed, and registers the prepared request with its
 * policy approvals. The other runs a transaction around a callback given by its caller: it returns
 * a receipt already stored, or lets the callback make one, checks it and stores it as a command
 * row. Since the callback receives the transaction's session, what it writes there is committed or
 * rolled back together with the receipt.
 */
#include "zelnor/database/native/nativeprotocol/retry_registration.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zelnor/base/json/record.h"
#include "zelnor/database/native/generation/native_policy.h"
#include "zelnor/database/native/nativeprotocol/active_retry.h"
#include "zelnor/database/native/nativeprotocol/export_stop.h"
#include "zelnor/database/native/nativeprotocol/preparation.h"
#include "zelnor/database/native/nativeprotocol/preparation_internal.h"
#include "zelnor/database/native/nativeprotocol/retry_request_internal.h"
#include "zelnor/database/timeline/tasks/records.h"
#include "zelnor/nativeprotocol/errors.h"
#include "zelnor/nativeprotocol/prepared_store.h"
#include "zelnor/nativeprotocol/store.h"
#include "zelnor/orm/errors.h"

namespace zelnor::database {

namespace {

using nativeprotocol::ErrConflict;
using nativeprotocol::ErrInvalid;
using nativeprotocol::NativeProtocolBinding;

// Wraps ErrConflict, so callers can test for the kind of error while the text names the failed
// check.
Error registrationConflict(std::string_view what) {
  return Errorf("%w: user retry %s", ErrConflict, std::string(what));
}

// The "retry_of" of a retry request's options.
struct retryRequestOptions {
  NativeProtocolRetryTuple RetryOf;
  static const json::Record<retryRequestOptions>& JsonRecord() {
    static const auto& r = *new auto(json::Record<retryRequestOptions>("retryRequestOptions")
                                         .Field("retry_of", &retryRequestOptions::RetryOf));
    return r;
  }
};

// The retry proves its source: "retry_of" names the binding's task and the member's source
// attempt, in a request of the same operation holding a member of that node and interface.
Status proveRetrySource(const Context& ctx, const orm::Session& tx,
                        const NativeProtocolBinding& binding, std::string_view operationID,
                        const nativeprotocol::PreparedMember& member, std::string_view options) {
  retryRequestOptions decoded;
  // Options that cannot be decoded count as a conflict, like a wrong source, and not as invalid
  // input.
  if (Status st = json::Unmarshal(options, &decoded); !st) {
    return registrationConflict("options name no source");
  }
  const NativeProtocolRetryTuple& of = decoded.RetryOf;
  // The presence of RetryAttempt is tested before it is dereferenced, so the order of these
  // conditions matters. A member without a retry attempt is refused here too.
  if (of.TaskID != binding.TaskID || !member.RetryAttempt ||
      member.RetryAttempt->Source != of.Ref) {
    return registrationConflict("member does not retry its named source");
  }
  // The source is read within the binding's own scope, so the names given in the options are
  // checked against stored members and not taken at their word.
  Result<nativeprotocol::PreparedRead> source = nativeprotocol::ReadPreparedMembers(
      nativeprotocol::NewStore(tx), ctx, binding.Scope(), of.RequestID);
  if (!source) return Fail(source.error());
  if (source->Snapshot.OperationID != operationID) {
    return registrationConflict("source request of another operation");
  }
  // Refs and Members run in parallel: index i is the same member in both.
  for (size_t i = 0; i < source->Refs.size(); ++i) {
    const nativeprotocol::PreparedMember& candidate = source->Snapshot.Members[i];
    // The matching reference is not enough. The stored member must also have the same node and
    // interface, so a retry cannot carry a source over to a different node.
    if (source->Refs[i] == of.Ref && candidate.NodeID == member.NodeID &&
        candidate.NodeInterface == member.NodeInterface) {
      return Ok();
    }
  }
  return registrationConflict("source member of another node or interface");
}

}  // namespace

// Opens no transaction of its own around these steps. They use the session in db, so a caller that
// needs the checks and the registration to stand together must pass one already in a transaction.
Result<nativeprotocol::Request> RegisterNativeProtocolRetryRequest(
    const Database& db, const Context& ctx, const NativeProtocolBinding& binding,
    std::string_view operationID, const nativeprotocol::PreparedMember& member,
    std::string_view options) {
  const orm::Session& tx = db.DB;
  AgentPlatformTaskPO task;
  if (Status st =
          tx.Model<AgentPlatformTaskPO>().Where("task_id = ?", binding.TaskID).First(ctx, &task);
      !st) {
    return Fail(st.error());
  }
  if (task.RootRunID != binding.RunID || task.UserID != binding.UserID ||
      task.ProjectID != binding.ProjectID || task.ThreadID != binding.ThreadID) {
    return Fail(registrationConflict("task does not match the binding"));
  }
  // The status alone does not decide: a "running" task with a cancel request id, a cancel time or
  // a finish time is refused as well.
  if ((task.Status != "running" && task.Status != "waiting_user") ||
      task.CancelRequestedAt.has_value() || !task.CancelRequestID.empty() ||
      task.FinishedAt.has_value()) {
    return Fail(registrationConflict("task is not live"));
  }
  // A stop for an export is looked up separately, because the live check above does not cover it.
  Result<bool> stopping = NativeExportStopRequested(ctx, tx, task.TaskID);
  if (!stopping) return Fail(stopping.error());
  if (*stopping) return Fail(registrationConflict("task is stopping for an export"));
  // An operation started by the task's root message needs no proof of source; any other one must
  // show which earlier attempt it retries.
  if (operationID != task.RootMessageID) {
    if (Status st = proveRetrySource(ctx, tx, binding, operationID, member, options); !st) {
      return Fail(st.error());
    }
  }
  const nativeprotocol::Scope scope = binding.Scope();
  // Prepared before the policy is asked, because the approvals are worked out for this very
  // request.
  Result<nativeprotocol::PreparedRequest> prepared =
      nativeprotocol::NewPreparedRequest(scope, operationID, {member}, options);
  if (!prepared) return Fail(prepared.error());
  Result<std::string> mode = nativePrepareApprovalMode(db, ctx, task, binding);
  if (!mode) return Fail(mode.error());
  Result<std::vector<nativeprotocol::MemberRef>> approved =
      NativeGenerationPolicyApprovals(scope, operationID, {member}, prepared->Request, *mode, {});
  if (!approved) return Fail(approved.error());
  // The callback adds nothing: the registration has no further writes to make along with it.
  if (Status st = nativeprotocol::NewStore(tx).RegisterPolicyApprovedRequest(
          ctx, scope, prepared->Request, *approved, [](orm::Session&) -> Status { return Ok(); });
      !st) {
    return Fail(st.error());
  }
  return std::move(prepared->Request);
}

Result<NativeProtocolRetryReceipt> WithNativeProtocolRetry(
    const Database& db, const Context& ctx, const nativeprotocol::NativeProtocolRoute& route,
    int64_t actor, const NativeProtocolRetryRequest& request,
    const NativeProtocolRetryRegistration& registration) {
  // These three checks come before the transaction, so a bad call opens none.
  if (!registration) return Fail(Errorf("%w: no retry registration", ErrInvalid));
  if (actor < 1) return Fail(Errorf("%w: user retry actor", ErrInvalid));
  if (!request.Valid()) return Fail(Errorf("%w: user retry request", ErrInvalid));
  // Declared outside the transaction because the lambda fills it. It is returned only once the
  // transaction has succeeded.
  NativeProtocolRetryReceipt result;
  Status st = db.DB.Transaction(ctx, [&](orm::Session& tx) -> Status {
    Result<NativeStoredRetry> stored = readNativeStoredRetry(ctx, tx, route, actor, request);
    if (!stored) return Fail(stored.error());
    // A repeated request ends here with the receipt stored the first time; the callback is not run
    // again and no row is added.
    if (stored->Receipt) {
      result = std::move(*stored->Receipt);
      return Ok();
    }
    const NativeProtocolRetrySource* source = &stored->Source;
    const std::string& credential = stored->Credential;
    Result<NativeProtocolRetryReceipt> filed = registration(tx, *source, credential);
    if (!filed) return Fail(filed.error());
    // The expected source is built from the request and the admitted member, not from what the
    // callback returns.
    const NativeProtocolRetryTuple retryOf{request.TaskID, request.RequestID,
                                           source->Admission.Member};
    // The callback's receipt must carry this credential, this user operation and this source. A
    // mismatch fails the transaction and so undoes what the callback wrote through tx.
    if (filed->OperationCredential != credential ||
        filed->UserOperationID != request.UserOperationID || filed->RetryOf != retryOf) {
      return registrationConflict("receipt does not fit the request");
    }
    // The payload keeps the actor and the request next to the receipt, so the row records who
    // asked for what as well as the answer.
    nativeProtocolRetryOperation op{actor, request, *filed};
    Result<std::string> payload = json::Marshal(op);
    if (!payload) return Fail(payload.error());
    const Time now = tx.Now().UTC();
    AgentPlatformTaskCommandPO row;
    // The credential serves as command id and idempotency key, which ties the stored row to the
    // one retry it answers.
    row.CommandID = credential;
    row.TaskID = request.TaskID;
    row.CommandType = std::string(kNativeRetryCommandType);
    row.IdempotencyKey = credential;
    row.PayloadJSON = orm::Json(*payload);
    // Stored as already succeeded, since the row records a finished receipt.
    row.Status = "succeeded";
    row.CreatedAt = now;
    row.UpdatedAt = now;
    // If the row cannot be stored, the error also rolls back the callback's writes, so no
    // registration made through tx remains without its receipt.
    if (Status created = tx.Create(ctx, &row); !created) return Fail(created.error());
    result = std::move(*filed);
    return Ok();
  });
  if (!st) return Fail(st.error());
  return result;
}

}  // namespace zelnor::database
