/*
 * Maps a stored generation request to its table and derives values from its columns on demand,
 * caching nothing. The image count is the base for the node ids and the client run id, so one
 * reading of the input settles both how many nodes there are and whether runs need ids of their
 * own. On the billing side the snapshot is decoded and checked against the row, and the delegation
 * takes its workspace id from a snapshot that passed. Input that does not decode gives 0 or empty
 * text, not an error.
 */
#include "zelnor/capability/generationstore/operation.h"

#include <string>

#include "zelnor/base/json/record.h"
#include "zelnor/capability/scopes/errors.h"

namespace zelnor::capabilitygeneration {

namespace {

constexpr char kRequestIndex[] = "idx_capability_generation_request";
constexpr char kDueIndex[] = "idx_capability_generation_due";

// The parts of InputJSON the accessors read.
struct countInput {
  // Optional, so that an absent or null count (one image) stays distinct from an explicit 0
  // (unusable).
  std::optional<int64_t> Count;
  static const json::Record<countInput>& JsonRecord() {
    static const auto& r =
        *new auto(json::Record<countInput>("countInput").Field("count", &countInput::Count));
    return r;
  }
};

// Both members are decoded together, so a wrong type in one loses the other too: a text in prompts
// also discards a good prompt.
struct promptInput {
  std::string Prompt;
  std::vector<std::string> Prompts;
  static const json::Record<promptInput>& JsonRecord() {
    static const auto& r = *new auto(json::Record<promptInput>("promptInput")
                                         .Field("prompt", &promptInput::Prompt)
                                         .Field("prompts", &promptInput::Prompts));
    return r;
  }
};

}  // namespace

const orm::Schema& Record::OrmSchema() {
  using R = Record;
  // Defaults are written as SQL text, so the empty string is a pair of quotes.
  const std::string empty = "''";
  // The number beside an index name is the column's place in that index. A client request id
  // therefore has to be unique only within one application, user and workspace. WorkflowRunID
  // stays nullable: PostgreSQL lets many NULLs share a unique index, whereas two empty strings
  // would collide.
  static const orm::Schema& schema = *new orm::Schema(
      orm::Declare<R>(std::string(TableName()))
          .Field("ID", &R::ID, orm::PrimaryKey, orm::Size(128))
          .Field("ApplicationID", &R::ApplicationID, orm::NotNull, orm::Size(128),
                 orm::UniqueIndex(kRequestIndex, 1))
          .Field("UserID", &R::UserID, orm::NotNull, orm::UniqueIndex(kRequestIndex, 2))
          .Field("WorkspaceID", &R::WorkspaceID, orm::NotNull, orm::Size(128),
                 orm::UniqueIndex(kRequestIndex, 3))
          .Field("ClientRequestID", &R::ClientRequestID, orm::NotNull, orm::Size(128),
                 orm::UniqueIndex(kRequestIndex, 4))
          .Field("AuthOrigin", &R::AuthOrigin, orm::NotNull, orm::Default(empty))
          .Field("GlobalUID", &R::GlobalUID, orm::NotNull, orm::Default(empty))
          .Field("KeyID", &R::KeyID, orm::NotNull, orm::Default(empty))
          .Field("GrantID", &R::GrantID, orm::NotNull, orm::Default(empty))
          .Field("GrantRevision", &R::GrantRevision, orm::NotNull, orm::Default("0"))
          .Field("GrantExpiresAt", &R::GrantExpiresAt)
          .Field("ProjectID", &R::ProjectID, orm::NotNull, orm::Size(128))
          .Field("ThreadID", &R::ThreadID, orm::NotNull, orm::Size(128))
          .Field("CanvasID", &R::CanvasID, orm::NotNull, orm::Default(empty))
          .Field("NodeID", &R::NodeID, orm::NotNull, orm::Size(128))
          .Field("MediaType", &R::MediaType, orm::NotNull)
          .Field("InputHash", &R::InputHash, orm::NotNull, orm::Size(64))
          .Field("InputJSON", &R::InputJSON, orm::NotNull, orm::SqlType("text"))
          .Field("BillingSnapshotJSON", &R::BillingSnapshotJSON, orm::NotNull, orm::Default(empty),
                 orm::SqlType("text"))
          .Field("BillingOwnerID", &R::BillingOwnerID, orm::NotNull, orm::Default(empty))
          .Field("Environment", &R::Environment, orm::NotNull)
          .Field("BackendLane", &R::BackendLane, orm::NotNull)
          .Field("BackendID", &R::BackendID, orm::NotNull, orm::Default(empty))
          .Field("SwimLane", &R::SwimLane, orm::NotNull, orm::Default(empty))
          .Field("PreparedRequestID", &R::PreparedRequestID, orm::NotNull, orm::Default(empty))
          .Field("ResolvedJSON", &R::ResolvedJSON, orm::NotNull, orm::Default(empty),
                 orm::SqlType("text"))
          .Field("NodeJSON", &R::NodeJSON, orm::NotNull, orm::Default(empty), orm::SqlType("text"))
          .Field("ApprovalMode", &R::ApprovalMode, orm::NotNull)
          .Field("WorkflowRunID", &R::WorkflowRunID,
                 orm::UniqueIndex("idx_capability_generation_run"))
          .Field("NodeMaterialized", &R::NodeMaterialized, orm::NotNull, orm::Default("false"))
          .Field("CanvasStatus", &R::CanvasStatus, orm::NotNull, orm::Default("'pending'"))
          .Field("DispatchCompleted", &R::DispatchCompleted, orm::NotNull, orm::Default("false"))
          .Field("CancelRequestedAt", &R::CancelRequestedAt)
          .Field("Rejected", &R::Rejected, orm::NotNull, orm::Default("false"))
          .Field("Terminal", &R::Terminal, orm::NotNull, orm::Default("false"),
                 orm::Index(kDueIndex, 1))
          .Field("FailureCode", &R::FailureCode, orm::NotNull, orm::Default(empty))
          .Field("NextAttemptAt", &R::NextAttemptAt, orm::Index(kDueIndex, 2))
          .Field("AttemptCount", &R::AttemptCount, orm::NotNull, orm::Default("0"))
          .Field("CreatedAt", &R::CreatedAt)
          .Field("UpdatedAt", &R::UpdatedAt)
          .Build());
  return schema;
}

// The media type is tested first, so a video with {"count":3} gives 1 without its input being
// read. The match is exact: "Image" counts as not an image.
int Record::ImageCount() const {
  if (MediaType != "image") return 1;
  if (InputJSON.empty()) return 1;
  countInput input;
  if (!json::Unmarshal(InputJSON, &input)) return 0;
  if (!input.Count) return 1;
  // The range is checked on the 64-bit value before the cast, so a huge count cannot wrap into 1
  // to 4.
  return *input.Count >= 1 && *input.Count <= 4 ? static_cast<int>(*input.Count) : 0;
}

std::string Record::PromptAt(int index) const {
  if (InputJSON.empty()) return "";
  promptInput input;
  if (!json::Unmarshal(InputJSON, &input)) return "";
  // The sign is tested before the cast to size_t, which would turn -1 into a huge index. An index
  // past the end of prompts falls through to the shared prompt; the image count is not consulted.
  if (MediaType == "image" && index >= 0 && static_cast<size_t>(index) < input.Prompts.size() &&
      !input.Prompts[index].empty()) {
    return input.Prompts[index];
  }
  return input.Prompt;
}

// Node ids count from 1 while the index counts from 0: with NodeID "X" and count 4, index 1 gives
// "X-2" and index 3 gives "X-4". An empty NodeID gives "", so a bare "-2" never appears.
std::string Record::NodeIDAt(int index) const {
  if (index < 0 || index >= ImageCount() || NodeID.empty()) return "";
  if (index == 0) return NodeID;
  return NodeID + "-" + std::to_string(index + 1);
}

std::vector<std::string> Record::NodeIDs() const {
  const int count = ImageCount();
  std::vector<std::string> ids;
  ids.reserve(count);
  for (int i = 0; i < count; ++i) ids.push_back(NodeIDAt(i));
  return ids;
}

// With two or more images the run id is appended to keep the runs apart, as in
// "capability-generation:gen-1:r7". A count of 1 or 0 gives the plain source id and ignores the
// argument.
std::string Record::ClientRunIDFor(std::string_view workflow_run_id) const {
  if (ImageCount() < 2) return SourceID();
  return SourceID() + ":" + std::string(workflow_run_id);
}

std::string Record::SourceID() const { return std::string(kSourcePrefix) + ID; }

capabilityauth::ProjectAccess Record::Access() const {
  return capabilityauth::ProjectAccess{UserID, WorkspaceID, ProjectID};
}

// The members are filled by position, so their order must follow the declaration of the native
// scope. The record's own ID serves as the fourth one.
nativeprotocol::Scope Record::Scope() const {
  return nativeprotocol::Scope{
      Environment, ApplicationID, std::to_string(UserID), ID, std::string(kScopeProtocol),
      BackendLane};
}

zelnor::Result<common::plombilling::Snapshot> Record::BillingSnapshot() const {
  zelnor::Result<common::plombilling::Snapshot> decoded =
      common::plombilling::Decode(BillingSnapshotJSON);
  // A decode failure gives the same error as a mismatch below, so a caller cannot tell the two
  // apart.
  if (!decoded) return Fail(capabilityauth::ErrPermissionDenied);
  const common::plombilling::Snapshot& s = *decoded;
  const std::string_view expected_application = s.IsSkelt() ? "zelnor-skelt" : "zelnor-plom";
  // The identity fields must agree with the row, and the grant fields must be unset, so a
  // GrantRevision of 1 is refused even when every id matches. BillingOwnerID is compared only when
  // filled; an empty one passes.
  const bool consistent = AuthOrigin == "personal_key" && ApplicationID == expected_application &&
                          s.UserID == UserID && s.GlobalUID == GlobalUID && s.KeyID == KeyID &&
                          s.ProjectID == ProjectID && s.WorkspaceID == WorkspaceID &&
                          (BillingOwnerID.empty() || BillingOwnerID == s.OwnerID) &&
                          GrantID.empty() && GrantRevision == 0 && !GrantExpiresAt.has_value();
  if (!consistent) return Fail(capabilityauth::ErrPermissionDenied);
  return decoded;
}

// Decodes and checks the snapshot anew on each call. An empty result can mean another origin, a
// refused snapshot or a snapshot without such a workspace.
std::string Record::OstrandeWorkspace() const {
  if (AuthOrigin != "personal_key") return "";
  zelnor::Result<common::plombilling::Snapshot> snapshot = BillingSnapshot();
  return snapshot ? snapshot->OstrandeWorkspaceID : "";
}

// A refused snapshot does not stop the delegation; it only leaves the workspace id empty, so
// having a delegation does not prove that the snapshot matched. A missing grant expiry becomes the
// default Time.
capabilityauth::TaskDelegation Record::Delegation() const {
  capabilityauth::TaskDelegation d;
  d.AuthOrigin = AuthOrigin;
  d.GlobalUID = GlobalUID;
  d.KeyID = KeyID;
  d.OstrandeWorkspaceID = OstrandeWorkspace();
  d.ApplicationID = ApplicationID;
  d.GrantID = GrantID;
  d.GrantRevision = GrantRevision;
  d.GrantExpiresAt = GrantExpiresAt.value_or(Time());
  d.ProjectAccess = Access();
  return d;
}

}  // namespace zelnor::capabilitygeneration
