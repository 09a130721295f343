// The helpers that the files of freequeue and its tests share, kept out of its public header
// jobs.h.
#pragma once

#include "zelnor/workflow/freequeue/jobs.h"

namespace zelnor::workflow {

// Whether the job is this ticket's free job: present with a job id, of the ticket's run and node
// run, without a credit reservation, and with a "free" input naming the ticket, its current epoch,
// its workspace and its ability. Otherwise ErrIdentityConflict.
Status validateFreeJob(const CanvasFreeAdmissionPO& row,
                       const std::optional<common::workflowjob::NodeExecutionJobPO>& job);

// Sets "upscale_provider_task_id" in the snapshot (a JSON object; empty counts as {}), written back
// with sorted keys and every number in its literal text. The same id (after trimming) changes
// nothing; another non-blank id already there is ErrIdentityConflict.
Result<MergedCanvasFreeSnapshot> mergeCanvasFreeUpscaleSnapshotTask(std::string_view snapshot,
                                                                    std::string_view task_id);

}  // namespace zelnor::workflow
