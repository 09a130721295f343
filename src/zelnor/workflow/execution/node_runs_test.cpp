/*
 * Exercises node-run status moves, the locked result writer and the reads through the shared
 * execution fixture. Most tests seed a row, make one call, then check the stored row, the SQL
 * recorded in statements_ or the metrics recorded in reporter_. Both recorders pile up until
 * cleared, so a test that counts clears them after seeding and just before the call. The last
 * suite repeats the locking paths on PostgreSQL and SQLite and compares the lock statements as
 * text.
 */
#include "zelnor/workflow/execution/node_runs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "tests/support/at_once.h"
#include "tests/support/status_matchers.h"
#include "zelnor/orm/errors.h"
#include "zelnor/workflow/execution/execution_testing.h"
#include "zelnor/workflow/execution/guard_facts.h"
#include "zelnor/workflow/execution/jobs.h"

namespace zelnor::workflow {
namespace {

using NodeRunTest = testsupport::ExecutionTest;

// Seeded into each row of the transition table, so an empty error column afterwards proves that
// the move cleared it. With no new error in the option, a failed move takes its metric class from
// this payload.
const char* kStoredError = R"({"code":"old","reason":"timeout"})";

// One move from current to requested. An empty error leaves the option's Error empty, and what
// then happens to the stored payload depends on the requested status: failed and canceled keep it,
// while the other accepted moves clear it.
struct TransitionCase {
  const char* name;
  const char* current;
  const char* requested;
  const char* error = "";  // option Error
  bool clear_error = false;
  bool clear_completed_at = false;
  // expectations
  const char* want_status;
  bool changed;         // the row moved (updated_at stamped)
  bool want_completed;  // completed_at set after the call
  bool want_error;      // error column not NULL after the call
  const char* sample;   // outcome of the one sample reported, "" for none
};

// The table fixes which moves win. A finish is refused on a row that is already completed or
// canceled, running is accepted from failed but not from skipped, and pending or waiting_approval
// reopen a completed row and clear its completed_at. ClearError beats a new Error, and
// ClearCompletedAt leaves even a terminal row without a completion time.
TEST_F(NodeRunTest, TransitionTable) {
  const TransitionCase cases[] = {
      {"completed on canceled", "canceled", "completed", "", false, false, "canceled", false, true,
       true, ""},
      {"failed on completed", "completed", "failed", "", false, false, "completed", false, true,
       true, ""},
      {"completed twice", "completed", "completed", "", false, false, "completed", false, true,
       true, ""},
      {"running on failed", "failed", "running", "", false, false, "running", true, false, false,
       "started"},
      {"running on running", "running", "running", "", false, false, "running", true, false, false,
       ""},
      {"running on skipped", "skipped", "running", "", false, false, "skipped", false, true, true,
       ""},
      {"pending on completed", "completed", "pending", "", false, false, "pending", true, false,
       false, ""},
      {"failed keeps error", "running", "failed", "", false, false, "failed", true, true, true,
       "failed"},
      {"skipped clears error", "running", "skipped", "", false, false, "skipped", true, true, false,
       "skipped"},
      {"clear error wins", "running", "failed", R"({"code":"new"})", true, false, "failed", true,
       true, false, "failed"},
      {"terminal without completed_at", "running", "completed", "", false, true, "completed", true,
       false, false, "completed"},
      {"canceled", "pending", "canceled", "", false, false, "canceled", true, true, true,
       "canceled"},
      {"pending claims", "pending", "running", "", false, false, "running", true, false, false,
       "started"},
      {"waiting after completed", "completed", "waiting_approval", "", false, false,
       "waiting_approval", true, false, false, ""},
  };
  int n = 0;
  for (const TransitionCase& c : cases) {
    // Each case gets a node run and a workflow run of its own, nr-1 with run-1 and so on, so no
    // case sees rows changed by an earlier one.
    const std::string id = "nr-" + std::to_string(++n);
    WorkflowNodeRunPO seeded = SeedNodeRun(id, c.current, "run-" + std::to_string(n));
    // A fixed past instant written into the row: a time still equal to it was not touched by the
    // call, and a later one was stamped by it.
    const Time before = Time::FromUnix(1700000000, 0);
    // Plain SQL bypasses the guards to set up each starting row. The values bind in order: error,
    // updated_at, completed_at (terminal statuses only), started_at (left null only for pending),
    // then the key.
    ZELNOR_ASSERT_OK(db_.Exec(
        ctx_,
        "UPDATE workflow_node_runs SET error = ?, updated_at = ?, completed_at = "
        "?, started_at = ? WHERE node_run_id = ?",
        orm::Json(kStoredError), before,
        IsTerminalNodeRunStatus(c.current) ? std::optional<Time>(before) : std::optional<Time>(),
        std::string(c.current) == "pending" ? std::optional<Time>() : std::optional<Time>(before),
        id));
    clock_.Advance(std::chrono::seconds(5));
    // The checks below expect exactly one sample or none, so those of earlier cases have to go.
    reporter_->Clear();
    UpdateWorkflowNodeRunStatusOption opt;
    opt.Status = c.requested;
    opt.Error = orm::Json(c.error);
    opt.ClearError = c.clear_error;
    opt.ClearCompletedAt = c.clear_completed_at;
    // A refused move answers Ok as well, so this cannot tell the two outcomes apart; the row and
    // the samples below do.
    ZELNOR_ASSERT_OK(UpdateWorkflowNodeRunStatus(*store_, ctx_, id, &opt)) << c.name;
    WorkflowNodeRunPO got = ReadNodeRun(id);
    EXPECT_EQ(got.Status, c.want_status) << c.name;
    EXPECT_EQ(got.UpdatedAt.After(before), c.changed) << c.name;
    EXPECT_EQ(got.CompletedAt.has_value(), c.want_completed) << c.name;
    EXPECT_EQ(!got.Error.empty(), c.want_error) << c.name;
    std::vector<testsupport::RecordedSample> samples = reporter_->Samples();
    if (std::string(c.sample).empty()) {
      EXPECT_TRUE(samples.empty()) << c.name;
    } else {
      ASSERT_EQ(samples.size(), 1u) << c.name;
      EXPECT_EQ(samples[0].outcome, c.sample) << c.name;
      // The option has no model field, so this value has to come from the node run itself.
      EXPECT_EQ(samples[0].model, "img-1") << c.name;
    }
    // Only a claimed start renews started_at. From failed to running it moves past the seeded time
    // and a "started" sample is reported; from running to running the row is updated, but the old
    // start stays and nothing is reported.
    if (std::string(c.requested) == "running" && c.changed) {
      ASSERT_TRUE(got.StartedAt.has_value());
      EXPECT_EQ(got.StartedAt->After(before), std::string(c.sample) == "started") << c.name;
    }
    // An accepted failure yields an observation besides the sample. The class is checked only when
    // the option brought no error, which leaves the "failed keeps error" case.
    if (std::string(c.requested) == "failed" && c.changed) {
      ASSERT_EQ(reporter_->Observations().size(), 1u) << c.name;
      if (std::string(c.error).empty()) {
        EXPECT_EQ(samples[0].error_class, "dep.timeout") << c.name;  // the stored payload
      }
    }
  }
}

// Pins the number of statements for each kind of move, using one row that goes from pending to
// running to completed and back to pending.
TEST_F(NodeRunTest, StatementsPerMove) {
  SeedNodeRun("nr-1", "pending");
  UpdateWorkflowNodeRunStatusOption opt;
  opt.Status = "running";
  statements_.Clear();
  ZELNOR_ASSERT_OK(UpdateWorkflowNodeRunStatus(*store_, ctx_, "nr-1", &opt));
  std::vector<std::string> sql = statements_.Sql();
  // BEGIN, the start claim, the status update and COMMIT. The claim and the update share a
  // transaction so that neither can be stored without the other.
  ASSERT_EQ(sql.size(), 4u);
  EXPECT_EQ(sql[0], "BEGIN");
  EXPECT_NE(sql[1].find("SET started_at"), std::string::npos);
  EXPECT_NE(sql[1].find("RETURNING"), std::string::npos);
  EXPECT_EQ(sql[3], "COMMIT");

  // A finish has no start to claim, so one conditional update is enough and no explicit
  // transaction is opened. RETURNING hands back the row for the metrics without a second read.
  opt.Status = "completed";
  statements_.Clear();
  ZELNOR_ASSERT_OK(UpdateWorkflowNodeRunStatus(*store_, ctx_, "nr-1", &opt));
  ASSERT_EQ(statements_.Sql().size(), 1u);
  EXPECT_NE(statements_.Sql()[0].find("RETURNING"), std::string::npos);

  // Refused: the update, then one read.
  statements_.Clear();
  // The row is already completed, so the update matches nothing. The read that follows is what
  // separates a refused move, which is Ok, from a node run that does not exist, which is an error.
  ZELNOR_ASSERT_OK(UpdateWorkflowNodeRunStatus(*store_, ctx_, "nr-1", &opt));
  ASSERT_EQ(statements_.Sql().size(), 2u);
  EXPECT_EQ(statements_.Sql()[1].rfind("SELECT", 0), 0u);

  // Without a reporter nothing is returned.
  Store bare(db_);
  // Pending is accepted from completed, so this is a real move and needs no follow-up read.
  opt.Status = "pending";
  statements_.Clear();
  ZELNOR_ASSERT_OK(UpdateWorkflowNodeRunStatus(bare, ctx_, "nr-1", &opt));
  ASSERT_EQ(statements_.Sql().size(), 1u);
  EXPECT_EQ(statements_.Sql()[0].find("RETURNING"), std::string::npos);
}

// An empty Status writes the other fields without the terminal guard: naming "completed" again
// would be refused here, yet the summary is stored.
TEST_F(NodeRunTest, EmptyStatusKeepsTheStoredStatus) {
  SeedNodeRun("nr-1", "completed");
  UpdateWorkflowNodeRunStatusOption opt;
  opt.OutputSummary = orm::Json(R"({"k":1})");
  ZELNOR_ASSERT_OK(UpdateWorkflowNodeRunStatus(*store_, ctx_, "nr-1", &opt));
  WorkflowNodeRunPO got = ReadNodeRun("nr-1");
  EXPECT_EQ(got.Status, "completed");
  // The database returns the JSON in its own spacing, with a blank after the colon, so the text
  // differs from what was written.
  EXPECT_EQ(got.OutputSummary.text, R"({"k": 1})");
}

// The claim has already set started_at when the third statement fails, so a null started_at
// afterwards shows that the rollback covered both statements.
TEST_F(NodeRunTest, FailedStatusStatementUndoesTheStartClaim) {
  SeedNodeRun("nr-1", "pending");
  UpdateWorkflowNodeRunStatusOption opt;
  opt.Status = "running";
  statements_.FailAt(3, Error::New("injected"));  // BEGIN, claim, status
  Status st = UpdateWorkflowNodeRunStatus(*store_, ctx_, "nr-1", &opt);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "update workflow node run status: injected");
  WorkflowNodeRunPO got = ReadNodeRun("nr-1");
  EXPECT_EQ(got.Status, "pending");
  EXPECT_FALSE(got.StartedAt.has_value());
  // Samples are sent only after the commit, so an undone start must not be counted.
  EXPECT_TRUE(reporter_->Samples().empty());
}

TEST_F(NodeRunTest, ErrorsAndRefusals) {
  UpdateWorkflowNodeRunStatusOption opt;
  opt.Status = "completed";
  // The option is checked before the row is looked up: nr-x was never seeded, yet the answer is
  // about the option.
  EXPECT_EQ(UpdateWorkflowNodeRunStatus(*store_, ctx_, "nr-x", nullptr).error().Text(),
            "update workflow node run status: option is required");
  // The three statuses have different guards, and running also goes through the claim, so each
  // path has to report an absent row by itself.
  for (const char* status : {"completed", "running", "pending"}) {
    opt.Status = status;
    Status st = UpdateWorkflowNodeRunStatus(*store_, ctx_, "missing", &opt);
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(st.error() == orm::ErrRecordNotFound) << status;
  }
}

// Blank covers both the empty string and one of spaces only. The same value stands in turn for a
// node run, workflow run, project and canvas ID; the reads answer empty or false, while the two
// writers answer an error.
TEST_F(NodeRunTest, BlankIDsSendNothing) {
  UpdateWorkflowNodeRunStatusOption opt;
  opt.Status = "completed";
  statements_.Clear();
  for (const char* id : {"", "  "}) {
    EXPECT_TRUE(
        UpdateWorkflowNodeRunStatus(*store_, ctx_, id, &opt).error().Is(orm::ErrRecordNotFound));
    EXPECT_FALSE(
        WithNodeRunResult(*store_, ctx_, id, [](const orm::Session&) { return Ok(); }).ok());
    EXPECT_FALSE(GetNodeRunByID(*store_, ctx_, id)->has_value());
    EXPECT_FALSE(GetNodeRunInWorkflowRun(*store_, ctx_, "run-1", id)->has_value());
    EXPECT_TRUE(ListNodeRuns(*store_, ctx_, id)->empty());
    EXPECT_FALSE(GetLatestProjectRunForNodeIDs(*store_, ctx_, id, {"n"})->has_value());
    EXPECT_EQ(CanvasBelongsToProject(*store_, ctx_, id, "p"), Result<bool>(false));
  }
  EXPECT_FALSE(GetLatestProjectRunForNodeIDs(*store_, ctx_, "p", {})->has_value());
  // The recorder was cleared once, before the loop, so this covers every call above, including the
  // one with an empty node list.
  EXPECT_EQ(statements_.Sent(), 0u);
}

// Both running and completed are tried because only the start opens a transaction, and not even
// its BEGIN may go out.
TEST_F(NodeRunTest, CancelledContextSendsNothing) {
  SeedNodeRun("nr-1", "pending");
  auto [cancelled, cancel] = WithCancel(ctx_);
  cancel();
  UpdateWorkflowNodeRunStatusOption opt;
  opt.Status = "running";
  statements_.Clear();
  EXPECT_TRUE(
      UpdateWorkflowNodeRunStatus(*store_, cancelled, "nr-1", &opt).error().Is(context::Canceled));
  opt.Status = "completed";
  EXPECT_TRUE(
      UpdateWorkflowNodeRunStatus(*store_, cancelled, "nr-1", &opt).error().Is(context::Canceled));
  EXPECT_TRUE(
      WithNodeRunResult(*store_, cancelled, "nr-1", [](const orm::Session&) { return Ok(); })
          .error()
          .Is(context::Canceled));
  EXPECT_TRUE(GetNodeRunByID(*store_, cancelled, "nr-1").error().Is(context::Canceled));
  EXPECT_TRUE(ListNodeRuns(*store_, cancelled, "run-1").error().Is(context::Canceled));
  EXPECT_EQ(statements_.Sent(), 0u);
}

TEST_F(NodeRunTest, WithNodeRunResultRefusesCanceledAndMissing) {
  SeedNodeRun("nr-1", "canceled");
  bool called = false;
  auto writer = [&](const orm::Session&) {
    called = true;
    return Ok();
  };
  // ctx_ is still live here: the Canceled answer comes from the stored status, not from the
  // context.
  EXPECT_TRUE(WithNodeRunResult(*store_, ctx_, "nr-1", writer).error() == context::Canceled);
  EXPECT_TRUE(WithNodeRunResult(*store_, ctx_, "missing", writer).error() ==
              orm::ErrRecordNotFound);
  EXPECT_FALSE(called);
  // nr-1 is canceled, so getting this text instead of Canceled shows that the arguments are
  // checked before the row is read.
  EXPECT_EQ(WithNodeRunResult(*store_, ctx_, "nr-1", nullptr).error().Text(),
            "node result requires node_run_id and writer");
  SeedNodeRun("nr-2", "running", "run-2");
  Status st = WithNodeRunResult(*store_, ctx_, "nr-2", [](const orm::Session&) -> Status {
    return Error::New("writer failed");
  });
  // The writer's error comes back without a prefix, unlike the wrapped errors of the status
  // update.
  EXPECT_EQ(st.error().Text(), "writer failed");
}

// Sixteen callers start the same pending node run at once. One wins the claim; the others find the
// row already running, which is an accepted move, so all answer Ok but only one "started" sample
// may appear.
TEST_F(NodeRunTest, ConcurrentStartsClaimOnce) {
  SeedNodeRun("nr-1", "pending");
  std::vector<Store> stores;
  for (int i = 0; i < 16; ++i) {
    // Each store has its own session, so the callers compete in the database, while the shared
    // reporter collects the samples of all of them.
    Result<orm::Session> s = OpenSession();
    ZELNOR_ASSERT_OK(s);
    Store store(*s);
    SetMetricsReporter(&store, reporter_);
    stores.push_back(store);
  }
  std::atomic<int> failures{0};
  testsupport::RunAtOnce(16, [&](int i) {
    UpdateWorkflowNodeRunStatusOption opt;
    opt.Status = "running";
    if (!UpdateWorkflowNodeRunStatus(stores[i], ctx_, "nr-1", &opt).ok()) ++failures;
  });
  EXPECT_EQ(failures.load(), 0);
  int started = 0;
  for (const auto& s : reporter_->Samples()) started += s.outcome == "started";
  EXPECT_EQ(started, 1);
}

// A completed agent node with a repair type gives two records: an "auto_repaired" observation
// carrying that type, and a normal sample whose error class is "none".
TEST_F(NodeRunTest, AutoRepairedAgentNode) {
  WorkflowNodeRunPO n = SeedNodeRun("nr-1", "running");
  ZELNOR_ASSERT_OK(
      db_.Exec(ctx_, "UPDATE workflow_node_runs SET node_interface = ? WHERE node_run_id = ?",
               "workflow.agent.run", "nr-1"));
  UpdateWorkflowNodeRunStatusOption opt;
  opt.Status = "completed";
  opt.AutoRepairType = "output_contract";
  ZELNOR_ASSERT_OK(UpdateWorkflowNodeRunStatus(*store_, ctx_, "nr-1", &opt));
  ASSERT_EQ(reporter_->Observations().size(), 1u);
  EXPECT_EQ(reporter_->Observations()[0].Kind, "auto_repaired");
  EXPECT_EQ(reporter_->Observations()[0].RepairType, "output_contract");
  ASSERT_EQ(reporter_->Samples().size(), 1u);
  EXPECT_EQ(reporter_->Samples()[0].error_class, "none");
}

TEST_F(NodeRunTest, ReadsAndCanvasList) {
  const WorkflowRunPO run1 = SeedRun("run-1");
  SeedRun("run-2");
  // 25 node runs on n0 are more than the default page of 20, so the page size shows in the
  // results.
  for (int i = 0; i < 25; ++i)
    SeedNodeRun("a-" + std::to_string(i), "completed", "run-1", "n0", i + 1);
  SeedNodeRun("b-1", "failed", "run-2", "other");
  Result<std::vector<WorkflowNodeRunPO>> all = ListNodeRuns(*store_, ctx_, "run-1");
  ZELNOR_ASSERT_OK(all);
  EXPECT_EQ(all->size(), 25u);
  EXPECT_EQ(all->front().NodeRunID, "a-0");
  // a-0 exists, but in run-1. Asking for it under run-2 must find nothing, so the lookup has to
  // match both IDs.
  Result<std::optional<WorkflowNodeRunPO>> one =
      GetNodeRunInWorkflowRun(*store_, ctx_, "run-2", "a-0");
  ZELNOR_ASSERT_OK(one);
  EXPECT_FALSE(one->has_value());
  // The blanks around the project ID must not prevent the match.
  Result<std::optional<WorkflowRunPO>> latest =
      GetLatestProjectRunForNodeIDs(*store_, ctx_, " proj ", {"other"});
  ZELNOR_ASSERT_OK(latest);
  ASSERT_TRUE(latest->has_value());
  EXPECT_EQ((*latest)->WorkflowRunID, "run-2");

  struct Case {
    const char* name;
    ListCanvasNodeRunsOption opt;
    const char* error;
    size_t want;
  };
  ListCanvasNodeRunsOption base;
  base.NodeID = "n0";
  base.Scope = "caller_owned";
  base.UserID = 7;
  // Copies the valid base and changes only what the case needs, so a refusal can be traced to that
  // change.
  auto with = [&](auto fn) {
    ListCanvasNodeRunsOption o = base;
    fn(o);
    return o;
  };
  // A Limit of 0 gives 20 rows. A blank node_id is reported with the canvas list's prefix although
  // the call goes to ListAgentNodeRuns; the scope errors carry the agent list's own prefix.
  const Case cases[] = {
      {"default limit", base, "", 20},
      {"big limit", with([](auto& o) { o.Limit = 500; }), "", 25},
      {"no node", with([](auto& o) { o.NodeID = ""; }),
       "list canvas node runs: node_id is required", 0},
      {"no user", with([](auto& o) { o.UserID = 0; }),
       "list agent node runs: caller-owned scope requires user_id", 0},
      {"no project", with([](auto& o) { o.Scope = "project_wide"; }),
       "list agent node runs: project-wide scope requires project_id", 0},
      {"empty scope", with([](auto& o) { o.Scope = ""; }),
       "list agent node runs: explicit scope is required", 0},
      {"other user", with([](auto& o) { o.UserID = 8; }), "", 0},
      {"project wide", with([](auto& o) {
         // The project-wide scope needs a project but no user, so UserID 0 is accepted here.
         o.Scope = "project_wide";
         o.ProjectID = "proj";
         o.UserID = 0;
         o.Limit = 100;
       }),
       "", 25},
      {"run-half cursor skips the run", with([&](auto& o) {
         // Only the run half of the cursor is set. The page then continues after the whole of
         // run-1, and since all n0 rows belong to it, nothing is left.
         o.CursorCreatedAt = run1.CreatedAt;
         o.CursorWorkflowRunID = "run-1";
         o.Limit = 100;
       }),
       "", 0},
  };
  for (const Case& c : cases) {
    Result<std::vector<CanvasNodeRunListItem>> page = ListAgentNodeRuns(*store_, ctx_, &c.opt);
    if (std::string(c.error).empty()) {
      ZELNOR_ASSERT_OK(page) << c.name << ": " << page.error().Text();
      EXPECT_EQ(page->size(), c.want) << c.name;
      if (!page->empty()) {
        EXPECT_EQ(page->front().WorkflowRun.WorkflowRunID, "run-1") << c.name;
        EXPECT_EQ(page->front().WorkflowRun.UserID, 7) << c.name;
        // The list fills only part of the workflow run's columns; the event stream ID is not among
        // them.
        EXPECT_TRUE(page->front().WorkflowRun.EventStreamID.empty()) << c.name;
      }
    } else {
      ASSERT_FALSE(page.has_value()) << c.name;
      EXPECT_EQ(page.error().Text(), c.error) << c.name;
    }
  }
  EXPECT_EQ(ListCanvasNodeRuns(*store_, ctx_, nullptr).error().Text(),
            "list canvas node runs: opt is required");
}

}  // namespace
}  // namespace zelnor::workflow

