/*
 * Selects, claims and saves the task commands that carry a user's retry, and decides whether the
 * retry's workflow run may be cancelled. Reads, claims, saves and the cancellation check build on
 * one shared query, so command type and scope filter each statement on a head. A worker reads a
 * head, claims it and saves with the claimed copy; attempts links these steps, since an update
 * expects the value held and stores the next one. The cancellation check goes from the succeeded
 * operation command to its overlaid receipt and last to the head, which it locks in the caller's
 * transaction.
 */
#include "zelnor/database/conversations/adagent/retry_heads.h"

#include <chrono>
#include <string>

#include "zelnor/base/strings.h"
#include "zelnor/database/caller_id.h"
#include "zelnor/database/conversations/adagent/retry_heads_internal.h"
#include "zelnor/database/native/nativeprotocol/active_retry.h"
#include "zelnor/nativeprotocol/errors.h"
#include "zelnor/orm/errors.h"

namespace zelnor::database {

namespace {

// The JSON paths of the head queries: constants, never built from data.
constexpr std::string_view kHeadScopePostgres = "payload_json->>'runtime_scope' = ?";
constexpr std::string_view kHeadScopeSQLite = "json_extract(payload_json, '$.runtime_scope') = ?";
// The single arrow keeps receipt as JSON so that the next step can look inside it; the double
// arrow yields text, which a bound string can be compared with.
constexpr std::string_view kHeadCredentialPostgres =
    "payload_json->'receipt'->>'operation_credential' = ?";
constexpr std::string_view kHeadCredentialSQLite =
    "json_extract(payload_json, '$.receipt.operation_credential') = ?";

// Any dialect other than SQLite gets the PostgreSQL operators.
bool sqliteHeads(const orm::Session& db) { return db.Dialect() == orm::kSqlite; }

// Wraps ErrConflict, so callers can test for it with Is; the text names the member that failed but
// not the differing values.
Error retryHeadMismatch(const char* what) {
  return Errorf("%w: retry head %s does not match", nativeprotocol::ErrConflict, what);
}

}  // namespace

const json::Record<AdGenerationRetryHeadView>& AdGenerationRetryHeadView::JsonRecord() {
  using R = AdGenerationRetryHeadView;
  // Built once on the first call and never destroyed, so the reference stays valid even while
  // other statics are torn down at exit.
  static const auto& r = *new auto(json::Record<R>("AdGenerationRetryHeadView")
                                       .Field("user_operation_id", &R::UserOperationID)
                                       .Field("execution_task_id", &R::ExecutionTaskID));
  return r;
}

const json::Record<AdGenerationRetryHeadPayload>& AdGenerationRetryHeadPayload::JsonRecord() {
  using R = AdGenerationRetryHeadPayload;
  // The keys runtime_scope and receipt are also spelled out in the SQL paths above; a rename has
  // to be made in both places or the queries stop finding heads.
  static const auto& r = *new auto(json::Record<R>("AdGenerationRetryHeadPayload")
                                       .Field("runtime_scope", &R::RuntimeScope)
                                       .Field("user_id", &R::UserID)
                                       .Field("cancel_id", &R::CancelID)
                                       .Field("receipt", &R::Receipt)
                                       .Field("view", &R::View));
  return r;
}

orm::Query<AgentPlatformTaskCommandPO> AdGenerationRetryHeads(const orm::Session& db,
                                                              std::string_view scope) {
  // Nothing is sent here: callers add their own conditions and finish with First, All or
  // UpdateColumns.
  return db.Model<AgentPlatformTaskCommandPO>()
      .Where("command_type = ?", std::string(kAdGenerationRetryCommandType))
      .Where(std::string(sqliteHeads(db) ? kHeadScopeSQLite : kHeadScopePostgres),
             std::string(scope));
}

Result<AgentPlatformTaskCommandPO> ReadAdGenerationRetryHead(const Database& db, const Context& ctx,
                                                             std::string_view scope,
                                                             std::string_view commandID,
                                                             bool lock) {
  if (BlankID(scope) || BlankID(commandID)) return Fail(orm::ErrRecordNotFound);
  auto q = AdGenerationRetryHeads(db.DB, scope).Where("command_id = ?", std::string(commandID));
  // A row lock ends with its transaction, so lock protects a later write only when db runs inside
  // one.
  if (lock) q.ForUpdate();
  AgentPlatformTaskCommandPO head;
  if (Status st = q.First(ctx, &head); !st) return Fail(st.error());
  return head;
}

Status SaveAdGenerationRetryHead(const Database& db, const Context& ctx, std::string_view scope,
                                 const AgentPlatformTaskCommandPO& head, std::string_view payload,
                                 std::string_view status) {
  if (BlankID(scope)) return Errorf("%w: blank runtime scope", nativeprotocol::ErrInvalid);
  if (Status st = CheckCallerID("command id", head.CommandID); !st) return Fail(st.error());
  orm::ColumnMap set;
  set.Set("payload_json", orm::Json(std::string(payload)));
  set.Set("status", std::string(status));
  // Computed from the attempts the caller read. With the condition below, a head read at 3 is
  // stored as 4 only if the row still holds 3.
  set.Set("attempts", head.Attempts + 1);
  // PostgreSQL timestamps keep microseconds; cutting the rest here makes the value written equal
  // to the value read back.
  set.Set("updated_at", Time::Now().UTC().Truncate(std::chrono::microseconds(1)));
  Result<int64_t> n = AdGenerationRetryHeads(db.DB, scope)
                          .Where("command_id = ? AND attempts = ?", head.CommandID, head.Attempts)
                          .UpdateColumns(ctx, set);
  if (!n) return Fail(n.error());
  // Zero rows can also mean that the command is absent or belongs to another scope or type; all of
  // these are reported as a conflict.
  if (*n != 1) {
    return Errorf("%w: retry head %q moved on", nativeprotocol::ErrConflict, head.CommandID);
  }
  // head still holds the old attempts, so a second save from the same copy conflicts until the
  // head is read again.
  return Ok();
}

Result<bool> ClaimAdGenerationRetryHead(const Database& db, const Context& ctx,
                                        std::string_view scope, AgentPlatformTaskCommandPO* head,
                                        Time now) {
  // The null test has to come first, because the command id is read through head just below.
  if (head == nullptr || BlankID(scope)) {
    return Fail(Errorf("%w: no retry head or scope", nativeprotocol::ErrInvalid));
  }
  if (Status st = CheckCallerID("command id", head->CommandID); !st) return Fail(st.error());
  // The caller's clock (a zero time: the current time), in UTC and whole microseconds.
  const Time at = (now.IsZero() ? Time::Now() : now).UTC().Truncate(std::chrono::microseconds(1));
  orm::ColumnMap set;
  set.Set("status", std::string("processing"));
  set.Set("attempts", head->Attempts + 1);
  set.Set("updated_at", at);
  // Test and write are one UPDATE, so no other worker can slip in between. With at = 12:01:00 the
  // bound is 12:00:00: a processing head updated at exactly 12:00:00 matches, one updated a
  // microsecond later does not.
  Result<int64_t> n =
      AdGenerationRetryHeads(db.DB, scope)
          .Where("command_id = ? AND attempts = ?", head->CommandID, head->Attempts)
          .Where("status = ? OR (status = ? AND updated_at <= ?)", std::string("pending"),
                 std::string("processing"), at.Add(-kAdGenerationRetryStaleAfter))
          .UpdateColumns(ctx, set);
  if (!n) return Fail(n.error());
  // Losing is an ordinary outcome, not an error; a head in some other status, such as succeeded,
  // ends here too.
  if (*n != 1) return false;
  // Brings the copy level with the row so that it can be passed to the save: a claim from 3 stores
  // 4, and the save then expects 4 and stores 5.
  head->Attempts += 1;
  head->Status = "processing";
  return true;
}

Result<NativeProtocolRetryReceipt> adGenerationRetryOperationReceipt(
    const Context& ctx, const orm::Session& tx,
    const nativeprotocol::NativeProtocolBinding& binding, int64_t userID,
    std::string_view credential) {
  if (BlankID(credential) || userID != binding.UserID) {
    return Fail(retryHeadMismatch("credential or user"));
  }
  // The credential doubles as the command id of the operation's row.
  AgentPlatformTaskCommandPO command;
  Status st =
      tx.Model<AgentPlatformTaskCommandPO>()
          .Where("command_id = ? AND command_type = ? AND status = ?", std::string(credential),
                 std::string(kNativeRetryCommandType), std::string("succeeded"))
          .First(ctx, &command);
  if (!st) return Fail(st.error());
  nativeProtocolRetryOperation operation;
  if (Status decoded = json::Unmarshal(command.PayloadJSON.text, &operation); !decoded) {
    return Fail(Errorf("%w: retry operation does not decode", nativeprotocol::ErrConflict));
  }
  // The row was found by its columns; the payload is stored beside them, so its own actor,
  // credential, task and run are compared as well.
  if (operation.Actor != userID || operation.Receipt.OperationCredential != credential ||
      operation.Receipt.TaskID != binding.TaskID || operation.Receipt.RunID != binding.RunID) {
    return Fail(retryHeadMismatch("operation"));
  }
  return operation.Receipt;
}

Status adGenerationRetryHeadAuthorizes(const Context& ctx, const orm::Session& tx,
                                       const nativeprotocol::NativeProtocolBinding& binding,
                                       int64_t userID, std::string_view credential,
                                       const NativeProtocolRetryReceipt& receipt) {
  // Two rows are enough to tell a single match from a duplicate without reading further. The order
  // makes concurrent checks that meet the same heads lock them in the same sequence.
  ZELNOR_ASSIGN_OR_RETURN(
      std::vector<AgentPlatformTaskCommandPO> heads,
      AdGenerationRetryHeads(tx, binding.BackendLane)
          .Where(std::string(sqliteHeads(tx) ? kHeadCredentialSQLite : kHeadCredentialPostgres),
                 std::string(credential))
          .Order("command_id")
          .Limit(2)
          .ForUpdate()
          .All(ctx));
  // Rejects none as well as two, which also makes front() below valid.
  if (heads.size() != 1) return retryHeadMismatch("count");
  AdGenerationRetryHeadPayload payload;
  if (Status decoded = json::Unmarshal(heads.front().PayloadJSON.text, &payload); !decoded) {
    return Errorf("%w: retry head payload does not decode", nativeprotocol::ErrConflict);
  }
  const NativeProtocolRetryReceipt& held = payload.Receipt;
  // Scope and credential were already conditions of the query; they are tested again on the
  // decoded payload, next to the members the query does not look at.
  if (payload.RuntimeScope != binding.BackendLane) return retryHeadMismatch("runtime_scope");
  if (payload.UserID != userID) return retryHeadMismatch("user_id");
  // No value is at hand to compare the cancel id with, so it only has to be present.
  if (payload.CancelID.empty()) return retryHeadMismatch("cancel_id");
  if (held.OperationCredential != credential) return retryHeadMismatch("operation_credential");
  if (held.TaskID != binding.TaskID) return retryHeadMismatch("task_id");
  if (held.RunID != binding.RunID) return retryHeadMismatch("agent_run_id");
  if (!(held.Ref == receipt.Ref)) return retryHeadMismatch("member reference");
  // Compared with the receipt passed in, not with the head's own copy, so the two records have to
  // agree.
  if (payload.View.UserOperationID != receipt.UserOperationID) {
    return retryHeadMismatch("view.user_operation_id");
  }
  if (payload.View.ExecutionTaskID != binding.TaskID) {
    return retryHeadMismatch("view.execution_task_id");
  }
  return Ok();
}

Status AdGenerationRetryCancellationAuthorized(const Context& ctx, const orm::Session& tx,
                                               const nativeprotocol::NativeProtocolBinding& binding,
                                               std::string_view workflowRunID, int64_t userID,
                                               std::string_view credential) {
  // A blank run would match a retry whose workflow is not known yet.
  if (BlankID(workflowRunID)) return retryHeadMismatch("workflow run");
  // Ownership is settled first and the head is locked last, so a refusal up to that point leaves
  // the head unlocked.
  Result<NativeProtocolRetryReceipt> receipt =
      adGenerationRetryOperationReceipt(ctx, tx, binding, userID, credential);
  if (!receipt) return Fail(receipt.error());
  // The overlay works on the receipt in place, so the workflow run can only be compared after it.
  if (Status st = OverlayNativeRetryReceipt(ctx, tx, *receipt); !st) return Fail(st.error());
  if (receipt->WorkflowRunID != workflowRunID) return retryHeadMismatch("workflow run");
  return adGenerationRetryHeadAuthorizes(ctx, tx, binding, userID, credential, *receipt);
}

}  // namespace zelnor::database
