/*
 * Runs the translation submit claim against seeded rows and checks both its answer and the job
 * status left behind. The fixture seeds one job whose run was started by the world's agent run,
 * and tests seed further jobs whose chain to a task is broken at a chosen link. A recorder of sent
 * statements shows that bad arguments reach no database and that locks are taken in order. Results
 * are checked in two steps, first that there is no error, then the bool, because a refusal is a
 * value and not an error.
 */
#include "zelnor/workflow/nativeruns/ad_translation.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/status_matchers.h"
#include "zelnor/orm/errors.h"
#include "zelnor/workflow/errors.h"
#include "zelnor/workflow/execution/jobs.h"
#include "zelnor/workflow/nativeruns/nativeruns_testing.h"

namespace zelnor::workflow::nativetesting {
namespace {

class AdTranslationClaimTest : public NativeRunsTest {
 protected:
  // The base set-up may skip or fail, and seeding must not run then. The recorder is cleared last,
  // so a test counts its own statements and not those of the seeding.
  void SetUp() override {
    NativeRunsTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    job_ = SeedJob("tr-run", kWorldAgentRun);
    statements_.Clear();
  }

  // A translation run started by agentRun (none when empty) with one node run and its job.
  NodeExecutionJobPO SeedJob(const std::string& runID, const std::string& agentRun) {
    // The rows are written in the order run, node run, job, because the job names the ids of the
    // other two. For "tr-run" they are "nr-tr-run" and "job-tr-run", so jobs seeded in one test do
    // not clash.
    WorkflowRunPO run = BaseRun(runID);
    run.ClientRunID = "translation:" + runID;
    if (agentRun.empty()) {
      run.InitiatorAgentRunID.reset();
    } else {
      run.InitiatorAgentRunID = agentRun;
    }
    ZELNOR_EXPECT_OK(db_.Create(ctx_, &run));
    CompiledPlanNode node;
    node.NodeID = "translate";
    node.NodeType = "task";
    node.NodeInterface = "media.generate.text";
    WorkflowNodeRunPO nodeRun = NodeRunOf(runID, "nr-" + runID, node);
    ZELNOR_EXPECT_OK(db_.Create(ctx_, &nodeRun));
    EnsureNodeExecutionJobOption opt;
    opt.Job.JobID = "job-" + runID;
    opt.Job.WorkflowRunID = runID;
    opt.Job.NodeRunID = nodeRun.NodeRunID;
    opt.Job.NodeID = node.NodeID;
    opt.Job.NodeInterface = node.NodeInterface;
    opt.Job.IdempotencyKey = opt.Job.JobID;
    opt.Job.ExecutorType = "provider";
    opt.Job.ExecutionMode = "async";
    Result<NodeExecutionJobPO> job = EnsureNodeExecutionJob(*wf_, ctx_, &opt);
    EXPECT_TRUE(job) << job.error().Text();
    // A failed seeding has already been reported above; an empty record is returned so that the
    // caller does not read a missing value.
    return job.value_or(NodeExecutionJobPO{});
  }

  // An update that passes the claim's argument check; the malformed cases each spoil one of these
  // three fields.
  static UpdateNodeExecutionJobOption Submit() {
    UpdateNodeExecutionJobOption u;
    u.RequireUnsubmitted = true;
    u.Status = "submitting";
    u.SubmitRequestJSON = orm::Json(R"({"text":"hola"})");
    return u;
  }

  std::string JobStatus(const std::string& jobID) {
    std::string status;
    // This checks for an error, not for a row: a missing job leaves the status empty, and the
    // caller's comparison then fails.
    EXPECT_TRUE(db_.ScanRow(ctx_, &status,
                            "SELECT status FROM node_execution_jobs WHERE job_id = ?", jobID));
    return status;
  }

  static bool Allow(const WorkflowRunPO&, const AgentPlatformTaskPO&, const AgentPlatformRunPO&) {
    return true;
  }

