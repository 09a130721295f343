// The stored record of one accepted generation request (table capability_generation_operations)
// and what the workflow engine and the authorisation layer derive from it: the image count, the
// prompts and canvas node ids per image, the client run id of its workflow runs, the caller's
// project access, the native protocol scope, the billing snapshot and the delegated authority.
//
// The accessors read the record and change nothing; none fails except BillingSnapshot. Malformed
// InputJSON gives an image record the count 0 (unusable: the workflow engine refuses it) and every
// record empty prompts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelnor/base/error.h"
#include "zelnor/base/time.h"
#include "zelnor/capability/capabilityauth/records.h"
#include "zelnor/common/plombilling/plombilling.h"
#include "zelnor/nativeprotocol/scope.h"
#include "zelnor/orm/schema.h"

namespace zelnor::capabilitygeneration {

// The prefix of the source id and client run ids of a generation's workflow runs.
inline constexpr std::string_view kSourcePrefix = "capability-generation:";
// The protocol of a generation's native protocol scope.
inline constexpr std::string_view kScopeProtocol = "capability-generation.v1";

struct Record {
  std::string ID;
  std::string ApplicationID;
  int64_t UserID = 0;
  std::string WorkspaceID;
  std::string ClientRequestID;
  std::string AuthOrigin;  // "personal_key", "first_party", or "" for an OAuth grant
  std::string GlobalUID;
  std::string KeyID;
  std::string GrantID;
  int64_t GrantRevision = 0;
  std::optional<Time> GrantExpiresAt;
  std::string ProjectID;
  std::string ThreadID;
  std::string CanvasID;
  std::string NodeID;     // the canvas node of the first image
  std::string MediaType;  // "image", or another media type
  std::string InputHash;
  std::string InputJSON;  // the request as JSON
  std::string BillingSnapshotJSON;
  std::string BillingOwnerID;
  std::string Environment;
  std::string BackendLane;
  std::string BackendID;
  std::string SwimLane;
  std::string PreparedRequestID;
  std::string ResolvedJSON;
  std::string NodeJSON;
  std::string ApprovalMode;
  std::optional<std::string> WorkflowRunID;
  bool NodeMaterialized = false;
  std::string CanvasStatus;  // the database default is "pending"
  bool DispatchCompleted = false;
  std::optional<Time> CancelRequestedAt;
  bool Rejected = false;
  bool Terminal = false;
  std::string FailureCode;
  std::optional<Time> NextAttemptAt;
  int32_t AttemptCount = 0;
  Time CreatedAt;
  Time UpdatedAt;

  static constexpr std::string_view TableName() { return "capability_generation_operations"; }
  static const orm::Schema& OrmSchema();

  // The number of images: 1 for any record that is not an image record; for an image record the
  // count of InputJSON (1 when absent or InputJSON is empty, 1 to 4 as given, 0 when out of range
  // or undecodable).
  int ImageCount() const;
  // The prompt of image `index`: a non-empty entry of prompts for an image record, else prompt.
  std::string PromptAt(int index) const;
  // NodeID for image 0, NodeID + "-" + (index + 1) for the others; empty outside the images.
  std::string NodeIDAt(int index) const;
  std::vector<std::string> NodeIDs() const;
  // The client run id that a workflow run of this generation carries.
  std::string ClientRunIDFor(std::string_view workflow_run_id) const;
  std::string SourceID() const;
  capabilityauth::ProjectAccess Access() const;
  nativeprotocol::Scope Scope() const;
  // The stored snapshot, only for a consistent personal-key generation of a hosted product;
  // otherwise an empty snapshot and ErrPermissionDenied.
  zelnor::Result<common::plombilling::Snapshot> BillingSnapshot() const;
  std::string OstrandeWorkspace() const;
  capabilityauth::TaskDelegation Delegation() const;

  friend bool operator==(const Record&, const Record&) = default;
};

}  // namespace zelnor::capabilitygeneration
