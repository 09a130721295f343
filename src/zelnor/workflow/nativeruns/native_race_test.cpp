// Native launch steps on several connections at once: start-command workers, the launch guards, a
// task cancellation and an ad-translation claim on one task; a backend lost under the lock chain.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/at_once.h"
#include "tests/support/lock_order_sweep.h"
#include "tests/support/mixed_load.h"
#include "tests/support/status_matchers.h"
#include "zelnor/workflow/execution/jobs.h"
#include "zelnor/workflow/nativeruns/ad_translation.h"
#include "zelnor/workflow/nativeruns/launch.h"
#include "zelnor/workflow/nativeruns/start_commands.h"
#include "zelnor/workflow/nativeruns/start_worker_testing.h"

namespace zelnor::workflow::nativetesting {
namespace {

// Gives each concurrent worker a session of its own, so that the steps meet at the database's row
// locks, and reads the server's deadlock count to show that none of them had to be broken up.
class NativeRaceTest : public NativeStartCommandsTest {
 public:
  // When no session can be opened the test is marked as failed, but the shared session is used so
  // that a Store can still be returned. The options let a test hook into the statements of this
  // one session.
  Store OwnStore(orm::Options options = {}) {
    Result<orm::Session> session = OpenSession(std::move(options));
    EXPECT_TRUE(session) << session.error().Text();
    return Store(session ? *session : db_);
  }
  // The count is cumulative for the whole database, so only the difference between two readings
  // means something. It stays -1 if the query fails, which the expectation reports.
  int64_t Deadlocks() {
    int64_t n = -1;
    EXPECT_TRUE(db_.ScanRow(
        ctx_, &n, "SELECT deadlocks FROM pg_stat_database WHERE datname = current_database()"));
    return n;
  }
};

// Three commands and sixteen workers leave many workers without a claim. Each command must still
// be claimed exactly once in the first round and once more when its lease has passed.
TEST_F(NativeRaceTest, SixteenWorkersClaimEachCommandOncePerLease) {
  std::vector<std::string> commands;
  for (const NativeWorldRun& w : {MemberRun("gar"), MemberRun("ved1"), GraphRun({"pre", "img1"})}) {
    commands.push_back(SeedStartCommand(w.Run).CommandID);
  }
  constexpr int kWorkers = 16;
  std::vector<Store> stores;
  for (int i = 0; i < kWorkers; ++i) stores.push_back(OwnStore());
  for (int lease = 0; lease < 2; ++lease) {
    // Round 0 runs at the clock's time and round 1 one full lease later, when the claims of round
    // 0 have run out. The same commands are then due again, and their attempt number goes from 1
    // to 2.
    const Time now = clock_.Now().Add(kNativeMemberDispatchLease * lease);
    // Guards claims and errors, which all workers write. It is taken only after a database call
    // has returned, so it does not put the claims themselves in sequence.
    std::mutex mu;
    std::map<std::string, int> claims;
    std::vector<Error> errors;
    testsupport::RunAtOnce(kWorkers, [&](int i) {
      Result<std::vector<std::string>> due =
          ListNativeMemberDispatch(stores[i], ctx_, Route(), now, 0, {});
      if (!due) {
        std::lock_guard lock(mu);
        errors.push_back(due.error());
        return;
      }
      // Listing reserves nothing, so several workers may hold the same id here. The claim decides
      // between them, and a worker that comes too late gets an empty result, which is neither
      // counted nor an error.
      for (const std::string& id : *due) {
        Result<std::optional<NativeMemberDispatchClaim>> claim =
            ClaimNativeMemberDispatch(stores[i], ctx_, id, Route(), now);
        std::lock_guard lock(mu);
        if (!claim) {
          errors.push_back(claim.error());
        } else if (*claim) {
          ++claims[id];
          EXPECT_EQ((*claim)->Attempt, lease + 1);
        }
      }
    });
    for (const Error& e : errors) ADD_FAILURE() << e.Text();
    // The two checks complement each other: the size finds a command that nobody claimed, and the
    // loop below finds one that was claimed twice.
    ASSERT_EQ(claims.size(), commands.size()) << lease;
    for (const auto& [id, n] : claims) EXPECT_EQ(n, 1) << id;
  }
}

// Five different steps start together on one task, over four freshly seeded rounds. Their order is
// left open, so the test accepts each outcome that some serial order could give and insists only
// that no deadlock and no unexpected error occurs.
TEST_F(NativeRaceTest, StepsOnOneTaskSerialiseWithoutDeadlock) {
  const int64_t deadlocksBefore = Deadlocks();
  constexpr int kRounds = 4;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    // The ids nr-tr and job-tr are the same in each round, so the rows of the round before must go
    // first.
    ASSERT_TRUE(db_.Exec(ctx_, "DELETE FROM workflow_node_runs"));
    ASSERT_TRUE(db_.Exec(ctx_, "DELETE FROM workflow_runs"));
    ASSERT_TRUE(db_.Exec(ctx_, "DELETE FROM node_execution_jobs"));
    ASSERT_TRUE(db_.Exec(ctx_, "DELETE FROM agent_platform_task_commands"));
    // The cancellation step of the previous round left the task canceled; without this reset,
    // later rounds would only exercise the closed paths.
    ASSERT_TRUE(db_.Exec(ctx_,
                         "UPDATE agent_platform_tasks SET cancel_requested_at = NULL, "
                         "cancel_request_id = '', status = 'running'"));
    NativeWorldRun queued = MemberRun("gar");
    const std::string command = SeedStartCommand(queued.Run).CommandID;
    NativeWorldRun running = GraphRun({"pre", "img1"});
    // The node claim answers a conflict for a queued run, and a conflict is not tolerated below,
    // so the run has to be running before the steps start.
    ASSERT_TRUE(db_.Exec(ctx_,
                         "UPDATE workflow_runs SET status = 'running' WHERE workflow_run_id = ?",
                         running.Run.WorkflowRunID));
    // A translation run of the same task with one job.
    WorkflowRunPO translation = BaseRun("tr-" + std::to_string(round));
    translation.ClientRunID = "translation";
    ZELNOR_ASSERT_OK(db_.Create(ctx_, &translation));
    CompiledPlanNode node;
    node.NodeID = "translate";
    node.NodeType = "task";
    node.NodeInterface = "media.generate.text";
    WorkflowNodeRunPO nodeRun = NodeRunOf(translation.WorkflowRunID, "nr-tr", node);
    ZELNOR_ASSERT_OK(db_.Create(ctx_, &nodeRun));
    EnsureNodeExecutionJobOption job;
    job.Job.JobID = "job-tr";
    job.Job.WorkflowRunID = translation.WorkflowRunID;
    job.Job.NodeRunID = "nr-tr";
    job.Job.NodeID = "translate";
    job.Job.NodeInterface = node.NodeInterface;
    job.Job.IdempotencyKey = "job-tr";
    job.Job.ExecutorType = "provider";
    job.Job.ExecutionMode = "async";
    // The translation submit step needs a job that already exists, so it is created before the
    // threads start.
    Result<NodeExecutionJobPO> ensured = EnsureNodeExecutionJob(*wf_, ctx_, &job);
    ASSERT_TRUE(ensured) << ensured.error().Text();

    std::vector<Store> stores;
    for (int i = 0; i < 5; ++i) stores.push_back(OwnStore());
    // One slot per thread: each step writes only errors[i], so no mutex is needed, and the slots
    // are read after RunAtOnce has returned.
    std::vector<Error> errors(5);
    testsupport::RunAtOnce(5, [&](int i) {
      switch (i) {
        case 0: {
          // Only an error is recorded. An empty claim is accepted, because the cancellation may
          // have come first.
          Result<std::optional<NativeMemberDispatchClaim>> claim =
              ClaimNativeMemberDispatch(stores[i], ctx_, command, Route(), clock_.Now());
          if (!claim) errors[i] = claim.error();
          break;
        }
        case 1:
          // This step and the next work on the same run. If the run is completed first, the claim
          // finds it final, cancels the pending node run and answers closed; if the claim comes
          // first, the node run starts and the run is completed afterwards.
          errors[i] = ClaimNativeNodeExecution(stores[i], ctx_, running.Run.WorkflowRunID,
                                               running.NodeRuns.back().NodeRunID)
                          .Err;
          break;
        case 2: {
          UpdateWorkflowRunStatusOption opt;
          opt.Status = "completed";
          // If the cancellation has committed by now, the request for completed cancels the run
          // instead and answers closed.
          errors[i] = UpdateNativeMemberRunStatus(stores[i], ctx_, &running.Run, &opt).Err;
          break;
        }
        case 3: {
          // The timeline's cancellation: the task, then its run.
          Status st = stores[i].db().Transaction(ctx_, [&](orm::Session& tx) -> Status {
            AgentPlatformTaskPO task;
            AgentPlatformRunPO agentRun;
            // Takes the locks through the same function as the guards, so it queues behind them at
            // the task row instead of meeting them in the opposite order.
            if (Status l = lockNativeTaskAndAgentRun(ctx_, tx, kWorldTask, kWorldAgentRun, &task,
                                                     &agentRun);
                !l) {
              return l;
            }
            Result<int64_t> n =
                tx.Exec(ctx_,
                        "UPDATE agent_platform_tasks SET cancel_requested_at = now(), "
                        "cancel_request_id = 'c', status = 'canceled'");
            if (!n) return Fail(n.error());
            return Ok();
          });
          if (!st) errors[i] = st.error();
          break;
        }
        case 4: {
          UpdateNodeExecutionJobOption submit;
          submit.RequireUnsubmitted = true;
          submit.Status = "submitting";
          submit.SubmitRequestJSON = orm::Json("{}");
          // The callback is handed the task and here allows the submit only while no cancellation
          // is recorded. A false answer is a valid outcome of the race, so only an error counts.
          Result<bool> claimed = ClaimAdTranslationProviderSubmit(
              stores[i], ctx_, &*ensured, &submit,
              [](const WorkflowRunPO&, const AgentPlatformTaskPO& task, const AgentPlatformRunPO&) {
                return task.CancelRequestedAt == std::nullopt;
              });
          if (!claimed) errors[i] = claimed.error();
          break;
        }
      }
    });
    for (size_t i = 0; i < errors.size(); ++i) {
      // A guard that ran after the cancellation closes its launch: the only error tolerated.
      if (!errors[i].IsNil()) {
        EXPECT_TRUE(errors[i].Is(ErrNativeWorkflowLaunchClosed)) << i << ": " << errors[i].Text();
      }
    }
  }
  // The server's own count would show a deadlock even if no step had passed the error on.
  EXPECT_EQ(Deadlocks(), deadlocksBefore);
}

// Cuts the connection in the middle of a claim, after its locks are taken and before its first
// write to the command. The claim must fail as a whole and leave nothing that hinders the next
// one.
TEST_F(NativeRaceTest, ABackendLostUnderTheLockChainLeavesTheCommandClaimable) {
  NativeWorldRun world = MemberRun("gar");
  const std::string command = SeedStartCommand(world.Run).CommandID;
  std::atomic<bool> killed{false};
  orm::Options options;
  options.observer.before = [&](const Context&, const orm::StatementInfo& s) -> Status {
    // The flag is tested last, so that only a matching statement can set it. exchange returns the
    // old value, which makes the kill happen once, at the first UPDATE that names the command
    // table.
    if (s.sql.starts_with("UPDATE") &&
        s.sql.find("agent_platform_task_commands") != std::string::npos && !killed.exchange(true)) {
      // Sent over the fixture's session, not the one under test. The hook runs before the UPDATE
      // goes out, so the claiming backend is idle inside its open transaction, which is the state
      // the query selects; pg_backend_pid() keeps the query from ending its own connection.
      Result<int64_t> n = db_.Exec(
          ctx_,
          "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = "
          "current_database() AND pid <> pg_backend_pid() AND state = 'idle in transaction'");
      ZELNOR_EXPECT_OK(n);
    }
    // Ok lets the UPDATE proceed, so that the claim meets the lost connection itself and not an
    // error made up by the hook.
    return Ok();
  };
  Store dying = OwnStore(options);
  Result<std::optional<NativeMemberDispatchClaim>> lost =
      ClaimNativeMemberDispatch(dying, ctx_, command, Route(), clock_.Now());
  EXPECT_TRUE(killed.load());
  // The result must be an error. An empty claim would wrongly tell the worker that there was
  // nothing to do.
  EXPECT_FALSE(lost);
  // PostgreSQL rolls back the open transaction when its backend ends, so the command is still
  // pending with no attempt counted.
  AgentPlatformTaskCommandPO cmd = ReadCommand(command);
  EXPECT_EQ(cmd.Status, "pending");
  EXPECT_EQ(cmd.Attempts, 0);
  // Claimed at the same clock time, without waiting for a lease to pass, and as attempt 1 rather
  // than 2: the lost claim left neither a lease nor a count.
  Result<std::optional<NativeMemberDispatchClaim>> claim =
      ClaimNativeMemberDispatch(*wf_, ctx_, command, Route(), clock_.Now());
  ASSERT_TRUE(claim) << claim.error().Text();
  ASSERT_TRUE(claim->has_value());
  EXPECT_EQ((*claim)->Attempt, 1);
}

// Lock order: the launch steps of one task from sixteen connections (agent task, agent run, then
// the workflow run, its node run or job): start-command claims, a node execution's claim, a
// member run's status, the ad-translation submit claim, and two writers of the test's own in the
// same order, the timeline's cancellation and a revival that puts task, runs, node run and job
// back, so that every step keeps finding work. No deadlock. The node execution's claim and the
// translation claim, and the member run's status and the revival, are also forced against each
// other, each held at its task lock while the other starts.
TEST_F(NativeRaceTest, LockOrderSweep) {
  // Two native runs and a translation run share one task: a queued run for the dispatch claims,
  // and a running one for the node claim and the status change.
  NativeWorldRun queued = MemberRun("gar");
  const std::string command = SeedStartCommand(queued.Run).CommandID;
  NativeWorldRun running = GraphRun({"pre", "img1"});
  ASSERT_TRUE(db_.Exec(ctx_,
                       "UPDATE workflow_runs SET status = 'running' WHERE workflow_run_id = ?",
                       running.Run.WorkflowRunID));
  WorkflowRunPO translation = BaseRun("tr-sweep");
  translation.ClientRunID = "translation";
  ZELNOR_ASSERT_OK(db_.Create(ctx_, &translation));
  CompiledPlanNode node;
  node.NodeID = "translate";
  node.NodeType = "task";
  node.NodeInterface = "media.generate.text";
  WorkflowNodeRunPO nodeRun = NodeRunOf(translation.WorkflowRunID, "nr-tr", node);
  ZELNOR_ASSERT_OK(db_.Create(ctx_, &nodeRun));
  EnsureNodeExecutionJobOption job;
  job.Job.JobID = "job-tr";
  job.Job.WorkflowRunID = translation.WorkflowRunID;
  job.Job.NodeRunID = "nr-tr";
  job.Job.NodeID = "translate";
  job.Job.NodeInterface = node.NodeInterface;
  job.Job.IdempotencyKey = "job-tr";
  job.Job.ExecutorType = "provider";
  job.Job.ExecutionMode = "async";
  Result<NodeExecutionJobPO> ensured = EnsureNodeExecutionJob(*wf_, ctx_, &job);
  ASSERT_TRUE(ensured) << ensured.error().Text();
  // The rows as seeded, which the revival writes back.
  Result<orm::ResultSet> seededRuns =
      db_.Query(ctx_, "SELECT workflow_run_id, status FROM workflow_runs ORDER BY 1");
  // Read after the graph run was set to running and before any worker starts, so the revival
  // brings that run back as running and not as queued.
  ASSERT_TRUE(seededRuns) << seededRuns.error().Text();
  Result<orm::ResultSet> seededNodes =
      db_.Query(ctx_, "SELECT node_run_id, status FROM workflow_node_runs ORDER BY 1");
  ASSERT_TRUE(seededNodes) << seededNodes.error().Text();
  Result<orm::ResultSet> seededJobs =
      db_.Query(ctx_, "SELECT job_id, status FROM node_execution_jobs ORDER BY 1");
  ASSERT_TRUE(seededJobs) << seededJobs.error().Text();
  Result<orm::ResultSet> seededCommands =
      db_.Query(ctx_, "SELECT command_id, status FROM agent_platform_task_commands ORDER BY 1");
  ASSERT_TRUE(seededCommands) << seededCommands.error().Text();

  // A worker's number is its index into this vector, so there must be at least as many stores as
  // the workers set in the options below.
  std::vector<Store> stores;
  for (int i = 0; i < 16; ++i) stores.push_back(OwnStore());
  // Moves the time forward by one lease per call: the first dispatch claims at one lease past the
  // clock, the second at two. Without it, a command claimed once would stay under its lease and
  // later calls would find no work.
  std::atomic<int64_t> leases{0};
  auto dispatch = [&](const Store& st) -> Status {
    Result<std::optional<NativeMemberDispatchClaim>> claim = ClaimNativeMemberDispatch(
        st, ctx_, command, Route(), clock_.Now().Add(kNativeMemberDispatchLease * (++leases)));
    return claim ? Ok() : Status(Fail(claim.error()));
  };
  // Closed answers are passed on as errors here and in the next step; the group's tolerated
  // function sorts them out.
  auto execution = [&](const Store& st) -> Status {
    Error e = ClaimNativeNodeExecution(st, ctx_, running.Run.WorkflowRunID,
                                       running.NodeRuns.back().NodeRunID)
                  .Err;
    return e.IsNil() ? Ok() : Status(Fail(e));
  };
  auto member = [&](const Store& st) -> Status {
    WorkflowRunPO run = running.Run;
    UpdateWorkflowRunStatusOption opt;
    opt.Status = "completed";
    Error e = UpdateNativeMemberRunStatus(st, ctx_, &run, &opt).Err;
    return e.IsNil() ? Ok() : Status(Fail(e));
  };
  auto submit = [&](const Store& st) -> Status {
    // Each call gets its own copy of the job, so concurrent workers do not share one object.
    NodeExecutionJobPO j = *ensured;
    UpdateNodeExecutionJobOption opt;
    opt.RequireUnsubmitted = true;
    opt.Status = "submitting";
    opt.SubmitRequestJSON = orm::Json("{}");
    Result<bool> claimed = ClaimAdTranslationProviderSubmit(
        st, ctx_, &j, &opt,
        [](const WorkflowRunPO&, const AgentPlatformTaskPO& task, const AgentPlatformRunPO&) {
          return task.CancelRequestedAt == std::nullopt;
        });
    return claimed ? Ok() : Status(Fail(claimed.error()));
  };
  // The task, then its run; then the caller's writes.
  auto underTask = [&](const Store& st, const std::function<Status(orm::Session&)>& writes) {
    return st.db().Transaction(ctx_, [&](orm::Session& tx) -> Status {
      AgentPlatformTaskPO task;
      AgentPlatformRunPO agentRun;
      if (Status l =
              lockNativeTaskAndAgentRun(ctx_, tx, kWorldTask, kWorldAgentRun, &task, &agentRun);
          !l) {
        return l;
      }
      return writes(tx);
    });
  };
  auto cancel = [&](const Store& st) {
    return underTask(st, [&](orm::Session& tx) -> Status {
      Result<int64_t> n = tx.Exec(ctx_,
                                  "UPDATE agent_platform_tasks SET cancel_requested_at = now(), "
                                  "cancel_request_id = 'c', status = 'canceled' WHERE task_id = ?",
                                  kWorldTask);
      return n ? Ok() : Status(Fail(n.error()));
    });
  };
  auto revive = [&](const Store& st) {
    return underTask(st, [&](orm::Session& tx) -> Status {
      Result<int64_t> n = tx.Exec(ctx_,
                                  "UPDATE agent_platform_tasks SET cancel_requested_at = NULL, "
                                  "cancel_request_id = '', status = 'running' WHERE task_id = ?",
                                  kWorldTask);
      if (!n) return Fail(n.error());
      // The tables follow the lock order, workflow runs before node runs and then jobs and
      // commands. Clearing the submit request, the attempts and the next attempt time makes the
      // job and the command available again, which the status alone would not do.
      const std::pair<const char*, const orm::ResultSet*> seeded[] = {
          {"UPDATE workflow_runs SET status = ? WHERE workflow_run_id = ?", &*seededRuns},
          {"UPDATE workflow_node_runs SET status = ? WHERE node_run_id = ?", &*seededNodes},
          {"UPDATE node_execution_jobs SET status = ?, submit_request_json = NULL WHERE job_id = ?",
           &*seededJobs},
          {"UPDATE agent_platform_task_commands SET status = ?, attempts = 0, next_attempt_at = "
           "NULL WHERE command_id = ?",
           &*seededCommands},
      };
      for (const auto& [sql, rows] : seeded) {
        for (size_t r = 0; r < rows->size(); ++r) {
          // Column 0 holds the id and column 1 the status, while the statements take the status
          // first, hence the swapped order.
          n = tx.Exec(ctx_, sql, rows->At(r, 1).text(), rows->At(r, 0).text());
          if (!n) return Fail(n.error());
        }
      }
      return Ok();
    });
  };
  // The step is captured by value because the parameter is gone once op returns; stores is
  // captured by reference and outlives the sweep.
  auto op = [&](std::string name, int weight, std::function<Status(const Store&)> run) {
    return testsupport::MixedLoadOp{
        .name = std::move(name),
        .weight = weight,
        .run = [&, run](int worker,
                        std::mt19937_64&) { return run(stores[static_cast<size_t>(worker)]); },
    };
  };
  // Describes one half of a forced pair. The predicate recognises the locking read of the task,
  // the first lock of the chain, which is where this side is held while the other starts. The step
  // then runs on the session it is handed, not on one of the sixteen stores.
  auto side = [&](std::string name, std::function<Status(const Store&)> run) {
    return testsupport::ForcedSide{
        .name = std::move(name),
        .first_lock =
            [](std::string_view sql) {
              return sql.find("agent_platform_tasks") != std::string_view::npos &&
                     sql.find("FOR UPDATE") != std::string_view::npos;
            },
        .run = [run](const Context&, const orm::Session& s) { return run(Store(s)); },
    };
  };
  // The weights add up to 12, with 3 for the revival and 1 for the cancellation, so that live rows
  // come back more often than the task is canceled. Both forced pairs use the revival as their
  // reset and so begin from the seeded rows.
  testsupport::LockOrderGroup group{
      .name = "workflow/native",
      .ops =
          {
              op("ClaimNativeMemberDispatch", 2, dispatch),
              op("ClaimNativeNodeExecution", 2, execution),
              op("UpdateNativeMemberRunStatus", 2, member),
              op("ClaimAdTranslationProviderSubmit", 2, submit),
              op("cancel the task (task, run)", 1, cancel),
              op("revive (task, run, workflow runs, node runs, jobs, commands)", 3, revive),
          },
      // A closed launch, and a command whose lease passed after a dispatch that may have been
      // accepted (it needs reconciliation, not another claim).
      .tolerated =
          [](const Error& e) {
            // Other errors, a conflict among them, are not tolerated.
            return e.Is(ErrNativeWorkflowLaunchClosed) || e.Is(ErrNativeMemberDispatchAttention);
          },
      .options = {.workers = 16, .duration = std::chrono::milliseconds(2000), .seed = 17},
      .forced =
          {
              {.a = side("ClaimNativeNodeExecution", execution),
               .b = side("ClaimAdTranslationProviderSubmit", submit),
               .reset = [&](const Context&) { return revive(Store(db_)); }},
              {.a = side("UpdateNativeMemberRunStatus", member),
               .b = side("revive", revive),
               .reset = [&](const Context&) { return revive(Store(db_)); }},
          },
  };
  testsupport::LockOrderSweep(db_, database_->dsn(), clock_.AsClock()).Expect(group);
}

}  // namespace
}  // namespace zelnor::workflow::nativetesting
