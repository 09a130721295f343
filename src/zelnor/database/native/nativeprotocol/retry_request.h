// User retries: a user asks to run one generation member of an earlier prepared request again. The
// retry is named everywhere by its operation credential,
//
//   "native_retry_" + SHA-256 of the compact JSON array [task id, actor, user operation id]
//
// (the fact encoding: HTML-safe escapes, the actor as an integer; 77 characters), which is the id
// and idempotency key of its receipt command (type "native_protocol_user_retry", status
// "succeeded", written once), the operation id of the retry attempt of its prepared member and the
// client run id of the run that carries a terminal retry.
//
// Lock order of the source read: the source task, then its root run (both FOR UPDATE); the binding
// row and the commands are read without locks. So registrations and replays of retries of one task
// run one after the other.
//
//   Result<std::optional<NativeProtocolRetryReceipt>> r =
//       ReplayNativeProtocolRetry(db, ctx, route, actor, request);   // none: never registered
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/base/json/record.h"
#include "zelnor/database/conversations/agent/records.h"
#include "zelnor/database/database.h"
#include "zelnor/database/timeline/tasks/records.h"
#include "zelnor/nativeprotocol/binding.h"
#include "zelnor/nativeprotocol/identity.h"
#include "zelnor/nativeprotocol/prepared.h"
#include "zelnor/nativeprotocol/records.h"
#include "zelnor/nativeprotocol/route.h"
#include "zelnor/orm/session.h"

namespace zelnor::database {

inline constexpr std::string_view kNativeRetryCredentialPrefix = "native_retry_";
inline constexpr std::string_view kNativeRetryCommandType = "native_protocol_user_retry";
inline constexpr std::string_view kNativeRetryRouteActive = "active";
inline constexpr std::string_view kNativeRetryRouteTerminal = "terminal";

// What the user asks for: the member (member id and attempt id) of a prepared request of a task,
// and the user's idempotency key for this retry.
struct NativeProtocolRetryRequest {
  std::string ProjectID;
  std::string ThreadID;
  std::string TaskID;
  std::string RequestID;
  std::string MemberID;
  std::string AttemptID;
  std::string UserOperationID;

  // Every field non-empty, at most 512 bytes and without white space at either end.
  bool Valid() const;

  static const json::Record<NativeProtocolRetryRequest>& JsonRecord();
  friend bool operator==(const NativeProtocolRetryRequest&,
                         const NativeProtocolRetryRequest&) = default;
};

// A source member: the task, the request and the member reference (its keys in place).
struct NativeProtocolRetryTuple {
  std::string TaskID;
  std::string RequestID;
  nativeprotocol::MemberRef Ref;

  static const json::Record<NativeProtocolRetryTuple>& JsonRecord();
  friend bool operator==(const NativeProtocolRetryTuple&,
                         const NativeProtocolRetryTuple&) = default;
};

// What a registered retry reports. Stored once in the receipt command; the live state of an active
// retry (its pending row) and of its workflow are laid over it when it is returned.
struct NativeProtocolRetryReceipt {
  std::string Protocol;             // of the binding that runs the retry
  std::string OperationCredential;  // the credential
  std::string UserOperationID;
  std::string TaskID;             // the task that runs the retry
  std::string RunID;              // "agent_run_id": the run bound to that task
  std::string OperationID;        // of the retry's prepared request
  std::string RequestID;          // the retry's prepared request
  nativeprotocol::MemberRef Ref;  // the retry attempt (keys in place)
  NativeProtocolRetryTuple RetryOf;
  std::string StartCommandID;
  bool Idempotent = false;  // the receipt comes from an earlier registration
  std::string Route;        // "active" or "terminal"
  std::string Status;
  std::string ApprovalMode;    // "ask" or "auto" for an active retry
  std::string RetryCommandID;  // omitted when empty: the pending row of an active retry
  std::string NodeID;
  std::string NodeLabel;
  std::optional<bool> Approved;             // omitted when absent
  std::string Admission;                    // omitted when empty
  std::string ExecutionID;                  // omitted when empty
  std::string NodeRunID;                    // omitted when empty
  std::string WorkflowRunID;                // omitted when empty
  std::vector<std::string> WorkflowRunIDs;  // omitted when empty

  static const json::Record<NativeProtocolRetryReceipt>& JsonRecord();
  friend bool operator==(const NativeProtocolRetryReceipt&,
                         const NativeProtocolRetryReceipt&) = default;
};

// The payload of a receipt command. Its keys are read by other stores too: they are fixed.
struct nativeProtocolRetryOperation {
  int64_t Actor = 0;
  NativeProtocolRetryRequest Request;
  NativeProtocolRetryReceipt Receipt;

  static const json::Record<nativeProtocolRetryOperation>& JsonRecord();
};

// The checked source of a retry (in memory only).
struct NativeProtocolRetrySource {
  AgentPlatformTaskPO Task;
  AgentPlatformRunPO Run;  // the task's root run
  nativeprotocol::NativeProtocolBinding Binding;
  nativeprotocol::PreparedSnapshot Snapshot;  // of the request
  nativeprotocol::PreparedMember Member;      // the member retried
  nativeprotocol::Admission Admission;        // the member's admission
};

// The credential of the retry of taskID by actor under userOperationID (see the file comment).
std::string NativeProtocolRetryCredential(std::string_view taskID, int64_t actor,
                                          std::string_view userOperationID);

// readNativeRetrySource in a transaction of its own; the row locks end with it.
Result<NativeProtocolRetrySource> ReadNativeProtocolRetrySource(
    const Database& db, const Context& ctx, const nativeprotocol::NativeProtocolRoute& route,
    int64_t actor, const NativeProtocolRetryRequest& request);

// A retry's checked source, its credential and its stored receipt with the live state laid over
// it (none before its registration), read in tx: the source task and root run stay locked.
struct NativeStoredRetry {
  NativeProtocolRetrySource Source;
  std::string Credential;
  std::optional<NativeProtocolRetryReceipt> Receipt;  // Idempotent set
};

// The receipt of an earlier registration of this retry; none when it was never registered. The
// source is read and checked first (a retry whose source is no longer valid is not replayed).
// nativeprotocol::ErrInvalid for an actor below 1 or an invalid request, before any statement.
Result<std::optional<NativeProtocolRetryReceipt>> ReplayNativeProtocolRetry(
    const Database& db, const Context& ctx, const nativeprotocol::NativeProtocolRoute& route,
    int64_t actor, const NativeProtocolRetryRequest& request);

// The stored receipt named by credential, for the binding of the task that runs the retry, as
// stored (nothing laid over it). nativeprotocol::ErrInvalid for a blank credential or one over 512
// bytes (nothing sent); the ORM's not-found error when there is no such command;
// nativeprotocol::ErrConflict when the command, its receipt or its one-member request does not
// belong to the binding. Reads on db as given (bind it to the caller's transaction).
Result<NativeProtocolRetryReceipt> ReadNativeProtocolRetryCredential(
    const Database& db, const Context& ctx, const nativeprotocol::NativeProtocolBinding& binding,
    std::string_view credential);

// Whether a runtime request (its decisions or its execution) may touch its members: a chat retry
// must re-run each of its sources faithfully; any other request is refused
// (nativeprotocol::ErrConflict) when a member's retry attempt names an active user retry. Reads
// on db as given (bind it to the caller's transaction). A blank request id is
// nativeprotocol::ErrInvalid, unsent.
Status RejectNativeProtocolUserRetryAPRequest(const Database& db, const Context& ctx,
                                              const nativeprotocol::NativeProtocolBinding& binding,
                                              std::string_view requestID);

}  // namespace zelnor::database