namespace zelnor::workflow {
namespace {

// The node-run row locks of the result writer, the job ensure and the guard-fact freezes, on each
// dialect: PostgreSQL sends the locking reads as they stand, other dialects without the lock clause
// (SQLite has none; its write transaction excludes other writers).
class NodeRunLockDialectTest : public ::zelnor::testsupport::DialectSessionTest {};

// Sends the result writer, the job ensure and the guard-fact freeze through one seeded node run,
// then inspects the recorded SQL. The row must be running, since a canceled one would stop the
// writer.
TEST_P(NodeRunLockDialectTest, LockingReadsRunOnEachDialect) {
  const Context ctx;
  Store store(db_);
  ZELNOR_ASSERT_OK(EnsureNodeExecutionJobSchema(store, ctx));
  // The extra parentheses keep the comma between the template arguments from splitting the macro's
  // argument.
  ZELNOR_ASSERT_OK((db_.AutoMigrate<WorkflowRunPO, WorkflowNodeRunPO>(ctx)));
  WorkflowNodeRunPO n;
  n.NodeRunID = "nr-1";
  n.WorkflowRunID = "run-1";
  n.NodeID = "node-1";
  n.NodeType = "task";
  n.NodeInterface = "workflow.video_editor";
  n.Attempt = 1;
  n.Status = "running";
  n.IdempotencyKey = "idem-nr-1";
  ZELNOR_ASSERT_OK(db_.Create(ctx, &n));
  // Drops the schema and seeding statements, so that only the three calls below are inspected.
  statements_.Clear();

  bool wrote = false;
  ZELNOR_EXPECT_OK(WithNodeRunResult(store, ctx, "nr-1", [&](const orm::Session&) -> Status {
    wrote = true;
    return Ok();
  }));
  EXPECT_TRUE(wrote);

  EnsureNodeExecutionJobOption opt;
  opt.Job.JobID = "job-1";
  opt.Job.WorkflowRunID = "run-1";
  opt.Job.NodeRunID = "nr-1";
  opt.Job.NodeID = "node-1";
  opt.Job.IdempotencyKey = "idem-job-1";
  opt.Job.ExecutorType = "generation";
  EXPECT_THAT(EnsureNodeExecutionJob(store, ctx, &opt),
              testsupport::IsOkAndHolds(::testing::Field(&NodeExecutionJobPO::JobID, "job-1")));

  EXPECT_THAT(FreezeVideoEditorInputOperation(store, ctx, "run-1", "nr-1", "op-1", R"({"v":1})"),
              testsupport::IsOkAndHolds(::testing::Field(&FrozenGuardFact::inserted, true)));

  // Compared as whole strings, so a change to the columns, the order or the placeholders of a
  // locking read has to be repeated here.
  const std::vector<std::string> locks = {
      "SELECT node_run_id, status FROM workflow_node_runs WHERE node_run_id = $1 ORDER BY id LIMIT "
      "1 FOR UPDATE",
      "SELECT id, guard_state FROM workflow_node_runs WHERE (workflow_run_id = $1 AND node_run_id "
      "= "
      "$2) ORDER BY id LIMIT 1 FOR UPDATE"};
  const std::vector<std::string> sent = statements_.Sql();
  for (const std::string& lock : locks) {
    const size_t count = std::count(sent.begin(), sent.end(), lock);
    if (postgres()) {
      // At least once rather than exactly once, because several of the calls may send the same
      // locking read.
      EXPECT_GE(count, 1u) << lock;
    } else {
      EXPECT_EQ(count, 0u) << lock;
    }
  }
  // A zero count above would also result from slightly different text, so here each statement is
  // searched for the lock clause itself.
  if (!postgres()) {
    for (const std::string& sql : sent) EXPECT_EQ(sql.find("FOR UPDATE"), std::string::npos) << sql;
  }
}

INSTANTIATE_TEST_SUITE_P(Dialects, NodeRunLockDialectTest, ::testing::Values("postgres", "sqlite"));

}  // namespace
}  // namespace zelnor::workflow
