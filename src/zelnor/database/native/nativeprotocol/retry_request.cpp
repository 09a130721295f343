/*
 * Reads what a user retry rests on: the source it repeats and the receipt stored for it. A
 * credential hashed from task, actor and user operation names the retry and is the id of its
 * command row. readNativeRetrySource locks the task and its root run and checks binding, contract
 * and member against them; readNativeStoredRetry runs it first and then looks for the command, and
 * ReplayNativeProtocolRetry wraps that in a transaction. ReadNativeProtocolRetryCredential starts
 * from a credential instead, and RejectNativeProtocolUserRetryAPRequest uses it to refuse requests
 * of an active retry.
 */
#include "zelnor/database/native/nativeprotocol/retry_request.h"

#include <string>
#include <vector>

#include "zelnor/base/crypto.h"
#include "zelnor/base/strings.h"
#include "zelnor/database/native/nativeprotocol/active_retry.h"
#include "zelnor/database/native/nativeprotocol/records.h"
#include "zelnor/database/native/nativeprotocol/retry_request_internal.h"
#include "zelnor/nativeprotocol/canonical.h"
#include "zelnor/nativeprotocol/chat_retry.h"
#include "zelnor/nativeprotocol/errors.h"
#include "zelnor/nativeprotocol/prepared_store.h"
#include "zelnor/nativeprotocol/start_contract.h"
#include "zelnor/nativeprotocol/store.h"
#include "zelnor/orm/errors.h"

