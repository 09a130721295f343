// Capability-generation runs: the workflow runs (one per image, one for any other media type) that
// execute a capability generation record, each verified against the generation's immutable
// protocol facts before it may start, be claimed or be canceled. A run is recognised by its client
// run id beginning with "capability-generation:"; for any other run the operations answer "not
// handled" (or nothing) and the host uses the ordinary run operations.
//
// Lock order of every write, in one transaction: the generation record, the run, the node run.
//
// sweep plan: exempt ClaimCapabilityGenerationNode, moves the one node run its ids name (key
// reads under the generation and run locks), not a queue claim
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/base/json/record.h"
#include "zelnor/capability/generationstore/operation.h"
#include "zelnor/nativeprotocol/identity.h"
#include "zelnor/workflow/native/member_execution.h"
#include "zelnor/workflow/nativeruns/guard_result.h"
#include "zelnor/workflow/runs/run_status.h"
#include "zelnor/workflow/store/records.h"
#include "zelnor/workflow/store/store.h"

namespace zelnor::workflow {

// The generation, its run or its node run no longer accepts a start.
extern const Error ErrCapabilityGenerationLaunchClosed;

// The member a capability-generation run executes, kept in its context under
// "capability_generation_execution".
struct CapabilityGenerationExecutionRef {
  std::string GenerationID;
  std::string RequestID;
  nativeprotocol::MemberRef Member;

  static const json::Record<CapabilityGenerationExecutionRef>& JsonRecord();
  friend bool operator==(const CapabilityGenerationExecutionRef&,
                         const CapabilityGenerationExecutionRef&) = default;
};

// True for a present run whose client run id begins with "capability-generation:".
bool IsCapabilityGenerationRun(const WorkflowRunPO* run);

// The run's frozen execution record, proven against the record and the protocol facts without
// locks; none for an absent run or one that is not a capability-generation run. ErrConflict for
// any disagreement; database and fact-read errors unchanged.
Result<std::optional<NativeMediaSnapshot>> ReadCapabilityGenerationExecution(
    const Store& store, const Context& ctx, const WorkflowRunPO* run);

// The record as it applies to this run: NodeID and WorkflowRunID those of the run.
Result<capabilitygeneration::Record> ReadCapabilityGenerationRunOwner(const Store& store,
                                                                      const Context& ctx,
                                                                      const WorkflowRunPO* run);

// Handled is false, without error, only for a run that is not a capability-generation run. Only
// the hint's client_run_id, source_id and workflow_run_id are read. A terminal run is left as it
// is; "running" on a generation closed for launch is ErrCapabilityGenerationLaunchClosed;
// "canceled" cancels the run and its node runs; any other status is the ordinary status write.
GuardedStepResult UpdateCapabilityGenerationRunStatus(const Store& store, const Context& ctx,
                                                      const WorkflowRunPO* hint,
                                                      const UpdateWorkflowRunStatusOption* opt);

// Moves the pending node run `nodeID` of the running run `workflowID` to "running"; a node run
// already "running" or "pending_confirmation" is success without change.
GuardedStepResult ClaimCapabilityGenerationNode(const Store& store, const Context& ctx,
                                                const std::string& workflowID,
                                                const std::string& nodeID);

// Cancels the hint's run (only ID and WorkflowRunID of the hint are read) while it is "queued"
// with only pending node runs; the generation must have a cancel request. Any other owned run is
// left as it is, without error.
Status CancelCapabilityGenerationBeforeLaunch(const Store& store, const Context& ctx,
                                              const capabilitygeneration::Record* hint);

}  // namespace zelnor::workflow
