/*
 * Exercises version and run storage against a real PostgreSQL database through the RunsTest
 * fixture. Most tests create rows with CreateWorkflowRun or the fixture's CreateRun, then compare
 * the returned values, the error texts and the row counts. A statement recorder shows which calls
 * must end before any SQL is sent, and it also injects failures at a chosen statement.
 * GuardedRunsTest adds the account-deletion guard to the same store, and one test has the server
 * end the connection in the middle of a creation.
 */
#include "zelnor/workflow/runs/runs.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/at_once.h"
#include "tests/support/statement_pause.h"
#include "tests/support/status_matchers.h"
#include "zelnor/common/plombilling/plombilling.h"
#include "zelnor/database/accounts/accountdeletion/guard.h"
#include "zelnor/database/accounts/accountdeletion/records.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/workspace/projects/records.h"
#include "zelnor/database/workspace/workspaces/records.h"
#include "zelnor/workflow/compiler.h"
#include "zelnor/workflow/input_validation.h"
#include "zelnor/workflow/runs/admission.h"
#include "zelnor/workflow/runs/runs_internal.h"
#include "zelnor/workflow/runs/runs_testing.h"

namespace zelnor::workflow {
namespace {

namespace plombilling = common::plombilling;
using RunsTest = testsupport::RunsTest;
using ::zelnor::testsupport::ErrorOf;

// Builds a snapshot that differs between calls in user and project only, so a mismatch in the
// freeze tests can come from nothing else.
plombilling::Snapshot snapshotFor(int64_t user, const std::string& project) {
  plombilling::Snapshot s;
  s.Version = 1;
  s.KeyID = "key-1";
  s.UserID = user;
  s.GlobalUID = "g-7";
  s.ProjectID = project;
  s.WorkspaceID = "ws-1";
  s.OwnerID = "owner-1";
  s.ProductScope = "PLOM";
  s.UsageScope = "GENERAL";
  return s;
}

// A context whose contract is the snapshot of user 7 in project "P". The principal repeats the
// snapshot's key, user and global id, so the two describe the same caller.
Context billedContext(const Context& ctx) {
  plombilling::Principal p;
  p.KeyID = "key-1";
  p.UserID = 7;
  p.GlobalUID = "g-7";
  return plombilling::WithSnapshot(plombilling::WithPrincipal(ctx, p), snapshotFor(7, "P"));
}

// One creation: the run's user, project and incoming context, whether the context carries a
// contract, and what must be found in the row afterwards.
struct FreezeCase {
  const char* name;
  bool billed;
  int64_t user;
  std::optional<std::string> project;
  const char* context_refs;
  bool ok;
  const char* stored;  // "" for NULL; "snapshot" for the frozen snapshot
};

// Covers both sides of the freeze: a snapshot sent in by the caller never reaches the row, and a
// contract is accepted only for a run of its own user and project.
TEST_F(RunsTest, BillingFreeze) {
  const std::string frozen = *plombilling::Encode(snapshotFor(7, "P"));
  // A snapshot of another user and project. It plays the part of one that the caller put into
  // context_refs, so finding it in a stored row would mean that stripping failed.
  const std::string foreign = *plombilling::Encode(snapshotFor(9, "Z"));
  const std::string with_foreign = R"({"a":1,"plom_billing_snapshot":)" + foreign + "}";
  const std::string only_foreign = R"({"plom_billing_snapshot":)" + foreign + "}";
  // The first case comes back with sorted keys and different spacing because the column is jsonb.
  // The third has nothing left after stripping and is stored as NULL. In the last three the
  // contract is for user 7 in "P", and the run differs in user, in project, or has no project.
  const FreezeCase cases[] = {
      {"no contract keeps the context", false, 7, "P", R"({"b": [1, 2],  "a":1})", true,
       R"({"a": 1, "b": [1, 2]})"},
      {"no contract strips a snapshot", false, 7, "P", with_foreign.c_str(), true, R"({"a": 1})"},
      {"no contract, only a snapshot", false, 7, "P", only_foreign.c_str(), true, ""},
      {"user 7 in P", true, 7, "P", with_foreign.c_str(), true, "snapshot"},
      {"user 8", true, 8, "P", "", false, ""},
      {"project Q", true, 7, "Q", "", false, ""},
      {"no project", true, 7, std::nullopt, "", false, ""},
  };
  int n = 0;
  for (const FreezeCase& c : cases) {
    const std::string id = "run-" + std::to_string(++n);
    CreateWorkflowRunOption opt;
    opt.Run = NewRun(id, "");
    opt.Run->UserID = c.user;
    opt.Run->ProjectID = c.project;
    opt.Run->ContextRefs = orm::Json(c.context_refs);
    // Cleared right before the call, so the count checked below belongs to this creation.
    statements_.Clear();
    Status st = CreateWorkflowRun(*store_, c.billed ? billedContext(ctx_) : ctx_, &opt);
    EXPECT_EQ(st.ok(), c.ok) << c.name << ": " << ErrorOf(st).Text();
    if (!c.ok) {
      EXPECT_TRUE(ErrorOf(st).Is(plombilling::ErrInvalidSnapshot)) << c.name;
      // No statement may be sent, because the freeze runs before the transaction is opened.
      EXPECT_EQ(statements_.Sent(), 0u) << c.name;
      continue;
    }
    WorkflowRunPO stored = ReadRun(id);
    // The snapshot is read back and decoded instead of compared as text, since jsonb does not keep
    // the written spacing or key order.
    if (std::string(c.stored) == "snapshot") {
      Result<std::string> read = plombilling::ReadJSON(stored.ContextRefs.text);
      ZELNOR_ASSERT_OK(read) << c.name;
      Result<plombilling::Snapshot> decoded = plombilling::Decode(*read);
      ZELNOR_ASSERT_OK(decoded) << c.name;
      EXPECT_EQ(*decoded, snapshotFor(7, "P")) << c.name;
      // The caller's own key must survive next to the frozen snapshot.
      EXPECT_NE(stored.ContextRefs.text.find(R"("a": 1)"), std::string::npos) << c.name;
    } else {
      EXPECT_EQ(stored.ContextRefs.text, c.stored) << c.name;
    }
  }
  (void)frozen;
  // An array cannot carry a snapshot key, so it is refused even without a contract: stripping runs
  // first in both cases.
  CreateWorkflowRunOption not_object;
  not_object.Run = NewRun("run-array", "");
  not_object.Run->ContextRefs = orm::Json("[1]");
  Status st = CreateWorkflowRun(*store_, ctx_, &not_object);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(),
            "invalid plom billing snapshot: execution context must be an object");
}

// Pins the error prefixes callers may see and shows that a failed creation leaves no partial rows,
// whether the failure comes from the precondition, the run row or the node rows.
TEST_F(RunsTest, CreationWrappingsAndUniqueKeys) {
  CreateWorkflowRunOption refused;
  refused.Run = NewRun("run-1");
  refused.NodeRuns.push_back(NewNode("run-1", "A"));
  // The precondition's text must appear behind two prefixes, one added inside the transaction and
  // one outside it.
  refused.BeforeCreate = [](const orm::Session&) -> Status { return Error::New("not yet"); };
  Status st = CreateWorkflowRun(*store_, ctx_, &refused);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "create workflow run: create workflow run precondition: not yet");
  EXPECT_EQ(CountRows("workflow_runs"), 0);

