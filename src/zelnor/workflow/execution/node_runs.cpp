/*
 * Writes and reads node runs, the rows that track one node's execution inside a workflow run. A
 * status write carries its own guards in the WHERE clause, so the database decides races; when no
 * row changed, a second read tells a harmless replay from a missing row. Metrics follow a
 * successful write and use the row the write itself returned. Result writers run under a lock on
 * the node run, which orders them against cancellation. The reads treat blank ids as no match, and
 * the canvas listing pages through node runs joined to their runs, newest first.
 */
#include "zelnor/workflow/execution/node_runs.h"

#include <string>
#include <utility>
#include <vector>

#include "zelnor/base/strings.h"
#include "zelnor/database/caller_id.h"
#include "zelnor/database/id_lists.h"
#include "zelnor/orm/errors.h"
#include "zelnor/workflow/store/classification.h"

namespace zelnor::workflow {

namespace {

// Appended to an UPDATE so the metric row comes from the very statement that made the change; a
// separate read could already see another writer's values. The leading space separates it from the
// SQL before it. Columns not named here keep their defaults in the row, so a metric that needs
// another column has to add it.
constexpr std::string_view kNodeRunMetricColumns =
    " RETURNING node_run_id, workflow_run_id, node_id, attempt, agent_run_id, "
    "temporal_activity_id, node_type, node_interface, input_refs, status, error, started_at, "
    "created_at";

// The change set of a status write, as SQL assignments with their arguments.
struct nodeRunChange {
  std::string set;
  // One value for each ? in set, in the same order. Arguments of the WHERE clause must be appended
  // after these.
  std::vector<orm::Arg> args;
  // The column name goes into the SQL text as it is, so it must be a constant from the code; only
  // the value is bound.
  void Add(std::string_view column, orm::Arg value) {
    if (!set.empty()) set += ", ";
    set += std::string(column) + " = ?";
    args.push_back(std::move(value));
  }
  // NULL is written as a literal and adds no argument, which keeps the remaining placeholders and
  // values aligned.
  void AddNull(std::string_view column) {
    if (!set.empty()) set += ", ";
    set += std::string(column) + " = NULL";
  }
};

// Turns an option into assignments. A plain move to running, for example, yields "status = ?,
// updated_at = ?, completed_at = NULL, error = NULL" with two arguments: leaving a terminal state
// also drops its completion time and its error.
nodeRunChange buildNodeRunChange(const UpdateWorkflowNodeRunStatusOption& opt, const Time& now) {
  nodeRunChange c;
  const bool terminal = IsTerminalNodeRunStatus(opt.Status);
  // An empty status keeps the stored one: only the other columns are written.
  if (!opt.Status.empty()) c.Add("status", opt.Status);
  // Written without condition, so the SET list is never empty and the UPDATE stays valid even for
  // an option that changes nothing else.
  c.Add("updated_at", now);
  // An explicit clear wins even over a terminal status. A non-terminal status clears the time as
  // well, and an empty status leaves it alone.
  const bool clear_completed = opt.ClearCompletedAt || (!opt.Status.empty() && !terminal);
  if (clear_completed) {
    c.AddNull("completed_at");
  } else if (terminal) {
    c.Add("completed_at", now);
  }
  const std::pair<std::string_view, const orm::Json*> json_columns[] = {
      {"output_refs", &opt.OutputRefs},
      {"output_summary", &opt.OutputSummary},
      {"output_metadata", &opt.OutputMetadata},
      {"decision_contract", &opt.DecisionContract},
      {"policy_result", &opt.PolicyResult},
      {"selected_next_nodes", &opt.SelectedNextNodes},
      {"patch", &opt.Patch},
      {"guard_state", &opt.GuardState},
      {"event_refs", &opt.EventRefs},
      {"usage", &opt.Usage},
  };
  // An empty JSON value means "not given" and keeps the stored column, so this path cannot blank
  // one of these columns.
  for (const auto& [column, value] : json_columns) {
    if (!value->empty()) c.Add(column, *value);
  }
  if (opt.TemporalActivityID) c.Add("temporal_activity_id", *opt.TemporalActivityID);
  // ClearError wins over an error sent with it. Otherwise a status other than failed or canceled
  // that brings no error removes the old one: completed clears it, while failed without a payload
  // keeps what is stored.
  const bool clear_error = opt.ClearError || (!opt.Status.empty() && opt.Status != kNodeRunFailed &&
                                              opt.Status != kNodeRunCanceled && opt.Error.empty());
  if (clear_error) {
    c.AddNull("error");
  } else if (!opt.Error.empty()) {
    c.Add("error", opt.Error);
  }
  return c;
}

// Runs an update that may return the metric row; answers the rows changed and the row.
Result<int64_t> runNodeRunUpdate(const orm::Session& db, const Context& ctx, std::string sql,
                                 std::vector<orm::Arg> args, bool returning,
                                 std::optional<WorkflowNodeRunPO>* row) {
  // Without RETURNING, row stays as the caller passed it and only the count is answered.
  if (!returning) return db.ExecArgs(ctx, sql, std::move(args));
  sql += kNodeRunMetricColumns;
  Result<orm::ResultSet> rs = db.QueryArgs(ctx, sql, std::move(args));
  if (!rs) return Fail(rs.error());
  std::vector<WorkflowNodeRunPO> rows;
  if (Status st = orm::internal::ScanAll(*rs, &rows); !st) return Fail(st.error());
  if (!rows.empty()) *row = std::move(rows.front());
  // RETURNING gives one row per changed row, so the size is the change count. Moving the first
  // element out above does not alter it.
  return static_cast<int64_t>(rows.size());
}

// Makes owned strings of the status constants, the form in which the id list helpers take them.
std::vector<std::string> listOf(std::initializer_list<std::string_view> items) {
  std::vector<std::string> out;
  for (std::string_view s : items) out.emplace_back(s);
  return out;
}

}  // namespace

// Applies a status change under guards: canceled is final, a terminal status is not replaced by
// another, and running may follow failed but not completed or skipped. A write that loses to such
// a state answers Ok, so replays and late reports are harmless to the caller. ErrRecordNotFound is
// left for a missing row or a refusal that the stored status does not explain.
Status UpdateWorkflowNodeRunStatus(const Store& store, const Context& ctx,
                                   const std::string& node_run_id,
                                   const UpdateWorkflowNodeRunStatusOption* opt) {
  if (opt == nullptr) return Error::New("update workflow node run status: option is required");
  if (Status st = database::CheckCallerID("node run id", node_run_id); !st) {
    return Fail(st.error());
  }
  // One reading of the clock serves the row's times and the duration metric, so the two agree.
  const Time now = store.db().Now();
  const bool terminal = IsTerminalNodeRunStatus(opt->Status);
  const bool running = opt->Status == kNodeRunRunning;
  const bool reporting = store.metricsReporter() != nullptr;

  nodeRunChange change = buildNodeRunChange(*opt, now);
  // The canceled check is part of the UPDATE itself. Checked in an earlier read, a cancellation
  // arriving in between would be overwritten.
  std::string status_sql =
      "UPDATE workflow_node_runs SET " + change.set + " WHERE (node_run_id = ?) AND (status <> ?)";
  std::vector<orm::Arg> status_args = std::move(change.args);
  status_args.emplace_back(node_run_id);
  status_args.emplace_back(std::string(kNodeRunCanceled));
  // The first terminal status wins: failed sent after completed matches no row, so completed_at
  // and the stored error stay as they were.
  if (terminal) {
    status_sql += " AND (?)";
    status_args.emplace_back(database::IDNotIn(store.db(), "status", TerminalNodeRunStatuses()));
  } else if (running) {
    // Failed is missing from this list on purpose, because a failed node run may be started again.
    status_sql += " AND (?)";
    status_args.emplace_back(
        database::IDNotIn(store.db(), "status", listOf({kNodeRunCompleted, kNodeRunSkipped})));
  }

  std::optional<WorkflowNodeRunPO> row;
  bool start_claimed = false;
  int64_t changed = 0;
  // Claiming the start and moving the status share a transaction, so a start time is not committed
  // without its status.
  if (running) {
    Status st = store.db().Transaction(ctx, [&](orm::Session& tx) -> Status {
      // Must run before the status update, which would replace the "failed" that this condition
      // looks for. A first start has no started_at and matches; a retry of a failed node run
      // matches by status and gets a new start time; a repeated running report has a start time
      // and status running, so it matches nothing and the first time stays.
      Result<int64_t> claimed = runNodeRunUpdate(
          tx, ctx,
          "UPDATE workflow_node_runs SET started_at = ? WHERE (node_run_id = ?) AND "
          "((started_at IS NULL OR status = ?)) AND (?)",
          orm::MakeArgs(
              now, node_run_id, std::string(kNodeRunFailed),
              database::IDNotIn(tx, "status",
                                listOf({kNodeRunCompleted, kNodeRunSkipped, kNodeRunCanceled}))),
          reporting, &row);
      if (!claimed) return Fail(Errorf("claim workflow node run start: %w", claimed.error()));
      // True for one report per start, which keeps replays from being counted as further starts.
      start_claimed = *claimed > 0;
      // Takes no RETURNING: for a start, the metric row is the one the claim gave back, if it
      // matched.
      Result<int64_t> moved = tx.ExecArgs(ctx, status_sql, status_args);
      if (!moved) return Fail(Errorf("update workflow node run status: %w", moved.error()));
      changed = *moved;
      return Ok();
    });
    if (!st) return Fail(st.error());
  } else {
    // The row is requested only for a terminal status with a reporter present, since other moves
    // on this branch record nothing.
    Result<int64_t> moved = runNodeRunUpdate(store.db(), ctx, status_sql, std::move(status_args),
                                             reporting && terminal, &row);
    if (!moved) return Fail(Errorf("update workflow node run status: %w", moved.error()));
    changed = *moved;
  }

  if (changed > 0) {
    // Without a returned row a null goes in, and the recorder then does nothing.
    RecordWorkflowNodeTransition(store, ctx, row ? &*row : nullptr, opt, now, start_claimed);
    return Ok();
  }
  // Nothing changed: a replay, a lost race, or no such node run.
  Result<std::optional<WorkflowNodeRunPO>> current = GetNodeRunByID(store, ctx, node_run_id);
  if (!current) return Fail(current.error());
  if (!current->has_value()) return orm::ErrRecordNotFound;
  const std::string& now_status = (*current)->Status;
  // A late report on a canceled node run is dropped and answered as success.
  if (now_status == kNodeRunCanceled) return Ok();
  // Any stored terminal status settles a terminal report, even a different one: failed after
  // completed answers Ok and changes nothing.
  if (terminal && IsTerminalNodeRunStatus(now_status)) return Ok();
  if (running && (now_status == kNodeRunCompleted || now_status == kNodeRunSkipped)) return Ok();
  // The row exists but its present status does not account for the refusal, for instance when a
  // failed node run was started again between the update and this read.
  return orm::ErrRecordNotFound;
}

// Turns a committed transition into metrics. A start is counted once with zero duration. A
// terminal status gives one execution record with its duration, preceded by an observation when
// the node failed or was completed after an automatic repair. It answers nothing, so it cannot
// undo the status write. The row and option must describe the same transition.
void RecordWorkflowNodeTransition(const Store& store, const Context& ctx,
                                  const WorkflowNodeRunPO* row,
                                  const UpdateWorkflowNodeRunStatusOption* opt,
                                  const Time& transition_time, bool start_claimed) {
  MetricsReporter* reporter = store.metricsReporter();
  if (reporter == nullptr || row == nullptr || opt == nullptr) return;
  const std::string model = MetricModelFromInputRefs(row->InputRefs.text);
  if (opt->Status == kNodeRunRunning) {
    if (start_claimed) {
      reporter->RecordWorkflowNodeExecution(row->NodeType, row->NodeInterface, model, "started",
                                            "none", Duration::zero());
    }
    return;
  }
  if (!IsTerminalNodeRunStatus(opt->Status)) return;
  // Prefers the error sent with this change and falls back to the one in the returned row, which
  // matters for a failure reported without a payload.
  const std::string& payload = !opt->Error.empty() ? opt->Error.text : row->Error.text;
  if (opt->Status == kNodeRunFailed) {
    WorkflowNodeObservation observation = WorkflowNodeFailureObservation(*row, payload);
    ApplyWorkflowNodeObservationScope(&ctx, &observation);
    reporter->RecordWorkflowNodeObservation(ctx, observation);
  }
  // Only agent runs that completed after one of these two repairs are observed; another repair
  // type is left out, which bounds the label values.
  if (opt->Status == kNodeRunCompleted && row->NodeInterface == "workflow.agent.run" &&
      (opt->AutoRepairType == "output_contract" || opt->AutoRepairType == "missing_output_file")) {
    WorkflowNodeObservation repaired;
    repaired.Kind = "auto_repaired";
    // The ids pass through the label filter first. The interface does not need it, since the
    // condition above fixes it to one constant.
    repaired.WorkflowRunID = WorkflowSafeLabel(row->WorkflowRunID);
    repaired.NodeRunID = WorkflowSafeLabel(row->NodeRunID);
    repaired.NodeID = WorkflowSafeLabel(row->NodeID);
    repaired.NodeInterface = row->NodeInterface;
    repaired.Attempt = row->Attempt;
    repaired.RepairType = opt->AutoRepairType;
    reporter->RecordWorkflowNodeObservation(ctx, repaired);
  }
  // A completed node run keeps "none". Skipped and canceled get fixed classes, so only a failure
  // has its payload examined.
  std::string error_class = "none";
  if (opt->Status == kNodeRunFailed) {
    error_class = WorkflowMetricErrorClassFromPayload(payload);
  } else if (opt->Status == kNodeRunSkipped) {
    error_class = "business.skipped";
  } else if (opt->Status == kNodeRunCanceled) {
    error_class = "business.canceled";
  }
  reporter->RecordWorkflowNodeExecution(row->NodeType, row->NodeInterface, model, opt->Status,
                                        error_class,
                                        WorkflowMetricNodeDuration(row, transition_time));
}

// Runs writer in a transaction that holds the node run's lock, after checking that the node run
// exists and is not canceled. Writer has to use the session it is given: statements sent through
// another one would fall outside this transaction and could wait on the very lock held here.
Status WithNodeRunResult(const Store& store, const Context& ctx, const std::string& node_run_id,
                         const NodeRunWriter& writer) {
  if (node_run_id.empty() || !writer) {
    return Error::New("node result requires node_run_id and writer");
  }
  if (Status st = database::CheckCallerID("node run id", node_run_id); !st) {
    return Fail(st.error());
  }
  return store.db().Transaction(ctx, [&](orm::Session& tx) -> Status {
    // The lock lasts until the transaction ends. A cancellation therefore either committed earlier
    // and is seen below, or waits until the writer's changes are in and can then act on them.
    Result<orm::ResultSet> rs = tx.Query(ctx,
                                         LockingReadSQL(tx,
                                                        "SELECT node_run_id, status FROM "
                                                        "workflow_node_runs WHERE node_run_id = ? "
                                                        "ORDER BY id LIMIT 1"),
                                         node_run_id);
    if (!rs) return Fail(rs.error());
    if (rs->empty()) return orm::ErrRecordNotFound;
    // Answered as context::Canceled, so callers can treat a canceled node run like a canceled
    // call.
    if (rs->At(0, 1).text() == kNodeRunCanceled) return context::Canceled;
    return writer(tx);
  });
}

// A blank run id gives an empty list without a query. Rows come in ascending id.
Result<std::vector<WorkflowNodeRunPO>> ListNodeRuns(const Store& store, const Context& ctx,
                                                    const std::string& workflow_run_id) {
  std::vector<WorkflowNodeRunPO> out;
  if (database::BlankID(workflow_run_id)) return out;
  Status st = store.db()
                  .Model<WorkflowNodeRunPO>()
                  .Where("workflow_run_id = ?", workflow_run_id)
                  .Order("id ASC")
                  .Find(ctx, &out);
  if (!st) return Fail(Errorf("list node runs: %w", st.error()));
  return out;
}

namespace {
// Should several rows match, the one with the lowest id is answered, so repeated reads agree. No
// match is an empty optional; what becomes the error prefix, as in "get node run by id: ...".
Result<std::optional<WorkflowNodeRunPO>> firstNodeRun(orm::Query<WorkflowNodeRunPO> q,
                                                      const Context& ctx, const char* what) {
  Result<std::optional<WorkflowNodeRunPO>> row =
      std::move(q).Order("id ASC").Limit(1).TakeOrNone(ctx);
  if (!row) return Fail(Errorf("%s: %w", what, row.error()));
  return row;
}
}  // namespace

// An empty optional covers both a blank id and an unknown one; an error means that the read itself
// failed.
Result<std::optional<WorkflowNodeRunPO>> GetNodeRunByID(const Store& store, const Context& ctx,
                                                        const std::string& node_run_id) {
  if (database::BlankID(node_run_id)) return std::optional<WorkflowNodeRunPO>();
  return firstNodeRun(store.db().Model<WorkflowNodeRunPO>().Where("node_run_id = ?", node_run_id),
                      ctx, "get node run by id");
}

// Both ids must match, so a node run that belongs to a different workflow run is answered as none.
Result<std::optional<WorkflowNodeRunPO>> GetNodeRunInWorkflowRun(const Store& store,
                                                                 const Context& ctx,
                                                                 const std::string& workflow_run_id,
                                                                 const std::string& node_run_id) {
  if (database::BlankID(workflow_run_id) || database::BlankID(node_run_id)) {
    return std::optional<WorkflowNodeRunPO>();
  }
  return firstNodeRun(store.db()
                          .Model<WorkflowNodeRunPO>()
                          .Where("workflow_run_id = ?", workflow_run_id)
                          .Where("node_run_id = ?", node_run_id),
                      ctx, "get node run in workflow run");
}

// Finds the project's newest run that has a node run for at least one of the nodes. Despite the
// LEFT JOIN, runs without node runs drop out, because the node id condition cannot hold on NULL. A
// run with two matching node runs appears twice in the join, which LIMIT 1 makes harmless, and the
// run's id settles equal creation times.
Result<std::optional<WorkflowRunPO>> GetLatestProjectRunForNodeIDs(
    const Store& store, const Context& ctx, const std::string& project_id,
    const std::vector<std::string>& node_ids) {
  const std::string project(TrimSpace(project_id));
  // A blank node id would match every node run without one.
  const std::vector<std::string> ids = database::WithoutBlankIDs(node_ids);
  if (project.empty() || ids.empty()) return std::optional<WorkflowRunPO>();
  std::vector<WorkflowRunPO> rows;
  Status st =
      store.db().Scan(ctx, &rows,
                      "SELECT workflow_runs.* FROM workflow_runs LEFT JOIN workflow_node_runs ON "
                      "workflow_node_runs.workflow_run_id = workflow_runs.workflow_run_id WHERE "
                      "workflow_runs.project_id = ? AND ? ORDER BY "
                      "workflow_runs.created_at DESC, workflow_runs.id DESC LIMIT 1",
                      project, database::IDIn(store.db(), "workflow_node_runs.node_id", ids));
  if (!st) return Fail(Errorf("get latest project run for nodes: %w", st.error()));
  if (rows.empty()) return std::optional<WorkflowRunPO>();
  return std::optional<WorkflowRunPO>(std::move(rows.front()));
}

// A blank id on either side answers false without a query. Trimming serves only that test; the ids
// are compared as given.
Result<bool> CanvasBelongsToProject(const Store& store, const Context& ctx,
                                    const std::string& canvas_id, const std::string& project_id) {
  if (TrimSpace(canvas_id).empty() || TrimSpace(project_id).empty()) return false;
  Result<orm::ResultSet> rs = store.db().Query(
      ctx, "SELECT count(*) FROM canvases WHERE id = ? AND project_id = ?", canvas_id, project_id);
  if (!rs) return Fail(Errorf("check canvas project scope: %w", rs.error()));
  return !rs->empty() && rs->At(0, 0).int_value() > 0;
}

namespace {

// The run columns of a canvas node run list item, read under their wr_ aliases.
struct canvasListRunColumns {
  int64_t ID = 0;
  std::string WorkflowRunID;
  std::string WorkflowID;
  int64_t WorkflowVersion = 0;
  std::string PlanChecksum;
  std::string Status;
  int64_t UserID = 0;
  std::optional<std::string> ProjectID;
  std::optional<std::string> ThreadID;
  std::optional<std::string> CanvasID;
  std::string TemporalWorkflowID;
  std::optional<Time> StartedAt;
  std::optional<Time> CompletedAt;
  std::optional<Time> CreatedAt;
  std::optional<Time> UpdatedAt;

