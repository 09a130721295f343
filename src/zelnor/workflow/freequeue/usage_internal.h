// The helpers that the files of freequeue and its tests share, kept out of its public header
// usage.h.
#pragma once

#include "zelnor/workflow/freequeue/usage.h"

namespace zelnor::workflow {

// The primary and the upscaling provider task of a job (either may be empty).
std::pair<std::string, std::string> extractCanvasFreeJobTaskIDs(
    const std::optional<common::workflowjob::NodeExecutionJobPO>& job);

}  // namespace zelnor::workflow
