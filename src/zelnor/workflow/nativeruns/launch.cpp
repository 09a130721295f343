/*
 * Guards two steps of a native run, a status change and the start of one node run, against an
 * agent task that has ended meanwhile. Each step first sorts out the runs it does not handle, then
 * works in one transaction: lock the rows, verify the execution, ask whether the task is live, and
 * either write the move or settle what can no longer run. A flag set inside the transaction
 * carries the closed answer out, because returning an error there would undo the cancellation.
 */
#include "zelnor/workflow/nativeruns/launch.h"

#include <optional>

#include "zelnor/database/id_lists.h"
#include "zelnor/nativeprotocol/errors.h"
#include "zelnor/workflow/execution/node_runs.h"
#include "zelnor/workflow/nativeruns/readback.h"
#include "zelnor/workflow/nativeruns/start_commands.h"
#include "zelnor/workflow/runs/runs.h"

namespace zelnor::workflow {

namespace {

using nativeprotocol::ErrConflict;
using nativeprotocol::ErrInvalid;

Error launchConflict(std::string_view what) { return Errorf("%w: %s", ErrConflict, what); }

bool allowedRequest(std::string_view status) {
  return status == "running" || status == "failed" || status == "canceled" ||
         status == "completed" || status == "completed_with_failures";
}

// The row is read under FOR UPDATE, so no other transaction can change the status checked here
// before this one ends. Call it only once the task and agent run are locked.
Status lockRunRow(const Context& ctx, const orm::Session& tx, const std::string& id,
                  WorkflowRunPO* run) {
  return tx.Model<WorkflowRunPO>().Where("workflow_run_id = ?", id).ForUpdate().Take(ctx, run);
}

Status verifyExecution(const Store& store, const Context& ctx, const orm::Session& tx,
                       const WorkflowRunPO& run) {
  Result<std::optional<NativeMediaSnapshot>> verified =
      ReadNativeMemberExecution(store.OnTx(tx), ctx, &run);
  if (!verified) return Fail(verified.error());
  if (!*verified) return launchConflict("native run execution");
  return Ok();
}

// The transaction's own error comes first: closed may already be true when the commit fails, and
// then no cancellation was kept to report.
GuardedStepResult guardedOutcome(const Status& st, bool closed) {
  if (!st) return {true, st.error()};
  if (closed) return {true, ErrNativeWorkflowLaunchClosed};
  return {true, Error()};
}

}  // namespace

GuardedStepResult UpdateNativeMemberRunStatus(const Store& store, const Context& ctx,
                                              const WorkflowRunPO* run,
                                              const UpdateWorkflowRunStatusOption* opt) {
  if (!IsNativeWorkflowRun(run)) return {};
  if (opt == nullptr || !run->InitiatorAgentRunID || run->InitiatorAgentRunID->empty() ||
      !allowedRequest(opt->Status)) {
    return {true, Errorf("%w: native run status change", ErrInvalid)};
  }
  bool closed = false;
  Status st = store.db().Transaction(ctx, [&](orm::Session& tx) -> Status {
    database::AgentPlatformTaskPO task;
    database::AgentPlatformRunPO agentRun;
    if (Status locked = lockNativeTaskAndAgentRun(ctx, tx, run->SourceID, *run->InitiatorAgentRunID,
                                                  &task, &agentRun);
        !locked) {
      return Fail(locked.error());
    }
    // Read again under the lock, since the caller's copy may be older than the row; from here on
    // the decisions use current, not run.
    WorkflowRunPO current;
    if (Status locked = lockRunRow(ctx, tx, run->WorkflowRunID, &current); !locked) {
      return Fail(locked.error());
    }
    if (Status verified = verifyExecution(store, ctx, tx, current); !verified) {
      return Fail(verified.error());
    }
    // The locks were taken with the caller's ids, so the stored run must name that same task and
    // agent run and agree with the task on user, project and thread. Missing or empty project and
    // thread ids are refused too.
    if (task.TaskID != current.SourceID || !current.InitiatorAgentRunID ||
        *current.InitiatorAgentRunID != agentRun.RunID || task.UserID != current.UserID ||
        !current.ProjectID || current.ProjectID->empty() || *current.ProjectID != task.ProjectID ||
        !current.ThreadID || current.ThreadID->empty() || *current.ThreadID != task.ThreadID) {
      return launchConflict("native run task");
    }
    // A final status is kept whatever is asked. For a completed run, asking for completed again
    // succeeds without a write, while asking for failed answers closed and leaves the row
    // completed.
    if (IsTerminalRunStatus(current.Status)) {
      closed = opt->Status != current.Status;
      return Ok();
    }
    Result<bool> live = nativeMemberTaskLive(ctx, tx, task, agentRun);
    if (!live) return Fail(live.error());
    if (*live) {
      if (opt->Status == "running" && current.Status == "running") return Ok();
      return UpdateWorkflowRunStatus(store.OnTx(tx), ctx, current.WorkflowRunID, opt);
    }
    const Time now = tx.Now().UTC();
    const orm::ColumnMap canceled{
        {"status", std::string("canceled")}, {"completed_at", now}, {"updated_at", now}};
    Result<int64_t> runRow = tx.Model<WorkflowRunPO>()
                                 .Where("workflow_run_id = ?", current.WorkflowRunID)
                                 .UpdateColumns(ctx, canceled);
    if (!runRow) return Fail(runRow.error());
    // Node runs in other states, such as pending_confirmation or completed, keep their status.
    Result<int64_t> nodes =
        tx.Model<WorkflowNodeRunPO>()
            .Where(
                "workflow_run_id = ? AND ?", current.WorkflowRunID,
                database::IDIn(tx, "status",
                               std::vector<std::string>{"pending", "running", "waiting_approval"}))
            .UpdateColumns(ctx, canceled);
    if (!nodes) return Fail(nodes.error());
    // Ok lets the cancellation commit. A caller that asked for canceled got what it wanted; one
    // that asked for running or completed is told that the launch is closed.
    closed = opt->Status != "canceled";
    return Ok();
  });
  return guardedOutcome(st, closed);
}

GuardedStepResult ClaimNativeNodeExecution(const Store& store, const Context& ctx,
                                           const std::string& workflowRunID,
                                           const std::string& nodeRunID) {
  Result<std::optional<WorkflowRunPO>> found = GetWorkflowRunByID(store, ctx, workflowRunID);
  // The lookup failed, so it is not known whether the run is native. Handled stays false, but with
  // an error, which the caller must read before it turns to the ordinary operations.
  if (!found) return {false, found.error()};
  if (!*found || !IsNativeWorkflowRun(&**found)) return {};
  // Read without a lock, this copy only supplies the ids of the task and agent run to lock first;
  // the status is judged on the row read again below.
  const WorkflowRunPO& hint = **found;
  if (!hint.InitiatorAgentRunID || hint.InitiatorAgentRunID->empty()) {
    return {true, launchConflict("native run without an agent run")};
  }
  bool closed = false;
  Status st = store.db().Transaction(ctx, [&](orm::Session& tx) -> Status {
    database::AgentPlatformTaskPO task;
    database::AgentPlatformRunPO agentRun;
    if (Status locked = lockNativeTaskAndAgentRun(ctx, tx, hint.SourceID, *hint.InitiatorAgentRunID,
                                                  &task, &agentRun);
        !locked) {
      return Fail(locked.error());
    }
    WorkflowRunPO run;
    if (Status locked = lockRunRow(ctx, tx, workflowRunID, &run); !locked) {
      return Fail(locked.error());
    }
    WorkflowNodeRunPO node;
    Status lockedNode =
        tx.Model<WorkflowNodeRunPO>()
            .Where("node_run_id = ? AND workflow_run_id = ?", nodeRunID, workflowRunID)
            .ForUpdate()
            .Take(ctx, &node);
    if (!lockedNode) return Fail(lockedNode.error());
    if (Status verified = verifyExecution(store, ctx, tx, run); !verified) {
      return Fail(verified.error());
    }
    Result<bool> live = nativeMemberTaskLive(ctx, tx, task, agentRun);
    if (!live) return Fail(live.error());
    if (!*live || IsTerminalRunStatus(run.Status) || IsTerminalNodeRunStatus(node.Status)) {
      closed = true;
      // Only a node run still pending is canceled. On an ended task a pending one becomes canceled
      // and a running one stays running, and both answer closed.
      if (node.Status != "pending") return Ok();
      const Time now = tx.Now().UTC();
      Result<int64_t> n =
          tx.Model<WorkflowNodeRunPO>()
              .Where("node_run_id = ? AND status = ?", nodeRunID, std::string("pending"))
              .UpdateColumns(ctx, orm::ColumnMap{{"status", std::string("canceled")},
                                                 {"completed_at", now},
                                                 {"updated_at", now}});
      if (!n) return Fail(n.error());
      return Ok();
    }
    if (run.Status != "running" && run.Status != "waiting_approval") {
      return launchConflict("native run not running");
    }
    // Tested after the liveness check, so a repeated claim succeeds without a write only while the
    // task is live and the run is open.
    if (node.Status == "running") return Ok();
    if (node.Status != "pending" && node.Status != "waiting_approval") {
      return launchConflict("native node run status");
    }
    UpdateWorkflowNodeRunStatusOption move;
    move.Status = "running";
    return UpdateWorkflowNodeRunStatus(store.OnTx(tx), ctx, nodeRunID, &move);
  });
  return guardedOutcome(st, closed);
}

}  // namespace zelnor::workflow
