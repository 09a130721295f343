/*
 * Binds the members of each canvas wire struct to their JSON names. Each JsonRecord() builds one
 * json::Record on its first call, adding a Field per member, and returns that same object on every
 * later call. The name strings are the wire contract and the member pointers tie them to the C++
 * side, so a member can be renamed without changing the JSON. A pointer to the wrong member of the
 * same type still compiles, so name and member must be checked as a pair.
 */
#include "zelnor/capability/capabilitycanvas/records.h"

namespace zelnor::capabilitycanvas {

using json::kOmitEmpty;

// Only project_id is bound without kOmitEmpty; the request id, the run id and both lists are
// optional on the wire.
const json::Record<ReadRequest>& ReadRequest::JsonRecord() {
  // The record is allocated with new and never deleted, so no destructor runs at exit and the
  // reference stays valid during shutdown. C++ runs the initialiser of a local static once, even
  // when several threads make the first call together. The functions below repeat this pattern.
  static const auto& r =
      *new auto(json::Record<ReadRequest>("ReadRequest")
                    .Field("client_request_id", &ReadRequest::ClientRequestID, kOmitEmpty)
                    .Field("project_id", &ReadRequest::ProjectID)
                    .Field("workflow_run_id", &ReadRequest::WorkflowRunID, kOmitEmpty)
                    .Field("node_ids", &ReadRequest::NodeIDs, kOmitEmpty)
                    .Field("include", &ReadRequest::Include, kOmitEmpty));
  return r;
}

// project_id and base_revision are bound without kOmitEmpty and the four change members with it,
// so the project and the revision stand apart from the optional parts of a commit.
const json::Record<CommitRequest>& CommitRequest::JsonRecord() {
  static const auto& r = *new auto(json::Record<CommitRequest>("CommitRequest")
                                       .Field("project_id", &CommitRequest::ProjectID)
                                       .Field("base_revision", &CommitRequest::BaseRevision)
                                       .Field("groups", &CommitRequest::Groups, kOmitEmpty)
                                       .Field("nodes", &CommitRequest::Nodes, kOmitEmpty)
                                       .Field("edges", &CommitRequest::Edges, kOmitEmpty)
                                       .Field("delete_ids", &CommitRequest::DeleteIDs, kOmitEmpty));
  return r;
}

// node_id and group_node_id are both bound with kOmitEmpty, and nothing in the record ties one to
// the other: a request may hold either, both or neither as far as this table is concerned.
const json::Record<RunRequest>& RunRequest::JsonRecord() {
  static const auto& r =
      *new auto(json::Record<RunRequest>("RunRequest")
                    .Field("project_id", &RunRequest::ProjectID)
                    .Field("client_request_id", &RunRequest::ClientRequestID)
                    .Field("node_id", &RunRequest::NodeID, kOmitEmpty)
                    .Field("group_node_id", &RunRequest::GroupNodeID, kOmitEmpty)
                    .Field("failed_only", &RunRequest::FailedOnly, kOmitEmpty)
                    .Field("rerun_completed", &RunRequest::RerunCompleted, kOmitEmpty));
  return r;
}

// workflow_run_id is bound without kOmitEmpty here, unlike in ReadRequest and RunResult, because a
// cancel has nothing else that names the run.
const json::Record<CancelRequest>& CancelRequest::JsonRecord() {
  static const auto& r = *new auto(json::Record<CancelRequest>("CancelRequest")
                                       .Field("project_id", &CancelRequest::ProjectID)
                                       .Field("workflow_run_id", &CancelRequest::WorkflowRunID));
  return r;
}

const json::Record<Output>& Output::JsonRecord() {
  static const auto& r = *new auto(json::Record<Output>("Output")
                                       .Field("node_id", &Output::NodeID)
                                       .Field("resource_id", &Output::ResourceID)
                                       .Field("version_id", &Output::VersionID)
                                       .Field("name", &Output::Name)
                                       .Field("media_type", &Output::MediaType)
                                       .Field("status", &Output::Status));
  return r;
}

// The three optional lists are bound without kOmitEmpty, which goes with the header's note that an
// absent list is null. Adding the flag to one of them would change what readers of the JSON see.
const json::Record<RunResult>& RunResult::JsonRecord() {
  // Four names end in "status" and bind four different string members, so a swapped pair would
  // compile and only show up in the JSON.
  static const auto& r =
      *new auto(json::Record<RunResult>("RunResult")
                    .Field("delivery_status", &RunResult::DeliveryStatus)
                    .Field("outputs", &RunResult::Outputs)
                    .Field("reason", &RunResult::Reason, kOmitEmpty)
                    .Field("project_id", &RunResult::ProjectID, kOmitEmpty)
                    .Field("canvas_url", &RunResult::CanvasURL, kOmitEmpty)
                    .Field("status", &RunResult::Status)
                    .Field("run_status", &RunResult::RunStatus, kOmitEmpty)
                    .Field("workflow_run_id", &RunResult::WorkflowRunID, kOmitEmpty)
                    .Field("selected_node_ids", &RunResult::SelectedNodeIDs)
                    .Field("skipped_completed_node_ids", &RunResult::SkippedCompletedNodeIDs)
                    .Field("canvas_status", &RunResult::CanvasStatus));
  return r;
}

// The timeline is addressed by project_id and workflow_node_id together; paths alone takes
// kOmitEmpty, so a read can go without it.
const json::Record<TimelineReadRequest>& TimelineReadRequest::JsonRecord() {
  static const auto& r =
      *new auto(json::Record<TimelineReadRequest>("TimelineReadRequest")
                    .Field("project_id", &TimelineReadRequest::ProjectID)
                    .Field("workflow_node_id", &TimelineReadRequest::WorkflowNodeID)
                    .Field("paths", &TimelineReadRequest::Paths, kOmitEmpty));
  return r;
}

// No field takes kOmitEmpty, so idempotency_key and patch are handled like the two ids and an
// empty key is not marked for omission.
const json::Record<TimelineCommitRequest>& TimelineCommitRequest::JsonRecord() {
  static const auto& r =
      *new auto(json::Record<TimelineCommitRequest>("TimelineCommitRequest")
                    .Field("project_id", &TimelineCommitRequest::ProjectID)
                    .Field("workflow_node_id", &TimelineCommitRequest::WorkflowNodeID)
                    .Field("idempotency_key", &TimelineCommitRequest::IdempotencyKey)
                    .Field("patch", &TimelineCommitRequest::Patch));
  return r;
}

const json::Record<EmbedSessionRequest>& EmbedSessionRequest::JsonRecord() {
  static const auto& r = *new auto(json::Record<EmbedSessionRequest>("EmbedSessionRequest")
                                       .Field("project_id", &EmbedSessionRequest::ProjectID));
  return r;
}

// user_id and sub are bound plainly, while email and name take kOmitEmpty, so code reading the
// JSON should not count on those two.
const json::Record<EmbedSessionUser>& EmbedSessionUser::JsonRecord() {
  static const auto& r = *new auto(json::Record<EmbedSessionUser>("EmbedSessionUser")
                                       .Field("user_id", &EmbedSessionUser::UserID)
                                       .Field("sub", &EmbedSessionUser::Sub)
                                       .Field("email", &EmbedSessionUser::Email, kOmitEmpty)
                                       .Field("name", &EmbedSessionUser::Name, kOmitEmpty));
  return r;
}

// None of the flags takes kOmitEmpty, so a false permission is not marked for omission.
const json::Record<EmbedSessionPermissions>& EmbedSessionPermissions::JsonRecord() {
  static const auto& r = *new auto(json::Record<EmbedSessionPermissions>("EmbedSessionPermissions")
                                       .Field("can_read", &EmbedSessionPermissions::CanRead)
                                       .Field("can_write", &EmbedSessionPermissions::CanWrite)
                                       .Field("can_execute", &EmbedSessionPermissions::CanExecute));
  return r;
}

// Only backend_id takes kOmitEmpty. The user and permissions fields bind whole structs, whose own
// JSON names are set in their JsonRecord() functions above.
const json::Record<EmbedSessionResult>& EmbedSessionResult::JsonRecord() {
  static const auto& r =
      *new auto(json::Record<EmbedSessionResult>("EmbedSessionResult")
                    .Field("project_id", &EmbedSessionResult::ProjectID)
                    .Field("workspace_id", &EmbedSessionResult::WorkspaceID)
                    .Field("canvas_id", &EmbedSessionResult::CanvasID)
                    .Field("thread_id", &EmbedSessionResult::ThreadID)
                    .Field("backend_id", &EmbedSessionResult::BackendID, kOmitEmpty)
                    .Field("access_token", &EmbedSessionResult::AccessToken)
                    .Field("expires_at", &EmbedSessionResult::ExpiresAt)
                    .Field("user", &EmbedSessionResult::User)
                    .Field("permissions", &EmbedSessionResult::Permissions));
  return r;
}

}  // namespace zelnor::capabilitycanvas
