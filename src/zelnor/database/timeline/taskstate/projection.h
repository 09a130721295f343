// Reads for the host's projector of workflow progress into the timeline: the current runs of tasks
// that may still need projection, the approval batches a run opened and a run's last activity
// number. Nothing here writes or locks.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/database/conversations/agent/records.h"
#include "zelnor/database/database.h"
#include "zelnor/database/native/generation/records.h"

namespace zelnor::database {

// Candidates read per page when the caller's limit lies outside 0 to this.
inline constexpr int kAgentPlatformProjectionPageSize = 200;

// The current runs of tasks of experience 2 and activity schema 1 that run, wait for the user, or
// were canceled with a generation still running (or preserved in flight), in (current_run_id,
// task_id) order after the run id, at most limit (0: none; negative: all). Candidates are read in
// pair keyset pages inside one read-only repeatable-read transaction; a run is kept when it exists
// and belongs to its candidate's task.
Result<std::vector<AgentPlatformRunPO>> ListAgentPlatformWorkflowProjectionRuns(
    const Database& db, const Context& ctx, std::string_view afterRunID, int limit);

// The approval batches of the task opened by the agent run that have an activity, by created_at,
// batch_id.
Result<std::vector<AgentPlatformGenerationApprovalBatchPO>>
ListAgentPlatformProjectionApprovalBatches(const Database& db, const Context& ctx,
                                           std::string_view taskID, std::string_view agentRunID);

// The highest activity_seq of the task's activities of the run; 0 without any.
Result<int64_t> GetAgentPlatformProjectionLastActivitySeq(const Database& db, const Context& ctx,
                                                          std::string_view taskID,
                                                          std::string_view runID);

}  // namespace zelnor::database
