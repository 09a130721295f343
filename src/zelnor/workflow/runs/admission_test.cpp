/*
 * Tests canvas media admission directly, by calling LockAndInspectCanvasMediaNodes in a
 * transaction, and through CreateWorkflowRun, which passes its refusals on. Several tests create
 * an earlier run, put its node and job into a chosen state and then check what a later request is
 * told and which rows remain. The recorded SQL shows what was sent and what was not. Two tests
 * open further sessions to watch the canvas lock work between transactions, and a parameterised
 * suite repeats the inspection on PostgreSQL and SQLite.
 */
#include "zelnor/workflow/runs/admission.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/at_once.h"
#include "tests/support/status_matchers.h"
#include "zelnor/workflow/runs/runs_testing.h"

namespace zelnor::workflow {
namespace {

using AdmissionTest = testsupport::RunsTest;
using ::zelnor::testsupport::ErrorOf;

// One malformed call and the exact text of its refusal. The name labels a failure, since all cases
// run in one test body.
struct InvalidInspection {
  const char* name;
  std::string project;
  std::string canvas;
  std::vector<std::string> nodes;
  const char* want;
};

// Each case breaks one rule and keeps the other inputs valid, so the expected text shows which
// check refused it. A bad project, a bad canvas and an empty node list share one message; a bad or
// repeated node id has its own.
TEST_F(AdmissionTest, MalformedInputIsRefusedBeforeTheLock) {
  // One byte over the limit of 256, so it fails on length alone.
  const std::string long_id(257, 'c');
  const InvalidInspection cases[] = {
      {"padded project",
       " proj",
       "canvas-1",
       {"A"},
       "canvas media admission requires project, canvas and nodes"},
      {"long project",
       long_id,
       "canvas-1",
       {"A"},
       "canvas media admission requires project, canvas and nodes"},
      {"empty canvas",
       "proj",
       "",
       {"A"},
       "canvas media admission requires project, canvas and nodes"},
      {"padded canvas",
       "proj",
       "canvas-1 ",
       {"A"},
       "canvas media admission requires project, canvas and nodes"},
      {"long canvas",
       "proj",
       long_id,
       {"A"},
       "canvas media admission requires project, canvas and nodes"},
      {"no nodes",
       "proj",
       "canvas-1",
       {},
       "canvas media admission requires project, canvas and nodes"},
      {"duplicate node",
       "proj",
       "canvas-1",
       {"B", "A", "B"},
       "canvas media admission has invalid or duplicate node"},
      {"node with trailing blank",
       "proj",
       "canvas-1",
       {"A "},
       "canvas media admission has invalid or duplicate node"},
      {"empty node", "", "canvas-1", {""}, "canvas media admission has invalid or duplicate node"},
  };
  for (const InvalidInspection& c : cases) {
    statements_.Clear();
    // The callback returns Ok even after the refusal, so the transaction commits. A record of just
    // BEGIN and COMMIT then proves that the refusal came before the lock query.
    Status st = db_.Transaction(ctx_, [&](orm::Session& tx) -> Status {
      Result<std::vector<std::string>> got =
          LockAndInspectCanvasMediaNodes(tx, ctx_, c.project, c.canvas, "run-x", c.nodes);
      EXPECT_FALSE(got.has_value()) << c.name;
      if (!got) {
        EXPECT_EQ(got.error().Text(), c.want) << c.name;
      }
      return Ok();
    });
    ZELNOR_ASSERT_OK(st) << c.name;
    EXPECT_EQ(statements_.Sql(), (std::vector<std::string>{"BEGIN", "COMMIT"})) << c.name;
  }
}

// The ids are valid and db_ is open, so the call passes the first check and stops at the
// transaction check. No statement may be sent, as a row lock lasts only as long as its
// transaction.
TEST_F(AdmissionTest, InspectionOutsideATransactionIsRefused) {
  Result<std::vector<std::string>> got =
      LockAndInspectCanvasMediaNodes(db_, ctx_, "proj", "canvas-1", "run-x", {"A"});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "canvas media admission requires an active transaction");
  EXPECT_EQ(statements_.Sent(), 0u);
}

// The guard returns early for two different reasons: the first run has an empty canvas id although
// it lists a node, and the second has no node with a media interface.
TEST_F(AdmissionTest, RunsWithoutCanvasOrMediaNodeAreAdmittedWithoutReadingTheCanvas) {
  CreateWorkflowRunOption no_canvas;
  no_canvas.Run = NewRun("run-1", "");
  no_canvas.NodeRuns.push_back(NewNode("run-1", "A"));
  ZELNOR_ASSERT_OK(CreateWorkflowRun(*store_, ctx_, &no_canvas));
  CreateWorkflowRunOption no_media;
  no_media.Run = NewRun("run-2");
  no_media.NodeRuns.push_back(NewNode("run-2", "A", "logic.branch"));
  no_media.NodeRuns.push_back(NewNode("run-2", "B", ""));
  ZELNOR_ASSERT_OK(CreateWorkflowRun(*store_, ctx_, &no_media));
  // The search covers the statements of both creations, so neither may mention the canvases table
  // at all.
  for (const std::string& sql : statements_.Sql()) {
    EXPECT_EQ(sql.find("canvases"), std::string::npos) << sql;
  }
}

TEST_F(AdmissionTest, MalformedNodeListsAreRefused) {
  CreateWorkflowRunOption nil_node;
  nil_node.Run = NewRun("run-1");
  nil_node.NodeRuns.push_back(NewNode("run-1", "A"));
  // The missing node follows a valid one, so the refusal depends on scanning the list beyond its
  // first entry.
  nil_node.NodeRuns.push_back(std::nullopt);
  Status st = CreateWorkflowRun(*store_, ctx_, &nil_node);
  ASSERT_FALSE(st.ok());
  // This text is expected bare, without the "create workflow run: " prefix that the next refusal
  // carries.
  EXPECT_EQ(st.error().Text(), "create workflow run contains nil node");

  CreateWorkflowRunOption foreign;
  foreign.Run = NewRun("run-2");
  // The node names a run other than the one being created, which the guard refuses before it takes
  // the lock.
  foreign.NodeRuns.push_back(NewNode("run-other", "A"));
  st = CreateWorkflowRun(*store_, ctx_, &foreign);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(),
            "create workflow run: canvas media node belongs to another workflow");
  // Neither refused creation may leave a run row behind.
  EXPECT_EQ(CountRows("workflow_runs"), 0);
}