  // A null option is refused before the transaction, hence the single prefix.
  Status missing = CreateWorkflowRun(*store_, ctx_, nullptr);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Text(), "create workflow run: run is required");

  ZELNOR_ASSERT_OK(CreateRun("run-1", {"A"}));
  WorkflowRunPO first = ReadRun("run-1");
  CreateWorkflowRunOption again;
  again.Run = NewRun("run-1", "");
  // The second run-1 differs in status, so the check after the refusal would notice if the insert
  // had overwritten the first row.
  again.Run->Status = "running";
  st = CreateWorkflowRun(*store_, ctx_, &again);
  ASSERT_FALSE(st.ok());
  // 23505 is PostgreSQL's unique violation; it must still be readable through the two wrappings.
  EXPECT_EQ(orm::SqlState(st.error()), "23505");
  EXPECT_TRUE(st.error().Text().starts_with("create workflow run: create workflow run row: "));
  EXPECT_EQ(ReadRun("run-1").Status, first.Status);

  CreateWorkflowRunOption twin_nodes;
  twin_nodes.Run = NewRun("run-2", "");
  twin_nodes.NodeRuns.push_back(NewNode("run-2", "A"));
  // The twin gets its own NodeRunID and idempotency key, so the violation has to come from what
  // the two rows still share, the same node in the same run.
  WorkflowNodeRunPO twin = NewNode("run-2", "A");
  twin.NodeRunID = "other-id";
  twin.IdempotencyKey = "other-key";
  twin_nodes.NodeRuns.push_back(twin);
  st = CreateWorkflowRun(*store_, ctx_, &twin_nodes);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(orm::SqlState(st.error()), "23505");
  EXPECT_TRUE(st.error().Text().starts_with("create workflow run: create workflow node runs: "));
  // Still one run: the run-2 row had been inserted before its nodes failed, and the rollback took
  // it away.
  EXPECT_EQ(CountRows("workflow_runs"), 1);
}

// The run store with the account-deletion guard on, over project "proj" (user 7, workspace
// "ws-1") and project "proj-9" (user 9, no workspace).
class GuardedRunsTest : public RunsTest {
 protected:
  // Leaves early when the base fixture skipped or failed, since there is then no database to
  // prepare.
  void SetUp() override {
    RunsTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE((db_.AutoMigrate<database::AccountDeletionFencePO, database::ProjectPO,
                                 database::WorkspacePO>(ctx_)
                     .ok()));
    SeedProject("proj", 7, "ws-1");
    SeedProject("proj-9", 9, "");
    // Creation takes the fenced branch only if the store holds a handle and that handle has its
    // guards enabled, so the guards are switched on first and the handle is then given to the
    // store.
    guarded_ = database::Database(db_, false);
    ZELNOR_ASSERT_OK(guarded_.EnableAccountDeletionGuards(ctx_));
    SetAccountDeletionDatabase(store_.get(), guarded_);
    statements_.Clear();
  }
  // An empty workspace makes the guard fall back to the project's owner, which the "proj-9" case
  // relies on.
  void SeedProject(const std::string& id, int64_t owner, const std::string& workspace) {
    database::ProjectPO p;
    p.ProjectID = id;
    p.UserID = owner;
    p.OstrandeWorkspaceID = workspace;
    ZELNOR_ASSERT_OK(db_.Create(ctx_, &p));
  }

  // Kept as a member because the test also installs its fences through it.
  database::Database guarded_;
};

