// Wire records of the canvas tools (read, commit, run, cancel, timeline, embedded sessions) and the
// sentinels of the canvas contract.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zelnor/base/error.h"
#include "zelnor/base/json/record.h"

namespace zelnor::capabilitycanvas {

// The extern declarations give these constants external linkage, which a namespace-scope const
// lacks by default; the defining source must therefore include this header. They are built during
// static initialisation, so the initialiser of a global in another source file must not rely on
// them.
extern const Error ErrBindingRequired;
extern const Error ErrTargetConflict;
// Its text is CANVAS_IDEMPOTENCY_CONFLICT; ErrTargetConflict is a separate sentinel with its own
// text, and neither matches the other.
extern const Error ErrConflict;
extern const Error ErrBusy;

struct ReadRequest {
  std::string ClientRequestID;
  std::string ProjectID;
  std::string WorkflowRunID;
  std::vector<std::string> NodeIDs;
  std::vector<std::string> Include;

  static const json::Record<ReadRequest>& JsonRecord();
  // Compares member by member, and lists by order as well: NodeIDs {"a","b"} and {"b","a"} make
  // two requests unequal. The other structs here compare the same way.
  friend bool operator==(const ReadRequest&, const ReadRequest&) = default;
};

struct CommitRequest {
  std::string ProjectID;
  std::string BaseRevision;
  std::vector<json::RawJSON> Groups;
  std::vector<json::RawJSON> Nodes;
  std::vector<json::RawJSON> Edges;
  // One raw JSON value for the whole member, whereas Groups, Nodes and Edges hold one raw value
  // per element.
  json::RawJSON DeleteIDs;

  static const json::Record<CommitRequest>& JsonRecord();
  friend bool operator==(const CommitRequest&, const CommitRequest&) = default;
};

struct RunRequest {
  std::string ProjectID;
  std::string ClientRequestID;
  std::string NodeID;
  std::string GroupNodeID;
  // Unset, false and true are three distinct states, so a request with this unset does not equal
  // one with it set to false.
  std::optional<bool> FailedOnly;
  std::optional<bool> RerunCompleted;

  static const json::Record<RunRequest>& JsonRecord();
  friend bool operator==(const RunRequest&, const RunRequest&) = default;
};

struct CancelRequest {
  std::string ProjectID;
  std::string WorkflowRunID;

  static const json::Record<CancelRequest>& JsonRecord();
  friend bool operator==(const CancelRequest&, const CancelRequest&) = default;
};

// All six members are strings, so a positional initialiser with two values swapped still compiles;
// a new member in the middle would shift such initialisers.
struct Output {
  std::string NodeID;
  std::string ResourceID;
  std::string VersionID;
  std::string Name;
  std::string MediaType;
  std::string Status;

  static const json::Record<Output>& JsonRecord();
  friend bool operator==(const Output&, const Output&) = default;
};

struct RunResult {
  std::string DeliveryStatus;
  // An absent list and an empty one differ: std::nullopt does not compare equal to an empty
  // vector.
  std::optional<std::vector<Output>> Outputs;  // null when absent
  std::string Reason;
  std::string ProjectID;
  std::string CanvasURL;
  std::string Status;
  std::string RunStatus;
  std::string WorkflowRunID;
  std::optional<std::vector<std::string>> SelectedNodeIDs;          // null when absent
  std::optional<std::vector<std::string>> SkippedCompletedNodeIDs;  // null when absent
  std::string CanvasStatus;

  static const json::Record<RunResult>& JsonRecord();
  friend bool operator==(const RunResult&, const RunResult&) = default;
};

struct TimelineReadRequest {
  std::string ProjectID;
  std::string WorkflowNodeID;
  std::vector<std::string> Paths;

  static const json::Record<TimelineReadRequest>& JsonRecord();
  friend bool operator==(const TimelineReadRequest&, const TimelineReadRequest&) = default;
};

struct TimelineCommitRequest {
  std::string ProjectID;
  std::string WorkflowNodeID;
  std::string IdempotencyKey;
  json::RawJSON Patch;

  static const json::Record<TimelineCommitRequest>& JsonRecord();
  friend bool operator==(const TimelineCommitRequest&, const TimelineCommitRequest&) = default;
};

struct EmbedSessionRequest {
  std::string ProjectID;

  static const json::Record<EmbedSessionRequest>& JsonRecord();
  friend bool operator==(const EmbedSessionRequest&, const EmbedSessionRequest&) = default;
};

struct EmbedSessionUser {
  // Signed 64-bit and 0 until set, so ids above 2147483647 still fit.
  int64_t UserID = 0;
  std::string Sub;
  std::string Email;
  std::string Name;

  static const json::Record<EmbedSessionUser>& JsonRecord();
  friend bool operator==(const EmbedSessionUser&, const EmbedSessionUser&) = default;
};

// Every flag starts false, so a default-constructed value grants nothing until the issuer sets it.
struct EmbedSessionPermissions {
  bool CanRead = false;
  bool CanWrite = false;
  bool CanExecute = false;

  static const json::Record<EmbedSessionPermissions>& JsonRecord();
  friend bool operator==(const EmbedSessionPermissions&, const EmbedSessionPermissions&) = default;
};

struct EmbedSessionResult {
  std::string ProjectID;
  std::string WorkspaceID;
  std::string CanvasID;
  std::string ThreadID;
  std::string BackendID;
  std::string AccessToken;  // the embedded session's credential, valid until ExpiresAt
  std::string ExpiresAt;    // carried as text, not as a time
  // User and Permissions are held by value, so both structs must be fully defined above this one.
  EmbedSessionUser User;
  EmbedSessionPermissions Permissions;

  static const json::Record<EmbedSessionResult>& JsonRecord();
  friend bool operator==(const EmbedSessionResult&, const EmbedSessionResult&) = default;
};

}  // namespace zelnor::capabilitycanvas
