/*
 * Runs the job operations against a database and checks both their answers and the rows they leave
 * behind. The fixture seeds runs and node runs, a clock the tests can advance makes stamped times
 * comparable, and a statement counter shows which refusals come before any SQL. Single-threaded
 * tests cover creation, guarded updates, cancellation and reconciliation. The concurrent ones give
 * each thread its own session, and either let the order fall as it may or force it by pausing one
 * session at a chosen statement.
 */
#include "zelnor/workflow/execution/jobs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/at_once.h"
#include "tests/support/statement_pause.h"
#include "tests/support/status_matchers.h"
#include "zelnor/orm/errors.h"
#include "zelnor/workflow/execution/execution_testing.h"
#include "zelnor/workflow/execution/node_runs.h"

namespace zelnor::workflow {
namespace {

// Adds create and read shortcuts to the shared fixture. Both answer an empty job on failure, so a
// test runs on and its later expectations fail too instead of dereferencing a missing value.
class JobTest : public testsupport::ExecutionTest {
 protected:
  // The idempotency key is derived from the job id ("job-2" gives "idem-job-2"), so two different
  // jobs made here never collide on it. The node id is always "node-1"; a test that selects by
  // node must rewrite it. Failures are reported with the non-fatal macro because ASSERT macros
  // cannot be used in a function that returns a value.
  NodeExecutionJobPO Ensure(const std::string& job_id, const std::string& node_run_id,
                            const std::string& run_id = "run-1") {
    EnsureNodeExecutionJobOption opt;
    opt.Job.JobID = job_id;
    opt.Job.WorkflowRunID = run_id;
    opt.Job.NodeRunID = node_run_id;
    opt.Job.NodeID = "node-1";
    opt.Job.IdempotencyKey = "idem-" + job_id;
    opt.Job.ExecutorType = "generation";
    Result<NodeExecutionJobPO> job = EnsureNodeExecutionJob(*store_, ctx_, &opt);
    ZELNOR_EXPECT_OK(job) << (job ? "" : job.error().Text());
    return job ? *job : NodeExecutionJobPO{};
  }
  // Two layers are unwrapped: the Result, which is empty when the read failed, and the optional
  // inside it, which is empty when no such job exists. Either one fails the expectation.
  NodeExecutionJobPO ReadJob(const std::string& job_id) {
    Result<std::optional<NodeExecutionJobPO>> job = GetNodeExecutionJobByID(*store_, ctx_, job_id);
    EXPECT_TRUE(job.has_value() && job->has_value()) << job_id;
    return job && *job ? **job : NodeExecutionJobPO{};
  }
};

// Sizes count bytes, not characters. The canceled payload has 46 ASCII bytes and 21 Chinese
// characters of three UTF-8 bytes each: 46 + 63 = 109. A source file saved in another encoding
// would therefore show up here.
TEST_F(JobTest, PayloadsByteForByte) {
  EXPECT_EQ(kNodeJobCanceledPayload.size(), 109u);
  EXPECT_EQ(kNodeJobPreSubmitFailedPayload.size(), 104u);
  EXPECT_EQ(kNodeJobNativeTaskCanceledPayload.size(), 133u);
}

TEST_F(JobTest, EnsureKeepsTheFirstJob) {
  SeedNodeRun("nr-1", "running");
  EnsureNodeExecutionJobOption opt;
  opt.Job.JobID = "job-1";
  opt.Job.WorkflowRunID = "run-1";
  opt.Job.NodeRunID = "nr-1";
  opt.Job.NodeID = "node-1";
  opt.Job.IdempotencyKey = "idem-1";
  opt.Job.ExecutorType = "generation";
  Result<NodeExecutionJobPO> first = EnsureNodeExecutionJob(*store_, ctx_, &opt);
  ZELNOR_ASSERT_OK(first);
  // The default status must reach the caller's option as well as the stored row.
  EXPECT_EQ(opt.Job.Status, "pending");
  EXPECT_EQ(first->Status, "pending");
  // Both the job id and the key differ from the first call, so only the shared node run can make
  // this answer "job-1".
  NodeExecutionJobPO again = Ensure("job-2", "nr-1");
  EXPECT_EQ(again.JobID, "job-1");
  EXPECT_EQ(ListNodeExecutionJobsByWorkflowRunID(*store_, ctx_, "run-1")->size(), 1u);

  // The node run's status alone decides the refusal. It is the same context::Canceled that
  // WithNodeRunResult answers for a canceled node run, here under the prefix of the job operation.
  SeedNodeRun("nr-c", "canceled", "run-c");
  opt.Job.JobID = "job-c";
  opt.Job.NodeRunID = "nr-c";
  opt.Job.IdempotencyKey = "idem-c";
  Result<NodeExecutionJobPO> refused = EnsureNodeExecutionJob(*store_, ctx_, &opt);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Is(context::Canceled));
  EXPECT_EQ(refused.error().Text(), "ensure node execution job: context canceled");
  // An absent node run is told apart from a canceled one by its error value.
  opt.Job.NodeRunID = "missing";
  EXPECT_TRUE(EnsureNodeExecutionJob(*store_, ctx_, &opt).error().Is(orm::ErrRecordNotFound));