// A run is created only while neither its user nor its project is being deleted; a refused
// creation writes nothing.
TEST_F(GuardedRunsTest, CreationRefusesAScopeBeingDeleted) {
  // The users and workspaces being deleted, the run to create, and the expected outcome.
  struct Case {
    const char* name;
    std::vector<int64_t> fenced_users;
    std::vector<std::string> fenced_workspaces;
    int64_t user;
    std::optional<std::string> project;
    const char* error;  // nullptr: created; "deleting": ErrAccountDeleting
  };
  // In the "proj-9" case the run's user 7 is not fenced; the refusal comes from user 9, who owns
  // the project and stands in for the workspace it lacks. The "another user fenced" case shows
  // that unrelated fences do not block a run.
  const Case cases[] = {
      {"nothing fenced", {}, {}, 7, "proj", nullptr},
      {"a fenced user", {7}, {}, 7, "proj", "deleting"},
      {"a fenced workspace of the project", {}, {"ws-1"}, 7, "proj", "deleting"},
      {"a fenced owner of a project without a workspace", {9}, {}, 7, "proj-9", "deleting"},
      {"another user fenced", {8}, {"ws-2"}, 7, "proj", nullptr},
      {"no project",
       {},
       {},
       7,
       std::nullopt,
       "create workflow run: account deletion run scope unavailable"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fences of the previous case would otherwise still block this one.
    ZELNOR_ASSERT_OK(db_.Exec(ctx_, "DELETE FROM account_deletion_fences"));
    if (!c.fenced_users.empty() || !c.fenced_workspaces.empty()) {
      ZELNOR_ASSERT_OK(database::InstallAccountDeletionFences(guarded_, ctx_, "op", c.fenced_users,
                                                              {}, {}, c.fenced_workspaces));
    }
    // Counts are taken per case because the accepted cases leave their rows behind.
    const int64_t runs_before = CountRows("workflow_runs");
    const int64_t nodes_before = CountRows("workflow_node_runs");
    const std::string id = "run-g" + std::to_string(++n);
    CreateWorkflowRunOption opt;
    opt.Run = NewRun(id, "");
    opt.Run->UserID = c.user;
    opt.Run->ProjectID = c.project;
    opt.NodeRuns.push_back(NewNode(id, "A"));
    Status st = CreateWorkflowRun(*store_, ctx_, &opt);
    if (c.error == nullptr) {
      ZELNOR_EXPECT_OK(st);
      EXPECT_EQ(CountRows("workflow_runs"), runs_before + 1);
      EXPECT_EQ(CountRows("workflow_node_runs"), nodes_before + 1);
      continue;
    }
    ASSERT_FALSE(st.ok());
    // ErrAccountDeleting is matched with Is, because creation wraps it; the scope error is
    // compared as full text to pin its prefix.
    if (std::string(c.error) == "deleting") {
      EXPECT_TRUE(st.error().Is(database::ErrAccountDeleting)) << st.error().Text();
    } else {
      EXPECT_EQ(st.error().Text(), c.error);
    }
    // Neither the run nor its node may remain after a refusal.
    EXPECT_EQ(CountRows("workflow_runs"), runs_before);
    EXPECT_EQ(CountRows("workflow_node_runs"), nodes_before);
  }
}

// Every statement of a creation fails in turn: nothing is written, nothing reported, and the
// creation then succeeds.
TEST_F(RunsTest, CreationFailingAtEachStatementChangesNothing) {
  SeedCanvas("canvas-ref", "proj");
  statements_.Clear();
  // A successful creation first, to learn how many statements one takes. It has its own canvas, so
  // it does not share one with the runs created in the loop.
  ZELNOR_ASSERT_OK(CreateRun("ref", {"A", "B"}, "canvas-ref"));
  const size_t statements = statements_.Sent();
  // A lower bound that keeps the loop from passing with hardly any statement to fail.
  ASSERT_GE(statements, 7u);
  const int64_t runs = CountRows("workflow_runs");
  const int64_t nodes = CountRows("workflow_node_runs");
  // n is the position of the failing statement, starting at 1. The same run id is used in each
  // round, which works only if the round before left nothing behind.
  for (size_t n = 1; n <= statements; ++n) {
    statements_.Clear();
    reporter_->Clear();
    statements_.FailAt(n, Error::New("injected"));
    Status st = CreateRun("run-f", {"A", "B"});
    ASSERT_FALSE(st.ok()) << n;
    // The injected text must show through the wrapping, which proves that this failure ended the
    // creation and not some other one.
    EXPECT_NE(st.error().Text().find("injected"), std::string::npos) << n;
    EXPECT_EQ(CountRows("workflow_runs"), runs) << n;
    EXPECT_EQ(CountRows("workflow_node_runs"), nodes) << n;
    // A rolled-back creation must not report anything either.
    EXPECT_TRUE(reporter_->Samples().empty()) << n;
  }
  // The same creation without an injected failure succeeds and adds its two nodes, so the refusals
  // above came from the injection.
  ZELNOR_ASSERT_OK(CreateRun("run-f", {"A", "B"}));
  EXPECT_EQ(CountRows("workflow_node_runs"), nodes + 2);
}

// Ends the server process of a creation between its run row and its node rows, to show that losing
// the connection rolls back like an ordinary error.
TEST_F(RunsTest, CreationWhoseBackendIsTerminatedChangesNothing) {
  ::zelnor::testsupport::StatementPause at_nodes(
      ::zelnor::testsupport::NthStatement("INSERT INTO \"workflow_node_runs\"", 1));
  // The creation gets a session of its own with the pausing observer, so the fixture's session
  // stays free to look at the server and end the other one.
  orm::Options options;
  options.observer = at_nodes.Observer();
  Result<orm::Session> session = OpenSession(options);
  ZELNOR_ASSERT_OK(session);
  Store store(*session);
  Status st;
  // Runs on its own thread because it blocks at the node insert until Release is called.
  std::thread creator([&] {
    CreateWorkflowRunOption opt;
    opt.Run = NewRun("run-t");
    opt.NodeRuns.push_back(NewNode("run-t", "A"));
    st = CreateWorkflowRun(store, ctx_, &opt);
  });
  // From here on the run row is inserted but not committed.
  ASSERT_TRUE(at_nodes.WaitReached());
  // The paused creation shows up as "idle in transaction": its last statement has finished and the
  // next has not been sent. The query leaves out its own process, and the size check makes sure
  // that exactly one session was hit.
  Result<orm::ResultSet> killed = db_.Query(
      ctx_,
      "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = current_database() "
      "AND state = 'idle in transaction' AND pid <> pg_backend_pid()");
  ZELNOR_ASSERT_OK(killed);
  ASSERT_EQ(killed->size(), 1u);
  // Release has to come before join, otherwise the creator would wait at the insert and the test
  // at the join.
  at_nodes.Release();
  creator.join();
  // st is written by the creator thread and is read only after the join.
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Text().starts_with("create workflow run: ")) << st.error().Text();
  EXPECT_EQ(CountRows("workflow_runs"), 0);
  // The same run id can be used again, so nothing of the ended transaction was kept.
  ZELNOR_ASSERT_OK(CreateRun("run-t", {"A"}));
  EXPECT_EQ(CountRows("workflow_node_runs"), 1);
}

