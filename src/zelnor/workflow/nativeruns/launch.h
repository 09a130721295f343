// The launch guards of a started native run: its status changes and the claims of its node runs
// lock the agent task, the agent run and the workflow run (and the node run), verify the run's
// native execution, and close the launch when the member's agent task is no longer live: the run or
// node run is canceled, that is committed, and then ErrNativeWorkflowLaunchClosed is answered.
//
// Lock order: agent task, agent run, workflow run, node run (all FOR UPDATE in one transaction),
// the order of the start commands, so these steps and a start command step of one task serialise.
// Handled is false, without error, only for a run that is not native (the host then uses the
// ordinary status operations); every outcome for a native run has Handled true.
//
// sweep plan: exempt ClaimNativeNodeExecution, moves the one node run its ids name (key reads
// under the task and run locks), not a queue claim
#pragma once

#include <string>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/workflow/nativeruns/guard_result.h"
#include "zelnor/workflow/runs/run_status.h"
#include "zelnor/workflow/store/records.h"
#include "zelnor/workflow/store/store.h"

namespace zelnor::workflow {

// Returned after the transaction committed the cancellation that came with it.
extern const Error ErrNativeWorkflowLaunchClosed;

// Changes the status of a native run to "running" or a final status. ErrInvalid for no change, a
// run without an initiating agent run or another status, before any lock.
GuardedStepResult UpdateNativeMemberRunStatus(const Store& store, const Context& ctx,
                                              const WorkflowRunPO* run,
                                              const UpdateWorkflowRunStatusOption* opt);

// Moves a node run of a native run to "running" before it executes; a node run already running is
// left as it is. Handled false also for an unknown run id.
GuardedStepResult ClaimNativeNodeExecution(const Store& store, const Context& ctx,
                                           const std::string& workflowRunID,
                                           const std::string& nodeRunID);

}  // namespace zelnor::workflow
