// Workflow versions and runs: numbered versions with their one-way publish, the creation of a run
// with its node runs in one transaction (billing freeze first, then the caller's precondition, the
// canvas media admission and the rows), keyed lookups, the filtered list, the write-once binding of
// execution-context keys and the reads of the host's agent projection. A run's creation is an
// account-deletion guarded write when the store has a guarded handle: fence keys first, then the
// caller's precondition and the rows.
//
// Lock order: the account-deletion fence keys of the run's user and project first (shared,
// ascending, when the store carries the guard), then row locks: a creation locks the canvas row
// (admission.h; it settles the stale jobs of the canvas's other runs under it), then inserts the
// run and its node runs; a cancellation locks the run by its update, then
// the canvas free tickets of the run, then its node runs and jobs; a context binding locks the run
// only; a video route locks the node run, then the user's route state row (or the job row).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/orm/column.h"
#include "zelnor/orm/session.h"
#include "zelnor/workflow/store/records.h"
#include "zelnor/workflow/store/store.h"

namespace zelnor::workflow {

struct CreateWorkflowRunOption {
  std::optional<WorkflowRunPO> Run;                        // required
  std::vector<std::optional<WorkflowNodeRunPO>> NodeRuns;  // no absent entry
  // The caller's precondition, run first inside the transaction.
  std::function<Status(const orm::Session& tx)> BeforeCreate;
};

struct ListWorkflowVersionsOption {
  std::string WorkflowID;
  std::string OwnerType;
  std::string OwnerID;
  std::string Status;
  std::optional<int64_t> CreatedByUser;
  int Offset = 0;
  int Limit = 0;
};

struct ListWorkflowRunsOption {
  std::string ClientRunID;
  std::string ClientInvocationID;
  std::string WorkflowID;
  std::string SourceType;
  std::string SourceID;
  std::string ProjectID;
  std::string ThreadID;
  std::string CanvasID;
  std::optional<int64_t> WorkspaceID;
  std::optional<int64_t> UserID;
  std::string Status;
  int Offset = 0;
  int Limit = 0;
};

template <class T>
struct Page {
  std::vector<T> Items;
  int64_t Total = 0;  // every matching row, whatever the page
};

struct MergeWorkflowRunContextResult {
  orm::Json Existing;  // the value bound earlier (empty when this call bound it)
  bool Bound = false;  // this call bound the value
};

// ---- versions
Status CreateWorkflowVersion(const Store& store, const Context& ctx, WorkflowVersionPO* version);
Result<std::optional<WorkflowVersionPO>> GetWorkflowVersion(const Store& store, const Context& ctx,
                                                            const std::string& workflow_id,
                                                            int64_t version);
// "draft" to "published" in one conditional update; nothing (and no error) for any other row.
Status MarkWorkflowVersionPublished(const Store& store, const Context& ctx,
                                    const std::string& workflow_id, int64_t version);
Result<Page<WorkflowVersionPO>> ListWorkflowVersions(const Store& store, const Context& ctx,
                                                     const ListWorkflowVersionsOption* opt);

// ---- runs
// Freezes the request's billing snapshot into the run (before any transaction), then in one
// transaction: opt->BeforeCreate, the canvas media admission, the run row and one insert of the
// node runs. The run and node runs in opt receive their ids and times. With the store's
// account-deletion guard on, the transaction first takes the fence keys of the run's user and
// project (an agent run's guard: a run needs both, "account deletion run scope unavailable"
// otherwise) and refuses with ErrAccountDeleting when any is fenced; the precondition's row locks
// come after those keys.
Status CreateWorkflowRun(const Store& store, const Context& ctx, CreateWorkflowRunOption* opt);

Result<std::optional<WorkflowRunPO>> GetWorkflowRunByID(const Store& store, const Context& ctx,
                                                        const std::string& workflow_run_id);
// The newest run of the thread with that client run id.
Result<std::optional<WorkflowRunPO>> GetWorkflowRunByClientRunID(const Store& store,
                                                                 const Context& ctx,
                                                                 const std::string& thread_id,
                                                                 const std::string& client_run_id);
// The oldest thread-less run of the project and source with that client run id.
Result<std::optional<WorkflowRunPO>> GetWorkflowRunByProjectClientRunID(
    const Store& store, const Context& ctx, const std::string& project_id,
    const std::string& source_type, const std::string& source_id, const std::string& client_run_id);
// Newest first (created_at, then id, descending).
Result<Page<WorkflowRunPO>> ListWorkflowRuns(const Store& store, const Context& ctx,
                                             const ListWorkflowRunsOption* opt);

// Binds value under key of the run's context_refs unless the key is bound; the first binding wins.
// A key or value holding a NUL byte or invalid UTF-8 is refused before any statement.
Result<MergeWorkflowRunContextResult> MergeWorkflowRunContextObject(
    const Store& store, const Context& ctx, const std::string& workflow_run_id,
    const std::string& key, const orm::Json& value);

// ---- the agent projection's reads
// The index the agent projection's run page reads through (initiator, then the page's order), for
// the run store's migration: without it each page scans the runs table.
inline constexpr std::string_view kAgentProjectionRunIndexSQL =
    "CREATE INDEX IF NOT EXISTS idx_workflow_runs_initiator_agent_run ON workflow_runs "
    "(initiator_agent_run_id, workflow_run_id)";
bool HasAgentProjectionTables(const Store& store);
Result<std::vector<WorkflowRunPO>> ListRunsForAgentProjection(const Store& store,
                                                              const Context& ctx,
                                                              const std::string& agent_run_id);
Result<std::vector<WorkflowRunPO>> ListRunsPageForAgentProjection(
    const Store& store, const Context& ctx, const std::string& agent_run_id,
    const std::string& after_workflow_run_id, int limit);
Result<std::vector<WorkflowNodeRunPO>> ListNodesForAgentProjection(
    const Store& store, const Context& ctx, const std::string& workflow_run_id);
Result<std::vector<WorkflowNodeRunPO>> ListNodeAttemptsForAgentProjection(
    const Store& store, const Context& ctx, const std::string& workflow_run_id);

}  // namespace zelnor::workflow
