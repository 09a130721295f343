// Shared fixture of the run tests: the run-side tables with canvases, seeds of runs, node runs,
// jobs and canvases, and row reads.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/status_matchers.h"
#include "zelnor/common/workflowjob/workflowjob.h"
#include "zelnor/database/workspace/canvases/records.h"
#include "zelnor/orm/errors.h"
#include "zelnor/workflow/execution/execution_testing.h"
#include "zelnor/workflow/runs/runs.h"

namespace zelnor::workflow::testsupport {

using common::workflowjob::NodeExecutionJobPO;

// Extends the execution fixture with the run-side tables and one seeded canvas, then offers
// builders, direct writes and row reads over the shared db_, store_ and ctx_. CreateRun goes
// through the store, while SetNode writes statuses and jobs straight to the tables, so a test can
// set up a state without the store's own transitions. The helpers meet through derived ids: run
// "run-1" and node "a" give node run "run-1:a" and job "job-run-1:a". SetNode therefore needs a
// node run created earlier under the same ids.
class RunsTest : public ExecutionTest {
 protected:
  void SetUp() override {
    ExecutionTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it must be
    // checked here before the database is used.
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE((db_.AutoMigrate<WorkflowVersionPO, SolutionPO, InternalSolutionLaunchPO,
                                 InternalWorkflowProjectCreatePO, database::CanvasPO>(ctx_)
                     .ok()));
    SeedCanvas("canvas-1", "proj");
    // Clears what migration and seeding left in statements_, so a test starts from an empty
    // record.
    statements_.Clear();
  }

  void SeedCanvas(const std::string& id, const std::string& project) {
    database::CanvasPO canvas;
    canvas.ID = id;
    canvas.Name = id;
    canvas.UserID = 7;
    canvas.ProjectID = project;
    ZELNOR_ASSERT_OK(db_.Create(ctx_, &canvas));
  }

  static WorkflowRunPO NewRun(const std::string& id, const std::string& canvas = "canvas-1") {
    WorkflowRunPO run;
    run.WorkflowRunID = id;
    run.WorkflowID = "wf";
    run.WorkflowVersion = 1;
    run.PlanChecksum = "sum";
    run.SourceType = "canvas";
    run.SourceID = "src";
    run.ProjectID = "proj";
    // An empty canvas leaves CanvasID at its default instead of assigning an empty string.
    if (!canvas.empty()) run.CanvasID = canvas;
    run.UserID = 7;
    run.Status = "queued";
    run.EventStreamID = "es";
    return run;
  }

  static WorkflowNodeRunPO NewNode(const std::string& run_id, const std::string& node_id,
                                   const std::string& node_interface = "media.generate.image") {
    WorkflowNodeRunPO n;
    n.NodeRunID = run_id + ":" + node_id;
    n.WorkflowRunID = run_id;
    n.NodeID = node_id;
    n.NodeType = "task";
    n.NodeInterface = node_interface;
    n.Attempt = 1;
    n.Status = "pending";
    n.IdempotencyKey = n.NodeRunID;
    n.InputRefs = orm::Json(R"({"model":"img-1"})");
    return n;
  }

  // A run with media node runs, created through the store.
  Status CreateRun(const std::string& id, const std::vector<std::string>& node_ids,
                   const std::string& canvas = "canvas-1") {
    CreateWorkflowRunOption opt;
    opt.Run = NewRun(id, canvas);
    for (const std::string& node : node_ids) opt.NodeRuns.push_back(NewNode(id, node));
    return CreateWorkflowRun(*store_, ctx_, &opt);
  }

  // Sets a node run's status (and its job's, when job_status is given, creating the job).
  void SetNode(const std::string& run_id, const std::string& node_id, const std::string& status,
               const std::string& job_status = "") {
    const std::string nr = run_id + ":" + node_id;
    // A failed assertion returns from SetNode only; callers that must stop have to check
    // HasFailure().
    ZELNOR_ASSERT_OK(db_.Exec(
        ctx_, "UPDATE workflow_node_runs SET status = ? WHERE node_run_id = ?", status, nr));
    if (job_status.empty()) return;
    // This always inserts a job and never updates one, so pass job_status once per node run.
    NodeExecutionJobPO job;
    job.JobID = "job-" + nr;
    job.WorkflowRunID = run_id;
    job.NodeRunID = nr;
    job.NodeID = node_id;
    job.NodeInterface = "media.generate.image";
    job.IdempotencyKey = "job-" + nr;
    job.ExecutorType = "generation";
    job.Status = job_status;
    ZELNOR_ASSERT_OK(db_.Create(ctx_, &job));
  }

  WorkflowRunPO ReadRun(const std::string& id) {
    WorkflowRunPO run;
    // The ASSERT form needs a void function, so a failed read is recorded and the run comes back
    // without a loaded row.
    ZELNOR_EXPECT_OK(db_.Model<WorkflowRunPO>().Where("workflow_run_id = ?", id).First(ctx_, &run));
    return run;
  }

  std::optional<NodeExecutionJobPO> ReadJob(const std::string& node_run_id) {
    NodeExecutionJobPO job;
    Status st =
        db_.Model<NodeExecutionJobPO>().Where("node_run_id = ?", node_run_id).First(ctx_, &job);
    // Any read error gives nullopt, not just a missing row.
    if (!st) return std::nullopt;
    return job;
  }

  // Locks that some backend waits for.
  int64_t WaitingLocks() {
    Result<orm::ResultSet> rs =
        db_.Query(ctx_,
                  "SELECT count(*) FROM pg_locks WHERE pid IN (SELECT pid FROM pg_stat_activity "
                  "WHERE datname = current_database()) AND NOT granted");
    // A failed query gives -1, which WaitForWaiter treats as no waiter yet and polls again.
    return rs ? rs->At(0, 0).int_value() : -1;
  }

  // Whether some backend came to wait for a lock within ten seconds.
  bool WaitForWaiter() {
    for (int i = 0; i < 2000; ++i) {
      if (WaitingLocks() > 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  int64_t CountRows(const std::string& table) {
    // SQL cannot bind a table name as a parameter, so it is joined into the text.
    Result<orm::ResultSet> rs = db_.Query(ctx_, "SELECT count(*) FROM " + table);
    ZELNOR_EXPECT_OK(rs);
    return rs ? rs->At(0, 0).int_value() : -1;
  }
};

}  // namespace zelnor::workflow::testsupport
