// Active user retries: a retry that runs inside its still-live source task keeps the user's
// decision in a pending row beside its receipt, a task command
//
//   id = idempotency key = credential + ":pending", type "native_protocol_user_retry_pending"
//
// created "pending" with payload status "awaiting_user" and settled exactly once, by a guarded
// compare-and-set on the row status, to "succeeded" with payload status "canceled", "rejected",
// "queued" or "busy". The row's status and its payload must agree
// (decodeNativeProtocolActiveRetry); any other combination reads as nativeprotocol::ErrConflict.
//
// Lock order: WithNativeProtocolRetryOperation locks the source task, its root run and then the
// pending row; CancelNativeProtocolRetryOperations locks the task's undecided rows in command id
// order (its caller holds the task).
//
//   Result<NativeProtocolActiveRetry> r = LoadNativeProtocolActiveRetry(Database(tx, false), ctx, receipt);
//   r->Payload.Status = "rejected"; ...
//   SaveNativeProtocolActiveRetry(Database(tx, false), ctx, r->Row, r->Payload);
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/base/json/record.h"
#include "zelnor/database/database.h"
#include "zelnor/database/native/nativeprotocol/retry_request.h"
#include "zelnor/database/timeline/tasks/records.h"
#include "zelnor/nativeprotocol/binding.h"
#include "zelnor/nativeprotocol/records.h"
#include "zelnor/nativeprotocol/route.h"
#include "zelnor/orm/session.h"

namespace zelnor::database {

inline constexpr std::string_view kNativeRetryPendingSuffix = ":pending";
inline constexpr std::string_view kNativeRetryAwaitingUser = "awaiting_user";
inline constexpr std::string_view kNativeRetryCanceled = "canceled";
inline constexpr std::string_view kNativeRetryRejected = "rejected";
inline constexpr std::string_view kNativeRetryQueued = "queued";
inline constexpr std::string_view kNativeRetryBusy = "busy";

// The payload of a pending row.
struct NativeProtocolActiveRetryPayload {
  int64_t Version = 1;
  nativeprotocol::NativeProtocolBinding Binding;  // of the task that runs the retry
  std::string Credential;
  std::string RequestID;             // the retry's prepared request
  nativeprotocol::MemberRef Member;  // the retry attempt
  std::string Mode;                  // "ask" or "auto"
  std::string Status;                // "awaiting_user", "canceled", "rejected", "queued", "busy"
  std::optional<bool> Decision;      // omitted when absent
  std::vector<nativeprotocol::Admission> Admissions;  // omitted when empty
  std::string DispatchCommandID;  // omitted when empty: the workflow start command of the retry

  static const json::Record<NativeProtocolActiveRetryPayload>& JsonRecord();
  friend bool operator==(const NativeProtocolActiveRetryPayload&,
                         const NativeProtocolActiveRetryPayload&) = default;
};

// A pending row and its decoded payload.
struct NativeProtocolActiveRetry {
  AgentPlatformTaskCommandPO Row;
  NativeProtocolActiveRetryPayload Payload;
};

// Names an existing retry.
struct NativeProtocolRetryOperationContext {
  std::string ProjectID;
  std::string ThreadID;
  std::string TaskID;
  std::string OperationCredential;

  // Every field non-empty, at most 512 bytes and without white space at either end.
  bool Valid() const;

