// Binding a free-generation ticket to the node execution job that submits it, the submit claim
// that writes the provider request, the provider task ids, and the rejection of a submission the
// provider gateway did not accept. Every change runs in the ticket mutation frame (dispatch.h) and
// then locks the node run and the job, in that order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/base/time.h"
#include "zelnor/common/workflowjob/workflowjob.h"
#include "zelnor/workflow/freequeue/records.h"
#include "zelnor/workflow/store/store.h"

namespace zelnor::workflow {

// The snapshot key of the upscaling provider task.
inline constexpr std::string_view kCanvasFreeUpscaleTaskKey = "upscale_provider_task_id";

// Creates the job of the ticket's node run, or adopts the existing one (refreshing its input while
// it is pending and unsent), and binds its id to the reserved ticket. Answers the bound job.
Result<common::workflowjob::NodeExecutionJobPO> EnsureCanvasFreeJob(
    const Store& store, const Context& ctx, const std::string& ticket_id, int64_t epoch,
    const common::workflowjob::NodeExecutionJobPO& proposed);

// Writes the provider request into the bound job and claims the submission, job and ticket in one
// transaction. The generation deadline is now plus the plan's run duration (six hours without
// one); a duration too large for a time is ErrIdentityConflict. A request for another ability is
// ErrUnsupportedAbility.
Status ClaimCanvasFreeProviderSubmit(const Store& store, const Context& ctx,
                                     const std::string& ticket_id, int64_t epoch,
                                     const std::string& job_id, std::string_view request,
                                     const std::string& thread_id, const Time& now);

// Records the primary provider task ("submitting" to "running" while the slot is held and no
// cancellation was asked for); the same task again changes nothing, another is ErrIdentityConflict.
Status BindCanvasFreePrimaryProviderTask(const Store& store, const Context& ctx,
                                         const std::string& ticket_id, int64_t epoch,
                                         const std::string& task_id);
// Records the upscaling provider task in the ticket's rule snapshot.
Status RecordCanvasFreeUpscaleTask(const Store& store, const Context& ctx,
                                   const std::string& ticket_id, int64_t epoch,
                                   const std::string& task_id);
// Fails the job with the evidence and gives the ticket's slot back ("failed_unsubmitted"); a
// canceled job stays canceled. A repeat succeeds unchanged.
Status RejectCanvasFreeSubmit(const Store& store, const Context& ctx, const std::string& ticket_id,
                              int64_t epoch, const std::string& job_id, std::string_view evidence,
                              const Time& now);

struct MergedCanvasFreeSnapshot {
  std::string Snapshot;
  bool Changed = false;
};

}  // namespace zelnor::workflow
