// The readback of a native run: every guarded step on a native run first re-derives the run's
// execution record from the task's protocol binding, the members' admissions and the prepared
// request, and refuses any difference with the stored run (nativeprotocol::ErrConflict). Also the
// export targets of a native run's video editor nodes: a content-derived id per node, the context
// entry that records them, and their projection onto run records handed to the host.
//
//   Result<std::optional<NativeMediaSnapshot>> verified =
//       ReadNativeMemberExecution(store.OnTx(tx), ctx, &run);   // inside the caller's locks
//
// The readback takes no locks and writes nothing; callers that must hold the run steady call it on
// a store bound to their transaction after locking the task, the agent run and the workflow run.
//
// Lock order (the native runs of this library, start_commands.h, launch.h,
// capability_generation.h, ad_translation.h): no account-deletion fence keys and no advisory
// locks; the task, then its agent run, then the start command, then the workflow run, its node runs
// and their jobs; a capability generation's operation row before its run. The readback itself
// locks nothing.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/base/json/record.h"
#include "zelnor/nativeprotocol/binding.h"
#include "zelnor/workflow/graph.h"
#include "zelnor/workflow/native/member_execution.h"
#include "zelnor/workflow/store/records.h"
#include "zelnor/workflow/store/store.h"

namespace zelnor::workflow {

// A native run's client run id is this prefix followed by its workflow run id.
inline constexpr std::string_view kNativeClientRunPrefix = "native:";
inline constexpr std::string_view kNativeExportTargetPrefix = "Video-native-export-";
inline constexpr size_t kNativeMaxMemberExecutions = 32;

// True for a present run whose client run id is "native:" + its workflow run id.
bool IsNativeWorkflowRun(const WorkflowRunPO* run);

// The keys of a native run's context that the readback reads (others are ignored).
struct NativeRunContextRefs {
  std::optional<NativeMemberExecutionRef> NativeMemberExecution;  // "native_member_execution"
  std::vector<NativeMemberExecutionRef> NativeMemberExecutions;   // "native_member_executions"
  std::vector<std::string> ExecutionNodeIDs;                      // "execution_node_ids"

  static const json::Record<NativeRunContextRefs>& JsonRecord();
};

// The run's verified execution record; none without error for no run or a run that is not native.
// ErrConflict for a native run that disagrees with the facts; the binding read's error (the ORM's
// not-found error for an unbound task), and the errors of the fact reads and of the member's
// compilation, unchanged.
Result<std::optional<NativeMediaSnapshot>> ReadNativeMemberExecution(const Store& store,
                                                                     const Context& ctx,
                                                                     const WorkflowRunPO* run);

// "Video-native-export-" + hex SHA-256 of the compact JSON array [runID, nodeID] (84 characters).
std::string NativeExportTargetID(std::string_view runID, std::string_view nodeID);

// The context with `video_editor_export_targets` (node id -> export target id of every
// "workflow.video_editor" plan node); only node_id and node_interface of the nodes are read. A
// context that already records the same targets, or has none to record, comes back unchanged.
// Errors: "invalid native export context", "invalid native export targets", "conflicting native
// export target".
Result<std::string> NativeExportTargetContext(std::string_view contextRefs, std::string_view runID,
                                              std::span<const CompiledPlanNode> planNodes);

// Adds the export targets of their video editor node runs to the contexts of the native runs of
// the list, in place (one read of node runs, nothing written). Stops at the first error; records
// already processed keep their new context. Errors: "invalid native Workflow identity", "invalid
// native export scope", "native export outside execution scope", those of
// NativeExportTargetContext and the read's.
Status ProjectNativeExportTargets(const Store& store, const Context& ctx,
                                  std::vector<WorkflowRunPO>* runs);

}  // namespace zelnor::workflow
