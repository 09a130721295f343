// The helpers that the files of runs and its tests share, kept out of its public header runs.h.
#pragma once

#include "zelnor/workflow/runs/runs.h"

namespace zelnor::workflow {

// The run's context_refs with the request's billing snapshot frozen in (or stripped of any).
Status freezeWorkflowPlomBilling(const Context& ctx, WorkflowRunPO* run);

// `!` doubled, `%` and `_` escaped with `!`, for LIKE ... ESCAPE '!'.
std::string escapeWorkflowRunLikePattern(std::string_view id);

}  // namespace zelnor::workflow