namespace zelnor::database {

namespace {

using nativeprotocol::ErrConflict;
using nativeprotocol::ErrInvalid;
using nativeprotocol::NativeProtocolBinding;

// Counted in bytes, so text outside ASCII reaches the limit with fewer characters; 512 bytes pass
// and 513 do not.
constexpr size_t kMaxRetryFieldBytes = 512;

// A padded value is refused, not trimmed. The ids go into the credential and into equality checks
// exactly as they stand, so "op-1" with and without a trailing space would otherwise be two
// operations.
bool retryFieldValid(std::string_view v) {
  return !v.empty() && v.size() <= kMaxRetryFieldBytes && TrimSpace(v) == v;
}

// The %w keeps ErrConflict in the error, so callers can test for it with Is whatever the text
// says.
Error retryConflict(std::string_view what) {
  return Errorf("%w: user retry %s", ErrConflict, std::string(what));
}

}  // namespace

// Checks the form of the ids and reads no row, which lets the public functions call it before they
// open a transaction.
bool NativeProtocolRetryRequest::Valid() const {
  for (std::string_view v :
       {std::string_view(ProjectID), std::string_view(ThreadID), std::string_view(TaskID),
        std::string_view(RequestID), std::string_view(MemberID), std::string_view(AttemptID),
        std::string_view(UserOperationID)}) {
    if (!retryFieldValid(v)) return false;
  }
  return true;
}

// The request is also kept inside the command's payload and compared with the incoming one on a
// repeat, so changing a key here changes how rows already written are read.
const json::Record<NativeProtocolRetryRequest>& NativeProtocolRetryRequest::JsonRecord() {
  using R = NativeProtocolRetryRequest;
  // Built on first use and never freed, so the record can still be used while static objects are
  // destroyed at exit.
  static const auto& r = *new auto(json::Record<R>("NativeProtocolRetryRequest")
                                       .Field("project_id", &R::ProjectID)
                                       .Field("thread_id", &R::ThreadID)
                                       .Field("task_id", &R::TaskID)
                                       .Field("request_id", &R::RequestID)
                                       .Field("member_id", &R::MemberID)
                                       .Field("attempt_id", &R::AttemptID)
                                       .Field("user_operation_id", &R::UserOperationID));
  return r;
}

// The ref is embedded without a key of its own, so its fields stand beside task_id and request_id.
// The "retry_of" option carries this same form.
const json::Record<NativeProtocolRetryTuple>& NativeProtocolRetryTuple::JsonRecord() {
  using R = NativeProtocolRetryTuple;
  static const auto& r = *new auto(json::Record<R>("NativeProtocolRetryTuple")
                                       .Field("task_id", &R::TaskID)
                                       .Field("request_id", &R::RequestID)
                                       .Embed(&R::Ref));
  return r;
}

// Fields without kOmitEmpty are written even when they are empty; the others are absent until they
// have a value. RunID is stored as agent_run_id, not under a key like its own name.
const json::Record<NativeProtocolRetryReceipt>& NativeProtocolRetryReceipt::JsonRecord() {
  using R = NativeProtocolRetryReceipt;
  static const auto& r =
      *new auto(json::Record<R>("NativeProtocolRetryReceipt")
                    .Field("protocol", &R::Protocol)
                    .Field("operation_credential", &R::OperationCredential)
                    .Field("user_operation_id", &R::UserOperationID)
                    .Field("task_id", &R::TaskID)
                    .Field("agent_run_id", &R::RunID)
                    .Field("operation_id", &R::OperationID)
                    .Field("request_id", &R::RequestID)
                    .Embed(&R::Ref)
                    .Field("retry_of", &R::RetryOf)
                    .Field("start_command_id", &R::StartCommandID)
                    .Field("idempotent", &R::Idempotent)
                    .Field("route", &R::Route)
                    .Field("status", &R::Status)
                    .Field("approval_mode", &R::ApprovalMode)
                    .Field("retry_command_id", &R::RetryCommandID, json::kOmitEmpty)
                    .Field("node_id", &R::NodeID)
                    .Field("node_label", &R::NodeLabel)
                    .Field("approved", &R::Approved, json::kOmitEmpty)
                    .Field("admission", &R::Admission, json::kOmitEmpty)
                    .Field("execution_id", &R::ExecutionID, json::kOmitEmpty)
                    .Field("node_run_id", &R::NodeRunID, json::kOmitEmpty)
                    .Field("workflow_run_id", &R::WorkflowRunID, json::kOmitEmpty)
                    .Field("workflow_run_ids", &R::WorkflowRunIDs, json::kOmitEmpty));
  return r;
}

// The payload of the receipt command. Actor and request are kept beside the receipt so that a
// later call can be compared with the one that was filed.
const json::Record<nativeProtocolRetryOperation>& nativeProtocolRetryOperation::JsonRecord() {
  using R = nativeProtocolRetryOperation;
  static const auto& r = *new auto(json::Record<R>("nativeProtocolRetryOperation")
                                       .Field("actor", &R::Actor)
                                       .Field("request", &R::Request)
                                       .Field("receipt", &R::Receipt));
  return r;
}

// The same task, actor and user operation give the same credential on each call, which is how a
// repeat finds its command. The request, member and attempt ids are not part of the hash, so a
// user operation used again for another member leads to the same credential.
std::string NativeProtocolRetryCredential(std::string_view taskID, int64_t actor,
                                          std::string_view userOperationID) {
  // The array of the standard encoder: strings with HTML-safe escapes, the actor in decimal.
  std::string array = "[";
  // JSON quoting keeps the parts apart, so a comma or quote inside an id cannot be taken for a
  // separator. For task-1, actor 42 and op-r the hashed text is ["task-1",42,"op-r"], without
  // spaces; any change to that layout would give existing retries new credentials.
  array += json::Marshal(std::string(taskID)).value_or("\"\"");
  array += ",";
  array += std::to_string(actor);
  array += ",";
  array += json::Marshal(std::string(userOperationID)).value_or("\"\"");
  array += "]";
  return std::string(kNativeRetryCredentialPrefix) + Sha256Hex(array);
}

// Needs an open transaction, because the locks on the task and the run last only as long as it
// does. A failed read returns its own error, so a missing task is reported as record not found and
// not as a conflict.
Result<NativeProtocolRetrySource> readNativeRetrySource(
    const Context& ctx, const orm::Session& tx, const nativeprotocol::NativeProtocolRoute& route,
    int64_t actor, const NativeProtocolRetryRequest& request) {
  if (actor < 1) return Fail(Errorf("%w: user retry actor", ErrInvalid));
  if (!request.Valid()) return Fail(Errorf("%w: user retry request", ErrInvalid));
  NativeProtocolRetrySource source;
  AgentPlatformTaskPO& task = source.Task;
  // Locked before anything else is read: this row makes callers that work on the same task take
  // turns.
  if (Status st = tx.Model<AgentPlatformTaskPO>()
                      .Where("task_id = ?", request.TaskID)
                      .ForUpdate()
                      .First(ctx, &task);
      !st) {
    return Fail(st.error());
  }
  // The task must belong to the actor and still be on its root run. A task that began with run A
  // and has moved on to run B has RootRunID A and CurrentRunID B, and is refused.
  if (task.UserID != actor || task.ProjectID != request.ProjectID ||
      task.ThreadID != request.ThreadID || task.ExperienceVersion != 2 || task.RootRunID.empty() ||
      task.RootRunID != task.CurrentRunID) {
    return Fail(retryConflict("source task does not match"));
  }
  AgentPlatformRunPO& run = source.Run;
  // The root run is also the current run at this point, so a single row lock covers both.
  if (Status st = tx.Model<AgentPlatformRunPO>()
                      .Where("run_id = ? AND task_id = ?", task.RootRunID, task.TaskID)
                      .ForUpdate()
                      .First(ctx, &run);
      !st) {
    return Fail(st.error());
  }
  if (run.ProjectID != task.ProjectID || run.ThreadID != task.ThreadID ||
      run.ConversationID != task.ConversationID || run.RunScope != "task") {
    return Fail(retryConflict("source run does not match its task"));
  }
  AgentPlatformNativeProtocolBindingPO row;
  if (Status st = tx.Model<AgentPlatformNativeProtocolBindingPO>()
                      .Where("task_id = ?", task.TaskID)
                      .First(ctx, &row);
      !st) {
    return Fail(st.error());
  }
  NativeProtocolBinding& binding = source.Binding;
  // The binding comes from the JSON payload and not from the row's columns, so finding the row by
  // task id proves nothing about the ids inside it; they are compared with the task and the run
  // below.
  if (Status st = json::Unmarshal(row.PayloadJSON.text, &binding); !st) return Fail(st.error());
  Result<std::optional<nativeprotocol::NativeProtocolStartContract>> contract =
      nativeprotocol::NativeProtocolAcceptedStartContract(run.ContinuationContextJSON.text,
                                                          run.ContinuationContextJSON.text);
  if (!contract) return Fail(contract.error());
  // A run without a contract is a conflict, since the comparison below would have nothing to hold
  // the binding against.
  if (!contract->has_value()) return Fail(retryConflict("source run has no start contract"));
  // Task, run and binding must agree on their shared ids. The actor can be used for the binding's
  // user because it was found equal to the task's user above.
  if (!binding.valid() || binding.TaskID != task.TaskID || binding.RunID != run.RunID ||
      binding.ProjectID != task.ProjectID || binding.ThreadID != task.ThreadID ||
      binding.ConversationID != task.ConversationID || binding.UserID != actor ||
      binding.APConversationID != run.PlatformConversationID ||
      binding.APPresetID != run.PlatformPresetID) {
    return Fail(retryConflict("binding does not match the source task"));
  }
  if (!binding.Route().AllowsInvocationFrom(route)) {
    return Fail(retryConflict("source task is not served on this route"));
  }
  // Rebuilds the contract that the binding implies, so that it can be compared as JSON with the
  // one stored in the run. The values are given by position, so they must follow the order of the
  // members in NativeProtocolStartContract.
  const nativeprotocol::NativeProtocolStartContract fromBinding{
      binding.Protocol,   binding.BackendLane, binding.APBaseURL,
      binding.APTenantID, binding.APPresetID,  binding.AllowedTools};
  Result<std::string> stored = json::Marshal(**contract);
  if (!stored) return Fail(stored.error());
  Result<std::string> derived = json::Marshal(fromBinding);
  if (!derived) return Fail(derived.error());
  if (Status same = nativeprotocol::CompareNativeProtocolJSON(*stored, *derived); !same) {
    return Fail(same.error());
  }
  // Reads through the same transaction, so the member and its admission are seen together with the
  // locked rows.
  const nativeprotocol::Store store = nativeprotocol::NewStore(tx);
  Result<nativeprotocol::PreparedRead> prepared =
      nativeprotocol::ReadPreparedMembers(store, ctx, binding.Scope(), request.RequestID);
  if (!prepared) return Fail(prepared.error());
  std::optional<size_t> found;  // the last member that matches wins
  for (size_t i = 0; i < prepared->Refs.size(); ++i) {
    // Both ids must match, because the member id alone does not say which attempt is being
    // retried.
    if (prepared->Refs[i].MemberID == request.MemberID &&
        prepared->Refs[i].AttemptID == request.AttemptID) {
      found = i;
    }
  }
  if (!found) return Fail(retryConflict("member is not in the source request"));
  Result<nativeprotocol::Admission> admission =
      store.ReadAdmission(ctx, binding.Scope(), prepared->Refs[*found]);
  if (!admission) return Fail(admission.error());
  // Refs and Snapshot.Members run in the same order, so the index found in one selects from the
  // other. The member is copied before the snapshot is moved; the other way round it would be read
  // from a moved-from object.
  source.Member = prepared->Snapshot.Members[*found];
  source.Snapshot = std::move(prepared->Snapshot);
  source.Admission = std::move(*admission);
  return source;
}

// The locks of the read end with the transaction, so the returned source describes the rows as
// they were and does not keep them from changing afterwards.
Result<NativeProtocolRetrySource> ReadNativeProtocolRetrySource(
    const Database& db, const Context& ctx, const nativeprotocol::NativeProtocolRoute& route,
    int64_t actor, const NativeProtocolRetryRequest& request) {
  // The read makes the same checks, but making them here spares a transaction for a request that
  // cannot pass.
  if (actor < 1) return Fail(Errorf("%w: user retry actor", ErrInvalid));
  if (!request.Valid()) return Fail(Errorf("%w: user retry request", ErrInvalid));
  NativeProtocolRetrySource source;
  Status st = db.DB.Transaction(ctx, [&](orm::Session& tx) -> Status {
    Result<NativeProtocolRetrySource> read = readNativeRetrySource(ctx, tx, route, actor, request);
    if (!read) return Fail(read.error());
    // Handed out through the captured variable because the transaction's callback returns only a
    // status; it is returned to the caller only if the transaction as a whole succeeded.
    source = std::move(*read);
    return Ok();
  });
  if (!st) return Fail(st.error());
  return source;
}

// A missing command is an answer and not an error: the empty optional means that nothing is filed
// under this credential. The command type is left out of the condition on purpose of the check
// that follows: a command of another type with this id is found too, and nativeStoredRetryReceipt
// then refuses it.
Result<std::optional<AgentPlatformTaskCommandPO>> readNativeRetryCommand(
    const Context& ctx, const orm::Session& tx, std::string_view credential) {
  AgentPlatformTaskCommandPO row;
  Status st = tx.Model<AgentPlatformTaskCommandPO>()
                  .Where("command_id = ?", std::string(credential))
                  .First(ctx, &row);
  if (!st) {
    if (st.error().Is(orm::ErrRecordNotFound)) return std::optional<AgentPlatformTaskCommandPO>();
    return Fail(st.error());
  }
  return std::optional<AgentPlatformTaskCommandPO>(std::move(row));
}

Result<NativeProtocolRetryReceipt> nativeStoredRetryReceipt(
    const AgentPlatformTaskCommandPO& row, int64_t actor, const NativeProtocolRetryRequest& request,
    std::string_view credential) {
  nativeProtocolRetryOperation op;
  // The id is already taken by a row that cannot be read, so this is a conflict and not treated as
  // a retry still to be filed.
  if (Status st = json::Unmarshal(row.PayloadJSON.text, &op); !st) {
    return Fail(retryConflict("receipt command does not decode"));
  }
  // The whole request is compared because the credential covers only part of it. If op-1 was filed
  // for member A and comes again for member B, the credential is the same but op.Request differs,
  // and the caller gets a conflict instead of A's receipt.
  if (row.CommandType != kNativeRetryCommandType || row.Status != "succeeded" ||
      row.TaskID != request.TaskID || row.IdempotencyKey != credential || op.Actor != actor ||
      op.Request != request || op.Receipt.OperationCredential != credential) {
    return Fail(retryConflict("receipt command belongs to another registration"));
  }
  // Set only on the returned copy, not in the stored payload; it tells the caller that this call
  // registered nothing new.
  op.Receipt.Idempotent = true;
  return std::move(op.Receipt);
}

// The source is read even if a receipt exists, so a repeat must pass the same checks of actor,
// route and task as a first filing. The command is looked up only after the task is locked; looked
// up earlier, two calls at once could both find none.
Result<NativeStoredRetry> readNativeStoredRetry(const Context& ctx, const orm::Session& tx,
                                                const nativeprotocol::NativeProtocolRoute& route,
                                                int64_t actor,
                                                const NativeProtocolRetryRequest& request) {
  NativeStoredRetry out;
  Result<NativeProtocolRetrySource> source = readNativeRetrySource(ctx, tx, route, actor, request);
  if (!source) return Fail(source.error());
  out.Source = std::move(*source);
  out.Credential = NativeProtocolRetryCredential(request.TaskID, actor, request.UserOperationID);
  Result<std::optional<AgentPlatformTaskCommandPO>> row =
      readNativeRetryCommand(ctx, tx, out.Credential);
  if (!row) return Fail(row.error());
  // Source and Credential are filled and Receipt is empty: the retry is still to be filed.
  if (!row->has_value()) return out;
  Result<NativeProtocolRetryReceipt> stored =
      nativeStoredRetryReceipt(**row, actor, request, out.Credential);
  if (!stored) return Fail(stored.error());
  // If the overlay fails, the read fails with it, and the stored receipt is not returned without
  // it.
  if (Status st = OverlayNativeRetryReceipt(ctx, tx, *stored); !st) return Fail(st.error());
  out.Receipt = std::move(*stored);
  return out;
}

// Never files anything; an empty result means that no command exists for this request. A source
// that no longer passes its checks is an error even when a receipt is stored, for example once the
// task has moved on to another run.
Result<std::optional<NativeProtocolRetryReceipt>> ReplayNativeProtocolRetry(
    const Database& db, const Context& ctx, const nativeprotocol::NativeProtocolRoute& route,
    int64_t actor, const NativeProtocolRetryRequest& request) {
  if (actor < 1) return Fail(Errorf("%w: user retry actor", ErrInvalid));
  if (!request.Valid()) return Fail(Errorf("%w: user retry request", ErrInvalid));
  std::optional<NativeProtocolRetryReceipt> receipt;
  Status st = db.DB.Transaction(ctx, [&](orm::Session& tx) -> Status {
    Result<NativeStoredRetry> stored = readNativeStoredRetry(ctx, tx, route, actor, request);
    if (!stored) return Fail(stored.error());
    receipt = std::move(stored->Receipt);
    return Ok();
  });
  if (!st) return Fail(st.error());
  return receipt;
}

// For callers that have a binding but not the user's request, so the stored command is checked
// against the binding. It takes no row locks, and it returns the receipt as stored, with neither
// the overlay nor the Idempotent flag set. Unlike in readNativeRetryCommand, a missing command is
// an error here.
Result<NativeProtocolRetryReceipt> ReadNativeProtocolRetryCredential(
    const Database& db, const Context& ctx, const NativeProtocolBinding& binding,
    std::string_view credential) {
  if (TrimSpace(credential).empty() || credential.size() > kMaxRetryFieldBytes) {
    return Fail(Errorf("%w: user retry credential", ErrInvalid));
  }
  AgentPlatformTaskCommandPO row;
  // With the type in the condition, a command of another type under this id counts as not found,
  // not as a conflict.
  if (Status st = db.DB.Model<AgentPlatformTaskCommandPO>()
                      .Where("command_id = ? AND command_type = ?", std::string(credential),
                             kNativeRetryCommandType)
                      .First(ctx, &row);
      !st) {
    return Fail(st.error());
  }
  nativeProtocolRetryOperation op;
  if (Status st = json::Unmarshal(row.PayloadJSON.text, &op); !st) {
    return Fail(retryConflict("receipt command does not decode"));
  }
  const NativeProtocolRetryReceipt& r = op.Receipt;
  // Two tasks are involved here. The receipt must name the binding's task and run, where the retry
  // is carried out, while the command row belongs to the source task named in the stored request;
  // each is compared with its own counterpart, so the two need not be the same task.
  if (row.Status != "succeeded" || row.IdempotencyKey != credential || op.Actor != binding.UserID ||
      op.Request.ProjectID != binding.ProjectID || op.Request.ThreadID != binding.ThreadID ||
      r.TaskID != binding.TaskID || r.RunID != binding.RunID ||
      r.OperationCredential != credential || r.Protocol != binding.Protocol ||
      row.TaskID != op.Request.TaskID) {
    return Fail(retryConflict("receipt does not belong to this task"));
  }
  Result<nativeprotocol::PreparedRead> prepared = nativeprotocol::ReadPreparedMembers(
      nativeprotocol::NewStore(db.DB), ctx, binding.Scope(), r.RequestID);
  if (!prepared) return Fail(prepared.error());
  // The size is tested first, so front() is reached only when there is exactly one ref; on an
  // empty list it would be undefined.
  if (prepared->Refs.size() != 1 || prepared->Snapshot.OperationID != r.OperationID ||
      prepared->Refs.front() != r.Ref) {
    return Fail(retryConflict("receipt does not name its one-member request"));
  }
  return std::move(op.Receipt);
}

// Returns a conflict if a member of the request belongs to a retry on the active route, and Ok for
// a request without retry attempts. An error from any of the reads also stops the caller.
Status RejectNativeProtocolUserRetryAPRequest(const Database& db, const Context& ctx,
                                              const NativeProtocolBinding& binding,
                                              std::string_view requestID) {
  if (TrimSpace(requestID).empty()) return Errorf("%w: blank request id", ErrInvalid);
  const nativeprotocol::Store store = nativeprotocol::NewStore(db.DB);
  Result<nativeprotocol::PreparedRead> prepared =
      nativeprotocol::ReadPreparedMembers(store, ctx, binding.Scope(), requestID);
  if (!prepared) return Fail(prepared.error());
  Result<nativeprotocol::ChatRetryOptions> chat =
      nativeprotocol::ReadChatRetry(prepared->Snapshot.Options.bytes);
  if (!chat) return Fail(chat.error());
  // Chat retries are recognised by their options and checked by their own rule. Returning here
  // keeps their members out of the loop below, which takes an attempt's operation id for a user
  // retry credential.
  if (chat->Retry) {
    for (const nativeprotocol::PreparedMember& member : prepared->Snapshot.Members) {
      if (Status st = nativeprotocol::ValidateChatRetryMember(store, ctx, binding.Scope(),
                                                              prepared->Snapshot, member);
          !st) {
        return Fail(st.error());
      }
    }
    return Ok();
  }
  for (const nativeprotocol::PreparedMember& member : prepared->Snapshot.Members) {
    if (!member.RetryAttempt) continue;
    // An attempt whose receipt cannot be read or does not fit the binding is refused as well, not
    // skipped.
    Result<NativeProtocolRetryReceipt> receipt =
        ReadNativeProtocolRetryCredential(db, ctx, binding, member.RetryAttempt->OperationID);
    if (!receipt) return Fail(receipt.error());
    // The route is the one stored when the retry was filed. A request on the terminal route
    // passes, since the run that carries the retry prepares it.
    if (receipt->Route == kNativeRetryRouteActive) {
      return Errorf("%w: request %s belongs to an active user retry", ErrConflict,
                    std::string(requestID));
    }
  }
  return Ok();
}

}  // namespace zelnor::database
