// A run's status write (no transition check: callers that need one lock the run in their own
// transaction and call it on a store bound there), the durable engine's run id, and the
// cancellation of a run with its free-generation tickets, open node runs and unfinished jobs.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/orm/column.h"
#include "zelnor/workflow/store/records.h"
#include "zelnor/workflow/store/store.h"

namespace zelnor::workflow {

// Runs whose client run id begins with this are capability canvas runs: once finished, a
// cancellation leaves them as they are.
inline constexpr std::string_view kCapabilityCanvasClientRunPrefix = "capability-canvas:";

struct UpdateWorkflowRunStatusOption {
  WorkflowRunStatus Status;  // empty: the stored status is kept and the rest is written
  orm::Json CurrentNodeIDs;
  orm::Json OutputRefs;
  orm::Json RunSummary;
  orm::Json Error;
  bool ClearError = false;        // wins over Error
  bool ClearCompletedAt = false;  // never against a terminal status's stamp
  std::optional<std::string> TemporalWorkflowID;
  std::optional<std::string> TemporalRunID;
};

// A missing run is orm::ErrRecordNotFound.
Status UpdateWorkflowRunStatus(const Store& store, const Context& ctx,
                               const std::string& workflow_run_id,
                               const UpdateWorkflowRunStatusOption* opt);
Status UpdateWorkflowRunTemporalRunID(const Store& store, const Context& ctx,
                                      const std::string& workflow_run_id,
                                      const std::string& temporal_run_id);
// One transaction, locks in this order: the run (by its update), the free-generation rows, the
// node runs, their jobs. Every run becomes "canceled" (completed_at stamped again) except a
// finished capability canvas run, which is left as it is and answers Ok. Samples of the canceled
// node runs go to the reporter after the commit.
Status CancelWorkflowRunAndNodeRuns(const Store& store, const Context& ctx,
                                    const std::string& workflow_run_id);

}  // namespace zelnor::workflow