  struct Case {
    const char* name;
    void (*edit)(NodeExecutionJobPO&);
    const char* error;
  };
  const Case cases[] = {
      {"job id", [](NodeExecutionJobPO& j) { j.JobID = ""; },
       "ensure node execution job: job_id is required"},
      {"node run", [](NodeExecutionJobPO& j) { j.NodeRunID = ""; },
       "ensure node execution job: node_run_id is required"},
      {"key", [](NodeExecutionJobPO& j) { j.IdempotencyKey = ""; },
       "ensure node execution job: idempotency_key is required"},
  };
  // Resets the counter after the calls above, so the zero at the end speaks only for the invalid
  // options below.
  statements_.Clear();
  for (const Case& c : cases) {
    // A fresh copy for each case: the edit blanks one field and leaves the other two filled, so
    // the message expected can come only from that field.
    EnsureNodeExecutionJobOption bad = opt;
    c.edit(bad.Job);
    EXPECT_EQ(EnsureNodeExecutionJob(*store_, ctx_, &bad).error().Text(), c.error) << c.name;
  }
  EXPECT_EQ(EnsureNodeExecutionJob(*store_, ctx_, nullptr).error().Text(),
            "ensure node execution job: job is required");
  EXPECT_EQ(statements_.Sent(), 0u);
}

// Each row gets its own run, node run and job, numbered from 1, so an update in one case cannot
// influence the next. The answer and the stored status are both checked, since a refusal has to
// leave the row as it was.
TEST_F(JobTest, UpdateTable) {
  struct Case {
    const char* name;
    const char* seed_status;
    void (*prepare)(testsupport::ExecutionTest&, const std::string&);
    UpdateNodeExecutionJobOption opt;
    bool applied;
    const char* want_status;
  };
  // Builds an option from the defaults, so a row of the table shows only the fields that matter to
  // it.
  auto opt = [](auto fn) {
    UpdateNodeExecutionJobOption o;
    fn(o);
    return o;
  };
  auto nothing = [](testsupport::ExecutionTest&, const std::string&) {};
  const Case cases[] = {
      {"plain", "pending", nothing, opt([](auto& o) { o.Status = "running"; }), true, "running"},
      {"canceled is frozen", "canceled", nothing, opt([](auto& o) { o.Status = "running"; }), false,
       "canceled"},
      {"unsubmitted applies", "pending", nothing, opt([](auto& o) {
         // A job fresh from Ensure has no poll and no provider task, so the guard lets this claim
         // through.
         o.Status = "submitting";
         o.RequireUnsubmitted = true;
       }),
       true, "submitting"},
      {"claim with a provider status", "pending",
       [](testsupport::ExecutionTest& t, const std::string& id) {
         UpdateNodeExecutionJobOption o;
         o.IncrementPoll = true;
         (void)o;
         (void)t;
         (void)id;
       },
       opt([](auto& o) {
         // The guard judges the stored job, not the incoming values: writing a provider status in
         // the same update must not make the claim refuse itself.
         o.Status = "submitting";
         o.RequireUnsubmitted = true;
         o.ProviderStatus = std::string("queued");
       }),
       true, "submitting"},
      {"expected task differs", "pending", nothing, opt([](auto& o) {
         // The stored job has no provider task, so expecting "other" cannot match and the
         // completion must not be written.
         o.Status = "completed";
         o.ExpectedProviderTaskID = std::string("other");
       }),
       false, "pending"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string id = std::to_string(++n);
    SeedNodeRun("nr-" + id, "running", "run-" + id);
    Ensure("job-" + id, "nr-" + id, "run-" + id);
    // The starting status is forced with plain SQL, past the rules under test; Ensure leaves the
    // job "pending".
    ZELNOR_ASSERT_OK(db_.Exec(ctx_, "UPDATE node_execution_jobs SET status = ? WHERE job_id = ?",
                              std::string(c.seed_status), "job-" + id));
    c.prepare(*this, id);
    Result<bool> applied = UpdateNodeExecutionJobWithResult(*store_, ctx_, "job-" + id, &c.opt);
    // A refusal is an ordinary false, so an error fails the case even where false is expected.
    ZELNOR_ASSERT_OK(applied) << c.name << ": " << applied.error().Text();
    EXPECT_EQ(*applied, c.applied) << c.name;
    EXPECT_EQ(ReadJob("job-" + id).Status, c.want_status) << c.name;
  }
}

// Follows one job through running, completed and failed to pin which columns are written once and
// which on each update, then checks the unsubmitted guard and the argument checks.
TEST_F(JobTest, TimesGuardsAndCounters) {
  SeedNodeRun("nr-1", "running");
  Ensure("job-1", "nr-1");
  UpdateNodeExecutionJobOption o;
  o.Status = "running";
  ASSERT_TRUE(*UpdateNodeExecutionJobWithResult(*store_, ctx_, "job-1", &o));
  const Time started = *ReadJob("job-1").StartedAt;
  // Without moving the clock, a start time wrongly written again would equal the first one and go
  // unnoticed.
  clock_.Advance(std::chrono::seconds(3));
  ASSERT_TRUE(*UpdateNodeExecutionJobWithResult(*store_, ctx_, "job-1", &o));
  EXPECT_EQ(*ReadJob("job-1").StartedAt, started);
  o.Status = "completed";
  ASSERT_TRUE(*UpdateNodeExecutionJobWithResult(*store_, ctx_, "job-1", &o));
  const Time completed = *ReadJob("job-1").CompletedAt;
  clock_.Advance(std::chrono::seconds(3));
  o.Status = "failed";
  // An error and the request to clear it are sent together; clearing is expected to win, which
  // leaves the column empty.
  o.ErrorJSON = orm::Json(R"({"code":"x"})");
  o.ClearError = true;
  o.IncrementPoll = true;
  ASSERT_TRUE(*UpdateNodeExecutionJobWithResult(*store_, ctx_, "job-1", &o));
  // Sent twice on purpose: the counter has to reach 2, which shows it adds to the stored value
  // instead of setting it.
  ASSERT_TRUE(*UpdateNodeExecutionJobWithResult(*store_, ctx_, "job-1", &o));
  NodeExecutionJobPO got = ReadJob("job-1");
  EXPECT_EQ(got.Status, "failed");
  // Moving from completed to failed three seconds later keeps the first completion time.
  EXPECT_EQ(*got.CompletedAt, completed);
  EXPECT_TRUE(got.ErrorJSON.empty());
  EXPECT_EQ(got.PollCount, 2);

  // A polled job is no longer unsubmitted.
  SeedNodeRun("nr-2", "running", "run-2");
  Ensure("job-2", "nr-2", "run-2");
  UpdateNodeExecutionJobOption poll;
  poll.IncrementPoll = true;
  ASSERT_TRUE(*UpdateNodeExecutionJobWithResult(*store_, ctx_, "job-2", &poll));
  UpdateNodeExecutionJobOption claim;
  claim.Status = "submitting";
  claim.RequireUnsubmitted = true;
  // Comparing whole Results makes an error fail here just as an applied update would.
  EXPECT_EQ(UpdateNodeExecutionJobWithResult(*store_, ctx_, "job-2", &claim), Result<bool>(false));
  EXPECT_EQ(ReadJob("job-2").Status, "pending");

  // Missing job: not found; bad arguments refused before any statement.
  EXPECT_TRUE(UpdateNodeExecutionJobWithResult(*store_, ctx_, "missing", &o)
                  .error()
                  .Is(orm::ErrRecordNotFound));
  // The lookup of the missing job above did use the database, so the counter starts again here.
  statements_.Clear();
  EXPECT_EQ(UpdateNodeExecutionJobWithResult(*store_, ctx_, "", &o).error().Text(),
            "update node execution job: job_id is required");
  EXPECT_EQ(UpdateNodeExecutionJobWithResult(*store_, ctx_, "job-1", nullptr).error().Text(),
            "update node execution job: option is required");
  // Ids made only of spaces count as blank. Updates and the close refuse them with an error, while
  // the reads answer none or an empty list.
  EXPECT_FALSE(UpdateNodeExecutionJobWithResult(*store_, ctx_, "  ", &o).has_value());
  EXPECT_FALSE(GetNodeExecutionJobByID(*store_, ctx_, " ")->has_value());
  EXPECT_FALSE(GetNodeExecutionJobByNodeRunID(*store_, ctx_, "")->has_value());
  EXPECT_TRUE(ListNodeExecutionJobsByWorkflowRunID(*store_, ctx_, "  ")->empty());
  EXPECT_EQ(CloseStoppedNativeGenerationExecution(*store_, ctx_, " ").error().Text(),
            "native execution cleanup requires a workflow run");
  EXPECT_EQ(statements_.Sent(), 0u);
}

// Both threads expect "task-1" and try to replace it, with "task-2" and "task-3". Whichever writes
// first makes the other's expectation stale, so exactly one may apply. Two successes would mean
// the comparison and the write are not one atomic step.
TEST_F(JobTest, TwoPollersOneApplies) {
  SeedNodeRun("nr-1", "running");
  Ensure("job-1", "nr-1");
  UpdateNodeExecutionJobOption bind;
  bind.ProviderTaskID = std::string("task-1");
  ASSERT_TRUE(*UpdateNodeExecutionJobWithResult(*store_, ctx_, "job-1", &bind));
  std::vector<Store> stores;
  // One session per thread, so the two updates meet in the database and not inside a shared
  // session.
  for (int i = 0; i < 2; ++i) stores.emplace_back(*OpenSession());
  std::atomic<int> applied{0};
  testsupport::RunAtOnce(2, [&](int i) {
    UpdateNodeExecutionJobOption o;
    o.ExpectedProviderTaskID = std::string("task-1");
    o.ProviderTaskID = std::string("task-" + std::to_string(i + 2));
    Result<bool> r = UpdateNodeExecutionJobWithResult(stores[i], ctx_, "job-1", &o);
    if (r && *r) ++applied;
  });
  EXPECT_EQ(applied.load(), 1);
}

TEST_F(JobTest, CancellationRacesEnsure) {
  // Each ensure either commits before the node run is canceled (its job then canceled) or is
  // refused; never a live job on a canceled node run.
  for (int round = 0; round < 8; ++round) {
    // New ids in each round, so a job left by one round cannot decide the next. Neither order is
    // forced here; CloseAndEnsureInterleavings does that for the close.
    const std::string id = std::to_string(round);
    SeedNodeRun("nr-" + id, "running", "run-" + id);
    std::vector<Store> stores;
    for (int i = 0; i < 2; ++i) stores.emplace_back(*OpenSession());
    testsupport::RunAtOnce(2, [&](int i) {
      if (i == 0) {
        EnsureNodeExecutionJobOption opt;
        opt.Job.JobID = "job-" + id;
        opt.Job.WorkflowRunID = "run-" + id;
        opt.Job.NodeRunID = "nr-" + id;
        opt.Job.NodeID = "node-1";
        opt.Job.IdempotencyKey = "idem-" + id;
        opt.Job.ExecutorType = "generation";
        (void)EnsureNodeExecutionJob(stores[0], ctx_, &opt);
      } else {
        (void)stores[1].db().Transaction(ctx_, [&](orm::Session& tx) -> Status {
          // The update locks the node run row until the transaction ends, so the ensure falls
          // wholly before or after it. The jobs must be canceled second: by then an ensure that
          // won has committed its job, and this step finds it.
          Result<int64_t> n = tx.Exec(ctx_,
                                      "UPDATE workflow_node_runs SET status = 'canceled' WHERE "
                                      "node_run_id = ?",
                                      "nr-" + id);
          if (!n) return Fail(n.error());
          return CancelUnfinishedNodeExecutionJobs(
              tx.Model<NodeExecutionJobPO>().Where("node_run_id = ?", "nr-" + id), ctx_, tx.Now());
        });
      }
    });
    Result<std::optional<NodeExecutionJobPO>> job =
        GetNodeExecutionJobByNodeRunID(*store_, ctx_, "nr-" + id);
    ZELNOR_ASSERT_OK(job);
    // No job at all is a valid outcome: the cancellation came first and the ensure was refused.
    if (job->has_value()) {
      EXPECT_EQ((*job)->Status, "canceled") << round;
    }
  }
}

TEST_F(JobTest, CancelKeepsEarlierFailureAndCloseReplacesIt) {
  SeedRun("run-1", "running");
  SeedNodeRun("nr-1", "running");
  SeedNodeRun("nr-2", "running", "run-1", "node-2");
  Ensure("job-1", "nr-1");
  Ensure("job-2", "nr-2");
  // Gives job-1 a failure of its own, while job-2 has none, so one cancellation shows both
  // outcomes: the earlier error kept and the fixed payload filled in.
  ZELNOR_ASSERT_OK(db_.Exec(ctx_, "UPDATE node_execution_jobs SET error_json = ? WHERE job_id = ?",
                            orm::Json(R"({"code":"earlier"})"), "job-1"));
  ZELNOR_ASSERT_OK(db_.Transaction(ctx_, [&](orm::Session& tx) {
    return CancelUnfinishedNodeExecutionJobs(
        tx.Model<NodeExecutionJobPO>().Where("workflow_run_id = ?", "run-1"), ctx_, tx.Now());
  }));
  // The database prints the value back with a space after the colon that the input did not have,
  // so the expected text is its form, not the one written.
  EXPECT_EQ(ReadJob("job-1").ErrorJSON.text, R"({"code": "earlier"})");
  EXPECT_EQ(ReadJob("job-2").Status, "canceled");
  EXPECT_NE(ReadJob("job-2").ErrorJSON.text.find("workflow_node_canceled"), std::string::npos);

  // The run is still "running", and closing is allowed only after it has finished.
  EXPECT_EQ(CloseStoppedNativeGenerationExecution(*store_, ctx_, "run-1").error().Text(),
            "native execution cleanup requires scheduler closure");
  // Makes job-1 unfinished again, with its earlier error still in place; as a canceled job it
  // would not be among those the close handles.
  ZELNOR_ASSERT_OK(db_.Exec(
      ctx_, "UPDATE node_execution_jobs SET status = 'running' WHERE job_id = ?", "job-1"));
  ZELNOR_ASSERT_OK(db_.Exec(ctx_, "UPDATE workflow_runs SET status = 'failed'"));
  ZELNOR_ASSERT_OK(CloseStoppedNativeGenerationExecution(*store_, ctx_, "run-1"));
  EXPECT_EQ(ReadJob("job-1").Status, "canceled");
  // Unlike the plain cancellation above, the close overwrites the "earlier" error.
  EXPECT_NE(ReadJob("job-1").ErrorJSON.text.find("tob_native_task_canceled"), std::string::npos);
  EXPECT_EQ(ReadNodeRun("nr-1").Status, "canceled");
  EXPECT_TRUE(CloseStoppedNativeGenerationExecution(*store_, ctx_, "missing")
                  .error()
                  .Is(orm::ErrRecordNotFound));
}

// Three jobs of one finished run differ in a single respect each: a has a failed node run and no
// provider task, b has a node run still running, c has a failed node run but a provider task. Only
// a may be failed.
TEST_F(JobTest, ReconcileFailedUnsubmittedLeavesTheOthersAlone) {
  SeedRun("run-old", "failed");
  ZELNOR_ASSERT_OK(db_.Exec(ctx_, "UPDATE workflow_runs SET completed_at = now()"));
  SeedNodeRun("nr-a", "failed", "run-old", "a");
  SeedNodeRun("nr-b", "running", "run-old", "b");
  SeedNodeRun("nr-c", "failed", "run-old", "c");
  ZELNOR_ASSERT_OK(
      db_.Exec(ctx_, "UPDATE workflow_node_runs SET completed_at = now() WHERE status = 'failed'"));
  Ensure("job-a", "nr-a", "run-old");
  Ensure("job-b", "nr-b", "run-old");
  Ensure("job-c", "nr-c", "run-old");
  // Ensure stored "node-1" on all three jobs. Copying the real node ids lets the node list below
  // select them; otherwise b and c would stay untouched for the wrong reason.
  ZELNOR_ASSERT_OK(
      db_.Exec(ctx_,
               "UPDATE node_execution_jobs SET node_id = n.node_id FROM workflow_node_runs n WHERE "
               "n.node_run_id = node_execution_jobs.node_run_id"));
  ZELNOR_ASSERT_OK(db_.Exec(
      ctx_, "UPDATE node_execution_jobs SET provider_task_id = 'task' WHERE job_id = 'job-c'"));
  ZELNOR_ASSERT_OK(db_.Transaction(ctx_, [&](orm::Session& tx) {
    // All three nodes are named and "run-new" is the run left out, so what spares b and c is their
    // state and not the selection.
    return ReconcileFailedUnsubmittedCanvasJobs(tx, ctx_, "canvas-1", "run-new", {"a", "b", "c"});
  }));
  EXPECT_EQ(ReadJob("job-a").Status, "failed");
  EXPECT_EQ(ReadJob("job-a").ProviderStatus, "pre_submit_failed");
  EXPECT_EQ(ReadJob("job-b").Status, "pending");
  EXPECT_EQ(ReadJob("job-c").Status, "pending");
  // Once its node run is canceled, the job that the failure step left alone is taken by the
  // cancellation step.
  ZELNOR_ASSERT_OK(db_.Exec(
      ctx_, "UPDATE workflow_node_runs SET status = 'canceled' WHERE node_run_id = 'nr-b'"));
  ZELNOR_ASSERT_OK(db_.Transaction(ctx_, [&](orm::Session& tx) {
    return ReconcileCanceledCanvasJobs(tx, ctx_, "canvas-1", "run-new", {"b"});
  }));
  EXPECT_EQ(ReadJob("job-b").Status, "canceled");
}

// Closing a stopped run locks the run, then its node runs, then its jobs; a job creation holds one
// node run's lock. Both orders are forced: the creation either commits before the close reaches
// the node runs (its job is then canceled) or waits and is refused.
TEST_F(JobTest, CloseAndEnsureInterleavings) {
  struct Case {
    const char* name;
    bool close_first;  // pause the close after its run lock, else pause the ensure after its lock
  };
  const Case cases[] = {{"close holds the run", true}, {"ensure holds the node run", false}};
  int n = 0;
  for (const Case& c : cases) {
    const std::string id = std::to_string(++n);
    SeedRun("run-" + id, "failed");
    SeedNodeRun("nr-" + id, "running", "run-" + id);
    // Paused at its first UPDATE, the close holds the run but not yet the node runs. Paused at its
    // first INSERT, the ensure already holds the node run's lock and its job is not yet visible to
    // others.
    testsupport::StatementPause pause(c.close_first ? testsupport::NthStatement("UPDATE", 1)
                                                    : testsupport::NthStatement("INSERT", 1));
    orm::Options paused;
    paused.observer = pause.Observer();
    Result<orm::Session> paused_session = OpenSession(paused);
    ZELNOR_ASSERT_OK(paused_session);
    Store paused_store(*paused_session);
    Store other(*OpenSession());
    EnsureNodeExecutionJobOption opt;
    opt.Job.JobID = "job-" + id;
    opt.Job.WorkflowRunID = "run-" + id;
    opt.Job.NodeRunID = "nr-" + id;
    opt.Job.NodeID = "node-1";
    opt.Job.IdempotencyKey = "idem-" + id;
    opt.Job.ExecutorType = "generation";
    Status close_status;
    // Starts as an error, so an ensure that never ran cannot pass for a success.
    Result<NodeExecutionJobPO> ensured = Fail(Error::New("not run"));
    std::thread first([&] {
      if (c.close_first) {
        close_status = CloseStoppedNativeGenerationExecution(paused_store, ctx_, "run-" + id);
      } else {
        ensured = EnsureNodeExecutionJob(paused_store, ctx_, &opt);
      }
    });
    // The second thread starts only when the first is known to hold its lock; this is what fixes
    // the order.
    ASSERT_TRUE(pause.WaitReached()) << c.name;
    std::thread second([&] {
      if (c.close_first) {
        ensured = EnsureNodeExecutionJob(other, ctx_, &opt);
      } else {
        close_status = CloseStoppedNativeGenerationExecution(other, ctx_, "run-" + id);
      }
    });
    if (c.close_first) second.join();  // the ensure does not wait for the run lock
    pause.Release();
    first.join();
    // Here the close waits for the node run lock held by the paused ensure, so joining it before
    // the release would never return.
    if (!c.close_first) second.join();
    ZELNOR_EXPECT_OK(close_status) << c.name << ": " << close_status.error().Text();
    // In both forced orders the ensure gets the node run before the close does, so it succeeds and
    // its job is canceled afterwards.
    ZELNOR_ASSERT_OK(ensured) << c.name << ": " << ensured.error().Text();
    EXPECT_EQ(ReadNodeRun("nr-" + id).Status, "canceled") << c.name;
    EXPECT_EQ(ReadJob("job-" + id).Status, "canceled") << c.name;
  }
}

// Neither job-1 nor run-1 is seeded, so a call that went to the database would answer something
// other than context::Canceled.
TEST_F(JobTest, CancelledContextSendsNothing) {
  auto [cancelled, cancel] = WithCancel(ctx_);
  cancel();
  UpdateNodeExecutionJobOption o;
  o.Status = "running";
  statements_.Clear();
  EXPECT_TRUE(UpdateNodeExecutionJobWithResult(*store_, cancelled, "job-1", &o)
                  .error()
                  .Is(context::Canceled));
  EXPECT_TRUE(GetNodeExecutionJobByID(*store_, cancelled, "job-1").error().Is(context::Canceled));
  EXPECT_TRUE(CloseStoppedNativeGenerationExecution(*store_, cancelled, "run-1")
                  .error()
                  .Is(context::Canceled));
  EXPECT_EQ(statements_.Sent(), 0u);
}

TEST_F(JobTest, RegisteredFactoryAnswersOptionalJobs) {
  RegisterWorkflowJobStore();
  common::workflowjob::StoreFactory factory = common::workflowjob::RegisteredStoreFactory();
  ASSERT_TRUE(factory);
  std::shared_ptr<common::workflowjob::Store> jobs = factory(db_);
  Result<std::optional<NodeExecutionJobPO>> none = jobs->GetNodeExecutionJobByID(ctx_, "missing");
  ZELNOR_ASSERT_OK(none);
  EXPECT_FALSE(none->has_value());
  // The registration belongs to the shared registry and would outlast this test, so it is taken
  // back.
  common::workflowjob::RegisterStoreFactory(nullptr);
}

}  // namespace
}  // namespace zelnor::workflow
