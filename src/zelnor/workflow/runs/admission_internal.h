// The helpers that the files of runs and its tests share, kept out of its public header
// admission.h.
#pragma once

#include "zelnor/workflow/runs/admission.h"

namespace zelnor::workflow {

// The admission step of CreateWorkflowRun: nothing for a run without a canvas or media node;
// otherwise the inspection, and a CanvasMediaNodeBusyError when a node is busy.
Status guardInitialCanvasMediaAdmission(const orm::Session& tx, const Context& ctx,
                                        const CreateWorkflowRunOption& opt);

}  // namespace zelnor::workflow