// Thread lookups return the newest duplicate, project lookups the oldest one outside a thread.
// Both kinds of run share "client-1", so each lookup also has to leave out the other's rows.
TEST_F(RunsTest, LookupsPickTheNewestAndTheOldest) {
  const char* order[] = {"a", "b", "c"};
  for (const char* suffix : order) {
    CreateWorkflowRunOption opt;
    opt.Run = NewRun(std::string("thread-run-") + suffix, "");
    opt.Run->ThreadID = "t-1";
    opt.Run->ClientRunID = "client-1";
    ZELNOR_ASSERT_OK(CreateWorkflowRun(*store_, ctx_, &opt));
    CreateWorkflowRunOption loose;
    loose.Run = NewRun(std::string("loose-run-") + suffix, "");
    loose.Run->ClientRunID = "client-1";
    // The oldest loose run gets an empty thread id instead of the default. As it is the expected
    // answer below, the lookup has to treat an empty thread id as no thread.
    if (std::string(suffix) == "a") loose.Run->ThreadID = "";
    ZELNOR_ASSERT_OK(CreateWorkflowRun(*store_, ctx_, &loose));
  }
  Result<std::optional<WorkflowRunPO>> newest =
      GetWorkflowRunByClientRunID(*store_, ctx_, "t-1", "client-1");
  ASSERT_TRUE(newest.has_value() && newest->has_value());
  EXPECT_EQ((*newest)->WorkflowRunID, "thread-run-c");  // same instant: the highest id
  Result<std::optional<WorkflowRunPO>> oldest =
      GetWorkflowRunByProjectClientRunID(*store_, ctx_, "proj", "canvas", "src", "client-1");
  ASSERT_TRUE(oldest.has_value() && oldest->has_value());
  EXPECT_EQ((*oldest)->WorkflowRunID, "loose-run-a");
  Result<std::optional<WorkflowRunPO>> by_id = GetWorkflowRunByID(*store_, ctx_, "loose-run-b");
  ASSERT_TRUE(by_id.has_value() && by_id->has_value());
  // Ids are compared as given: a trailing space is not trimmed and finds nothing.
  Result<std::optional<WorkflowRunPO>> padded =
      GetWorkflowRunByClientRunID(*store_, ctx_, "t-1", "client-1 ");
  ZELNOR_ASSERT_OK(padded);
  EXPECT_FALSE(padded->has_value());
}

