// The run library's store sweeps.
//
// Id lists: the canvas media admission inspects node ids bound as one array (it refuses a repeated
// id by contract, so the row passes the sweep's ids once each). Pages and plans: the agent
// projection's run page of one agent run walks (initiator, workflow run id) from its cursor, every
// row once, through the index kAgentProjectionRunIndexSQL names.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "tests/support/lock_order_sweep.h"
#include "tests/support/mixed_load.h"
#include "tests/support/plan_sweep.h"
#include "tests/support/status_matchers.h"
#include "tests/support/store_sweeps.h"
#include "zelnor/database/id_lists.h"
#include "zelnor/orm/errors.h"
#include "zelnor/workflow/execution/guard_facts.h"
#include "zelnor/workflow/execution/jobs.h"
#include "zelnor/workflow/execution/node_runs.h"
#include "zelnor/workflow/runs/admission.h"
#include "zelnor/workflow/runs/run_status.h"
#include "zelnor/workflow/runs/runs_testing.h"

namespace zelnor::workflow {
namespace {

class RunsSweepTest : public testsupport::RunsTest {
 protected:
  // n runs of agent run "ar-1" (and, when spread, of 1,000 agent runs) in one statement.
  Status SeedRuns(const Context& ctx, int n, bool spread) {
    Result<int64_t> rows = db_.Exec(
        ctx,
        "INSERT INTO workflow_runs (workflow_run_id, workflow_id, workflow_version, plan_checksum, "
        "source_type, source_id, project_id, user_id, status, event_stream_id, "
        "initiator_agent_run_id, created_at, updated_at) "
        "SELECT 'wr-' || lpad(g::text, 6, '0'), 'wf', 1, 'sum', 'agent', 'src', 'proj', 7, "
        "'completed', 'es', " +
            std::string(spread ? "'ar-' || (g % 1000)" : "'ar-1'") +
            ", now(), now() FROM generate_series(1, ?) AS g",
        n);
    if (!rows) return Fail(rows.error());
    return Ok();
  }
  Result<::zelnor::testsupport::SweepPage> Page(const Context& ctx, const std::string& agentRun,
                                                const std::string& cursor, int size) {
    Result<std::vector<WorkflowRunPO>> page =
        ListRunsPageForAgentProjection(*store_, ctx, agentRun, cursor, size);
    if (!page) return Fail(page.error());
    ::zelnor::testsupport::SweepPage out;
    for (const WorkflowRunPO& r : *page) out.ids.push_back(r.WorkflowRunID);
    if (static_cast<int>(page->size()) == size) out.next = page->back().WorkflowRunID;
    return out;
  }
};

TEST_F(RunsSweepTest, IdListSweep) {
  const std::vector<::zelnor::testsupport::IdListRow> rows = {
      {
          .operation = "LockAndInspectCanvasMediaNodes",
          .tables = {"workflow_runs", "workflow_node_runs", "node_execution_jobs"},
          // A run of canvas-1 whose media node runs a and b are still running.
          .seed = [&](const Context&) -> Result<std::vector<std::string>> {
            if (Status st = CreateRun("run-busy", {"a", "b"}); !st) return Fail(st.error());
            SetNode("run-busy", "a", "running");
            SetNode("run-busy", "b", "running");
            if (HasFailure()) return Fail(Errorf("the seed failed"));
            return std::vector<std::string>{"a", "b"};
          },
          .call = [&](const Context& ctx,
                      std::span<const std::string> ids) -> Result<std::vector<std::string>> {
            const std::vector<std::string> once = database::DistinctIDs(ids);
            std::vector<std::string> busy;
            Status st = db_.Transaction(ctx, [&](orm::Session& tx) -> Status {
              Result<std::vector<std::string>> r =
                  LockAndInspectCanvasMediaNodes(tx, ctx, "proj", "canvas-1", "", once);
              if (!r) return Fail(r.error());
              busy = std::move(*r);
              return Ok();
            });
            if (!st) return Fail(st.error());
            return busy;
          },
      },
  };
  ::zelnor::testsupport::IdListSweep(db_).Expect("workflow/runs", rows);
}

TEST_F(RunsSweepTest, PagingSweep) {
  const std::vector<::zelnor::testsupport::PageRow> rows = {
      {
          .operation = "ListRunsPageForAgentProjection",
          .tables = {"workflow_runs"},
          .seed = [&](const Context& ctx, int n) { return SeedRuns(ctx, n, false); },
          .page = [&](const Context& ctx, const std::string& cursor,
                      int size) { return Page(ctx, "ar-1", cursor, size); },
      },
  };
  ::zelnor::testsupport::PagingSweep(db_).Expect("workflow/runs", rows);
}

TEST_F(RunsSweepTest, PlanSweep) {
  ZELNOR_ASSERT_OK(db_.Exec(ctx_, std::string(kAgentProjectionRunIndexSQL)));
  const std::vector<::zelnor::testsupport::PlanRow> rows = {
      {
          .operation = "ListRunsPageForAgentProjection",
          .tables = {"workflow_runs"},
          .seed = [&](const Context& ctx) { return SeedRuns(ctx, 100000, true); },
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            Result<std::vector<WorkflowRunPO>> first =
                ListRunsPageForAgentProjection(Store(s), ctx, "ar-7", "", 20);
            if (!first) return Fail(first.error());
            if (first->empty()) return Fail(Errorf("the page is empty"));
            return ListRunsPageForAgentProjection(Store(s), ctx, "ar-7",
                                                  first->back().WorkflowRunID, 20)
                       ? Ok()
                       : Status(Errorf("the next page failed"));
          },
          .limit = 20,
      },
  };
  ::zelnor::testsupport::PlanSweep(db_, database_->dsn(), clock_.AsClock())
      .Expect("workflow/runs", rows);
}

// Lock order of the run, its node runs and their jobs: sixteen connections cancel a canvas run,
// move its node runs, ensure their jobs, freeze guard facts, close it as a stopped native run and
// create another run on the same canvas (whose admission settles the first run's jobs under the
// canvas lock), with a writer of the test's own that sets the run going again (run, then node
// runs, then jobs). No deadlock is tolerated.
TEST_F(RunsSweepTest, LockOrderSweep) {
  ZELNOR_ASSERT_OK(CreateRun("run-1", {"a", "b"}));
  std::vector<Store> stores;
  for (int i = 0; i < 16; ++i) {
    Result<orm::Session> s = OpenSession();
    ASSERT_TRUE(s) << s.error().Text();
    stores.emplace_back(*s);
  }
  std::atomic<int64_t> created{0};
  auto op = [&](std::string name, std::function<Status(const Store&)> run) {
    return ::zelnor::testsupport::MixedLoadOp{
        .name = std::move(name),
        .run = [&, run](int worker, std::mt19937_64&) -> Status {
          return run(stores[static_cast<size_t>(worker)]);
        },
    };
  };
  auto restart = [&](const Store& store) -> Status {
    return store.db().Transaction(ctx_, [&](orm::Session& tx) -> Status {
      for (const char* sql :
           {"UPDATE workflow_runs SET status = 'running', completed_at = NULL WHERE "
            "workflow_run_id = 'run-1'",
            "UPDATE workflow_node_runs SET status = 'running', completed_at = NULL WHERE "
            "workflow_run_id = 'run-1'",
            "UPDATE node_execution_jobs SET status = 'pending', completed_at = NULL WHERE "
            "workflow_run_id = 'run-1'"}) {
        Result<int64_t> n = tx.Exec(ctx_, sql);
        if (!n) return Fail(n.error());
      }
      return Ok();
    });
  };
  auto ensure = [&](const Store& store, const std::string& node) -> Status {
    EnsureNodeExecutionJobOption opt;
    opt.Job.JobID = "job-run-1:" + node;
    opt.Job.WorkflowRunID = "run-1";
    opt.Job.NodeRunID = "run-1:" + node;
    opt.Job.NodeID = node;
    opt.Job.NodeInterface = "media.generate.image";
    opt.Job.IdempotencyKey = opt.Job.JobID;
    opt.Job.ExecutorType = "generation";
    Result<NodeExecutionJobPO> job = EnsureNodeExecutionJob(store, ctx_, &opt);
    return job ? Ok() : Status(Fail(job.error()));
  };
  ::zelnor::testsupport::LockOrderGroup group{
      .name = "workflow/runs+workflow/execution",
      .ops =
          {
              op("CancelWorkflowRunAndNodeRuns",
                 [&](const Store& s) { return CancelWorkflowRunAndNodeRuns(s, ctx_, "run-1"); }),
              op("UpdateWorkflowNodeRunStatus",
                 [&](const Store& s) {
                   UpdateWorkflowNodeRunStatusOption opt;
                   opt.Status = kNodeRunRunning;
                   return UpdateWorkflowNodeRunStatus(s, ctx_, "run-1:a", &opt);
                 }),
              op("EnsureNodeExecutionJob a", [&](const Store& s) { return ensure(s, "a"); }),
              op("EnsureNodeExecutionJob b", [&](const Store& s) { return ensure(s, "b"); }),
              op("FreezeSourceProducerNodeFact",
                 [&](const Store& s) {
                   Result<FrozenGuardFact> f = FreezeSourceProducerNodeFact(
                       s, ctx_, "run-1", "run-1:b", "binding", R"({"n":1})");
                   return f ? Ok() : Status(Fail(f.error()));
                 }),
              op("CloseStoppedNativeGenerationExecution",
                 [&](const Store& s) {
                   return CloseStoppedNativeGenerationExecution(s, ctx_, "run-1");
                 }),
              op("CreateWorkflowRun",
                 [&](const Store& s) {
                   const std::string id = "run-new-" + std::to_string(++created);
                   CreateWorkflowRunOption opt;
                   opt.Run = NewRun(id);
                   opt.NodeRuns.push_back(NewNode(id, "a"));
                   return CreateWorkflowRun(s, ctx_, &opt);
                 }),
              op("restart (run, node runs, jobs)", restart),
          },
      // Lost races: a node run canceled under the move or the job, a run not closed yet, a canvas
      // node still busy in another run.
      .tolerated =
          [](const Error& e) {
            return e.Is(context::Canceled) || e.Is(orm::ErrRecordNotFound) ||
                   e.Is(ErrCanvasMediaNodeBusy) ||
                   e.Text().find("requires scheduler closure") != std::string::npos;
          },
  };
  ::zelnor::testsupport::LockOrderSweep(db_, database_->dsn(), clock_.AsClock()).Expect(group);
}

// Texts: a context binding's key holding a NUL byte or invalid UTF-8 is refused before any
// statement; valid text is stored whole under its key.
TEST_F(RunsSweepTest, TextSweep) {
  const std::vector<::zelnor::testsupport::TextRow> texts = {
      {
          .operation = "MergeWorkflowRunContextObject",
          .tables = {"workflow_runs", "workflow_node_runs"},
          .setup = [&](const Context&) { return CreateRun("run-1", {}); },
          .call = [&](const Context& ctx,
                      const std::string& text) -> Result<std::optional<std::string>> {
            Result<MergeWorkflowRunContextResult> r = MergeWorkflowRunContextObject(
                *store_, ctx, "run-1", "binding " + text, orm::Json(R"({"v":1})"));
            if (!r) return Fail(r.error());
            Result<orm::ResultSet> rs =
                db_.Query(ctx,
                          "SELECT k FROM workflow_runs, jsonb_object_keys(context_refs) AS k WHERE "
                          "workflow_run_id = 'run-1' AND k LIKE 'binding %'");
            if (!rs) return Fail(rs.error());
            if (rs->size() != 1) return Fail(Errorf("%d binding keys stored", rs->size()));
            return std::optional<std::string>(rs->At(0, 0).text().substr(8));
          },
          .invalid =
              [](const Error& e) {
                return e.Text() == "workflow run context binding requires a store, run id and key";
              },
      },
  };
  ::zelnor::testsupport::TextSweep(db_, statements_).Expect("workflow/runs", texts);
}

}  // namespace
}  // namespace zelnor::workflow