TEST_F(AdmissionTest, CanvasOfAnotherProjectOrWithoutProject) {
  SeedCanvas("canvas-orphan", "");
  SeedCanvas("canvas-q", "proj-q");
  Status st = CreateRun("run-1", {"A"}, "canvas-q");  // the run is in "proj"
  // The lock query asks for canvas-q and "proj" together and finds no row, so another project's
  // canvas is reported just like a missing one.
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Is(orm::ErrRecordNotFound));
  EXPECT_EQ(st.error().Text(),
            "create workflow run: lock canvas media admission: record not found");

  Status orphan = db_.Transaction(ctx_, [&](orm::Session& tx) -> Status {
    // Without a project the row is found by id alone, so the lock succeeds and the refusal comes
    // from the canvas having no owning project.
    Result<std::vector<std::string>> got =
        LockAndInspectCanvasMediaNodes(tx, ctx_, "", "canvas-orphan", "run-x", {"A"});
    EXPECT_FALSE(got.has_value());
    if (!got) {
      EXPECT_EQ(got.error().Text(), "canvas media admission requires owning project");
    }
    return Ok();
  });
  ZELNOR_ASSERT_OK(orphan);
  EXPECT_EQ(CountRows("workflow_runs"), 0);
}

// The store authorises nothing here: a run without a project locks any canvas by its id, settles
// the jobs of other projects' runs on it and learns their busy node ids. The host checks that the
// caller may use the canvas.
TEST_F(AdmissionTest, WithoutAProjectAnyCanvasIsLockedByItsID) {
  SeedCanvas("canvas-q", "proj-q");
  CreateWorkflowRunOption theirs;
  theirs.Run = NewRun("theirs", "canvas-q");
  theirs.Run->ProjectID = "proj-q";
  theirs.NodeRuns = {NewNode("theirs", "A"), NewNode("theirs", "B")};
  ZELNOR_ASSERT_OK(CreateWorkflowRun(*store_, ctx_, &theirs));
  SetNode("theirs", "A", "running");
  // Node B is canceled while its job is still pending, which is the state that the inspection
  // settles. Node A stays running and so stays busy.
  SetNode("theirs", "B", "canceled", "pending");

  CreateWorkflowRunOption stranger;
  stranger.Run = NewRun("stranger", "canvas-q");
  stranger.Run->ProjectID.reset();
  stranger.NodeRuns = {NewNode("stranger", "A")};
  Status refused = CreateWorkflowRun(*store_, ctx_, &stranger);
  ASSERT_THAT(refused, testsupport::ErrorIs(ErrCanvasMediaNodeBusy));
  EXPECT_EQ(refused.error().As<CanvasMediaNodeBusyError>()->NodeIDs, std::vector<std::string>{"A"});

  // This inspection asks for both nodes and its transaction commits, so the settled job of B can
  // be read back below. B is then free, and A alone is listed.
  Result<std::vector<std::string>> busy =
      db_.Transaction<std::vector<std::string>>(ctx_, [&](orm::Session& tx) {
        return LockAndInspectCanvasMediaNodes(tx, ctx_, "", "canvas-q", "stranger", {"A", "B"});
      });
  EXPECT_THAT(busy, testsupport::IsOkAndHolds(std::vector<std::string>{"A"}));
  EXPECT_EQ(ReadJob("theirs:B")->Status, "canceled");
}

