// The helpers that the files of nativeruns and its tests share, kept out of its public header
// readback.h.
#pragma once

#include "zelnor/workflow/nativeruns/readback.h"

namespace zelnor::workflow {

// The readback of a graph submission, called by ReadNativeMemberExecution once the run's native
// identity and binding are checked. ErrConflict for any disagreement; the errors of the reads, the
// plan compilation and the node run listing unchanged.
Result<NativeMediaSnapshot> readNativeGraphExecution(
    const Store& store, const Context& ctx, const WorkflowRunPO& run,
    const nativeprotocol::NativeProtocolBinding& binding,
    std::span<const NativeMemberExecutionRef> executions);

}  // namespace zelnor::workflow
