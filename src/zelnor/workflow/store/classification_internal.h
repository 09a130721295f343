// The helpers that the files of store and its tests share, kept out of its public header
// classification.h.
#pragma once

#include "zelnor/workflow/store/classification.h"

namespace zelnor::workflow {

workflowNodeClassification workflowNodeObservationClassification(
    const WorkflowNodeFailurePayload& payload);

}  // namespace zelnor::workflow