// Reads answer a blank id with an empty result, while the publish and the context binding answer
// with an error. None of them may reach the database.
TEST_F(RunsTest, BlankIdsAnswerNothingWithoutAStatement) {
  const std::string blanks[] = {"", "  "};
  for (const std::string& b : blanks) {
    statements_.Clear();
    EXPECT_FALSE(GetWorkflowRunByID(*store_, ctx_, b)->has_value());
    EXPECT_FALSE(GetWorkflowRunByClientRunID(*store_, ctx_, b, "c")->has_value());
    EXPECT_FALSE(GetWorkflowRunByClientRunID(*store_, ctx_, "t", b)->has_value());
    EXPECT_FALSE(GetWorkflowRunByProjectClientRunID(*store_, ctx_, b, "s", "s", "c")->has_value());
    EXPECT_FALSE(GetWorkflowRunByProjectClientRunID(*store_, ctx_, "p", "s", "s", b)->has_value());
    EXPECT_FALSE(GetWorkflowVersion(*store_, ctx_, b, 1)->has_value());
    EXPECT_TRUE(ListRunsForAgentProjection(*store_, ctx_, b)->empty());
    EXPECT_TRUE(ListRunsPageForAgentProjection(*store_, ctx_, b, "", 10)->empty());
    EXPECT_TRUE(ListNodesForAgentProjection(*store_, ctx_, b)->empty());
    EXPECT_TRUE(ListNodeAttemptsForAgentProjection(*store_, ctx_, b)->empty());
    // The publish reports a blank id as record not found, unlike an unknown workflow id, which it
    // accepts without an error.
    Status publish = MarkWorkflowVersionPublished(*store_, ctx_, b, 1);
    EXPECT_TRUE(ErrorOf(publish).Is(orm::ErrRecordNotFound));
    Result<MergeWorkflowRunContextResult> merge =
        MergeWorkflowRunContextObject(*store_, ctx_, b, "k", orm::Json("1"));
    ASSERT_FALSE(merge.has_value());
    EXPECT_EQ(merge.error().Text(),
              "workflow run context binding requires a store, run id and key");
    // The run id is given here and the key is blank, so this reaches the other half of the
    // binding's check.
    EXPECT_FALSE(
        MergeWorkflowRunContextObject(*store_, ctx_, "run", b, orm::Json("1")).has_value());
    EXPECT_EQ(statements_.Sent(), 0u) << "'" << b << "'";
  }
}

// A context that is already canceled must stop the calls before SQL, with a cause that is still
// recognizable through their wrapping.
TEST_F(RunsTest, CanceledContextSendsNothing) {
  auto [canceled, cancel] = WithCancel(ctx_);
  cancel();
  statements_.Clear();
  // Creates run-x with the live context, so the canceled lookups below are not failing for want of
  // a row. The recorder is cleared again because this creation does send statements.
  EXPECT_TRUE(ErrorOf(CreateRun("run-x", {"A"})).IsNil());  // the live context still works
  statements_.Clear();
  CreateWorkflowRunOption opt;
  opt.Run = NewRun("run-y");
  opt.NodeRuns.push_back(NewNode("run-y", "A"));
  // Each error is collected first and checked afterwards, so a failure message can name the call
  // by its index.
  std::vector<Error> errs = {
      ErrorOf(CreateWorkflowRun(*store_, canceled, &opt)),
      ErrorOf(GetWorkflowRunByID(*store_, canceled, "run-x")),
      ErrorOf(ListWorkflowRuns(*store_, canceled, nullptr)),
      ErrorOf(ListWorkflowVersions(*store_, canceled, nullptr)),
      ErrorOf(MarkWorkflowVersionPublished(*store_, canceled, "wf", 1)),
      ErrorOf(MergeWorkflowRunContextObject(*store_, canceled, "run-x", "k", orm::Json("1"))),
      ErrorOf(ListNodesForAgentProjection(*store_, canceled, "run-x")),
  };
  for (size_t i = 0; i < errs.size(); ++i) {
    EXPECT_TRUE(errs[i].Is(context::Canceled)) << i << ": " << errs[i].Text();
  }
  EXPECT_EQ(statements_.Sent(), 0u);
}

// The invocation filter must treat "_", "%" and "!" in an id as plain characters.
TEST_F(RunsTest, InvocationFilterMatchesTheIdLiterally) {
  EXPECT_EQ(escapeWorkflowRunLikePattern("a!b%c_d"), "a!!b!%c!_d");
  EXPECT_EQ(escapeWorkflowRunLikePattern(""), "");
  // The ids are chosen to be caught by a missing escape: "_" as a wildcard would let "inv_1" match
  // "invX1:workflow:abc", and "%" would let "inv%" match several others.
  const char* ids[] = {"inv_1",       "inv_1:workflow:abc", "invX1:workflow:abc",
                       "inv_1:other", "inv!1:workflow:x",   "inv%:workflow:y"};
  int n = 0;
  for (const char* id : ids) {
    CreateWorkflowRunOption opt;
    opt.Run = NewRun("run-" + std::to_string(++n), "");
    opt.Run->ClientRunID = id;
    ZELNOR_ASSERT_OK(CreateWorkflowRun(*store_, ctx_, &opt));
  }
  struct LikeCase {
    const char* invocation;
    std::vector<std::string> want;
  };
  // The expected lists are in list order, newest first, so the run created second stands before
  // the first. The padded case shows the trimming. "inv" finds nothing because a name must be
  // equal to it or continue with ":workflow:".
  const LikeCase cases[] = {
      {"inv_1", {"inv_1:workflow:abc", "inv_1"}},
      {"  inv_1 ", {"inv_1:workflow:abc", "inv_1"}},
      {"inv!1", {"inv!1:workflow:x"}},
      {"inv%", {"inv%:workflow:y"}},
      {"inv", {}},
  };
  for (const LikeCase& c : cases) {
    ListWorkflowRunsOption opt;
    opt.ClientInvocationID = c.invocation;
    Result<Page<WorkflowRunPO>> page = ListWorkflowRuns(*store_, ctx_, &opt);
    ZELNOR_ASSERT_OK(page) << c.invocation;
    std::vector<std::string> got;
    for (const WorkflowRunPO& r : page->Items) got.push_back(r.ClientRunID);
    EXPECT_EQ(got, c.want) << c.invocation;
    // Total comes from a separate count, which has to apply the same filter.
    EXPECT_EQ(page->Total, static_cast<int64_t>(c.want.size())) << c.invocation;
  }
}

