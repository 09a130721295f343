// The outputs of workflow agent nodes and the follow-up requests that continue such a node.
//
// Every output a node's run delivers is stored as a version of one of the node's output slots; per
// project, node and slot at most one version is current (the partial unique index
// idx_workflow_agent_output_versions_current_slot). Every change to the current version of a slot
// runs under the slot's lock (lockWorkflowAgentOutputSlot) inside the changing transaction, taken
// before the old current version is demoted. Collection items use slots "result::items::" + key;
// a new collection from another message retires the node's whole current collection under the
// family lock of the slot "result::items::*".
//
//   Status st = CreateWorkflowAgentNodeOutputVersions(db, ctx, versions);
//   Result<WorkflowAgentNodeOutputSelection> s =
//       SelectWorkflowAgentNodeOutputVersion(db, ctx, project, wfRun, nodeRun, node, conv, id);
//
// A follow-up request records the run started to continue a node, its credit reservation and its
// status; it is found again by node run and idempotency key, by client run id or by run.
// sweep paging: exempt ListRecoverableWorkflowAgentNodeFollowupRequests, the recovery's poll of the
// oldest unfinished requests: no cursor, no page
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/database/conversations/agent/records.h"
#include "zelnor/database/database.h"
#include "zelnor/orm/args.h"

namespace zelnor::database {

// ---- slot keys and their lock

// One output slot: its trimmed project id, node id and slot name.
struct workflowAgentOutputSlotKey {
  std::string ProjectID;
  std::string NodeID;
  std::string OutputSlot;

  // The three parts joined by the unit separator (0x1F).
  std::string String() const;
};

// ---- output versions

// Stores a delivery in one transaction (an empty list sends nothing). A version whose run, message
// and slot are already stored is skipped; a current version first demotes the slot's current one.
// When a message brings collection items that are not all stored yet, the node's whole current
// collection is retired first. Locks: the collection-family keys, then the per-slot keys of the
// current versions, each set in ascending order of its text. The first error rolls back all.
Status CreateWorkflowAgentNodeOutputVersions(
    const Database& db, const Context& ctx,
    std::span<const WorkflowAgentNodeOutputVersionPO> versions);

// The node's current versions after a select, in slot order, and the selected version.
struct WorkflowAgentNodeOutputSelection {
  std::vector<WorkflowAgentNodeOutputVersionPO> Current;
  WorkflowAgentNodeOutputVersionPO Selected;  // IsCurrent set
};

// Makes the named version (ids untrimmed) the current one of its slot, in one transaction under
// the slot lock; orm::ErrRecordNotFound (nothing changed) when no version matches all six ids.
Result<WorkflowAgentNodeOutputSelection> SelectWorkflowAgentNodeOutputVersion(
    const Database& db, const Context& ctx, std::string_view projectID,
    std::string_view workflowRunID, std::string_view nodeRunID, std::string_view nodeID,
    std::string_view conversationID, std::string_view versionID);

// The version matching all six ids (trimmed); orm::ErrRecordNotFound when none does.
Result<WorkflowAgentNodeOutputVersionPO> GetWorkflowAgentNodeOutputVersion(
    const Database& db, const Context& ctx, std::string_view projectID,
    std::string_view workflowRunID, std::string_view nodeRunID, std::string_view nodeID,
    std::string_view conversationID, std::string_view versionID);

// The node's current versions (ids untrimmed), in slot order.
Result<std::vector<WorkflowAgentNodeOutputVersionPO>> ListCurrentWorkflowAgentNodeOutputVersions(
    const Database& db, const Context& ctx, std::string_view projectID, std::string_view nodeID);

// The versions of a workflow run (ids trimmed), oldest first.
Result<std::vector<WorkflowAgentNodeOutputVersionPO>>
ListWorkflowAgentNodeOutputVersionsByWorkflowRun(const Database& db, const Context& ctx,
                                                 std::string_view projectID,
                                                 std::string_view workflowRunID);

// The versions delivered by the messages of one conversation, oldest first, the ids bound as one
// parameter; no statement when no id is left after blank ones, or for a blank project or
// conversation id.
Result<std::vector<WorkflowAgentNodeOutputVersionPO>> ListWorkflowAgentNodeOutputVersionsByMessages(
    const Database& db, const Context& ctx, std::string_view projectID,
    std::string_view conversationID, std::span<const std::string> messageIDs);

// ---- follow-up requests

// Inserts the request as given; a second request with the same node run and idempotency key, or
// the same client run id, fails with the database's unique-violation error.
Status CreateWorkflowAgentNodeFollowupRequest(const Database& db, const Context& ctx,
                                              const WorkflowAgentNodeFollowupRequestPO& request);

// Writes the map's columns and updated_at = now (also for an empty map) on the request with this
// id (untrimmed); no match is not an error. The keys are checked against the record before any
// statement: an unknown column or the primary key is refused and nothing is written.
Status UpdateWorkflowAgentNodeFollowupRequest(const Database& db, const Context& ctx,
                                              std::string_view id, const orm::ColumnMap& updates);

// The request of a node run and idempotency key (untrimmed); none when there is none.
Result<std::optional<WorkflowAgentNodeFollowupRequestPO>> GetWorkflowAgentNodeFollowupRequest(
    const Database& db, const Context& ctx, std::string_view nodeRunID,
    std::string_view idempotencyKey);
// The request whose run is agentPlatformRunID (trimmed); none when there is none. Blank ids in
// these look-ups answer none without a statement (a request not yet bound to a run stores an
// empty run id).
Result<std::optional<WorkflowAgentNodeFollowupRequestPO>>
GetWorkflowAgentNodeFollowupRequestByAgentPlatformRunID(const Database& db, const Context& ctx,
                                                        std::string_view agentPlatformRunID);
// The request with this client run id (trimmed); none when there is none.
Result<std::optional<WorkflowAgentNodeFollowupRequestPO>>
GetWorkflowAgentNodeFollowupRequestByClientRunID(const Database& db, const Context& ctx,
                                                 std::string_view clientRunID);

// The unfinished requests ("created", "reserved", "running"), oldest first, at most limit (1000
// when limit is 0 or below).
Result<std::vector<WorkflowAgentNodeFollowupRequestPO>>
ListRecoverableWorkflowAgentNodeFollowupRequests(const Database& db, const Context& ctx,
                                                 int64_t limit);

// The requests of a node run (ids trimmed), last updated first.
Result<std::vector<WorkflowAgentNodeFollowupRequestPO>>
ListWorkflowAgentNodeFollowupRequestsByNodeRunID(const Database& db, const Context& ctx,
                                                 std::string_view projectID,
                                                 std::string_view nodeRunID);

}  // namespace zelnor::database