// The state of node A in an earlier run and what a later request for A must find. job_after tells
// a job that the admission settled from one that it left alone.
struct BusyCase {
  const char* name;
  const char* earlier_run_status;
  const char* node_status;
  const char* job_status;  // "" for no job
  bool busy;
  const char* job_after;  // the earlier job's status after the admission ("" for no job)
};

// A node is busy while its own status is unfinished or while it has an unfinished job. The two
// cases of a failed node with a pending job differ in the run's status: under the failed run the
// job becomes failed and the node is free, while under the running run the job stays pending and
// blocks the node.
TEST_F(AdmissionTest, BusyAndFreeNodes) {
  const BusyCase cases[] = {
      {"running node", "running", "running", "", true, ""},
      {"pending node", "running", "pending", "", true, ""},
      {"completed node and job", "completed", "completed", "completed", false, "completed"},
      {"completed node, running job", "running", "completed", "running", true, "running"},
      {"canceled node, pending job", "running", "canceled", "pending", false, "canceled"},
      {"failed node of failed run, unsubmitted job", "failed", "failed", "pending", false,
       "failed"},
      {"failed node of running run, unsubmitted job", "running", "failed", "pending", true,
       "pending"},
      {"skipped node", "running", "skipped", "", false, ""},
  };
  int n = 0;
  for (const BusyCase& c : cases) {
    // Each case gets a canvas and run ids of its own, so rows left by one case cannot make node A
    // busy in the next.
    const std::string canvas = "canvas-b" + std::to_string(++n);
    SeedCanvas(canvas, "proj");
    const std::string earlier = "earlier-" + std::to_string(n);
    ZELNOR_ASSERT_OK(CreateRun(earlier, {"A"}, canvas)) << c.name;
    SetNode(earlier, "A", c.node_status, c.job_status);
    const Time stamp = clock_.Now();
    // The completion time is set in every case, even where the run is still running, so it is the
    // statuses that tell the cases apart.
    ZELNOR_ASSERT_OK(db_.Exec(ctx_,
                              "UPDATE workflow_runs SET status = ?, completed_at = ? WHERE "
                              "workflow_run_id = ?",
                              c.earlier_run_status, stamp, earlier));
    ZELNOR_ASSERT_OK(
        db_.Exec(ctx_, "UPDATE workflow_node_runs SET completed_at = ? WHERE workflow_run_id = ?",
                 stamp, earlier));
    Status st = CreateRun("later-" + std::to_string(n), {"A"}, canvas);
    EXPECT_EQ(!st.ok(), c.busy) << c.name;
    if (c.busy && !st.ok()) {
      EXPECT_TRUE(st.error().Is(ErrCanvasMediaNodeBusy)) << c.name;
      const CanvasMediaNodeBusyError* busy = st.error().As<CanvasMediaNodeBusyError>();
      ASSERT_NE(busy, nullptr) << c.name;
      EXPECT_EQ(busy->NodeIDs, std::vector<std::string>{"A"}) << c.name;
    }
    if (std::string(c.job_after).empty()) continue;
    std::optional<testsupport::NodeExecutionJobPO> job = ReadJob(earlier + ":A");
    ASSERT_TRUE(job.has_value()) << c.name;
    EXPECT_EQ(job->Status, c.job_after) << c.name;
  }
}