// Five runs share one creation time, so a page order built on time alone could repeat or skip some
// of them.
TEST_F(RunsTest, ListPagesDoNotOverlapWhenTimesTie) {
  for (int i = 1; i <= 5; ++i) ZELNOR_ASSERT_OK(CreateRun("run-" + std::to_string(i), {}));
  // run-6 is one second younger and has no canvas: it must lead the list, and it must drop out of
  // the canvas filter below.
  clock_.Advance(std::chrono::seconds(1));
  ZELNOR_ASSERT_OK(CreateRun("run-6", {}, ""));
  std::vector<std::string> seen;
  // Offsets 0, 2 and 4 with a limit of 2 cover the six runs in three pages.
  for (int offset = 0; offset < 6; offset += 2) {
    ListWorkflowRunsOption opt;
    opt.ProjectID = "proj";
    opt.Offset = offset;
    opt.Limit = 2;
    Result<Page<WorkflowRunPO>> page = ListWorkflowRuns(*store_, ctx_, &opt);
    ZELNOR_ASSERT_OK(page);
    // Total stays 6 on each page, since it ignores offset and limit.
    EXPECT_EQ(page->Total, 6);
    for (const WorkflowRunPO& r : page->Items) seen.push_back(r.WorkflowRunID);
  }
  // run-6 comes first by time; the other five follow by descending id.
  EXPECT_EQ(seen, (std::vector<std::string>{"run-6", "run-5", "run-4", "run-3", "run-2", "run-1"}));
  ListWorkflowRunsOption canvas_only;
  canvas_only.CanvasID = "canvas-1";
  canvas_only.UserID = 7;
  // Two filters together: the five runs on the default canvas, without run-6.
  EXPECT_EQ(ListWorkflowRuns(*store_, ctx_, &canvas_only)->Total, 5);
}

// The first value bound to a key stays. The test then walks through contexts and values the
// binding cannot work with.
TEST_F(RunsTest, ContextBindingIsWriteOnce) {
  ZELNOR_ASSERT_OK(CreateRun("run-1", {}));
  Result<MergeWorkflowRunContextResult> first =
      MergeWorkflowRunContextObject(*store_, ctx_, "run-1", "approval", orm::Json(R"({"id":1})"));
  ZELNOR_ASSERT_OK(first);
  EXPECT_TRUE(first->Bound);
  EXPECT_TRUE(first->Existing.empty());
  Result<MergeWorkflowRunContextResult> second =
      MergeWorkflowRunContextObject(*store_, ctx_, "run-1", "approval", orm::Json(R"({"id":2})"));
  // The second call succeeds although it binds nothing; Bound and Existing tell the caller that an
  // earlier value stands.
  ZELNOR_ASSERT_OK(second);
  EXPECT_FALSE(second->Bound);
  EXPECT_EQ(second->Existing.text, R"({"id":1})");
  // Read from the row itself, to show that the second value was not written.
  EXPECT_EQ(ReadRun("run-1").ContextRefs.text, R"({"approval": {"id": 1}})");

  // Valid UTF-8 but not JSON: it passes the text check and fails when the merged object is
  // encoded, before the update.
  Result<MergeWorkflowRunContextResult> invalid =
      MergeWorkflowRunContextObject(*store_, ctx_, "run-1", "other", orm::Json("{bad"));
  ASSERT_FALSE(invalid.has_value());
  EXPECT_TRUE(invalid.error().Text().starts_with("encode workflow run context_refs: "));

  // Written by SQL directly, because creation would refuse a context that is not an object.
  ZELNOR_ASSERT_OK(db_.Exec(
      ctx_, "UPDATE workflow_runs SET context_refs = '[1]' WHERE workflow_run_id = 'run-1'"));
  Result<MergeWorkflowRunContextResult> array =
      MergeWorkflowRunContextObject(*store_, ctx_, "run-1", "approval", orm::Json("1"));
  ASSERT_FALSE(array.has_value());
  EXPECT_TRUE(array.error().Text().starts_with("decode workflow run context_refs: "))
      << array.error().Text();

  // A stored JSON null counts as an empty context, so the binding goes through.
  ZELNOR_ASSERT_OK(db_.Exec(
      ctx_, "UPDATE workflow_runs SET context_refs = 'null' WHERE workflow_run_id = 'run-1'"));
  EXPECT_TRUE(MergeWorkflowRunContextObject(*store_, ctx_, "run-1", "k", orm::Json("true"))->Bound);

  Result<MergeWorkflowRunContextResult> missing =
      MergeWorkflowRunContextObject(*store_, ctx_, "run-none", "k", orm::Json("1"));
  ASSERT_FALSE(missing.has_value());
  // Compared for equality: the record-not-found error arrives without a prefix.
  EXPECT_EQ(missing.error(), orm::ErrRecordNotFound);
}

