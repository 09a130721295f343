// The helpers that the files of runs and its tests share, kept out of its public header
// video_routes.h.
#pragma once

#include "zelnor/workflow/runs/video_routes.h"

namespace zelnor::workflow {

Result<VideoGenerationRouteDecision> admitVideoRouteWith(
    const Store& store, const Context& ctx, const common::workflowjob::NodeExecutionJobPO& job,
    const VideoRouteAdmission& admission, const VideoRouteWait& wait);

Result<VideoGenerationRouteDecision> admitVideoRouteOnce(
    const Store& store, const Context& ctx, const common::workflowjob::NodeExecutionJobPO& job,
    const VideoRouteAdmission& admission);

// SQLSTATE 40001 or 40P01.
bool videoRouteAdmissionRetryable(const Error& err);

// The decision rule over a user's state (changed as the admission changes it).
VideoGenerationRouteDecision decideVideoRoute(const VideoRouteAdmission& admission,
                                              VideoGenerationRouteUserState* state,
                                              std::vector<std::string>* observed_keys);

}  // namespace zelnor::workflow