// C is busy too but is not asked for, so it is left out. D comes from the second run, and the ids
// come back ascending although the request reads D, B, A.
TEST_F(AdmissionTest, BusyIdsComeBackSortedOnceWithTheMessage) {
  ZELNOR_ASSERT_OK(CreateRun("earlier", {"B", "A", "C"}));
  ZELNOR_ASSERT_OK(CreateRun("earlier-2", {"D"}));  // another run on D keeps D busy too
  Status st = CreateRun("later", {"D", "B", "A"});
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Is(ErrCanvasMediaNodeBusy));
  EXPECT_EQ(st.error().Text(),
            "create workflow run: canvas media node already has unsettled execution: A, B, D");
  ASSERT_NE(st.error().As<CanvasMediaNodeBusyError>(), nullptr);
  EXPECT_EQ(st.error().As<CanvasMediaNodeBusyError>()->NodeIDs,
            (std::vector<std::string>{"A", "B", "D"}));
  // Two runs with 3 + 1 nodes remain, so the refused run has added neither its own row nor any of
  // its three nodes.
  EXPECT_EQ(CountRows("workflow_runs"), 2);
  EXPECT_EQ(CountRows("workflow_node_runs"), 4);
}

// Both runs want A, and each has one more node that the other lacks. Whichever locks the canvas
// first is admitted, and the other finds just A busy, because its B or C is in no other run. The
// outcome is therefore the same in either order.
TEST_F(AdmissionTest, TwoCreationsOnOneCanvasGiveOneBusyErrorNamingTheNode) {
  std::vector<std::unique_ptr<Store>> stores;
  // Each thread gets a store on a session of its own, so the two creations are separate
  // transactions that meet at the canvas row.
  for (int i = 0; i < 2; ++i) {
    Result<orm::Session> s = OpenSession();
    ZELNOR_ASSERT_OK(s);
    stores.push_back(std::make_unique<Store>(*s));
  }
  Error errs[2];
  ::zelnor::testsupport::RunAtOnce(2, [&](int i) {
    CreateWorkflowRunOption opt;
    const std::string id = "race-" + std::to_string(i);
    opt.Run = NewRun(id);
    opt.NodeRuns.push_back(NewNode(id, "A"));
    opt.NodeRuns.push_back(NewNode(id, i == 0 ? "B" : "C"));
    errs[i] = ErrorOf(CreateWorkflowRun(*stores[i], ctx_, &opt));
  });
  const int failed = (errs[0] ? 1 : 0) + (errs[1] ? 1 : 0);
  // The winner is not fixed, so the test counts the failures first and then examines whichever
  // error is set.
  ASSERT_EQ(failed, 1);
  const Error& err = errs[0] ? errs[0] : errs[1];
  EXPECT_TRUE(err.Is(ErrCanvasMediaNodeBusy));
  ASSERT_NE(err.As<CanvasMediaNodeBusyError>(), nullptr);
  EXPECT_EQ(err.As<CanvasMediaNodeBusyError>()->NodeIDs, std::vector<std::string>{"A"});
  EXPECT_EQ(CountRows("workflow_runs"), 1);
}

// The holder's transaction stays open after its inspection, which keeps the lock on canvas-1 while
// other admissions are tried. It inserts no run, so the admission that waited finds node A free
// once the lock is gone.
TEST_F(AdmissionTest, OnlyAdmissionsOfTheSameCanvasWait) {
  SeedCanvas("canvas-2", "proj");
  Result<orm::Session> holder = db_.Begin(ctx_);
  ZELNOR_ASSERT_OK(holder);
  Result<std::vector<std::string>> held =
      LockAndInspectCanvasMediaNodes(*holder, ctx_, "proj", "canvas-1", "run-held", {"A"});
  ZELNOR_ASSERT_OK(held);

  Result<orm::Session> other = OpenSession();
  ZELNOR_ASSERT_OK(other);
  Store other_store(*other);
  // Another canvas: admitted at once while canvas-1 is held, and nobody waits.
  CreateWorkflowRunOption elsewhere;
  elsewhere.Run = NewRun("run-elsewhere", "canvas-2");
  elsewhere.NodeRuns.push_back(NewNode("run-elsewhere", "A"));
  // This call runs on the test's own thread, so if it needed the lock on canvas-1 it would block
  // here, before the holder is ended.
  ZELNOR_ASSERT_OK(CreateWorkflowRun(other_store, ctx_, &elsewhere));
  EXPECT_EQ(WaitingLocks(), 0);

  // The same canvas waits on the canvas row until the holder ends.
  Status same;
  // The creation needs a thread of its own because it blocks until the rollback below, which the
  // test's thread has to issue.
  std::thread waiter([&] {
    CreateWorkflowRunOption opt;
    opt.Run = NewRun("run-same");
    opt.NodeRuns.push_back(NewNode("run-same", "A"));
    same = CreateWorkflowRun(other_store, ctx_, &opt);
  });
  int64_t waiting = 0;
  // Up to 2000 turns of 5 ms, about 10 seconds, give the thread time to reach the lock; the loop
  // ends as soon as a waiter is seen.
  for (int i = 0; i < 2000 && waiting == 0; ++i) {
    waiting = WaitingLocks();
    if (waiting == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(waiting, 1);
  // The rollback must come before the join, or the join would wait for a thread that is itself
  // waiting for this transaction.
  ZELNOR_ASSERT_OK(holder->Rollback(ctx_));
  waiter.join();
  // The status is read after the join, when the thread's write to it is complete.
  ZELNOR_EXPECT_OK(same);
}

}  // namespace
}  // namespace zelnor::workflow