  // The aliases are needed because nr.* brings columns of the same name, such as status and
  // created_at, into the same result. The schema is built on first use and never destroyed, so the
  // returned reference stays valid for the life of the process.
  static const orm::Schema& OrmSchema() {
    using R = canvasListRunColumns;
    using orm::ColumnName;
    static const orm::Schema& schema = *new orm::Schema(
        orm::Declare<R>()
            .Field("ID", &R::ID, ColumnName("wr_id"))
            .Field("WorkflowRunID", &R::WorkflowRunID, ColumnName("wr_workflow_run_id"))
            .Field("WorkflowID", &R::WorkflowID, ColumnName("wr_workflow_id"))
            .Field("WorkflowVersion", &R::WorkflowVersion, ColumnName("wr_workflow_version"))
            .Field("PlanChecksum", &R::PlanChecksum, ColumnName("wr_plan_checksum"))
            .Field("Status", &R::Status, ColumnName("wr_status"))
            .Field("UserID", &R::UserID, ColumnName("wr_user_id"))
            .Field("ProjectID", &R::ProjectID, ColumnName("wr_project_id"))
            .Field("ThreadID", &R::ThreadID, ColumnName("wr_thread_id"))
            .Field("CanvasID", &R::CanvasID, ColumnName("wr_canvas_id"))
            .Field("TemporalWorkflowID", &R::TemporalWorkflowID,
                   ColumnName("wr_temporal_workflow_id"))
            .Field("StartedAt", &R::StartedAt, ColumnName("wr_started_at"))
            .Field("CompletedAt", &R::CompletedAt, ColumnName("wr_completed_at"))
            .Field("CreatedAt", &R::CreatedAt, ColumnName("wr_created_at"), orm::NoAutoTime)
            .Field("UpdatedAt", &R::UpdatedAt, ColumnName("wr_updated_at"), orm::NoAutoTime)
            .Build());
    return schema;
  }
};

constexpr int kCanvasListDefaultLimit = 20;
constexpr int kCanvasListMaxLimit = 100;

}  // namespace

// Lists the runs of one node together with their workflow runs, one page at a time. The option
// must name a scope along with the id that scope depends on; there is no default, so a forgotten
// scope is an error and not an unrestricted list.
Result<std::vector<CanvasNodeRunListItem>> ListCanvasNodeRuns(const Store& store,
                                                              const Context& ctx,
                                                              const ListCanvasNodeRunsOption* opt) {
  if (opt == nullptr) return Fail(Error::New("list canvas node runs: opt is required"));
  if (opt->NodeID.empty()) return Fail(Error::New("list canvas node runs: node_id is required"));
  if (opt->Scope == kScopeCallerOwned) {
    if (opt->UserID <= 0) {
      return Fail(Error::New("list agent node runs: caller-owned scope requires user_id"));
    }
  } else if (opt->Scope == kScopeProjectWide) {
    if (opt->ProjectID.empty()) {
      return Fail(Error::New("list agent node runs: project-wide scope requires project_id"));
    }
  } else {
    return Fail(Error::New("list agent node runs: explicit scope is required"));
  }
  // Node runs without a workflow run survive the LEFT JOIN but not the filters: each scope adds a
  // condition on a wr column, and NULL fails it.
  std::string sql =
      "SELECT nr.*, wr.id AS wr_id, wr.workflow_run_id AS wr_workflow_run_id, wr.workflow_id AS "
      "wr_workflow_id, wr.workflow_version AS wr_workflow_version, wr.plan_checksum AS "
      "wr_plan_checksum, wr.status AS wr_status, wr.user_id AS wr_user_id, wr.project_id AS "
      "wr_project_id, wr.thread_id AS wr_thread_id, wr.canvas_id AS wr_canvas_id, "
      "wr.temporal_workflow_id AS wr_temporal_workflow_id, wr.started_at AS wr_started_at, "
      "wr.completed_at AS wr_completed_at, wr.created_at AS wr_created_at, wr.updated_at AS "
      "wr_updated_at FROM workflow_node_runs AS nr LEFT JOIN workflow_runs AS wr ON "
      "wr.workflow_run_id = nr.workflow_run_id WHERE nr.node_id = ?";
  std::vector<orm::Arg> args = {opt->NodeID};
  // Adds a condition and its value in one step, so the placeholders and arguments cannot drift
  // apart. Each condition must hold exactly one ?.
  auto where = [&](std::string_view cond, orm::Arg value) {
    sql += " AND ";
    sql += cond;
    args.push_back(std::move(value));
  };
  if (opt->Scope == kScopeCallerOwned) where("wr.user_id = ?", opt->UserID);
  if (!opt->WorkflowID.empty()) where("wr.workflow_id = ?", opt->WorkflowID);
  // Optional narrowing for the caller-owned scope. For the project-wide scope it is the scope
  // itself, and the check above made sure the id is present.
  if (!opt->ProjectID.empty()) where("wr.project_id = ?", opt->ProjectID);
  if (!opt->CanvasID.empty()) where("wr.canvas_id = ?", opt->CanvasID);
  if (!opt->NodeInterface.empty()) where("nr.node_interface = ?", opt->NodeInterface);
  if (opt->OnlyCompleted) where("nr.status = ?", std::string(kNodeRunCompleted));
  // Each half of the cursor counts only when its time and its id are both set. A node half without
  // a run half is ignored, and the listing starts from the top.
  const bool run_half = !opt->CursorCreatedAt.IsZero() && !opt->CursorWorkflowRunID.empty();
  const bool node_half = !opt->CursorNodeCreatedAt.IsZero() && !opt->CursorNodeRunID.empty();
  if (run_half && node_half) {
    // Rows compare left to right in the order of the ORDER BY, and the strict < leaves out the
    // last row already shown. After (10:00, run-b, 09:59, nr-2), nr-1 of run-b created at 09:59 is
    // next, then run-a if its run was also created at 10:00.
    sql +=
        " AND ((wr.created_at, wr.workflow_run_id, nr.created_at, nr.node_run_id) < (?, ?, ?, ?))";
    args.insert(args.end(), {opt->CursorCreatedAt, opt->CursorWorkflowRunID,
                             opt->CursorNodeCreatedAt, opt->CursorNodeRunID});
  } else if (run_half) {
    // With only the run half, paging goes on after the whole run, so node runs of that run not yet
    // shown are skipped.
    sql += " AND ((wr.created_at, wr.workflow_run_id) < (?, ?))";
    args.insert(args.end(), {opt->CursorCreatedAt, opt->CursorWorkflowRunID});
  }
  // Zero or a negative limit becomes 20 and anything above 100 becomes 100: 0 gives 20, 50 stays
  // 50, 500 gives 100.
  int limit = opt->Limit;
  if (limit <= 0) limit = kCanvasListDefaultLimit;
  if (limit > kCanvasListMaxLimit) limit = kCanvasListMaxLimit;
  // These four keys must stay the same, and in the same order, as in the cursor comparison;
  // otherwise pages would repeat or lose rows. The ids break ties between equal times.
  sql +=
      " ORDER BY wr.created_at DESC, wr.workflow_run_id DESC, nr.created_at DESC, "
      "nr.node_run_id DESC LIMIT " +
      std::to_string(limit);
  Result<orm::ResultSet> rs = store.db().QueryArgs(ctx, sql, std::move(args));
  if (!rs) return Fail(Errorf("list canvas node runs: %w", rs.error()));
  // Each joined row is scanned into two types, so the second scan gets a result set of its own.
  orm::ResultSet copy = *rs;
  std::vector<WorkflowNodeRunPO> node_runs;
  std::vector<canvasListRunColumns> runs;
  if (Status st = orm::internal::ScanAll(*rs, &node_runs); !st) {
    return Fail(Errorf("list canvas node runs: %w", st.error()));
  }
  if (Status st = orm::internal::ScanAll(copy, &runs); !st) {
    return Fail(Errorf("list canvas node runs: %w", st.error()));
  }
  std::vector<CanvasNodeRunListItem> out;
  out.reserve(node_runs.size());
  // Both scans keep the row order, so index i holds the two halves of one joined row.
  for (size_t i = 0; i < node_runs.size(); ++i) {
    CanvasNodeRunListItem item;
    item.NodeRun = std::move(node_runs[i]);
    canvasListRunColumns& r = runs[i];
    item.WorkflowRun.ID = r.ID;
    item.WorkflowRun.WorkflowRunID = std::move(r.WorkflowRunID);
    item.WorkflowRun.WorkflowID = std::move(r.WorkflowID);
    item.WorkflowRun.WorkflowVersion = r.WorkflowVersion;
    item.WorkflowRun.PlanChecksum = std::move(r.PlanChecksum);
    item.WorkflowRun.Status = std::move(r.Status);
    item.WorkflowRun.UserID = r.UserID;
    item.WorkflowRun.ProjectID = std::move(r.ProjectID);
    item.WorkflowRun.ThreadID = std::move(r.ThreadID);
    item.WorkflowRun.CanvasID = std::move(r.CanvasID);
    item.WorkflowRun.TemporalWorkflowID = std::move(r.TemporalWorkflowID);
    item.WorkflowRun.StartedAt = r.StartedAt;
    item.WorkflowRun.CompletedAt = r.CompletedAt;
    // A missing time becomes the zero Time, because the run's own field is not optional.
    item.WorkflowRun.CreatedAt = r.CreatedAt.value_or(Time());
    item.WorkflowRun.UpdatedAt = r.UpdatedAt.value_or(Time());
    out.push_back(std::move(item));
  }
  return out;
}

// Passes the option on unchanged, so scope rules, paging and error texts are those of
// ListCanvasNodeRuns.
Result<std::vector<CanvasNodeRunListItem>> ListAgentNodeRuns(const Store& store, const Context& ctx,
                                                             const ListCanvasNodeRunsOption* opt) {
  return ListCanvasNodeRuns(store, ctx, opt);
}

}  // namespace zelnor::workflow
