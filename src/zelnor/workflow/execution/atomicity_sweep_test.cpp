// The execution library's multi-statement writes, each faulted at every statement
// (tests/support's sweep): a node run's start claim and move, a job ensured under the node run's
// lock, a stopped native run closed with its node runs and jobs, a guard fact frozen and the
// billing written under the node run's lock leave all of it or none of it.
#include "tests/support/atomicity_sweep.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zelnor/workflow/execution/execution_testing.h"
#include "zelnor/workflow/execution/guard_facts.h"
#include "zelnor/workflow/execution/jobs.h"
#include "zelnor/workflow/execution/node_runs.h"

namespace zelnor::workflow::testsupport {
namespace {

// Seeds go through the fixture's own db_, store_ and ctx_, while each operation under test runs on
// a Store built over the session that the sweep hands to it.
class ExecutionAtomicitySweepTest : public ExecutionTest {
 protected:
  // A run with one running node run and its pending job, the run in `status`.
  Status SeedRunWithJob(const std::string& status) {
    // The run takes its status straight from the insert, with no move through the library, so a
    // run can be "failed" while its node run is still "running".
    SeedRun("run-1", status);
    SeedNodeRun("nr-1", "running");
    EnsureNodeExecutionJobOption opt = JobOption();
    Result<NodeExecutionJobPO> job = EnsureNodeExecutionJob(*store_, ctx_, &opt);
    if (!job) return Fail(job.error());
    // The seed helpers report a failed insert with a non-fatal expectation and return normally, so
    // HasFailure is what turns it into an error for the sweep. It also sees failures from earlier
    // in the same test.
    return HasFailure() ? Status(Errorf("the seed failed")) : Ok();
  }
  // A running run with one node run in `status` and no job.
  Status SeedNode(const std::string& status) {
    SeedRun("run-1");
    SeedNodeRun("nr-1", status);
    return HasFailure() ? Status(Errorf("the seed failed")) : Ok();
  }
  // The run, node run and node ids match what SeedRun and SeedNodeRun insert here. The job seeded
  // by SeedRunWithJob and the job ensured by the swept operation are therefore the same one.
  static EnsureNodeExecutionJobOption JobOption() {
    EnsureNodeExecutionJobOption opt;
    opt.Job.JobID = "job-1";
    opt.Job.WorkflowRunID = "run-1";
    opt.Job.NodeRunID = "nr-1";
    opt.Job.NodeID = "node-1";
    opt.Job.IdempotencyKey = "idem-job-1";
    opt.Job.ExecutorType = "generation";
    return opt;
  }
  // Each row lists all three tables, even where the operation writes one: the guard fact and
  // billing rows update only workflow_node_runs.
  const std::vector<std::string> tables_ = {"workflow_runs", "workflow_node_runs",
                                            "node_execution_jobs"};
};

TEST_F(ExecutionAtomicitySweepTest, AtomicitySweep) {
  using ::zelnor::testsupport::SweepRow;
  using ::zelnor::testsupport::SweepStatus;
  // The lambdas capture by reference, which holds because the rows are used up before the test
  // body returns.
  const std::vector<SweepRow> rows = {
      {
          .operation = "UpdateWorkflowNodeRunStatus",
          .tables = tables_,
          .setup = [&](const Context&) { return SeedNode("failed"); },
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            // The node run was seeded as "failed", so this moves it back to running and asks for
            // its error to be cleared in the same call.
            UpdateWorkflowNodeRunStatusOption opt;
            opt.Status = kNodeRunRunning;
            opt.ClearError = true;
            return UpdateWorkflowNodeRunStatus(Store(s), ctx, "nr-1", &opt);
          },
      },
      {
          .operation = "EnsureNodeExecutionJob",
          .tables = tables_,
          .setup = [&](const Context&) { return SeedNode("running"); },
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            // Built anew on each call: the function takes the option by pointer, so nothing it
            // might change can carry over into the next call.
            EnsureNodeExecutionJobOption opt = JobOption();
            return SweepStatus(EnsureNodeExecutionJob(Store(s), ctx, &opt));
          },
      },
      {
          .operation = "CloseStoppedNativeGenerationExecution",
          .tables = tables_,
          .setup = [&](const Context&) { return SeedRunWithJob("failed"); },
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            // The seed leaves a running node run and its job under a run that has already failed,
            // which gives the close something to do in each table below the run.
            return CloseStoppedNativeGenerationExecution(Store(s), ctx, "run-1");
          },
      },
      {
          .operation = "FreezeSourceProducerNodeFact",
          .tables = tables_,
          .setup = [&](const Context&) { return SeedNode("running"); },
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            // The kind "binding" puts the fact under the key video_editor_source_producer_binding.
            return SweepStatus(FreezeSourceProducerNodeFact(Store(s), ctx, "run-1", "nr-1",
                                                            "binding", R"({"node":"a"})"));
          },
      },
      {
          .operation = "FreezeVideoEditorInputOperation",
          .tables = tables_,
          .setup = [&](const Context&) { return SeedNode("running"); },
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            // Stored under video_editor_input_operation:op-1, the kind of key that counts towards
            // kVideoEditorInputOperationLimit.
            return SweepStatus(FreezeVideoEditorInputOperation(Store(s), ctx, "run-1", "nr-1",
                                                               "op-1", R"({"clip":1})"));
          },
      },
      {
          .operation = "UpdateWorkflowNodeRunBilling",
          .tables = tables_,
          .setup = [&](const Context&) { return SeedNode("running"); },
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            // With both usage and credit state given, the call takes the branch whose single
            // UPDATE writes guard_state and usage together.
            return UpdateWorkflowNodeRunBilling(Store(s), ctx, "nr-1", R"({"credits":3})",
                                                R"({"state":"reserved"})");
          },
      },
      {
          .operation = "WithNodeRunResult",
          .tables = tables_,
          .setup = [&](const Context&) { return SeedNode("running"); },
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            // The callback must write through tx, the session passed to it, and not through s, so
            // that its update belongs to the work WithNodeRunResult surrounds.
            return WithNodeRunResult(Store(s), ctx, "nr-1", [&](const orm::Session& tx) -> Status {
              Result<int64_t> n = tx.Exec(
                  ctx, "UPDATE workflow_node_runs SET output_summary = ? WHERE node_run_id = ?",
                  orm::Json(R"({"done":true})"), std::string("nr-1"));
              // A faulted statement has to be returned from here; swallowing it would report
              // success to WithNodeRunResult.
              if (!n) return Fail(n.error());
              return Ok();
            });
          },
      },
  };
  ::zelnor::testsupport::AtomicitySweep(db_, database_->dsn(), clock_.AsClock())
      .Expect("workflow/execution", rows);
}

}  // namespace
}  // namespace zelnor::workflow::testsupport
