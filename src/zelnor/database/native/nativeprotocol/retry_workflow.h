// The workflow side of user retries: what the run store of the workflow engine holds about the
// execution of a retried member, and the target a retry run is to execute.
//
// A retried member, once admitted, is executed by the workflow node run "nr_" + the admission's
// execution id, inside a workflow run whose source is the task. These functions read the engine's
// tables (workflow_node_runs, workflow_runs, node_execution_jobs) and its start command by the
// columns named here only, without locks, inside the caller's transaction.
//
//   if (Status st = nativeRetryWorkflowMapping(ctx, tx, binding, receipt); !st) ...
//   // receipt.NodeRunID, WorkflowRunID and WorkflowRunIDs are now those of the retry's workflow
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/database/database.h"
#include "zelnor/database/native/nativeprotocol/invocation.h"
#include "zelnor/database/native/nativeprotocol/preparation.h"
#include "zelnor/database/native/nativeprotocol/retry_request.h"
#include "zelnor/database/timeline/tasks/records.h"
#include "zelnor/nativeprotocol/binding.h"
#include "zelnor/nativeprotocol/prepared.h"
#include "zelnor/nativeprotocol/route.h"
#include "zelnor/orm/session.h"

namespace zelnor::database {

// The command the workflow side writes when it starts the workflow of an admitted member.
inline constexpr std::string_view kNativeMemberWorkflowStartCommandType =
    "native_member_workflow_start";
// The prefix of the node run that executes an admitted member attempt.
inline constexpr std::string_view kNativeMemberNodeRunPrefix = "nr_";

// "nr_" + executionID.
std::string NativeMemberNodeRunID(std::string_view executionID);

// A node run as the retries read it.
struct NativeRetryNodeRun {
  std::string WorkflowRunID;
  std::string Status;
};

// What a retry run is to execute.
struct NativeProtocolRetryTarget {
  nativeprotocol::NativeProtocolBinding Binding;
  NativeProtocolPreparedRequest Prepared;  // the retry's request with its decisions
  nativeprotocol::PreparedSnapshot Snapshot;
};

// sweep idlist: exempt ResolveNativeProtocolRetryTarget, the target node ids never reach a
// statement: the one node is compared in memory with the retried member (several are the conflict)
// The retry a run carries, for the canvas and its one target node: none for a run that carries
// no retry (its client run id is no credential). In the invocation's routed transaction.
// nativeprotocol::ErrInvalid for a blank canvas or node id, before any statement;
// nativeprotocol::ErrConflict for a retry that is not terminal, another canvas or node, several
// nodes, or a request that does not derive to the receipt's; read errors unchanged.
Result<std::optional<NativeProtocolRetryTarget>> ResolveNativeProtocolRetryTarget(
    const Database& db, const Context& ctx, const nativeprotocol::NativeProtocolRoute& route,
    const NativeProtocolInvocation& invocation, std::string_view canvasID,
    const std::vector<std::string>& targetNodeIDs);

}  // namespace zelnor::database
