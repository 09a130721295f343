/*
 * Tests the run status writes and the cancellation against a PostgreSQL database, reading rows
 * back after each call. The status and cancellation tables put a run into a given state with
 * direct SQL, move the test clock forward, make the call and compare the stamps with the earlier
 * time. Other tests count the statements sent, make them fail one by one, or end the database
 * session midway to show that a cancellation applies whole or not at all. The race tests hold one
 * session at a chosen statement while a second one runs into it, then check the outcome for both
 * orders.
 */
#include "zelnor/workflow/runs/run_status.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/at_once.h"
#include "tests/support/statement_pause.h"
#include "tests/support/status_matchers.h"
#include "zelnor/workflow/execution/jobs.h"
#include "zelnor/workflow/execution/node_runs.h"
#include "zelnor/workflow/freequeue/cancel.h"
#include "zelnor/workflow/runs/runs_testing.h"

namespace zelnor::workflow {
namespace {

using RunStatusTest = testsupport::RunsTest;
using ::zelnor::testsupport::ErrorOf;
using ::zelnor::testsupport::NthStatement;
using ::zelnor::testsupport::StatementPause;

// Stored on each run before the call, so an error found afterwards is this one, kept; the only
// case that sends its own error also clears it.
const char* kStoredRunError = R"({"code":"earlier"})";

// One status write: current is stored beforehand, requested goes into the option, and the want_
// fields describe the row afterwards. An empty requested or error stands for a caller that leaves
// that field out.
struct StatusCase {
  const char* name;
  const char* current;
  const char* requested;
  const char* error = "";
  bool clear_error = false;
  bool clear_completed_at = false;
  const char* want_status;
  bool want_started_restamped;
  bool want_completed;
  bool want_error;
};

TEST_F(RunStatusTest, StatusWrites) {
  // Taking "waiting after completed": the run starts with completed_at and an error, the request
  // is not terminal and brings no error, so both columns end up NULL while started_at keeps its
  // old time. The "running after canceled" case differs only in that started_at moves as well.
  const StatusCase cases[] = {
      {"running again restamps started_at", "running", "running", "", false, false, "running", true,
       false, false},
      {"completed with clear completed_at", "running", "completed", "", false, true, "completed",
       false, true, false},
      {"waiting after completed", "completed", "waiting_approval", "", false, false,
       "waiting_approval", false, false, false},
      {"failed keeps the error", "running", "failed", "", false, false, "failed", false, true,
       true},
      {"completed_with_failures keeps the error", "running", "completed_with_failures", "", false,
       false, "completed_with_failures", false, true, true},
      {"canceled keeps the error", "running", "canceled", "", false, false, "canceled", false, true,
       true},
      {"clear error wins", "running", "failed", R"({"code":"new"})", true, false, "failed", false,
       true, false},
      {"queued clears completed_at", "failed", "queued", "", false, false, "queued", false, false,
       false},
      {"empty status keeps the status", "completed", "", "", false, false, "completed", false, true,
       true},
      {"empty status with clear completed_at", "completed", "", "", false, true, "completed", false,
       false, true},
      {"running after canceled", "canceled", "running", "", false, false, "running", true, false,
       false},
  };
  int n = 0;
  for (const StatusCase& c : cases) {
    const std::string id = "run-" + std::to_string(++n);
    ZELNOR_ASSERT_OK(CreateRun(id, {})) << c.name;
    const Time before = clock_.StoredNow();
    // Goes around the function under test to set any starting state. completed_at is filled only
    // for a terminal current status, which is what lets want_completed tell a kept stamp from a
    // cleared one.
    ZELNOR_ASSERT_OK(db_.Exec(
        ctx_,
        "UPDATE workflow_runs SET status = ?, error = ?, started_at = ?, "
        "completed_at = ?, updated_at = ? WHERE workflow_run_id = ?",
        c.current, orm::Json(kStoredRunError), before,
        IsTerminalRunStatus(c.current) ? std::optional<Time>(before) : std::optional<Time>(),
        before, id));
    // Without this step a new stamp could equal the old one, and the After checks below could not
    // tell a rewritten time from a kept one.
    clock_.Advance(std::chrono::seconds(5));
    UpdateWorkflowRunStatusOption opt;
    opt.Status = c.requested;
    opt.Error = orm::Json(c.error);
    opt.ClearError = c.clear_error;
    opt.ClearCompletedAt = c.clear_completed_at;
    // Sent in every case, the empty status included, to show that the other columns are written
    // even when the status is not.
    opt.OutputRefs = orm::Json(R"({"out":1})");
    ZELNOR_ASSERT_OK(UpdateWorkflowRunStatus(*store_, ctx_, id, &opt)) << c.name;
    WorkflowRunPO got = ReadRun(id);
    EXPECT_EQ(got.Status, c.want_status) << c.name;
    EXPECT_TRUE(got.UpdatedAt.After(before)) << c.name;
    ASSERT_TRUE(got.StartedAt.has_value()) << c.name;
    EXPECT_EQ(got.StartedAt->After(before), c.want_started_restamped) << c.name;
    EXPECT_EQ(got.CompletedAt.has_value(), c.want_completed) << c.name;
    EXPECT_EQ(!got.Error.empty(), c.want_error) << c.name;
    // PostgreSQL prints jsonb with a space after the colon, so the text read back differs from the
    // one sent.
    EXPECT_EQ(got.OutputRefs.text, R"({"out": 1})") << c.name;
  }
}

TEST_F(RunStatusTest, EngineIdsAndUnknownRuns) {
  ZELNOR_ASSERT_OK(CreateRun("run-1", {}));
  UpdateWorkflowRunStatusOption opt;
  opt.Status = "running";
  opt.TemporalWorkflowID = "wf-engine";
  // An engaged but empty id has to reach the row as "", not be taken for an absent one.
  opt.TemporalRunID = "";
  ZELNOR_ASSERT_OK(UpdateWorkflowRunStatus(*store_, ctx_, "run-1", &opt));
  EXPECT_EQ(ReadRun("run-1").TemporalWorkflowID, "wf-engine");
  EXPECT_EQ(ReadRun("run-1").TemporalRunID, std::optional<std::string>(""));
  ZELNOR_ASSERT_OK(UpdateWorkflowRunTemporalRunID(*store_, ctx_, "run-1", "engine-run-2"));
  EXPECT_EQ(ReadRun("run-1").TemporalRunID, std::optional<std::string>("engine-run-2"));

  // The option is the one that just worked for run-1, so only the missing row can explain the
  // error.
  EXPECT_EQ(ErrorOf(UpdateWorkflowRunStatus(*store_, ctx_, "run-none", &opt)),
            orm::ErrRecordNotFound);
  EXPECT_EQ(ErrorOf(UpdateWorkflowRunTemporalRunID(*store_, ctx_, "run-none", "x")),
            orm::ErrRecordNotFound);
  EXPECT_EQ(ErrorOf(CancelWorkflowRunAndNodeRuns(*store_, ctx_, "run-none")),
            orm::ErrRecordNotFound);
  EXPECT_EQ(ErrorOf(UpdateWorkflowRunStatus(*store_, ctx_, "run-1", nullptr)).Text(),
            "update workflow run status: option is required");
}

// Neither a blank id nor a finished context may cost a round trip: the calls have to fail before a
// statement, even a BEGIN, is sent.
TEST_F(RunStatusTest, BlankIdsAndDoneContextsSendNothing) {
  UpdateWorkflowRunStatusOption opt;
  opt.Status = "running";
  statements_.Clear();
  // Only the truly empty id gets this message. The two-space id used further down passes that
  // check and is turned away by the caller id check as not found.
  EXPECT_EQ(ErrorOf(CancelWorkflowRunAndNodeRuns(*store_, ctx_, "")).Text(),
            "cancel workflow run and node runs: workflow run id is required");
  for (const std::string blank : {"", "  "}) {
    EXPECT_TRUE(
        ErrorOf(UpdateWorkflowRunStatus(*store_, ctx_, blank, &opt)).Is(orm::ErrRecordNotFound));
    EXPECT_TRUE(ErrorOf(UpdateWorkflowRunTemporalRunID(*store_, ctx_, blank, "x"))
                    .Is(orm::ErrRecordNotFound));
  }
  EXPECT_TRUE(
      ErrorOf(CancelWorkflowRunAndNodeRuns(*store_, ctx_, "  ")).Is(orm::ErrRecordNotFound));
  EXPECT_EQ(statements_.Sent(), 0u);

  ZELNOR_ASSERT_OK(CreateRun("run-1", {"A"}));
  auto [canceled, cancel] = WithCancel(ctx_);
  cancel();
  // The sleep of a millisecond outlasts the one-nanosecond timeout, so the deadline has passed
  // before the first call is made.
  auto [expired, expire] = WithTimeout(ctx_, std::chrono::nanoseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  struct DoneCase {
    const char* name;
    const Context* ctx;
    Error want;
  };
  const DoneCase cases[] = {{"canceled", &canceled, context::Canceled},
                            {"expired", &expired, context::DeadlineExceeded}};
  for (const DoneCase& c : cases) {
    statements_.Clear();
    EXPECT_TRUE(ErrorOf(UpdateWorkflowRunStatus(*store_, *c.ctx, "run-1", &opt)).Is(c.want))
        << c.name;
    EXPECT_TRUE(ErrorOf(UpdateWorkflowRunTemporalRunID(*store_, *c.ctx, "run-1", "x")).Is(c.want))
        << c.name;
    EXPECT_TRUE(ErrorOf(CancelWorkflowRunAndNodeRuns(*store_, *c.ctx, "run-1")).Is(c.want))
        << c.name;
    EXPECT_EQ(statements_.Sent(), 0u) << c.name;
  }
  (void)expire;
  // Read with the fixture's own live context: the run still has the status it was created with.
  EXPECT_EQ(ReadRun("run-1").Status, "queued");
}

// A cancellation of a run in the given status; changed tells whether it should be rewritten as
// canceled or left alone. An empty client_run_id is stored as NULL.
struct CancelCase {
  const char* name;
  const char* status;
  const char* client_run_id;
  bool changed;
};

TEST_F(RunStatusTest, CancellationOfFinishedRuns) {
  // The first case covers the NULL client id and the second an ordinary one, both finished and
  // both canceled again. A client id that is just the prefix still counts as a canvas run, because
  // the % in the LIKE pattern also matches nothing.
  const CancelCase cases[] = {
      {"completed run", "completed", "", true},
      {"failed run with client id", "failed", "client-1", true},
      {"finished capability canvas run", "completed", "capability-canvas:abc", false},
      {"canceled capability canvas run", "canceled", "capability-canvas:", false},
      {"running capability canvas run", "running", "capability-canvas:abc", true},
  };
  int n = 0;
  for (const CancelCase& c : cases) {
    const std::string id = "run-" + std::to_string(++n);
    ZELNOR_ASSERT_OK(CreateRun(id, {"A", "B"}, "")) << c.name;
    // Node A is finished and B is still pending, so one run shows both that a finished node run is
    // kept and that an open one is canceled.
    SetNode(id, "A", "completed");
    const Time before = clock_.StoredNow();
    // completed_at is filled even for the running case, so each changed run can be asked for a
    // stamp later than before.
    ZELNOR_ASSERT_OK(db_.Exec(ctx_,
                              "UPDATE workflow_runs SET status = ?, client_run_id = NULLIF(?, ''), "
                              "completed_at = ?, updated_at = ? WHERE workflow_run_id = ?",
                              c.status, c.client_run_id, before, before, id));
    clock_.Advance(std::chrono::seconds(10));
    statements_.Clear();
    ZELNOR_ASSERT_OK(CancelWorkflowRunAndNodeRuns(*store_, ctx_, id)) << c.name;
    // Taken before the reads below, whose own statements would otherwise be counted.
    const size_t sent = statements_.Sent();
    WorkflowRunPO got = ReadRun(id);
    if (c.changed) {
      EXPECT_EQ(got.Status, "canceled") << c.name;
      ASSERT_TRUE(got.CompletedAt.has_value()) << c.name;
      EXPECT_TRUE(got.CompletedAt->After(before)) << c.name;
      EXPECT_EQ(ReadNodeRun(id + ":A").Status, "completed") << c.name;
      EXPECT_EQ(ReadNodeRun(id + ":B").Status, "canceled") << c.name;
    } else {
      EXPECT_EQ(got.Status, c.status) << c.name;
      EXPECT_EQ(got.UpdatedAt, before) << c.name;
      EXPECT_EQ(ReadNodeRun(id + ":B").Status, "pending") << c.name;
      EXPECT_EQ(sent, 4u) << c.name;  // BEGIN, the update, the read, COMMIT
    }
  }
}

// The four nodes pair a node run status with a job status: A finished in both, B canceled with a
// running job, C running with a failed job, D open in both. Only the jobs of B and D may change,
// since A's node run is not canceled and C's job has already ended.
TEST_F(RunStatusTest, CancellationEndsOpenNodeRunsAndUnfinishedJobsAndReportsThem) {
  ZELNOR_ASSERT_OK(CreateRun("run-1", {"A", "B", "C", "D"}));
  SetNode("run-1", "A", "completed", "completed");
  SetNode("run-1", "B", "canceled", "running");  // canceled earlier, its job left running
  SetNode("run-1", "C", "running", "failed");
  SetNode("run-1", "D", "running", "pending");
  // Gives C's failed job an error and an end time, so that a cancellation overwriting either would
  // show.
  ZELNOR_ASSERT_OK(db_.Exec(ctx_,
                            "UPDATE node_execution_jobs SET error_json = ?, completed_at = ? WHERE "
                            "node_run_id = ?",
                            orm::Json(R"({"code":"provider"})"), clock_.Now(), "run-1:C"));
  // Read back from the database, so the later comparison is between two stored values and not with
  // the clock's own precision.
  const Time failed_at = *ReadJob("run-1:C")->CompletedAt;
  clock_.Advance(std::chrono::seconds(3));
  reporter_->Clear();
  ZELNOR_ASSERT_OK(CancelWorkflowRunAndNodeRuns(*store_, ctx_, "run-1"));
  EXPECT_EQ(ReadNodeRun("run-1:A").Status, "completed");
  EXPECT_EQ(ReadNodeRun("run-1:C").Status, "canceled");
  EXPECT_EQ(ReadJob("run-1:A")->Status, "completed");
  EXPECT_EQ(ReadJob("run-1:B")->Status, "canceled");
  EXPECT_EQ(ReadJob("run-1:D")->Status, "canceled");
  std::optional<testsupport::NodeExecutionJobPO> failed = ReadJob("run-1:C");
  EXPECT_EQ(failed->Status, "failed");
  EXPECT_EQ(*failed->CompletedAt, failed_at);
  EXPECT_EQ(failed->ErrorJSON.text, R"({"code": "provider"})");
  std::vector<testsupport::RecordedSample> samples = reporter_->Samples();
  // B is missing although its job was canceled: its node run was canceled already, so the node
  // update did not return it.
  ASSERT_EQ(samples.size(), 2u);  // C and D
  for (const testsupport::RecordedSample& s : samples) {
    EXPECT_EQ(s.outcome, "canceled");
    EXPECT_EQ(s.error_class, "business.canceled");
  }
  // Twice: nothing open is left.
  reporter_->Clear();
  ZELNOR_ASSERT_OK(CancelWorkflowRunAndNodeRuns(*store_, ctx_, "run-1"));
  EXPECT_TRUE(reporter_->Samples().empty());

  // A store bound to a caller's transaction reports nothing.
  ZELNOR_ASSERT_OK(CreateRun("run-2", {"A"}));
  // The caller's transaction could still roll back after the inner call returns, and samples
  // already reported could not be taken back.
  ZELNOR_ASSERT_OK(db_.Transaction(ctx_, [&](orm::Session& tx) -> Status {
    return CancelWorkflowRunAndNodeRuns(store_->OnTx(tx), ctx_, "run-2");
  }));
  EXPECT_TRUE(reporter_->Samples().empty());
  EXPECT_EQ(ReadNodeRun("run-2:A").Status, "canceled");
}

// Fails the cancellation at its first statement, then its second, and so on to the last. After
// each failure the run, its node run and its job must be as before, which also means the next
// round starts from the same state.
TEST_F(RunStatusTest, CancellationFailingAtEachStatementChangesNothing) {
  ZELNOR_ASSERT_OK(CreateRun("run-ref", {"A", "B"}));
  SetNode("run-ref", "A", "running", "running");
  ZELNOR_ASSERT_OK(CreateRun("run-1", {"A", "B"}, ""));
  SetNode("run-1", "A", "running", "running");
  statements_.Clear();
  // Cancels a run with the same nodes first, only to learn how many statements a full cancellation
  // sends.
  ZELNOR_ASSERT_OK(CancelWorkflowRunAndNodeRuns(*store_, ctx_, "run-ref"));
  const size_t statements = statements_.Sent();
  // At least BEGIN, the run's update, the free-generation step's read of the run, the node runs'
  // update, the jobs' update and COMMIT. A smaller count would mean that the loop skips a step.
  ASSERT_GE(statements, 6u);
  for (size_t n = 1; n <= statements; ++n) {
    reporter_->Clear();
    statements_.Clear();
    statements_.FailAt(n, Error::New("injected"));
    Status st = CancelWorkflowRunAndNodeRuns(*store_, ctx_, "run-1");
    ASSERT_FALSE(st.ok()) << n;
    EXPECT_NE(st.error().Text().find("injected"), std::string::npos) << n;
    EXPECT_EQ(ReadRun("run-1").Status, "queued") << n;
    EXPECT_EQ(ReadNodeRun("run-1:A").Status, "running") << n;
    EXPECT_EQ(ReadJob("run-1:A")->Status, "running") << n;
    EXPECT_TRUE(reporter_->Samples().empty()) << n;
  }
  ZELNOR_ASSERT_OK(CancelWorkflowRunAndNodeRuns(*store_, ctx_, "run-1"));
  EXPECT_EQ(ReadJob("run-1:A")->Status, "canceled");
  // One sample for A, which was running, and one for B, which was still pending; the failed rounds
  // added none.
  EXPECT_EQ(reporter_->Samples().size(), 2u);
}

TEST_F(RunStatusTest, CancellationWhoseBackendIsTerminatedChangesNothing) {
  ZELNOR_ASSERT_OK(CreateRun("run-1", {"A"}));
  SetNode("run-1", "A", "running", "running");
  // Holds the canceler at the job update, when the run and its node run are already changed but
  // not committed.
  StatementPause at_jobs(NthStatement("UPDATE \"node_execution_jobs\"", 1));
  orm::Options options;
  options.observer = at_jobs.Observer();
  Result<orm::Session> session = OpenSession(options);
  ZELNOR_ASSERT_OK(session);
  Store store(*session);
  Status st;
  std::thread canceler([&] { st = CancelWorkflowRunAndNodeRuns(store, ctx_, "run-1"); });
  ASSERT_TRUE(at_jobs.WaitReached());
  // While held, the canceler's connection sits between two statements of an open transaction,
  // which PostgreSQL shows as 'idle in transaction'. The query leaves out its own backend, and the
  // size check below makes sure that exactly one session was hit.
  Result<orm::ResultSet> killed = db_.Query(
      ctx_,
      "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = current_database() "
      "AND state = 'idle in transaction' AND pid <> pg_backend_pid()");
  ZELNOR_ASSERT_OK(killed);
  ASSERT_EQ(killed->size(), 1u);
  at_jobs.Release();
  canceler.join();
  // st is written by the other thread, so it may be read only after the join.
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(ReadRun("run-1").Status, "queued");
  EXPECT_EQ(ReadNodeRun("run-1:A").Status, "running");
  // The server rolled back the ended session's changes and released its locks, so a fresh session
  // can cancel the same run in full.
  ZELNOR_ASSERT_OK(CancelWorkflowRunAndNodeRuns(*store_, ctx_, "run-1"));
  EXPECT_EQ(ReadJob("run-1:A")->Status, "canceled");
}

// The free-generation step of a cancellation looks for tickets only for interactive canvas runs,
// and only once their table exists.
TEST_F(RunStatusTest, FreeGenerationStepOfTheCancellation) {
  ZELNOR_ASSERT_OK(CreateRun("run-plain", {}, ""));
  ZELNOR_ASSERT_OK(CreateRun("run-free", {}, ""));
  // Set by direct SQL, since this origin is what makes the step go on to look for tickets.
  ZELNOR_ASSERT_OK(
      db_.Exec(ctx_, "UPDATE workflow_runs SET canvas_free_origin = ? WHERE workflow_run_id = ?",
               std::string(kCanvasFreeOriginInteractive), "run-free"));
  struct FreeCase {
    const char* run;
    bool probes;
  };
  for (const FreeCase& c : {FreeCase{"run-plain", false}, FreeCase{"run-free", true}}) {
    statements_.Clear();
    ZELNOR_ASSERT_OK(db_.Transaction(ctx_, [&](orm::Session& tx) -> Status {
      return CancelCanvasFreeRunTx(tx, ctx_, c.run, clock_.Now());
    })) << c.run;
    // BEGIN, the run read, the probe when there is one, COMMIT.
    EXPECT_EQ(statements_.Sent(), c.probes ? 4u : 3u) << c.run;
  }
  // Called by itself, the step reports an unknown run. Within a full cancellation the run's own
  // update comes first and already answers that case.
  Status missing = db_.Transaction(ctx_, [&](orm::Session& tx) -> Status {
    return CancelCanvasFreeRunTx(tx, ctx_, "run-none", clock_.Now());
  });
  EXPECT_EQ(ErrorOf(missing), orm::ErrRecordNotFound);
  ZELNOR_ASSERT_OK(CancelWorkflowRunAndNodeRuns(*store_, ctx_, "run-free"));
  EXPECT_EQ(ReadRun("run-free").Status, "canceled");
}

// A node-run writer that commits first is kept and its node run canceled after it; a writer that
// comes after the cancellation is refused.
TEST_F(RunStatusTest, CancellationRacingANodeRunWriter) {
  for (const bool writer_first : {true, false}) {
    const std::string id = writer_first ? "run-w" : "run-c";
    ZELNOR_ASSERT_OK(CreateRun(id, {"A"}));
    SetNode(id, "A", "running");
    // The side that goes first is stopped inside its transaction: the writer at its output_refs
    // update, the cancellation at its job update, after the node run has been canceled.
    StatementPause pause(writer_first ? NthStatement("UPDATE workflow_node_runs SET output_refs", 1)
                                      : NthStatement("UPDATE \"node_execution_jobs\"", 1));
    orm::Options options;
    options.observer = pause.Observer();
    // Two sessions, because the pause belongs to the first one's observer and must not stop the
    // second.
    Result<orm::Session> paused = OpenSession(options);
    Result<orm::Session> other = OpenSession();
    ASSERT_TRUE(paused.has_value() && other.has_value());
    Store paused_store(*paused);
    Store other_store(*other);
    auto write = [&](const Store& s) {
      return WithNodeRunResult(s, ctx_, id + ":A", [&](const orm::Session& tx) -> Status {
        Result<int64_t> w = tx.Exec(ctx_,
                                    "UPDATE workflow_node_runs SET output_refs = '{\"w\":1}' "
                                    "WHERE node_run_id = ?",
                                    id + ":A");
        if (!w) return Fail(w.error());
        return Ok();
      });
    };
    Status first;
    Status second;
    std::thread t([&] {
      first =
          writer_first ? write(paused_store) : CancelWorkflowRunAndNodeRuns(paused_store, ctx_, id);
    });
    ASSERT_TRUE(pause.WaitReached());
    std::thread u([&] {
      second =
          writer_first ? CancelWorkflowRunAndNodeRuns(other_store, ctx_, id) : write(other_store);
    });
    // The first side is released only once the second is seen waiting for it. Released earlier,
    // the two could simply run one after the other and the test would pass without a race.
    ASSERT_TRUE(WaitForWaiter()) << writer_first;
    pause.Release();
    t.join();
    u.join();
    ZELNOR_ASSERT_OK(first) << writer_first;
    EXPECT_EQ(ReadNodeRun(id + ":A").Status, "canceled") << writer_first;
    // With the writer first, both calls succeed and the canceled node run keeps the output. With
    // the cancellation first, the writer gets context::Canceled, which its own lambda does not
    // return, and no output is stored.
    if (writer_first) {
      EXPECT_TRUE(second.ok());
      EXPECT_EQ(ReadNodeRun(id + ":A").OutputRefs.text, R"({"w": 1})");
    } else {
      EXPECT_EQ(ErrorOf(second), context::Canceled);
      EXPECT_TRUE(ReadNodeRun(id + ":A").OutputRefs.empty());
    }
  }
}

// A job ensured first is canceled by the cancellation that follows; one ensured after it is
// refused.
TEST_F(RunStatusTest, CancellationRacingAJobCreation) {
  for (const bool ensure_first : {true, false}) {
    const std::string id = ensure_first ? "run-e" : "run-c";
    ZELNOR_ASSERT_OK(CreateRun(id, {"A"}));
    SetNode(id, "A", "running");
    // Stops the creation at its insert, or the cancellation at its job update. In the second order
    // the node run is already canceled, but not yet committed, when the creation arrives.
    StatementPause pause(ensure_first ? NthStatement("INSERT INTO \"node_execution_jobs\"", 1)
                                      : NthStatement("UPDATE \"node_execution_jobs\"", 1));
    orm::Options options;
    options.observer = pause.Observer();
    Result<orm::Session> paused = OpenSession(options);
    Result<orm::Session> other = OpenSession();
    ASSERT_TRUE(paused.has_value() && other.has_value());
    Store paused_store(*paused);
    Store other_store(*other);
    // Keeps only the error of the call, so that both sides of the race have the same return type
    // and can swap places.
    auto ensure = [&](const Store& s) -> Status {
      EnsureNodeExecutionJobOption opt;
      opt.Job.JobID = "job-" + id;
      opt.Job.WorkflowRunID = id;
      opt.Job.NodeRunID = id + ":A";
      opt.Job.NodeID = "A";
      opt.Job.IdempotencyKey = "job-" + id;
      opt.Job.ExecutorType = "generation";
      return ErrorOf(EnsureNodeExecutionJob(s, ctx_, &opt));
    };
    Status first;
    Status second;
    std::thread t([&] {
      first = ensure_first ? ensure(paused_store)
                           : CancelWorkflowRunAndNodeRuns(paused_store, ctx_, id);
    });
    ASSERT_TRUE(pause.WaitReached());
    std::thread u([&] {
      second =
          ensure_first ? CancelWorkflowRunAndNodeRuns(other_store, ctx_, id) : ensure(other_store);
    });
    ASSERT_TRUE(WaitForWaiter()) << ensure_first;
    pause.Release();
    t.join();
    u.join();
    ZELNOR_ASSERT_OK(first) << ensure_first << ErrorOf(first).Text();
    if (ensure_first) {
      ZELNOR_EXPECT_OK(second);
      // The job must exist and be canceled: the cancellation waited for the insert to commit and
      // then found the new row.
      ASSERT_TRUE(ReadJob(id + ":A").has_value());
      EXPECT_EQ(ReadJob(id + ":A")->Status, "canceled");
    } else {
      EXPECT_TRUE(ErrorOf(second).Is(context::Canceled)) << ErrorOf(second).Text();
      // The refusal must also leave no job row behind, as no later step of this cancellation would
      // end it.
      EXPECT_FALSE(ReadJob(id + ":A").has_value());
    }
  }
}

}  // namespace
}  // namespace zelnor::workflow
