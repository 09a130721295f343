/*
 * Creates, reads, updates and closes the job rows that belong to node runs. Creation inserts a row
 * or finds the existing one, and then returns what is stored. Later changes are conditional
 * updates whose WHERE clause decides whether they still apply, so a job canceled in the meantime
 * is not reopened by them. The bulk closers bring jobs in line with node runs and runs that have
 * already stopped, so they belong after the change of those rows. An adapter at the end offers the
 * single-job operations to the shared registry, one store for each session.
 */
#include "zelnor/workflow/execution/jobs.h"

#include <memory>
#include <utility>

#include "zelnor/base/strings.h"
#include "zelnor/database/caller_id.h"
#include "zelnor/database/id_lists.h"
#include "zelnor/orm/errors.h"
#include "zelnor/workflow/execution/jobs_internal.h"
#include "zelnor/workflow/execution/node_runs.h"
#include "zelnor/workflow/store/records.h"

namespace zelnor::workflow {

namespace {

// The list is allocated once and not freed, so references to it stay valid even while static
// objects are destroyed. CancelUnfinishedNodeExecutionJobs reads its entries by index, so a change
// in their number needs a matching change there.
const std::vector<std::string>& finishedJobStatuses() {
  static const std::vector<std::string>& v =
      *new std::vector<std::string>{"completed", "failed", "canceled"};
  return v;
}

bool inList(const std::vector<std::string>& list, std::string_view v) {
  for (const std::string& s : list) {
    if (s == v) return true;
  }
  return false;
}

// Takes the row with the lowest id when several match. No match is an empty optional and not an
// error; a failed query is wrapped with the caller's prefix.
Result<std::optional<NodeExecutionJobPO>> firstJob(orm::Query<NodeExecutionJobPO> q,
                                                   const Context& ctx, const char* what) {
  Result<std::optional<NodeExecutionJobPO>> job =
      std::move(q).Order("id ASC").Limit(1).TakeOrNone(ctx);
  if (!job) return Fail(Errorf("%s: %w", what, job.error()));
  return job;
}

// Builds a subquery for the job ids of a canvas's chosen nodes, leaving out one workflow run;
// nothing is executed here. The condition becomes part of the SQL text, so it must be fixed text
// with placeholders, and its values belong in condition_args. A job has to agree with its node run
// on node run, workflow run and node. A node run without a job yields NULL, which matches nothing
// under the IN of the callers but would spoil a NOT IN.
orm::Expr canvasJobIDs(const orm::Session& tx, const std::string& canvas_id,
                       const std::string& exclude, const std::vector<std::string>& node_ids,
                       std::string condition, std::vector<orm::Arg> condition_args) {
  // The node ids as one bound list, however many there are.
  std::vector<orm::Arg> args = {canvas_id, database::IDIn(tx, "n.node_id", node_ids), exclude};
  // Arguments bind by position: canvas, node list and excluded run come first, then those of the
  // condition, which stands last in the text.
  for (orm::Arg& a : condition_args) args.push_back(std::move(a));
  return orm::Expr::FromParts(
      "SELECT j.job_id FROM workflow_node_runs AS n LEFT JOIN workflow_runs AS w ON "
      "w.workflow_run_id = n.workflow_run_id LEFT JOIN node_execution_jobs AS j ON j.node_run_id "
      "= n.node_run_id AND j.workflow_run_id = n.workflow_run_id AND j.node_id = n.node_id WHERE "
      "(w.canvas_id = ? AND ? AND n.workflow_run_id <> ?) AND (" +
          condition + ")",
      std::move(args));
}

}  // namespace

// Narrows a query to jobs that show no trace of a submission: still pending, no provider task, no
// stored request, response or output, no times and no polls. NULL and an empty string count alike
// for the provider fields, and a NULL poll count as 0. One trace is enough to leave a job out, for
// example a pending job with a poll count of 1. Callers put this filter on the UPDATE itself, so
// the check and the write are one statement.
orm::Query<NodeExecutionJobPO> unsubmittedGenerationJobQuery(orm::Query<NodeExecutionJobPO> query) {
  return std::move(query)
      .Where(
          "status = ? AND COALESCE(provider_task_id, '') = '' AND COALESCE(provider_status, '') "
          "IN (?, ?)",
          std::string("pending"), std::string(""), std::string("pending"))
      .Where(
          "submit_request_json IS NULL AND provider_raw_json IS NULL AND output_refs_json IS "
          "NULL AND output_summary_json IS NULL")
      .Where(
          "started_at IS NULL AND completed_at IS NULL AND last_poll_at IS NULL AND "
          "COALESCE(poll_count, 0) = 0");
}

// Returns the one job of a node run, creating it if there is none. If the node run already has job
// A and the caller offers job B, B is dropped and A is returned, so callers must go on with the
// returned job and its id, not with the one they passed.
Result<NodeExecutionJobPO> EnsureNodeExecutionJob(const Store& store, const Context& ctx,
                                                  EnsureNodeExecutionJobOption* opt) {
  if (opt == nullptr) return Fail(Error::New("ensure node execution job: job is required"));
  NodeExecutionJobPO& job = opt->Job;
  if (job.JobID.empty()) return Fail(Error::New("ensure node execution job: job_id is required"));
  if (job.NodeRunID.empty()) {
    return Fail(Error::New("ensure node execution job: node_run_id is required"));
  }
  if (job.IdempotencyKey.empty()) {
    return Fail(Error::New("ensure node execution job: idempotency_key is required"));
  }
  // This writes through the reference into the caller's option, which therefore shows the default
  // status afterwards.
  if (job.Status.empty()) job.Status = "pending";
  std::optional<NodeExecutionJobPO> stored;
  Status st = WithNodeRunResult(store, ctx, job.NodeRunID, [&](const orm::Session& tx) -> Status {
    // Inserting a copy keeps whatever Create writes into the row out of the caller's option.
    NodeExecutionJobPO row = job;
    Result<int64_t> inserted = tx.Model<NodeExecutionJobPO>()
                                   .OnConflict(orm::OnConflict::DoNothing({"node_run_id"}))
                                   .Create(ctx, &row);
    if (!inserted) return Fail(inserted.error());
    // The read has to use the same transaction, since a new row is not yet visible to others. It
    // also fetches the earlier row when the insert gave way to it.
    Result<std::optional<NodeExecutionJobPO>> read =
        GetNodeExecutionJobByNodeRunID(store.OnTx(tx), ctx, job.NodeRunID);
    if (!read) return Fail(read.error());
    // Turning an absent row into an error here is what allows stored to be dereferenced after a
    // successful return.
    if (!read->has_value()) return orm::ErrRecordNotFound;
    stored = std::move(**read);
    return Ok();
  });
  if (!st) return Fail(Errorf("ensure node execution job: %w", st.error()));
  return std::move(*stored);
}

Result<std::optional<NodeExecutionJobPO>> GetNodeExecutionJobByID(const Store& store,
                                                                  const Context& ctx,
                                                                  const std::string& job_id) {
  // A blank id is answered as "no job" without a query.
  if (database::BlankID(job_id)) return std::optional<NodeExecutionJobPO>();
  return firstJob(store.db().Model<NodeExecutionJobPO>().Where("job_id = ?", job_id), ctx,
                  "get node execution job by id");
}

Result<std::optional<NodeExecutionJobPO>> GetNodeExecutionJobByNodeRunID(
    const Store& store, const Context& ctx, const std::string& node_run_id) {
  if (database::BlankID(node_run_id)) return std::optional<NodeExecutionJobPO>();
  return firstJob(store.db().Model<NodeExecutionJobPO>().Where("node_run_id = ?", node_run_id), ctx,
                  "get node execution job by node_run_id");
}

// Writes only the columns the option asks for. True means a row changed; false means the job
// exists but a condition held the update back; an unknown job is ErrRecordNotFound. For plain text
// and JSON members empty means "leave as is", while an optional member is written whenever it is
// present, whatever its value.
Result<bool> UpdateNodeExecutionJobWithResult(const Store& store, const Context& ctx,
                                              const std::string& job_id,
                                              const UpdateNodeExecutionJobOption* opt) {
  if (job_id.empty()) return Fail(Error::New("update node execution job: job_id is required"));
  if (opt == nullptr) return Fail(Error::New("update node execution job: option is required"));
  if (Status st = database::CheckCallerID("job id", job_id); !st) return Fail(st.error());
  const Time now = store.db().Now();
  orm::ColumnMap set;
  set.Set("updated_at", now);
  if (!opt->Status.empty()) {
    set.Set("status", opt->Status);
    // COALESCE keeps the first time recorded: a job that goes from submitting to running keeps the
    // started_at of submitting. Finished statuses treat completed_at the same way, and pending
    // touches neither column.
    if (opt->Status == "submitting" || opt->Status == "running" || opt->Status == "finalizing") {
      set.Set("started_at", orm::Expr("COALESCE(started_at, ?)", now));
    } else if (inList(finishedJobStatuses(), opt->Status)) {
      set.Set("completed_at", orm::Expr("COALESCE(completed_at, ?)", now));
    }
  }
  if (!opt->ExecutionMode.empty()) set.Set("execution_mode", opt->ExecutionMode);
  if (opt->ThreadID) set.Set("thread_id", *opt->ThreadID);
  if (!opt->OutputRefsJSON.empty()) set.Set("output_refs_json", opt->OutputRefsJSON);
  if (!opt->OutputSummaryJSON.empty()) set.Set("output_summary_json", opt->OutputSummaryJSON);
  // ClearError wins when both are given: the new error is skipped here and the column is set to
  // NULL below.
  if (!opt->ErrorJSON.empty() && !opt->ClearError) set.Set("error_json", opt->ErrorJSON);
  if (opt->Provider) set.Set("provider", *opt->Provider);
  if (opt->ProviderTaskID) set.Set("provider_task_id", *opt->ProviderTaskID);
  if (opt->ProviderStatus) set.Set("provider_status", *opt->ProviderStatus);
  if (!opt->ProviderRawJSON.empty()) set.Set("provider_raw_json", opt->ProviderRawJSON);
  if (!opt->SubmitRequestJSON.empty()) set.Set("submit_request_json", opt->SubmitRequestJSON);
  if (opt->LastPollAt) set.Set("last_poll_at", *opt->LastPollAt);
  // The database adds to the row's current value, so two pollers at once do not overwrite each
  // other's count.
  if (opt->IncrementPoll) set.Set("poll_count", orm::Expr("poll_count + ?", int64_t{1}));
  if (!opt->CreditReservation.empty()) set.Set("credit_reservation_json", opt->CreditReservation);
  if (opt->ClearError) set.Set("error_json", nullptr);

  // The conditions travel with the UPDATE instead of being read first, so no other writer can slip
  // in between. Excluding canceled jobs makes that status final for this function.
  orm::Query<NodeExecutionJobPO> q = store.db()
                                         .Model<NodeExecutionJobPO>()
                                         .Where("job_id = ?", job_id)
                                         .Where("status <> ?", std::string("canceled"));
  if (opt->RequireUnsubmitted) q = unsubmittedGenerationJobQuery(std::move(q));
  // Compares with the task id stored before this update, even if the same update sets a new one. A
  // change from t1 to t2 that expects t1 does nothing once another caller has replaced t1.
  if (opt->ExpectedProviderTaskID) {
    q.Where("provider_task_id = ?", *opt->ExpectedProviderTaskID);
  }
  Result<int64_t> changed = q.UpdateColumns(ctx, set);
  if (!changed) return Fail(Errorf("update node execution job: %w", changed.error()));
  if (*changed > 0) return true;
  // Zero changed rows can mean a condition that did not hold or a job that does not exist; reading
  // the job tells the two apart.
  Result<std::optional<NodeExecutionJobPO>> job = GetNodeExecutionJobByID(store, ctx, job_id);
  if (!job) return Fail(job.error());
  if (job->has_value() && ((*job)->Status == "canceled" || opt->RequireUnsubmitted ||
                           opt->ExpectedProviderTaskID.has_value())) {
    return false;
  }
  if (job->has_value()) return false;
  return Fail(orm::ErrRecordNotFound);
}

// Drops the answer whether the update applied, so an update held back because the job is canceled
// still returns Ok. A caller that depends on the change needs UpdateNodeExecutionJobWithResult.
Status UpdateNodeExecutionJob(const Store& store, const Context& ctx, const std::string& job_id,
                              const UpdateNodeExecutionJobOption* opt) {
  Result<bool> applied = UpdateNodeExecutionJobWithResult(store, ctx, job_id, opt);
  if (!applied) return Fail(applied.error());
  return Ok();
}

Result<std::vector<NodeExecutionJobPO>> ListNodeExecutionJobsByWorkflowRunID(
    const Store& store, const Context& ctx, const std::string& workflow_run_id) {
  std::vector<NodeExecutionJobPO> out;
  // A blank run id gives an empty list without a query.
  if (TrimSpace(workflow_run_id).empty()) return out;
  Status st = store.db()
                  .Model<NodeExecutionJobPO>()
                  .Where("workflow_run_id = ?", workflow_run_id)
                  .Order("id ASC")
                  .Find(ctx, &out);
  if (!st) return Fail(Errorf("list node execution jobs: %w", st.error()));
  return out;
}

// Cancels the jobs the given query selects, except those already finished. A completion time or
// error that is already recorded is kept; the canceled payload only fills an empty error. The
// query is copied, so the caller's own stays without the added condition.
Status CancelUnfinishedNodeExecutionJobs(const orm::Query<NodeExecutionJobPO>& query,
                                         const Context& ctx, const Time& now) {
  orm::ColumnMap set;
  set.Set("status", std::string("canceled"));
  set.Set("completed_at", orm::Expr("COALESCE(completed_at, ?)", now));
  set.Set("updated_at", now);
  set.Set("error_json",
          orm::Expr("COALESCE(error_json, ?)", orm::Json(std::string(kNodeJobCanceledPayload))));
  // The three finished statuses as scalars: the query does not tell its session's dialect.
  const std::vector<std::string>& finished = finishedJobStatuses();
  // The test for NULL is needed because NULL NOT IN (...) is not true in SQL, and a job without a
  // status would otherwise stay open.
  Result<int64_t> changed =
      orm::Query<NodeExecutionJobPO>(query)
          .Where("status IS NULL OR status NOT IN (?, ?, ?)", finished[0], finished[1], finished[2])
          .UpdateColumns(ctx, set);
  if (!changed) return Fail(changed.error());
  return Ok();
}

// Cancels the open jobs of node runs that are already canceled, in every run of the canvas but the
// excluded one. The node runs must be canceled first and be visible to this transaction, because
// their status selects the jobs.
Status ReconcileCanceledCanvasJobs(const orm::Session& tx, const Context& ctx,
                                   const std::string& canvas_id,
                                   const std::string& exclude_workflow_run_id,
                                   const std::vector<std::string>& node_ids) {
  orm::Expr ids = canvasJobIDs(tx, canvas_id, exclude_workflow_run_id, node_ids, "n.status = ?",
                               {std::string("canceled")});
  return CancelUnfinishedNodeExecutionJobs(
      tx.Model<NodeExecutionJobPO>().Where("job_id IN (?)", ids), ctx, tx.Now().UTC());
}

// Fails generation jobs that never reached a provider once their run and node run have both failed
// and both carry a completion time. A failed node in a run that is still going is left alone, and
// so is a job with any trace of a submission.
Status ReconcileFailedUnsubmittedCanvasJobs(const orm::Session& tx, const Context& ctx,
                                            const std::string& canvas_id,
                                            const std::string& exclude_workflow_run_id,
                                            const std::vector<std::string>& node_ids) {
  orm::Expr ids = canvasJobIDs(
      tx, canvas_id, exclude_workflow_run_id, node_ids,
      "w.status = ? AND n.status = ? AND w.completed_at IS NOT NULL AND n.completed_at IS NOT NULL",
      {std::string("failed"), std::string("failed")});
  const Time now = tx.Now().UTC();
  orm::ColumnMap set;
  set.Set("status", std::string("failed"));
  set.Set("provider_status", std::string("pre_submit_failed"));
  // No COALESCE is needed for the time, since the filter admits only rows without one. The filter
  // does not look at error_json, so an error already there is kept.
  set.Set("completed_at", now);
  set.Set("updated_at", now);
  set.Set("error_json", orm::Expr("COALESCE(error_json, ?)",
                                  orm::Json(std::string(kNodeJobPreSubmitFailedPayload))));
  Result<int64_t> changed =
      unsubmittedGenerationJobQuery(tx.Model<NodeExecutionJobPO>())
          .Where("executor_type = ? AND job_id IN (?)", std::string("generation"), ids)
          .UpdateColumns(ctx, set);
  if (!changed) return Fail(changed.error());
  return Ok();
}

// Closes what a stopped run left open: its unfinished node runs first, then its unfinished jobs,
// all in one transaction, so an error in either step undoes both.
Status CloseStoppedNativeGenerationExecution(const Store& store, const Context& ctx,
                                             const std::string& workflow_run_id) {
  if (TrimSpace(workflow_run_id).empty()) {
    return Error::New("native execution cleanup requires a workflow run");
  }
  return store.db().Transaction(ctx, [&](orm::Session& tx) -> Status {
    WorkflowRunPO run;
    // The row lock lasts until the transaction ends, so the status checked next cannot change
    // while node runs and jobs are being closed.
    Status read = tx.Model<WorkflowRunPO>()
                      .Where("workflow_run_id = ?", workflow_run_id)
                      .Order("id ASC")
                      .Limit(1)
                      .ForUpdate()
                      .Take(ctx, &run);
    if (!read) return Fail(read.error());
    // The run itself has to be terminal already; this function does not stop it, and a run still
    // active is refused before anything is written.
    if (!IsTerminalRunStatus(run.Status)) {
      return Error::New("native execution cleanup requires scheduler closure");
    }
    const Time now = tx.Now().UTC();
    // Node runs in a terminal status keep their status and times. The others share one timestamp
    // with the jobs below.
    Result<int64_t> nodes =
        tx.Model<WorkflowNodeRunPO>()
            .Where("workflow_run_id = ? AND ?", workflow_run_id,
                   database::IDNotIn(tx, "status", TerminalNodeRunStatuses()))
            .UpdateColumns(ctx, orm::ColumnMap{{"status", std::string("canceled")},
                                               {"completed_at", now},
                                               {"updated_at", now}});
    if (!nodes) return Fail(nodes.error());
    // Jobs are matched by run id alone, whatever became of their node run. Unlike
    // CancelUnfinishedNodeExecutionJobs, this replaces an error or completion time already
    // recorded on an unfinished job.
    Result<int64_t> jobs =
        tx.Model<NodeExecutionJobPO>()
            .Where("workflow_run_id = ? AND ?", workflow_run_id,
                   database::IDNotIn(tx, "status", finishedJobStatuses()))
            .UpdateColumns(
                ctx, orm::ColumnMap{{"status", std::string("canceled")},
                                    {"completed_at", now},
                                    {"updated_at", now},
                                    {"error_json",
                                     orm::Json(std::string(kNodeJobNativeTaskCanceledPayload))}});
    if (!jobs) return Fail(jobs.error());
    return Ok();
  });
}

namespace {

// The job store of the shared registry, over this store's operations.
class registeredJobStore : public common::workflowjob::Store {
 public:
  explicit registeredJobStore(workflow::Store store) : store_(std::move(store)) {}
  Result<NodeExecutionJobPO> EnsureNodeExecutionJob(
      const Context& ctx, const EnsureNodeExecutionJobOption& option) override {
    // The interface passes a const option, but the function fills in a default status, so it works
    // on a copy.
    EnsureNodeExecutionJobOption copy = option;
    return workflow::EnsureNodeExecutionJob(store_, ctx, &copy);
  }
  Result<std::optional<NodeExecutionJobPO>> GetNodeExecutionJobByID(
      const Context& ctx, const std::string& job_id) override {
    return workflow::GetNodeExecutionJobByID(store_, ctx, job_id);
  }
  Result<std::optional<NodeExecutionJobPO>> GetNodeExecutionJobByNodeRunID(
      const Context& ctx, const std::string& node_run_id) override {
    return workflow::GetNodeExecutionJobByNodeRunID(store_, ctx, node_run_id);
  }
  Result<bool> UpdateNodeExecutionJobWithResult(
      const Context& ctx, const std::string& job_id,
      const UpdateNodeExecutionJobOption& option) override {
    // The address of a reference is not null, so the "option is required" error cannot come from
    // this path.
    return workflow::UpdateNodeExecutionJobWithResult(store_, ctx, job_id, &option);
  }

 private:
  workflow::Store store_;
};

}  // namespace

void RegisterWorkflowJobStore() {
  common::workflowjob::RegisterStoreFactory(
      [](const orm::Session& session) -> std::shared_ptr<common::workflowjob::Store> {
        // Each call builds a new adapter around the session it is given, and the adapter holds its
        // own Store, so the registry's caller decides which session the job operations use.
        return std::make_shared<registeredJobStore>(workflow::Store(session));
      });
}

}  // namespace zelnor::workflow
