// The helpers that the files of nativeprotocol and its tests share, kept out of its public header
// retry_workflow.h.
#pragma once

#include "zelnor/database/native/nativeprotocol/retry_workflow.h"

namespace zelnor::database {

// Terminal states of node runs and workflow runs: "completed", "completed_with_failures",
// "failed", "skipped", "canceled".
bool isTerminalNativeWorkflowStatus(std::string_view status);

// The workflow start command commandID of task taskID. The ORM's not-found error without one.
Result<AgentPlatformTaskCommandPO> readNativeMemberWorkflowStart(const Context& ctx,
                                                                 const orm::Session& tx,
                                                                 std::string_view commandID,
                                                                 std::string_view taskID);

// The node run nodeRunID. The ORM's not-found error without one.
Result<NativeRetryNodeRun> readNativeRetryNodeRun(const Context& ctx, const orm::Session& tx,
                                                  std::string_view nodeRunID);

// The status of workflow run workflowRunID whose source is task taskID. The ORM's not-found
// error without one.
Result<std::string> readNativeRetryWorkflowRunStatus(const Context& ctx, const orm::Session& tx,
                                                     std::string_view workflowRunID,
                                                     std::string_view taskID);

// How many execution jobs of node run nodeRunID are not yet settled ("completed", "failed",
// "canceled").
Result<int64_t> countUnsettledNativeRetryJobs(const Context& ctx, const orm::Session& tx,
                                              std::string_view nodeRunID);

// Completes the receipt of a retry run by the task of binding with its workflow: clears
// NodeRunID, WorkflowRunID and WorkflowRunIDs, then, for an admitted attempt with an execution
// id, sets them from the node run of that execution in a workflow run of the receipt's task and
// run, the binding's user, project and thread. The read's error (not-found included) unchanged;
// nativeprotocol::ErrConflict for a row without ids or of another node than the receipt's.
Status nativeRetryWorkflowMapping(const Context& ctx, const orm::Session& tx,
                                  const nativeprotocol::NativeProtocolBinding& binding,
                                  NativeProtocolRetryReceipt& receipt);

// Completes a receipt whose retry runs in a task of its own: nothing while that task is not bound
// or the attempt not admitted; else the admission's outcome and execution id, then the workflow
// mapping above. nativeprotocol::ErrConflict for a binding or a source task that does not fit
// the receipt; other read errors unchanged.
Status nativeTerminalRetryWorkflowMapping(const Context& ctx, const orm::Session& tx,
                                          NativeProtocolRetryReceipt& receipt);

}  // namespace zelnor::database
