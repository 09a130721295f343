// The execution library's store sweeps.
//
// Id lists: the latest run of a project among node ids is one statement with the ids as one array,
// however many there are. Replays: a node run's job is ensured once; the same job again answers
// the stored one and writes nothing, sixteen callers at once leave one job, and another job for
// the node run answers the stored job (the contract's replay), writing nothing. Texts: an output
// checkpoint holding a NUL byte or invalid UTF-8 is refused before any statement; node runs and
// jobs looked up by a blank or padded id are none.
#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

#include "tests/support/replay_sweep.h"
#include "tests/support/store_sweeps.h"
#include "zelnor/workflow/execution/execution_testing.h"
#include "zelnor/workflow/execution/guard_facts.h"
#include "zelnor/workflow/execution/jobs.h"
#include "zelnor/workflow/execution/node_runs.h"

namespace zelnor::workflow::testsupport {
namespace {

class ExecutionSweepTest : public ExecutionTest {};

// The row gives the sweep a seed, which stores one completed node run on node-a and returns the
// ids that exist, and a call, which answers the ids that the query could find for the list it was
// handed.
TEST_F(ExecutionSweepTest, IdListSweep) {
  const std::vector<::zelnor::testsupport::IdListRow> rows = {
      {
          .operation = "GetLatestProjectRunForNodeIDs",
          .tables = {"workflow_runs", "workflow_node_runs"},
          .seed = [&](const Context&) -> Result<std::vector<std::string>> {
            SeedRun("run-1");
            SeedNodeRun("nr-1", "completed", "run-1", "node-a");
            // The seed helpers report trouble as test failures and not as return values, so
            // HasFailure turns such a failure into an error the sweep can stop on. It also sees
            // failures recorded earlier in the same test.
            if (HasFailure()) return Fail(Errorf("the seed failed"));
            return std::vector<std::string>{"node-a"};
          },
          .call = [&](const Context& ctx,
                      std::span<const std::string> ids) -> Result<std::vector<std::string>> {
            // Three outcomes are kept apart: a failed query is passed on as an error, no matching
            // run becomes an empty list, and a found run becomes the seeded node id.
            Result<std::optional<WorkflowRunPO>> run = GetLatestProjectRunForNodeIDs(
                *store_, ctx, "proj", std::vector<std::string>(ids.begin(), ids.end()));
            if (!run) return Fail(run.error());
            if (!run->has_value()) return std::vector<std::string>{};
            // The run found names the one stored node.
            return std::vector<std::string>{"node-a"};
          },
      },
  };
  ::zelnor::testsupport::IdListSweep(db_).Expect("workflow/execution", rows);
}

TEST_F(ExecutionSweepTest, ReplaySweep) {
  const std::vector<::zelnor::testsupport::ReplayRow> rows = {
      {
          .operation = "EnsureNodeExecutionJob",
          .tables = {"workflow_runs", "workflow_node_runs", "node_execution_jobs"},
          .setup = [&](const Context&) -> Status {
            SeedRun("run-1");
            // One node run per key the sweep sends.
            SeedNodeRun("nr-replay-sweep-key-1", "running");
            // Both node runs hang on run-1, and the second sits on node-2 so that the two keys
            // don't share a node.
            SeedNodeRun("nr-replay-sweep-key-2", "running", "run-1", "node-2");
            return HasFailure() ? Status(Errorf("the seed failed")) : Ok();
          },
          .call = [&](const Context& ctx, const orm::Session& s,
                      const ::zelnor::testsupport::ReplayCall& call) -> Status {
            EnsureNodeExecutionJobOption opt;
            // The job id depends on the variant while the node run id below depends on the key
            // alone. With the key replay-sweep-key-1, a plain call ensures job-replay-sweep-key-1
            // for nr-replay-sweep-key-1, and the different variant asks for job-other for that
            // same node run.
            opt.Job.JobID = call.variant == ::zelnor::testsupport::kReplayDifferent
                                ? "job-other"
                                : "job-" + call.key;
            opt.Job.WorkflowRunID = "run-1";
            opt.Job.NodeRunID = "nr-" + call.key;
            opt.Job.NodeID = "node-1";
            // The idempotency key follows the job id, so the different variant changes the id, the
            // key and the request body together, and only the node run ties it to the stored job.
            opt.Job.IdempotencyKey = opt.Job.JobID;
            opt.Job.ExecutorType = "generation";
            opt.Job.SubmitRequestJSON = orm::Json(::zelnor::testsupport::ReplayJSON(call.variant));
            // The store is built on the session handed in by the sweep, not on the fixture's
            // store_, so the statements run on the connection or transaction which that session
            // stands for.
            Result<NodeExecutionJobPO> job = EnsureNodeExecutionJob(Store(s), ctx, &opt);
            if (!job) return Fail(job.error());
            return Ok();
          },
          .conflict = [](const Error&) { return false; },
          .count = [&](const Context& ctx, const std::string& key) -> Result<int64_t> {
            // Jobs are counted by node run and not by job id, so a second job stored as job-other
            // would raise the count and show up.
            return db_.Model<NodeExecutionJobPO>().Where("node_run_id = ?", "nr-" + key).Count(ctx);
          },
          .different_conflicts = false,
      },
  };
  ::zelnor::testsupport::ReplaySweep(db_, database_->dsn(), clock_.AsClock())
      .Expect("workflow/execution", rows);
}

TEST_F(ExecutionSweepTest, TextSweep) {
  const std::vector<std::string> tables = {"workflow_runs", "workflow_node_runs"};
  // Shared seed: it is the setup of the text row, and the seeds of both blank id rows call it
  // first. It leaves one running node run, nr-1, on run-1.
  auto node = [&](const Context&) -> Status {
    SeedRun("run-1");
    SeedNodeRun("nr-1", "running");
    return HasFailure() ? Status(Errorf("the seed failed")) : Ok();
  };
  const std::vector<::zelnor::testsupport::TextRow> texts = {
      {
          .operation = "SaveNodeRunOutputCheckpoint",
          .tables = tables,
          .setup = node,
          .call = [&](const Context& ctx,
                      const std::string& text) -> Result<std::optional<std::string>> {
            // The text goes between the quotes unescaped, so the call receives its exact bytes;
            // abc gives {"text":"abc"}. A quote or backslash in the text would change the JSON
            // around it.
            const std::string summary = R"({"text":")" + text + R"("})";
            if (Status st = SaveNodeRunOutputCheckpoint(*store_, ctx, "nr-1", summary); !st) {
              return Fail(st.error());
            }
            // The value is read back from the table, so what is compared is what was stored and
            // not what the call was given. The ->> operator yields the member as plain text,
            // without JSON quotes.
            Result<orm::ResultSet> rs = db_.Query(
                ctx,
                "SELECT output_summary ->> 'text' FROM workflow_node_runs WHERE node_run_id = ?",
                std::string("nr-1"));
            if (!rs) return Fail(rs.error());
            // Row 0 exists because the setup stored nr-1; without that row this access would have
            // nothing to read.
            return std::optional<std::string>(rs->At(0, 0).text());
          },
          .invalid = [](const Error& e) { return e.Text() == "节点输出检查点缺少运行标识或内容"; },
      },
  };
  const std::vector<::zelnor::testsupport::BlankIdRow> blanks = {
      {
          .operation = "GetNodeRunByID",
          .tables = tables,
          .seed = [&](const Context& ctx) -> Result<std::string> {
            if (Status st = node(ctx); !st) return Fail(st.error());
            return std::string("nr-1");
          },
          .call = [&](const Context& ctx, const std::string& id) -> Result<bool> {
            Result<std::optional<WorkflowNodeRunPO>> n = GetNodeRunByID(*store_, ctx, id);
            if (!n) return Fail(n.error());
            // Finding nothing is a normal false here, and only a failed query is an error.
            return n->has_value();
          },
      },
      {
          .operation = "GetNodeExecutionJobByNodeRunID",
          .tables = {"workflow_runs", "workflow_node_runs", "node_execution_jobs"},
          .seed = [&](const Context& ctx) -> Result<std::string> {
            if (Status st = node(ctx); !st) return Fail(st.error());
            // The lookup needs a stored job, or even the exact id would find none and the blank
            // and padded ids would prove nothing.
            EnsureNodeExecutionJobOption opt;
            opt.Job.JobID = "job-1";
            opt.Job.WorkflowRunID = "run-1";
            opt.Job.NodeRunID = "nr-1";
            opt.Job.NodeID = "node-1";
            opt.Job.IdempotencyKey = "job-1";
            opt.Job.ExecutorType = "generation";
            Result<NodeExecutionJobPO> job = EnsureNodeExecutionJob(*store_, ctx, &opt);
            if (!job) return Fail(job.error());
            // The id returned is the node run's, not job-1, since that is what the lookup below
            // takes.
            return std::string("nr-1");
          },
          .call = [&](const Context& ctx, const std::string& id) -> Result<bool> {
            Result<std::optional<NodeExecutionJobPO>> j =
                GetNodeExecutionJobByNodeRunID(*store_, ctx, id);
            if (!j) return Fail(j.error());
            return j->has_value();
          },
      },
  };
  ::zelnor::testsupport::TextSweep(db_, statements_).Expect("workflow/execution", texts, blanks);
}

}  // namespace
}  // namespace zelnor::workflow::testsupport