  // The seeded job of run "tr-run", unsubmitted when a test begins.
  NodeExecutionJobPO job_;
};

TEST_F(AdTranslationClaimTest, MalformedArgumentsAreRefusedUnsent) {
  UpdateNodeExecutionJobOption running = Submit();
  running.Status = "running";
  UpdateNodeExecutionJobOption unguarded = Submit();
  unguarded.RequireUnsubmitted = false;
  UpdateNodeExecutionJobOption empty = Submit();
  empty.SubmitRequestJSON = orm::Json();
  const UpdateNodeExecutionJobOption ok = Submit();
  struct Case {
    const NodeExecutionJobPO* job;
    const UpdateNodeExecutionJobOption* update;
    bool callback;
  };
  // Each case has a single defect, so a check that was dropped shows up by itself: three bad
  // updates, no job, no update, no callback.
  const std::vector<Case> cases = {{&job_, &running, true}, {&job_, &unguarded, true},
                                   {&job_, &empty, true},   {nullptr, &ok, true},
                                   {&job_, nullptr, true},  {&job_, &ok, false}};
  for (const Case& c : cases) {
    Result<bool> got = ClaimAdTranslationProviderSubmit(
        *wf_, ctx_, c.job, c.update, c.callback ? AdTranslationSubmitAuthorizer(Allow) : nullptr);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Is(ErrNodeInvalidPayload));
  }
  // Zero holds because the arguments are checked before the transaction is opened.
  EXPECT_EQ(statements_.Sent(), 0u);
}

TEST_F(AdTranslationClaimTest, TheCallbackDecidesUnderTheTaskLocks) {
  const UpdateNodeExecutionJobOption submit = Submit();
  std::vector<std::string> seen;
  Result<bool> refused = ClaimAdTranslationProviderSubmit(
      *wf_, ctx_, &job_, &submit,
      [&](const WorkflowRunPO& run, const AgentPlatformTaskPO& task, const AgentPlatformRunPO& ar) {
        // Keeps the ids of the three rows handed over, to show that the claim followed the job to
        // its own run, agent run and task.
        seen = {run.WorkflowRunID, task.TaskID, ar.RunID};
        return false;
      });
  ASSERT_TRUE(refused);
  EXPECT_FALSE(*refused);
  EXPECT_EQ(seen, (std::vector<std::string>{"tr-run", kWorldTask, kWorldAgentRun}));
  EXPECT_EQ(JobStatus(job_.JobID), "pending");

  // Unlike a refusal, an error from the callback comes back as the claim's error, with its text
  // unchanged.
  Result<bool> failing = ClaimAdTranslationProviderSubmitInTx(
      *wf_, ctx_, &job_, &submit,
      [](const orm::Session&, const WorkflowRunPO&, const AgentPlatformTaskPO&,
         const AgentPlatformRunPO&) -> Result<bool> { return Fail(Error::New("host says no")); });
  ASSERT_FALSE(failing);
  EXPECT_EQ(failing.error().Text(), "host says no");
  EXPECT_EQ(JobStatus(job_.JobID), "pending");

  // Drops the statements of the two attempts above, so that the lock order is read from the
  // successful claim alone.
  statements_.Clear();
  Result<bool> claimed = ClaimAdTranslationProviderSubmit(*wf_, ctx_, &job_, &submit, Allow);
  ASSERT_TRUE(claimed) << claimed.error().Text();
  EXPECT_TRUE(*claimed);
  EXPECT_EQ(JobStatus(job_.JobID), "submitting");
  // The task is locked before the agent run, both before the job.
  std::vector<std::string> locks;
  // Notes one table for each locking statement, the first of the list that its text names.
  for (const std::string& q : statements_.Sql()) {
    if (q.find("FOR UPDATE") == std::string::npos) continue;
    for (const char* table : {"agent_platform_tasks", "agent_platform_runs", "node_execution_jobs",
                              "workflow_node_runs"}) {
      if (q.find(table) != std::string::npos) {
        locks.push_back(table);
        break;
      }
    }
  }
  // A lower bound, since the job update may take locks of its own after these two.
  ASSERT_GE(locks.size(), 2u);
  EXPECT_EQ(locks[0], "agent_platform_tasks");
  EXPECT_EQ(locks[1], "agent_platform_runs");

  // The callback still allows, so this false comes from the job update, which finds the job
  // already submitted.
  Result<bool> again = ClaimAdTranslationProviderSubmit(*wf_, ctx_, &job_, &submit, Allow);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
}

TEST_F(AdTranslationClaimTest, RunsWithoutALiveInitiatorClaimNothing) {
  const UpdateNodeExecutionJobOption submit = Submit();
  NodeExecutionJobPO orphan = SeedJob("tr-none", "");
  Result<bool> got = ClaimAdTranslationProviderSubmit(*wf_, ctx_, &orphan, &submit, Allow);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_FALSE(*got);
  EXPECT_EQ(JobStatus(orphan.JobID), "pending");

  // The run names an agent run that has no row, so the lookup of its task id finds nothing and the
  // claim ends without error.
  NodeExecutionJobPO vanished = SeedJob("tr-vanished", "run-missing");
  got = ClaimAdTranslationProviderSubmit(*wf_, ctx_, &vanished, &submit, Allow);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_FALSE(*got);

  // Here the agent run exists and names a task, so the claim gets as far as locking the task row,
  // and its absence is an error instead of a plain false.
  AgentPlatformRunPO lost;
  lost.RunID = "run-lost-task";
  lost.TaskID = "task-gone";
  ZELNOR_ASSERT_OK(db_.Create(ctx_, &lost));
  NodeExecutionJobPO noTask = SeedJob("tr-no-task", "run-lost-task");
  got = ClaimAdTranslationProviderSubmit(*wf_, ctx_, &noTask, &submit, Allow);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(orm::ErrRecordNotFound));
}

// The authorisation and the update concern one job: a record that names one run and another run's
// job is judged by the job's own run, so the other run's job is not claimed under this run's task.
TEST_F(AdTranslationClaimTest, AJobIsJudgedByItsOwnRun) {
  const UpdateNodeExecutionJobOption submit = Submit();
  NodeExecutionJobPO other = SeedJob("tr-other", "");
  NodeExecutionJobPO mixed = other;
  mixed.WorkflowRunID = job_.WorkflowRunID;  // a live run whose callback allows
  std::vector<std::string> seen;
  Result<bool> got = ClaimAdTranslationProviderSubmit(
      *wf_, ctx_, &mixed, &submit,
      [&](const WorkflowRunPO& run, const AgentPlatformTaskPO&, const AgentPlatformRunPO&) {
        seen.push_back(run.WorkflowRunID);
        return true;
      });
  EXPECT_THAT(got, testsupport::ErrorIs(ErrNodeInvalidPayload));
  // The run ids are compared before the callback is asked, so it is not called at all.
  EXPECT_TRUE(seen.empty());
  EXPECT_EQ(JobStatus(other.JobID), "pending");
  EXPECT_EQ(JobStatus(job_.JobID), "pending");

  // A record of a job that does not exist claims nothing either.
  NodeExecutionJobPO missing = job_;
  // The run id is still a live one; the lookup by job id is what fails.
  missing.JobID = "job-missing";
  got = ClaimAdTranslationProviderSubmit(*wf_, ctx_, &missing, &submit, Allow);
  EXPECT_THAT(got, testsupport::ErrorIs(orm::ErrRecordNotFound));
  EXPECT_EQ(JobStatus(job_.JobID), "pending");
}

}  // namespace
}  // namespace zelnor::workflow::nativetesting