  static const json::Record<NativeProtocolRetryOperationContext>& JsonRecord();
};

// The caller's operation on an existing retry, in its transaction (the receipt as stored).
using NativeProtocolRetryOperation =
    std::function<Status(orm::Session& tx, const NativeProtocolRetrySource& source,
                         const NativeProtocolRetryReceipt& receipt)>;

// The approval mode an active retry of the binding's task is decided in, by the prepares' rule
// (nativePrepareApprovalMode): "auto" for a task of experience version 2 whose policy is "auto";
// else the thread's session mode (locked), "ask" without one. nativeprotocol::ErrConflict for a
// task of another user, project or thread; nativeprotocol::ErrInvalid for a stored mode other than
// "ask" or "auto".
Result<std::string> NativeProtocolRetryMode(const Database& db, const Context& ctx,
                                            const nativeprotocol::NativeProtocolBinding& binding);

// sweep idlist: exempt CreateNativeProtocolActiveRetry, the receipt's WorkflowRunIDs is a reported
// field of the stored receipt, never matched by a statement
// sweep idlist: exempt LoadNativeProtocolActiveRetry, the receipt's WorkflowRunIDs is a reported
// field of the stored receipt, never matched by a statement
// Inserts the pending row of an active receipt of the binding's task and run ("awaiting_user")
// and sets the receipt's RetryCommandID, Status and ApprovalMode. nativeprotocol::ErrConflict
// for a receipt that is not active or names another task or run; the insert's error (a second
// row for one credential fails on the key).
Result<NativeProtocolActiveRetry> CreateNativeProtocolActiveRetry(
    const Database& db, const Context& ctx, const nativeprotocol::NativeProtocolBinding& binding,
    NativeProtocolRetryReceipt& receipt, std::string_view mode);

// The pending row of an active receipt, locked FOR UPDATE. The read's error (not-found
// included); nativeprotocol::ErrConflict for a receipt that is not active or a row that is
// inconsistent or belongs to another retry.
Result<NativeProtocolActiveRetry> LoadNativeProtocolActiveRetry(
    const Database& db, const Context& ctx, const NativeProtocolRetryReceipt& receipt);

// Settles a pending row with payload: one update guarded by the row being still "pending".
// nativeprotocol::ErrConflict when no row (or more than one) changed.
Status SaveNativeProtocolActiveRetry(const Database& db, const Context& ctx,
                                     const AgentPlatformTaskCommandPO& row,
                                     const NativeProtocolActiveRetryPayload& payload);

// sweep idlist: exempt OverlayNativeRetryReceipt, the receipt's WorkflowRunIDs is a reported
// field of the stored receipt, never matched by a statement
// Lays the live state over a stored receipt: for an active retry its pending row (locked) and
// the workflow of its admission; for any other the terminal mapping.
Status OverlayNativeRetryReceipt(const Context& ctx, const orm::Session& tx,
                                 NativeProtocolRetryReceipt& receipt);

// Runs operation (when given) on the retry named by operation, in one transaction holding the
// source task, its root run and the pending row of an active retry; returns the receipt with the
// live state laid over it. nativeprotocol::ErrInvalid for an invalid context or an actor below 1,
// before any statement; nativeprotocol::ErrConflict for a receipt command that is not this
// actor's retry of the task, or a binding that changed since the retry was filed.
Result<NativeProtocolRetryReceipt> WithNativeProtocolRetryOperation(
    const Database& db, const Context& ctx, const nativeprotocol::NativeProtocolRoute& route,
    int64_t actor, const NativeProtocolRetryOperationContext& operation,
    const NativeProtocolRetryOperation& fn);

// Cancels every undecided retry of the task (its rows locked in command id order): a rejected
// decision fact for the retried member, then the row settled "canceled".
// nativeprotocol::ErrConflict for an undecided row that is not "awaiting_user".
Status CancelNativeProtocolRetryOperations(const Context& ctx, const orm::Session& tx,
                                           std::string_view taskID);

// Whether a retry of the task is still undecided, or queued with a workflow that has not ended
// (its start command not "succeeded", its node run or workflow run not terminal, or an execution
// job of the node run not yet settled). No locks.
Result<bool> NativeProtocolRetryUnsettled(const Context& ctx, const orm::Session& tx,
                                          std::string_view taskID);

// Whether the task still has a resume that has not succeeded, or else an unsettled retry.
Result<bool> NativeProtocolResumeUnsettled(const Context& ctx, const orm::Session& tx,
                                           std::string_view taskID);

}  // namespace zelnor::database