// Whatever the compiler accepts, the version store keeps: drafts holding what a stored plan could
// not (a NUL character in a text, a "\u0000" escape or bytes that are not UTF-8 in a kept member)
// are refused by the compiler as validation errors, and the others' plans store.
TEST_F(RunsTest, CompiledPlansStore) {
  // One edit of a small valid draft, with the field the compiler must name when it refuses the
  // result.
  struct Case {
    const char* name;
    std::string field;  // the refused draft's field; empty: the plan compiles and stores
    std::function<void(GraphDraft&)> edit;
  };
  auto node = [](GraphDraft& d, size_t i) -> GraphDraftNode& { return d.Nodes.at(i); };
  // The length is given explicitly, since a plain literal would end at the NUL and give an empty
  // string.
  const std::string nul("\0", 1);
  const std::vector<Case> cases = {
      {"a plain draft", "", [](GraphDraft&) {}},
      {"an id with bytes that are not UTF-8 (written as U+FFFD)", "",
       [&](GraphDraft& d) {
         // The edge is renamed along with the node, so the draft still connects two existing nodes
         // and the id is the only thing being tested.
         node(d, 1).ID = "b\xff";
         d.Edges[0].Target = "b\xff";
       }},
      {"a NUL in a node id", "id",
       [&](GraphDraft& d) {
         // Node and edge change together here too; otherwise a dangling edge could be the reason
         // for the refusal.
         node(d, 1).ID = "b" + nul;
         d.Edges[0].Target = "b" + nul;
       }},
      {"a NUL in a node type", "node_type",
       [&](GraphDraft& d) { node(d, 0).NodeType = "task" + nul; }},
      {"a NUL in a node interface", "node_interface",
       [&](GraphDraft& d) { node(d, 0).NodeInterface = "x.custom" + nul; }},
      {"a NUL escape in input refs", "input_refs",
       [&](GraphDraft& d) { node(d, 0).InputRefs = RawMessage(R"({"p":"x\u0000y"})"); }},
      {"bytes that are not UTF-8 in input refs", "input_refs",
       [&](GraphDraft& d) { node(d, 0).InputRefs = RawMessage("{\"p\":\"x\xffy\"}"); }},
      {"an unpaired surrogate escape in input refs", "input_refs",
       [&](GraphDraft& d) { node(d, 0).InputRefs = RawMessage(R"({"p":"\ud800x"})"); }},
      {"a surrogate pair in input refs", "",
       [&](GraphDraft& d) {
         node(d, 0).InputRefs = RawMessage(R"({"p":"\ud83d\ude00 \\u0000"})");
       }},
      {"a NUL escape in a policy", "policy",
       [&](GraphDraft& d) { node(d, 0).Policy = RawMessage(R"({"retry":"\u0000"})"); }},
      {"bytes that are not UTF-8 in a policy", "policy",
       [&](GraphDraft& d) { node(d, 0).Policy = RawMessage("\"\xc3\""); }},
      {"a NUL escape in a condition", "edges.condition",
       [&](GraphDraft& d) { d.Edges[0].Condition = RawMessage(R"({"when":"\u0000"})"); }},
      {"a NUL in a source handle", "edges.sourceHandle",
       [&](GraphDraft& d) { d.Edges[0].SourceHandle = "out" + nul; }},
      {"a NUL in a run-input read's key", "reads.k",
       [&](GraphDraft& d) {
         // The NUL is in the key being read, so the error can name the input "k" it belongs to.
         WorkflowStateRead read;
         read.Source = "run_input";
         read.Key = "k" + nul;
         node(d, 0).Reads["k"] = read;
       }},
      {"a NUL in a read's input key", "reads",
       [&](GraphDraft& d) {
         // Here the NUL is in the input's own name, and the reported field stops at "reads".
         WorkflowStateRead read;
         read.Source = "run_input";
         read.Key = "k";
         node(d, 0).Reads["k" + nul] = read;
       }},
  };
  int64_t version = 0;
  // Stores a compiled plan under the current version number. It captures version by reference, so
  // the row carries the same number the plan was compiled with.
  auto store = [&](const CompileResult& compiled) {
    WorkflowVersionPO row;
    row.WorkflowID = "wf-store";
    row.Version = version;
    row.OwnerType = "user";
    row.OwnerID = "7";
    row.CompiledPlan = orm::Json(EncodeCompiledPlan(compiled.Plan).value());
    row.PlanChecksum = compiled.Checksum;
    row.Status = "draft";
    return CreateWorkflowVersion(*store_, ctx_, &row);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GraphDraft draft;
    // Each case starts from a fresh draft of two task nodes joined by one edge, so edits do not
    // add up.
    draft.Nodes.resize(2);
    draft.Nodes[0].ID = "a";
    draft.Nodes[1].ID = "b";
    draft.Nodes[0].NodeType = draft.Nodes[1].NodeType = "task";
    draft.Nodes[0].InputRefs = RawMessage(R"({"p": "<x>"})");
    draft.Edges.resize(1);
    draft.Edges[0].Source = "a";
    draft.Edges[0].Target = "b";
    c.edit(draft);
    // The number goes up per case, which keeps the stored rows of one workflow apart.
    const CompileOption option{"wf-store", ++version};
    Result<CompileResult> compiled = CompileGraphDraft(&draft, &option);
    if (c.field.empty()) {
      ASSERT_TRUE(compiled) << compiled.error().Text();
      Status stored = store(*compiled);
      ZELNOR_EXPECT_OK(stored) << ErrorOf(stored).Text();
      continue;
    }
    // Accepting a draft that should be refused is the failure here; the plan is then stored just
    // to show in the message what the database says about it.
    if (compiled) {
      ADD_FAILURE() << "compiled, and storing it says: " << ErrorOf(store(*compiled)).Text();
      continue;
    }
    // The refusal has to be a validation error that names the field, not some other compile error.
    const InputValidationError* invalid = compiled.error().As<InputValidationError>();
    ASSERT_NE(invalid, nullptr) << compiled.error().Text();
    EXPECT_EQ(invalid->Field, c.field) << compiled.error().Text();
  }
}

