// The helpers that the files of workflow and its tests share, kept out of its public header
// native_media_output_binding.h.
#pragma once

#include "zelnor/workflow/native_media_output_binding.h"

namespace zelnor::workflow {

// The valid declaration of a "workflow.resource.attach" node, or none (other interfaces, no
// "native_output" or a null one). Input refs that do not decode (empty ones included) fail with the
// reader's error, unchanged; a declaration without a non-blank source_node_id, without an
// output_index from 0 to 19, or beside a resource_id fails with an InputValidationError on
// "input_refs.native_output".
Result<std::optional<nativeMediaOutputReference>> nativeMediaOutputReferenceFromNode(
    const CompiledPlanNode& node);

// The read of the target's declared result, {source node, "result", path "resources", index,
// "resource_id"}, for an edge from `source` through output `outputKey` (declared by `write`) into
// the target's "native_output". The declaration's errors pass unchanged; an edge from another node,
// through another output or from an output that is no resource collection fails with an
// InputValidationError on "input_refs.native_output.source_node_id".
Result<WorkflowStateRead> nativeMediaOutputResourceRead(const CompiledPlanNode& source,
                                                        const CompiledPlanNode& target,
                                                        std::string_view outputKey,
                                                        const WorkflowStateWrite& write);

}  // namespace zelnor::workflow
