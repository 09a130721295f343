/*
 * Plays the host's part for a workflow run in tests: it drives the run's nodes to an end against a
 * scripted provider and an in-memory engine, writing every status through the workflow store.
 * RunCanvas creates the run and its node runs, starts the engine, then hands the nodes one by one
 * to runNode, which submits a task and polls it until it succeeds, fails or is canceled.
 * Cancellation travels through FakeEngine: Cancel sets a flag under the engine key, and the next
 * Heartbeat with that key returns it as an error. Both fakes guard their state with a mutex, so a
 * test may call them from another thread during a drive.
 */
#include "tests/support/workflowhost/workflow_host.h"

#include <utility>

#include "zelnor/common/workflowjob/workflowjob.h"
#include "zelnor/workflow/engine/engine.h"
#include "zelnor/workflow/execution/jobs.h"
#include "zelnor/workflow/execution/node_runs.h"
#include "zelnor/workflow/runs/run_status.h"
#include "zelnor/workflow/runs/runs.h"

namespace zelnor::testsupport::workflowhost {

using common::workflowjob::EnsureNodeExecutionJobOption;
using common::workflowjob::NodeExecutionJobPO;
using common::workflowjob::UpdateNodeExecutionJobOption;

// Replaces whatever is still queued for the node instead of appending to it. An empty list acts
// like no script at all.
void ScriptedProvider::Script(const std::string& node_id, std::vector<Polled> answers) {
  std::lock_guard lock(mu_);
  scripts_[node_id] = std::deque<Polled>(answers.begin(), answers.end());
}

// Task numbers run across all nodes, starting at task-1. Submitting a node twice gives two tasks
// that draw from the same queue, since answers are kept per node, and lists the node twice in
// Submitted.
std::string ScriptedProvider::Submit(const std::string& node_id) {
  std::lock_guard lock(mu_);
  std::string task = "task-" + std::to_string(++next_);
  node_of_task_[task] = node_id;
  submitted_.push_back(node_id);
  return task;
}

Polled ScriptedProvider::Poll(const std::string& task_id) {
  std::lock_guard lock(mu_);
  auto node = node_of_task_.find(task_id);
  if (node == node_of_task_.end()) return Polled::Failed(R"({"code":"unknown_task"})");
  // For an unscripted node this creates an empty queue, so its first poll already succeeds with an
  // empty JSON object.
  std::deque<Polled>& answers = scripts_[node->second];
  if (answers.empty()) return Polled::Succeeded("{}");
  Polled next = answers.front();
  // The last answer stays queued. With running, succeeded scripted, poll 1 takes running off and
  // poll 2 and later all get succeeded. A script that ends in running therefore keeps runNode
  // polling until a cancellation or a store error.
  if (answers.size() > 1) answers.pop_front();
  return next;
}

std::vector<std::string> ScriptedProvider::Submitted() const {
  std::lock_guard lock(mu_);
  return submitted_;
}

std::string FakeEngine::Start(const std::string& workflow_id) {
  std::lock_guard lock(mu_);
  // emplace leaves an existing entry alone, so a repeated start returns the first run id and
  // Starts counts distinct workflow ids.
  auto [it, inserted] = runs_.emplace(workflow_id, "");
  if (inserted) it->second = "engine-run-" + std::to_string(++starts_);
  return it->second;
}

// The flag is never cleared and needs no prior Start, so canceling ahead of the drive stops it at
// the first heartbeat.
void FakeEngine::Cancel(const std::string& workflow_id) {
  std::lock_guard lock(mu_);
  canceled_[workflow_id] = true;
}

Error FakeEngine::Heartbeat(const std::string& workflow_id) const {
  std::lock_guard lock(mu_);
  auto it = canceled_.find(workflow_id);
  if (it == canceled_.end() || !it->second) return Error();
  return workflow::engine::NewEngineCanceled("workflow canceled");
}

int FakeEngine::Starts() const {
  std::lock_guard lock(mu_);
  return starts_;
}

// Yields true for a completed node and false for a failed one; an error means cancellation or a
// refused store write, not a failed generation.
Result<bool> HostDriver::runNode(const Context& ctx, const DriveSpec& spec,
                                 const workflow::WorkflowNodeRunPO& node,
                                 const std::string& engine_key) {
  // Checked ahead of the claim, so a node reached after cancellation is neither marked running nor
  // submitted.
  if (Error canceled = engine_->Heartbeat(engine_key); canceled) return Fail(canceled);
  workflow::UpdateWorkflowNodeRunStatusOption claim;
  claim.Status = "running";
  if (Status st = workflow::UpdateWorkflowNodeRunStatus(store_, ctx, node.NodeRunID, &claim); !st) {
    return Fail(st.error());
  }
  EnsureNodeExecutionJobOption ensure;
  ensure.Job.JobID = "job-" + node.NodeRunID;
  ensure.Job.WorkflowRunID = node.WorkflowRunID;
  ensure.Job.NodeRunID = node.NodeRunID;
  ensure.Job.NodeID = node.NodeID;
  ensure.Job.NodeInterface = node.NodeInterface;
  ensure.Job.ProjectID = spec.project_id;
  ensure.Job.IdempotencyKey = "job-" + node.NodeRunID;
  ensure.Job.ExecutorType = "generation";
  ensure.Job.InputSnapshotJSON = node.InputRefs;
  Result<NodeExecutionJobPO> job = workflow::EnsureNodeExecutionJob(store_, ctx, &ensure);
  if (!job) return Fail(job.error());

  // Submitted only once the job is stored, so a store error up to here leaves no task at the
  // provider.
  const std::string task = provider_->Submit(node.NodeID);
  UpdateNodeExecutionJobOption submitted;
  submitted.Status = "running";
  submitted.Provider = "scripted";
  submitted.ProviderTaskID = task;
  submitted.ProviderStatus = "running";
  submitted.SubmitRequestJSON = node.InputRefs;
  Result<bool> applied =
      workflow::UpdateNodeExecutionJobWithResult(store_, ctx, job->JobID, &submitted);
  if (!applied) return Fail(applied.error());

  for (int poll = 1;; ++poll) {
    // The hook runs before the heartbeat, so a Cancel made at poll 2 takes effect in that same
    // round, with only poll 1 recorded on the job.
    if (on_poll_) on_poll_(node.NodeID, poll);
    if (Error canceled = engine_->Heartbeat(engine_key); canceled) return Fail(canceled);
    const Polled answer = provider_->Poll(task);
    UpdateNodeExecutionJobOption polled;
    polled.ExpectedProviderTaskID = task;
    polled.IncrementPoll = true;
    polled.LastPollAt = store_.db().Now();
    polled.ProviderStatus = answer.status;
    workflow::UpdateWorkflowNodeRunStatusOption finish;
    if (answer.status == "succeeded") {
      polled.Status = "completed";
      polled.OutputRefsJSON = orm::Json(answer.result);
      finish.Status = "completed";
      finish.OutputRefs = orm::Json(answer.result);
    } else if (answer.status == "failed") {
      polled.Status = "failed";
      polled.ErrorJSON = orm::Json(answer.error);
      finish.Status = "failed";
      finish.Error = orm::Json(answer.error);
    }
    Result<bool> updated =
        workflow::UpdateNodeExecutionJobWithResult(store_, ctx, job->JobID, &polled);
    if (!updated) return Fail(updated.error());
    // An empty status means the answer was not final: the poll was recorded on the job, but the
    // node run stays as it is.
    if (finish.Status.empty()) continue;
    if (Status st = workflow::UpdateWorkflowNodeRunStatus(store_, ctx, node.NodeRunID, &finish);
        !st) {
      return Fail(st.error());
    }
    return finish.Status == "completed";
  }
}

Result<DriveOutcome> HostDriver::RunCanvas(const Context& ctx, const DriveSpec& spec) {
  workflow::CreateWorkflowRunOption create;
  workflow::WorkflowRunPO run;
  run.WorkflowRunID = spec.workflow_run_id;
  run.WorkflowID = "wf-" + spec.canvas_id;
  run.WorkflowVersion = 1;
  run.PlanChecksum = "checksum";
  run.SourceType = "canvas";
  run.SourceID = spec.canvas_id;
  run.ProjectID = spec.project_id;
  run.CanvasID = spec.canvas_id;
  run.UserID = spec.user_id;
  run.Status = "queued";
  run.EventStreamID = "events-" + spec.workflow_run_id;
  create.Run = run;
  for (const DriveNode& n : spec.nodes) {
    workflow::WorkflowNodeRunPO node;
    // Run r1 with node n1 gives node run r1:n1 and job job-r1:n1, so node ids must be unique
    // within a spec.
    node.NodeRunID = spec.workflow_run_id + ":" + n.node_id;
    node.WorkflowRunID = spec.workflow_run_id;
    node.NodeID = n.node_id;
    node.NodeType = "task";
    node.NodeInterface = n.node_interface;
    node.Attempt = 1;
    node.Status = "pending";
    node.IdempotencyKey = node.NodeRunID;
    node.InputRefs = orm::Json(n.input_refs);
    create.NodeRuns.push_back(std::move(node));
  }
  if (Status st = workflow::CreateWorkflowRun(store_, ctx, &create); !st) return Fail(st.error());

  // A test that cancels from the hook must pass this full key, prefix included, to
  // FakeEngine::Cancel.
  const std::string engine_key = "canvas-run:" + spec.workflow_run_id;
  workflow::UpdateWorkflowRunStatusOption started;
  started.Status = "running";
  started.TemporalWorkflowID = engine_key;
  started.TemporalRunID = engine_->Start(engine_key);
  if (Status st = workflow::UpdateWorkflowRunStatus(store_, ctx, spec.workflow_run_id, &started);
      !st) {
    return Fail(st.error());
  }

  DriveOutcome outcome;
  int completed = 0;
  int failed = 0;
  // A failed node doesn't stop the loop; later nodes still run, in spec order.
  for (const std::optional<workflow::WorkflowNodeRunPO>& node : create.NodeRuns) {
    Result<bool> done = runNode(ctx, spec, *node, engine_key);
    if (!done) {
      // Only cancellation becomes an outcome, returned as a success with the engine error inside.
      // Other errors go straight to the caller, without a final run status being written here.
      if (!workflow::engine::IsEngineCanceled(done.error())) return Fail(done.error());
      if (Status st = workflow::CancelWorkflowRunAndNodeRuns(store_, ctx, spec.workflow_run_id);
          !st) {
        return Fail(st.error());
      }
      outcome.run_status = "canceled";
      outcome.engine_error = done.error();
      return outcome;
    }
    ++(*done ? completed : failed);
  }
  workflow::UpdateWorkflowRunStatusOption finished;
  // Two completed and one failed give completed_with_failures; three failed give failed. A spec
  // without nodes ends as completed, since nothing failed.
  finished.Status =
      failed == 0 ? "completed" : (completed == 0 ? "failed" : "completed_with_failures");
  if (failed > 0) finished.Error = orm::Json(R"({"code":"node_failed"})");
  if (Status st = workflow::UpdateWorkflowRunStatus(store_, ctx, spec.workflow_run_id, &finished);
      !st) {
    return Fail(st.error());
  }
  outcome.run_status = finished.Status;
  return outcome;
}

}  // namespace zelnor::testsupport::workflowhost