TEST_F(RunsTest, VersionsPublishOnceAndList) {
  // Makes versions 1 and 2 of "wf-a" and version 3 of "wf-b", all drafts.
  for (int v = 1; v <= 3; ++v) {
    WorkflowVersionPO version;
    version.WorkflowID = v == 3 ? "wf-b" : "wf-a";
    version.Version = v;
    version.OwnerType = "user";
    version.OwnerID = "7";
    version.PlanChecksum = "sum";
    version.Status = "draft";
    version.CompileDiagnosticsJSON = orm::Json(R"([{"level":"warn","code":"c","message":"m"}])");
    ZELNOR_ASSERT_OK(CreateWorkflowVersion(*store_, ctx_, &version));
  }
  ZELNOR_ASSERT_OK(MarkWorkflowVersionPublished(*store_, ctx_, "wf-a", 2));
  Result<std::optional<WorkflowVersionPO>> published = GetWorkflowVersion(*store_, ctx_, "wf-a", 2);
  ASSERT_TRUE(published.has_value() && published->has_value());
  EXPECT_EQ((*published)->Status, "published");
  ASSERT_TRUE((*published)->PublishedAt.has_value());
  // The diagnostics were written as JSON and come back as a decoded list on the read version.
  ASSERT_EQ((*published)->CompileDiagnostics.size(), 1u);
  const Time first_publish = *(*published)->PublishedAt;
  // The clock moves on before the second publish, so a rewritten published_at would differ from
  // the first one.
  clock_.Advance(std::chrono::seconds(30));
  ZELNOR_ASSERT_OK(MarkWorkflowVersionPublished(*store_, ctx_, "wf-a", 2));
  // Publishing an unknown workflow changes nothing and is not an error.
  ZELNOR_ASSERT_OK(MarkWorkflowVersionPublished(*store_, ctx_, "wf-none", 1));
  EXPECT_EQ(*(*GetWorkflowVersion(*store_, ctx_, "wf-a", 2))->PublishedAt, first_publish);

  ListWorkflowVersionsOption drafts;
  drafts.Status = "draft";
  Result<Page<WorkflowVersionPO>> page = ListWorkflowVersions(*store_, ctx_, &drafts);
  ZELNOR_ASSERT_OK(page);
  // Version 1 of "wf-a" and version 3 of "wf-b" are still drafts.
  EXPECT_EQ(page->Total, 2);
  ListWorkflowVersionsOption all;
  all.Limit = 2;
  page = ListWorkflowVersions(*store_, ctx_, &all);
  ZELNOR_ASSERT_OK(page);
  // Total counts the three versions although the limit returns two.
  EXPECT_EQ(page->Total, 3);
  ASSERT_EQ(page->Items.size(), 2u);
  EXPECT_EQ(page->Items[0].Version, 2);  // wf-a, newest version first
  EXPECT_EQ(page->Items[1].Version, 1);
}

TEST_F(RunsTest, AgentProjectionReads) {
  EXPECT_TRUE(HasAgentProjectionTables(*store_));
  // Created out of order, so a result sorted by id cannot be mistaken for insertion order.
  for (const char* id : {"run-c", "run-a", "run-b"}) {
    CreateWorkflowRunOption opt;
    opt.Run = NewRun(id, "");
    opt.Run->InitiatorAgentRunID = "agent-1";
    opt.NodeRuns.push_back(NewNode(id, "Z"));
    // The second node differs in name and has attempt 0, so the two node reads each have an order
    // to prove: by creation time and id, and by attempt.
    WorkflowNodeRunPO retry = NewNode(id, "Y");
    retry.Attempt = 0;
    opt.NodeRuns.push_back(retry);
    ZELNOR_ASSERT_OK(CreateWorkflowRun(*store_, ctx_, &opt));
  }
  Result<std::vector<WorkflowRunPO>> all = ListRunsForAgentProjection(*store_, ctx_, "agent-1");
  ZELNOR_ASSERT_OK(all);
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0].WorkflowRunID, "run-a");
  // Asks for one run after "run-a" and gets "run-b": the run given as the cursor is not returned
  // again.
  Result<std::vector<WorkflowRunPO>> page =
      ListRunsPageForAgentProjection(*store_, ctx_, "agent-1", "run-a", 1);
  ZELNOR_ASSERT_OK(page);
  ASSERT_EQ(page->size(), 1u);
  EXPECT_EQ((*page)[0].WorkflowRunID, "run-b");
  Result<std::vector<WorkflowNodeRunPO>> nodes =
      ListNodesForAgentProjection(*store_, ctx_, "run-a");
  ZELNOR_ASSERT_OK(nodes);
  ASSERT_EQ(nodes->size(), 2u);
  EXPECT_EQ((*nodes)[0].NodeID, "Y");  // same instant: node_run_id order
  Result<std::vector<WorkflowNodeRunPO>> attempts =
      ListNodeAttemptsForAgentProjection(*store_, ctx_, "run-a");
  ZELNOR_ASSERT_OK(attempts);
  ASSERT_EQ(attempts->size(), 2u);
  // Attempt 0 leads although its node was inserted second.
  EXPECT_EQ((*attempts)[0].Attempt, 0);
}

}  // namespace
}  // namespace zelnor::workflow