namespace zelnor::workflow {
namespace {

// The canvas lock on each dialect: PostgreSQL sends it as it stands, other dialects without the
// lock clause (SQLite has no row locks; its writing transaction excludes other writers).
class CanvasLockDialectTest : public ::zelnor::testsupport::DialectSessionTest {};

// The rows are built by hand on a schema migrated for the dialect. The earlier run has node A
// running and no node B, so an inspection of both must answer A alone.
TEST_P(CanvasLockDialectTest, InspectionRunsOnEachDialect) {
  const Context ctx;
  Store store(db_);
  ZELNOR_ASSERT_OK(EnsureNodeExecutionJobSchema(store, ctx));
  ZELNOR_ASSERT_OK((db_.AutoMigrate<WorkflowRunPO, WorkflowNodeRunPO, database::CanvasPO>(ctx)));
  database::CanvasPO canvas;
  canvas.ID = "canvas-1";
  canvas.Name = "canvas-1";
  canvas.UserID = 7;
  canvas.ProjectID = "proj";
  ZELNOR_ASSERT_OK(db_.Create(ctx, &canvas));
  WorkflowRunPO run;
  run.WorkflowRunID = "earlier";
  run.WorkflowID = "wf";
  run.SourceType = "canvas";
  run.SourceID = "src";
  run.ProjectID = "proj";
  run.CanvasID = "canvas-1";
  run.UserID = 7;
  run.Status = "running";
  run.EventStreamID = "es";
  ZELNOR_ASSERT_OK(db_.Create(ctx, &run));
  WorkflowNodeRunPO node;
  node.NodeRunID = "earlier:A";
  node.WorkflowRunID = "earlier";
  node.NodeID = "A";
  node.NodeType = "task";
  node.NodeInterface = "media.generate.image";
  node.Attempt = 1;
  node.Status = "running";
  node.IdempotencyKey = "earlier:A";
  ZELNOR_ASSERT_OK(db_.Create(ctx, &node));
  // Drops the statements of the schema and the seed rows, so the checks below see just what the
  // inspections send.
  statements_.Clear();

  // One turn with the project and one without produce the two forms of the lock query, each in its
  // own transaction.
  for (const std::string project : {"proj", ""}) {
    Result<std::vector<std::string>> busy =
        db_.Transaction<std::vector<std::string>>(ctx, [&](orm::Session& tx) {
          return LockAndInspectCanvasMediaNodes(tx, ctx, project, "canvas-1", "run-x", {"B", "A"});
        });
    EXPECT_THAT(busy, testsupport::IsOkAndHolds(std::vector<std::string>{"A"})) << project;
  }

  const std::vector<std::string> locks = {
      "SELECT id, project_id FROM canvases WHERE id = $1 AND project_id = $2 LIMIT 1 FOR UPDATE",
      "SELECT id, project_id FROM canvases WHERE id = $1 LIMIT 1 FOR UPDATE"};
  const std::vector<std::string> sent = statements_.Sql();
  // The whole text is compared, which pins the numbering of the placeholders, the optional project
  // condition and the lock clause after LIMIT. PostgreSQL must send each form once.
  for (const std::string& lock : locks) {
    EXPECT_EQ(std::count(sent.begin(), sent.end(), lock), postgres() ? 1 : 0) << lock;
  }
  // Finding no exact match above would not rule out a lock clause in a differently written
  // statement, so each one is searched for the clause itself.
  if (!postgres()) {
    for (const std::string& sql : sent) EXPECT_EQ(sql.find("FOR UPDATE"), std::string::npos) << sql;
  }
}

INSTANTIATE_TEST_SUITE_P(Dialects, CanvasLockDialectTest, ::testing::Values("postgres", "sqlite"));

}  // namespace
}  // namespace zelnor::workflow
