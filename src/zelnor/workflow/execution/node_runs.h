// Node runs: the guarded status transitions (one conditional statement per accepted move, two for
// "running"), the per-node-run lock under which other writers change a node run's rows, and the
// reads. Metrics go to the store's reporter after the change committed.
//
// Lock order: no account-deletion fence keys and no advisory locks. A workflow run before its node
// runs, a node run before its job and its route rows: the start claim and the move update the node
// run only; WithNodeRunResult, the job creation and the guard facts lock the node run, then write
// its own rows; the closing of a stopped native run locks the run, then updates its node runs, then
// their jobs.
//
// sweep lockorder: group workflow/runs, whose LockOrderSweep runs this library's node-run moves,
// job ensures, guard facts and the stopped-run closing against the run's cancellation and creation.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/base/time.h"
#include "zelnor/orm/column.h"
#include "zelnor/orm/session.h"
#include "zelnor/workflow/store/records.h"
#include "zelnor/workflow/store/store.h"

namespace zelnor::workflow {

struct UpdateWorkflowNodeRunStatusOption {
  std::string AutoRepairType;    // read only for metrics
  WorkflowNodeRunStatus Status;  // empty: the status is kept and the rest is written
  orm::Json OutputRefs;
  orm::Json OutputSummary;
  orm::Json OutputMetadata;
  orm::Json DecisionContract;
  orm::Json PolicyResult;
  orm::Json SelectedNextNodes;
  orm::Json Patch;
  std::optional<std::string> TemporalActivityID;
  orm::Json GuardState;
  orm::Json EventRefs;
  orm::Json Usage;
  orm::Json Error;
  bool ClearError = false;
  bool ClearCompletedAt = false;
};

using ListAgentNodeRunsScope = std::string;
inline constexpr std::string_view kScopeCallerOwned = "caller_owned";
inline constexpr std::string_view kScopeProjectWide = "project_wide";

struct ListCanvasNodeRunsOption {
  std::string WorkflowID;
  std::string ProjectID;
  std::string CanvasID;
  std::string NodeID;
  int64_t UserID = 0;
  ListAgentNodeRunsScope Scope;
  std::string NodeInterface;
  bool OnlyCompleted = false;
  Time CursorCreatedAt;
  std::string CursorWorkflowRunID;
  Time CursorNodeCreatedAt;
  std::string CursorNodeRunID;
  int Limit = 0;
};

struct CanvasNodeRunListItem {
  WorkflowNodeRunPO NodeRun;
  WorkflowRunPO WorkflowRun;  // only the fifteen listed columns filled
};

// Moves a node run to opt->Status under its guards. A refused move (a replay, or a lost race
// against a cancellation or an earlier finish) changes nothing and answers Ok; a missing node run
// is orm::ErrRecordNotFound.
Status UpdateWorkflowNodeRunStatus(const Store& store, const Context& ctx,
                                   const std::string& node_run_id,
                                   const UpdateWorkflowNodeRunStatusOption* opt);

// Runs writer in one transaction that holds the node run's row lock; a canceled node run answers
// context::Canceled without calling writer. The writer's error rolls back and is returned as it is.
using NodeRunWriter = std::function<Status(const orm::Session& tx)>;
Status WithNodeRunResult(const Store& store, const Context& ctx, const std::string& node_run_id,
                         const NodeRunWriter& writer);

Result<std::vector<WorkflowNodeRunPO>> ListNodeRuns(const Store& store, const Context& ctx,
                                                    const std::string& workflow_run_id);
Result<std::optional<WorkflowNodeRunPO>> GetNodeRunByID(const Store& store, const Context& ctx,
                                                        const std::string& node_run_id);
Result<std::optional<WorkflowNodeRunPO>> GetNodeRunInWorkflowRun(const Store& store,
                                                                 const Context& ctx,
                                                                 const std::string& workflow_run_id,
                                                                 const std::string& node_run_id);
Result<std::optional<WorkflowRunPO>> GetLatestProjectRunForNodeIDs(
    const Store& store, const Context& ctx, const std::string& project_id,
    const std::vector<std::string>& node_ids);
Result<bool> CanvasBelongsToProject(const Store& store, const Context& ctx,
                                    const std::string& canvas_id, const std::string& project_id);
Result<std::vector<CanvasNodeRunListItem>> ListCanvasNodeRuns(const Store& store,
                                                              const Context& ctx,
                                                              const ListCanvasNodeRunsOption* opt);
Result<std::vector<CanvasNodeRunListItem>> ListAgentNodeRuns(const Store& store, const Context& ctx,
                                                             const ListCanvasNodeRunsOption* opt);

// Reports one committed transition to the store's reporter (nothing without one, or without a row
// or option).
void RecordWorkflowNodeTransition(const Store& store, const Context& ctx,
                                  const WorkflowNodeRunPO* row,
                                  const UpdateWorkflowNodeRunStatusOption* opt,
                                  const Time& transition_time, bool start_claimed);

}  // namespace zelnor::workflow
