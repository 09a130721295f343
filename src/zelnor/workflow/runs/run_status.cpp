/*
 * Writes status and engine ids to a run's row, and cancels a run together with the work under it.
 * The two plain updates check the id, send one UPDATE keyed on workflow_run_id, and turn zero
 * changed rows into orm::ErrRecordNotFound. The cancellation goes through one transaction in which
 * later steps build on earlier ones: the jobs are picked by the node runs that already stand as
 * canceled. Node rows gathered inside it are reported only after the transaction returns without
 * error, so a rollback leaves no samples. Each call reads the clock once and uses that time for
 * every stamp it writes.
 */
#include "zelnor/workflow/runs/run_status.h"

#include <utility>
#include <vector>

#include "zelnor/database/caller_id.h"
#include "zelnor/database/id_lists.h"
#include "zelnor/orm/errors.h"
#include "zelnor/workflow/execution/jobs.h"
#include "zelnor/workflow/execution/node_runs.h"
#include "zelnor/workflow/freequeue/cancel.h"

namespace zelnor::workflow {

Status UpdateWorkflowRunStatus(const Store& store, const Context& ctx,
                               const std::string& workflow_run_id,
                               const UpdateWorkflowRunStatusOption* opt) {
  if (opt == nullptr) return Error::New("update workflow run status: option is required");
  if (Status st = database::CheckCallerID("workflow run id", workflow_run_id); !st) {
    return Fail(st.error());
  }
  const Time now = store.db().Now();
  const bool terminal = IsTerminalRunStatus(opt->Status);
  // Columns that are not set here keep their stored values. A bare "running" request, for example,
  // writes status, updated_at and started_at and sets error and completed_at to NULL, but leaves
  // output_refs and run_summary alone.
  orm::ColumnMap set;
  // An empty status would blank the run's state: the stored status stays and the rest is written.
  if (!opt->Status.empty()) set.Set("status", opt->Status);
  set.Set("updated_at", now);
  if (!opt->CurrentNodeIDs.empty()) set.Set("current_node_ids", opt->CurrentNodeIDs);
  if (!opt->OutputRefs.empty()) set.Set("output_refs", opt->OutputRefs);
  if (!opt->RunSummary.empty()) set.Set("run_summary", opt->RunSummary);
  // These statuses keep the stored error when the caller sends none; moving to another one, such
  // as "queued" or "completed", drops it.
  const bool keeps_error = opt->Status == kRunFailed || opt->Status == kRunCanceled ||
                           opt->Status == kRunCompletedWithFailures;
  // With ClearError set, a "failed" request that also carries an Error still ends with NULL. An
  // empty status with an empty Error reaches neither branch, so the stored error stays.
  if (opt->ClearError || (!opt->Status.empty() && !keeps_error && opt->Error.empty())) {
    set.Set("error", nullptr);
  } else if (!opt->Error.empty()) {
    set.Set("error", opt->Error);
  }
  // The ids are optionals rather than tested for emptiness: an engaged "" is written as "", and
  // only nullopt leaves the column alone.
  if (opt->TemporalRunID) set.Set("temporal_run_id", *opt->TemporalRunID);
  if (opt->TemporalWorkflowID) set.Set("temporal_workflow_id", *opt->TemporalWorkflowID);
  if (opt->Status == kRunRunning) set.Set("started_at", now);
  // The terminal test comes first, so ClearCompletedAt cannot erase the stamp of a run that is
  // just finishing. An empty status without that flag leaves completed_at untouched.
  if (terminal) {
    set.Set("completed_at", now);
  } else if (opt->ClearCompletedAt || !opt->Status.empty()) {
    set.Set("completed_at", nullptr);
  }
  Result<int64_t> changed = store.db()
                                .Model<WorkflowRunPO>()
                                .Where("workflow_run_id = ?", workflow_run_id)
                                .UpdateColumns(ctx, set);
  if (!changed) return Fail(Errorf("update workflow run status: %w", changed.error()));
  if (*changed == 0) return orm::ErrRecordNotFound;
  return Ok();
}

Status UpdateWorkflowRunTemporalRunID(const Store& store, const Context& ctx,
                                      const std::string& workflow_run_id,
                                      const std::string& temporal_run_id) {
  if (Status st = database::CheckCallerID("workflow run id", workflow_run_id); !st) {
    return Fail(st.error());
  }
  Result<int64_t> changed =
      store.db()
          .Model<WorkflowRunPO>()
          .Where("workflow_run_id = ?", workflow_run_id)
          .UpdateColumns(ctx, orm::ColumnMap{{"temporal_run_id", temporal_run_id},
                                             {"updated_at", store.db().Now()}});
  if (!changed) return Fail(Errorf("update workflow run temporal run id: %w", changed.error()));
  if (*changed == 0) return orm::ErrRecordNotFound;
  return Ok();
}

namespace {

// RETURNING yields the values after the update, so status already reads canceled in the rows
// handed to the reporter.
constexpr std::string_view kCanceledNodeRunColumns =
    " RETURNING node_run_id, workflow_run_id, node_id, attempt, agent_run_id, "
    "temporal_activity_id, node_type, node_interface, input_refs, status, error, started_at, "
    "created_at";

}  // namespace

Status CancelWorkflowRunAndNodeRuns(const Store& store, const Context& ctx,
                                    const std::string& workflow_run_id) {
  if (workflow_run_id.empty()) {
    return Error::New("cancel workflow run and node runs: workflow run id is required");
  }
  if (Status st = database::CheckCallerID("workflow run id", workflow_run_id); !st) {
    return Fail(st.error());
  }
  const Time now = store.db().Now().UTC();
  const bool reporting = store.metricsReporter() != nullptr;
  std::vector<WorkflowNodeRunPO> canceled;
  Status st = store.db().Transaction(ctx, [&](orm::Session& tx) -> Status {
    // Should this body be run more than once, rows collected by an earlier pass must not be
    // reported.
    canceled.clear();
    // The IS NULL arm is needed because NULL NOT LIKE gives NULL, which would skip runs without a
    // client id. A completed run with "client-1" passes on the second arm, a running canvas run on
    // the third, and a completed "capability-canvas:abc" on none.
    Result<int64_t> run = tx.Exec(
        ctx,
        "UPDATE workflow_runs SET status = ?, completed_at = ?, updated_at = ? WHERE "
        "(workflow_run_id = ?) AND (client_run_id IS NULL OR client_run_id NOT LIKE ? OR ?)",
        std::string(kRunCanceled), now, now, workflow_run_id,
        std::string(kCapabilityCanvasClientRunPrefix) + "%",
        database::IDNotIn(tx, "status", TerminalRunStatuses()));
    if (!run) return Fail(Errorf("cancel workflow run: %w", run.error()));
    if (*run == 0) {
      // Either no such run, or a finished capability canvas run, which stays as it is.
      Result<orm::ResultSet> exists = tx.Query(
          ctx, "SELECT id FROM workflow_runs WHERE workflow_run_id = ? LIMIT 1", workflow_run_id);
      if (!exists) return Fail(exists.error());
      if (exists->empty()) return orm::ErrRecordNotFound;
      return Ok();
    }
    // It shares tx and now, so an error here also undoes the run's update above.
    if (Status free = CancelCanvasFreeRunTx(tx, ctx, workflow_run_id, now); !free) {
      return Fail(free.error());
    }
    std::string nodes_sql =
        "UPDATE workflow_node_runs SET status = ?, completed_at = ?, updated_at = ? WHERE "
        "(workflow_run_id = ?) AND (?)";
    std::vector<orm::Arg> nodes_args =
        orm::MakeArgs(std::string(kNodeRunCanceled), now, now, workflow_run_id,
                      database::IDNotIn(tx, "status", TerminalNodeRunStatuses()));
    if (reporting) {
      nodes_sql += kCanceledNodeRunColumns;
      Result<orm::ResultSet> rs = tx.QueryArgs(ctx, nodes_sql, std::move(nodes_args));
      if (!rs) return Fail(Errorf("cancel non-terminal node runs: %w", rs.error()));
      if (Status scan = orm::internal::ScanAll(*rs, &canceled); !scan) {
        return Fail(Errorf("cancel non-terminal node runs: %w", scan.error()));
      }
    } else {
      Result<int64_t> nodes = tx.ExecArgs(ctx, nodes_sql, std::move(nodes_args));
      if (!nodes) return Fail(Errorf("cancel non-terminal node runs: %w", nodes.error()));
    }
    // Chosen by status and not from the rows just changed, so a node run canceled earlier whose
    // job was left running has that job ended too.
    orm::Expr canceled_node_runs = tx.Model<WorkflowNodeRunPO>()
                                       .Select("node_run_id")
                                       .Where("workflow_run_id = ? AND status = ?", workflow_run_id,
                                              std::string(kNodeRunCanceled))
                                       .AsExpr();
    if (Status jobs = CancelUnfinishedNodeExecutionJobs(
            tx.Model<NodeExecutionJobPO>().Where("workflow_run_id = ? AND node_run_id IN (?)",
                                                 workflow_run_id, canceled_node_runs),
            ctx, now);
        !jobs) {
      return Fail(Errorf("cancel unfinished node execution jobs: %w", jobs.error()));
    }
    return Ok();
  });
  if (!st) return Fail(st.error());
  UpdateWorkflowNodeRunStatusOption canceled_opt;
  canceled_opt.Status = std::string(kNodeRunCanceled);
  for (const WorkflowNodeRunPO& row : canceled) {
    RecordWorkflowNodeTransition(store, ctx, &row, &canceled_opt, now, false);
  }
  return Ok();
}

}  // namespace zelnor::workflow
