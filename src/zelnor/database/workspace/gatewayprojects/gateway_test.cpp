/*
 * Tests the creation of a gateway project against a real PostgreSQL database, with the
 * account-deletion guard off and on. The cases start from a consistent set of records, alter what
 * they are about, and then compare the returned error, the statements that were sent and the row
 * counts of the three tables. The fixture records the SQL, which lets the tests check lock order
 * and prove that an early refusal sent nothing. The later tests hand the same call to shared
 * sweeps that inject faults and difficult texts.
 */
#include "zelnor/database/workspace/gatewayprojects/gateway.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/atomicity_sweep.h"
#include "tests/support/database.h"
#include "tests/support/status_matchers.h"
#include "tests/support/store_sweeps.h"
#include "zelnor/capability/workspaceownership/workspaceownership.h"
#include "zelnor/database/accounts/accountdeletion/guard.h"
#include "zelnor/database/accounts/accountdeletion/records.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/workspace/workspaces/records.h"
#include "zelnor/orm/errors.h"

namespace zelnor::database {
namespace {

constexpr std::string_view kIdentityError = "invalid gateway project identity";

// The three records of one new project, consistent with each other.
struct GatewayRecords {
  ProjectPO project;
  ThreadPO thread;
  CanvasPO canvas;
  bool withCanvas = true;

  // Gives the pointer to pass to the call, null meaning no canvas. The canvas member itself stays
  // readable either way, so a test can still look at canvas.ID after passing null.
  CanvasPO* Canvas() { return withCanvas ? &canvas : nullptr; }
};

// The result passes the identity check as it stands for either kind of type, because withCanvas
// follows the type. Only WorkspaceID is set and canvas.ID stays empty, so tests can see what a
// call fills in.
GatewayRecords NewGatewayRecords(std::string type = "workflow_canvas") {
  GatewayRecords r;
  r.project.ProjectID = "p1";
  r.project.UserID = 7;
  r.project.WorkspaceID = "ws-pub";
  r.project.MainThreadID = "t1";
  r.project.Type = type;
  r.project.Title = "new project";
  r.thread.ThreadID = "t1";
  r.thread.UserID = 7;
  r.thread.ProjectID = "p1";
  r.canvas.ThreadID = "t1";
  r.canvas.UserID = 7;
  r.canvas.ProjectID = "p1";
  r.canvas.Name = "Default";
  r.canvas.Properties = orm::Json("{}");
  r.withCanvas = type != "ad_agent";
  return r;
}

// Holds two Database handles over the same session: store_ with the guard off and guarded_ with it
// on. Both see the same tables, so a test can loop over them and expect the same rows.
class GatewayProjectsTest : public testsupport::PostgresSessionTest {
 protected:
  void SetUp() override {
    PostgresSessionTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so without this
    // check the setup would go on without a usable database.
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(
        (db_.AutoMigrate<WorkspacePO, ProjectPO, ThreadPO, CanvasPO, AccountDeletionFencePO>(ctx_)
             .ok()));
    store_ = Database(db_, false);
    guarded_ = Database(db_, false);
    ZELNOR_ASSERT_OK(guarded_.EnableAccountDeletionGuards(ctx_));
    // Drops the statements of the migration and of enabling the guard, so that a test's log begins
    // with its own.
    statements_.Clear();
  }

  // Rows of projects, threads and canvases.
  std::vector<int64_t> Rows() {
    std::vector<int64_t> counts;
    for (const char* table : {"projects", "threads", "canvases"}) {
      Result<int64_t> n = db_.Table(table).Count(ctx_);
      ZELNOR_EXPECT_OK(n);
      // A failed count becomes -1, which cannot be mistaken for an empty table in the comparisons.
      counts.push_back(n.value_or(-1));
    }
    return counts;
  }

  const Context ctx_ = Context::Background();
  Database store_;
  Database guarded_;
};

// Each case spoils one rule of the identity check in records that are otherwise valid. The
// projectID and threadID helpers change an id in all three records at once, so that the id's form
// is at fault and not a mismatch between records.
TEST_F(GatewayProjectsTest, AMismatchedIdentityFailsWithoutAStatement) {
  struct Case {
    std::string name;
    std::string type;
    std::function<void(GatewayRecords&)> change;
    bool nullProject = false;
    bool nullThread = false;
  };
  // The project id, or the thread id, written consistently into all three records.
  const auto projectID = [](std::string id) {
    // The id is captured by value because the returned function runs later, when the helper's
    // parameter is gone.
    return [id](GatewayRecords& r) {
      r.project.ProjectID = r.thread.ProjectID = r.canvas.ProjectID = id;
    };
  };
  const auto threadID = [](std::string id) {
    return [id](GatewayRecords& r) {
      r.thread.ThreadID = r.project.MainThreadID = r.canvas.ThreadID = id;
    };
  };
  const std::vector<Case> cases = {
      {"no project", "canvas", [](GatewayRecords&) {}, true},
      {"no thread", "canvas", [](GatewayRecords&) {}, false, true},
      {"blank project id", "canvas", [](GatewayRecords& r) { r.project.ProjectID = ""; }},
      // Blank or padded ids would store rows that no read by id finds.
      {"white space project id", "canvas", projectID("  ")},
      {"padded project id", "canvas", projectID(" p1")},
      {"no workspace", "canvas", [](GatewayRecords& r) { r.project.WorkspaceID = ""; }},
      {"legacy workspace", "canvas", [](GatewayRecords& r) { r.project.LegacyWorkspaceID = "l"; }},
      {"main thread differs", "canvas", [](GatewayRecords& r) { r.project.MainThreadID = "t2"; }},
      {"owner differs", "canvas", [](GatewayRecords& r) { r.thread.UserID = 8; }},
      {"blank thread id", "canvas", threadID("")},
      {"white space thread id", "canvas", threadID("  ")},
      {"thread of another project", "canvas", [](GatewayRecords& r) { r.thread.ProjectID = "p2"; }},
      {"ad agent with a canvas", "ad_agent", [](GatewayRecords& r) { r.withCanvas = true; }},
      {"workflow canvas without one", "workflow_canvas",
       [](GatewayRecords& r) { r.withCanvas = false; }},
      {"canvas of another project", "canvas", [](GatewayRecords& r) { r.canvas.ProjectID = "p2"; }},
      {"canvas of another thread", "canvas", [](GatewayRecords& r) { r.canvas.ThreadID = "t2"; }},
      {"canvas of another owner", "canvas", [](GatewayRecords& r) { r.canvas.UserID = 8; }},
  };
  // The guarded handle matters here: zero statements on it shows that the check runs before even
  // the fence locks are requested.
  for (const Database* db : {&store_, &guarded_}) {
    for (const Case& c : cases) {
      GatewayRecords r = NewGatewayRecords(c.type);
      c.change(r);
      statements_.Clear();
      Status st = CreateGatewayProjectRecords(*db, ctx_, c.nullProject ? nullptr : &r.project,
                                              c.nullThread ? nullptr : &r.thread, r.Canvas());
      ASSERT_FALSE(st.ok()) << c.name;
      EXPECT_EQ(st.error().Text(), kIdentityError) << c.name;
      EXPECT_EQ(statements_.Sent(), 0u) << c.name;
      // A refused call must not have touched the caller's canvas, since the UUID is assigned only
      // after the check has passed.
      EXPECT_TRUE(r.canvas.ID.empty()) << c.name;
    }
  }
  EXPECT_EQ(Rows(), (std::vector<int64_t>{0, 0, 0}));
}

TEST_F(GatewayProjectsTest, StoresTheRowsInOneTransactionAndFillsTheCanvasID) {
  GatewayRecords r = NewGatewayRecords();
  Status st = CreateGatewayProjectRecords(store_, ctx_, &r.project, &r.thread, r.Canvas());
  ZELNOR_ASSERT_OK(st);
  // Guard off: no lock, one transaction of three inserts.
  const std::vector<std::string> sql = statements_.Sql();
  // Five statements are BEGIN, three inserts and COMMIT; a lock or a separate transaction for one
  // of the rows would change the count.
  ASSERT_EQ(sql.size(), 5u);
  EXPECT_EQ(sql[0], "BEGIN");
  EXPECT_NE(sql[1].find("INSERT INTO \"projects\""), std::string::npos) << sql[1];
  EXPECT_NE(sql[2].find("INSERT INTO \"threads\""), std::string::npos) << sql[2];
  EXPECT_NE(sql[3].find("INSERT INTO \"canvases\""), std::string::npos) << sql[3];
  EXPECT_EQ(sql[4], "COMMIT");

  // A UUID in text form is 32 hex digits and 4 hyphens, which makes 36 characters; the next two
  // checks cover the alphabet and the hyphens.
  ASSERT_EQ(r.canvas.ID.size(), 36u);
  EXPECT_EQ(r.canvas.ID.find_first_not_of("0123456789abcdef-"), std::string::npos) << r.canvas.ID;
  EXPECT_EQ(std::count(r.canvas.ID.begin(), r.canvas.ID.end(), '-'), 4);
  // The test set only WorkspaceID, so this value was written back into the caller's record during
  // the call.
  EXPECT_EQ(r.project.OstrandeWorkspaceID, "ws-pub");
  EXPECT_FALSE(r.canvas.CreatedAt.IsZero());
  CanvasPO stored;
  ZELNOR_ASSERT_OK(db_.Model<CanvasPO>().Where("id = ?", r.canvas.ID).First(ctx_, &stored));
  EXPECT_EQ(stored.ProjectID, "p1");
  EXPECT_EQ(Rows(), (std::vector<int64_t>{1, 1, 1}));

  // An ad-agent project is two rows; a given canvas id is kept.
  GatewayRecords ad = NewGatewayRecords("ad_agent");
  // Fresh ids keep this project clear of the "p1" and "t1" rows stored above. The canvas record
  // needs no matching change because null is passed for it.
  ad.project.ProjectID = ad.thread.ProjectID = "p-ad";
  ad.project.MainThreadID = ad.thread.ThreadID = "t-ad";
  ZELNOR_ASSERT_OK(CreateGatewayProjectRecords(guarded_, ctx_, &ad.project, &ad.thread, nullptr));
  EXPECT_EQ(Rows(), (std::vector<int64_t>{2, 2, 1}));
}

// Rebuilds the lock order from the recorded statements and compares both the kinds of lock and
// their key numbers. The fence keys are shared locks, so creations in one workspace do not block
// each other on them, while the thread's key is exclusive.
TEST_F(GatewayProjectsTest, GuardLocksFenceKeysThenTheThreadKey) {
  GatewayRecords r = NewGatewayRecords();
  r.canvas.ID = "c-given";
  Status st = CreateGatewayProjectRecords(guarded_, ctx_, &r.project, &r.thread, r.Canvas());
  ZELNOR_ASSERT_OK(st);
  EXPECT_EQ(r.canvas.ID, "c-given");

  std::vector<int64_t> want;
  // The expected numbers come from the same key helpers and in the order UniqueDeletionKeys
  // returns, so the list does not depend on which of the two keys sorts first.
  for (const std::string& key : UniqueDeletionKeys(
           {DeletionFenceKey("user", "7"), DeletionFenceKey("workspace", "ws-pub")})) {
    want.push_back(DeletionFenceLockID(key));
  }
  want.push_back(DeletionFenceLockID(DeletionFenceKey("thread-write", "t1")));
  std::vector<int64_t> locked;
  std::vector<std::string> order;  // locks, the savepoint and the inserts as they were sent
  for (const auto& s : statements_.Statements()) {
    // The shared form has to be tested first: "pg_advisory_xact_lock" is a prefix of its name, so
    // the other branch would match it as well and count it as exclusive.
    if (s.sql.find("pg_advisory_xact_lock_shared") != std::string::npos) {
      order.push_back("shared");
      locked.push_back(s.args.at(0).int_value());
    } else if (s.sql.find("pg_advisory_xact_lock") != std::string::npos) {
      order.push_back("exclusive");
      locked.push_back(s.args.at(0).int_value());
    } else if (s.sql.rfind("SAVEPOINT", 0) == 0) {
      order.push_back("savepoint");
    } else if (s.sql.rfind("INSERT", 0) == 0) {
      order.push_back("insert");
    }
  }
  // The savepoint stands after the two fence locks because the guard's transaction is already open
  // when the nested one begins. Rolling back to it would release the thread's lock but keep the
  // fence locks.
  EXPECT_EQ(order, (std::vector<std::string>{"shared", "shared", "savepoint", "exclusive", "insert",
                                             "insert", "insert"}));
  EXPECT_EQ(locked, want);
  EXPECT_EQ(Rows(), (std::vector<int64_t>{1, 1, 1}));
}

// Makes the call fail at different stages and expects the counts to return to {0, 0, 1} each time,
// where the 1 is the canvas stored up front under "c-dup".
TEST_F(GatewayProjectsTest, AFailureLeavesNoRow) {
  // A canvas id already taken, with the guard on and off.
  CanvasPO taken;
  taken.ID = "c-dup";
  taken.Name = "other";
  taken.ThreadID = "t-other";
  taken.Properties = orm::Json("{}");
  ZELNOR_ASSERT_OK(db_.Create(ctx_, &taken));
  for (const Database* db : {&store_, &guarded_}) {
    GatewayRecords r = NewGatewayRecords();
    // The canvas is inserted last, so the project and thread rows are already in the transaction
    // when the duplicate key stops it. That makes the zero counts a test of the rollback.
    r.canvas.ID = "c-dup";
    Status st = CreateGatewayProjectRecords(*db, ctx_, &r.project, &r.thread, r.Canvas());
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(IsUniqueConstraintViolation(st.error())) << st.error().Text();
    EXPECT_EQ(Rows(), (std::vector<int64_t>{0, 0, 1}));
  }

  // An error at the canvas insert comes back unchanged; the assigned id stays in the record.
  GatewayRecords r = NewGatewayRecords();
  statements_.Clear();
  statements_.FailAt(4, Errorf("injected at the canvas insert"));  // BEGIN, 3 inserts
  Status st = CreateGatewayProjectRecords(store_, ctx_, &r.project, &r.thread, r.Canvas());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "injected at the canvas insert");
  EXPECT_EQ(r.canvas.ID.size(), 36u);
  EXPECT_EQ(Rows(), (std::vector<int64_t>{0, 0, 1}));

  // The project's insert hook refuses its workspace: its error comes back unchanged.
  struct HookCase {
    // Both cases pass the identity check, which asks only that one of the two ids is set and that
    // the texts are storable. The refusal therefore comes from the insert, inside the transaction.
    std::string ostrande, workspace;
    Error want;
  };
  for (const HookCase& c :
       {HookCase{"ws-a", "ws-b", workspaceownership::ErrWorkspaceSelectionConflict},
        HookCase{"", "bad workspace", workspaceownership::ErrWorkspaceSelectionInvalid}}) {
    for (const Database* db : {&store_, &guarded_}) {
      GatewayRecords h = NewGatewayRecords();
      h.project.OstrandeWorkspaceID = c.ostrande;
      h.project.WorkspaceID = c.workspace;
      st = CreateGatewayProjectRecords(*db, ctx_, &h.project, &h.thread, h.Canvas());
      ASSERT_FALSE(st.ok()) << c.workspace;
      EXPECT_TRUE(st.error().Is(c.want)) << st.error().Text();
      EXPECT_EQ(Rows(), (std::vector<int64_t>{0, 0, 1}));
    }
  }

  // A fenced workspace: ErrAccountDeleting, nothing written.
  ZELNOR_ASSERT_OK(InstallAccountDeletionFences(guarded_, ctx_, "op", {}, {}, {},
                                                std::vector<std::string>{"ws-pub"}));
  GatewayRecords fenced = NewGatewayRecords();
  st =
      CreateGatewayProjectRecords(guarded_, ctx_, &fenced.project, &fenced.thread, fenced.Canvas());
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Is(ErrAccountDeleting)) << st.error().Text();
  EXPECT_EQ(Rows(), (std::vector<int64_t>{0, 0, 1}));
}

// Covers a connection lost halfway: the project and thread rows exist but are uncommitted when the
// server ends the backend, so PostgreSQL discards them and the canvas insert has no transaction to
// join.
TEST_F(GatewayProjectsTest, ABackendKilledAfterTheThreadInsertLeavesNoRow) {
  // The store's session ends its own backend's connection from the server side as soon as the
  // thread insert has answered.
  std::atomic<int> killed{0};
  orm::Options options;
  options.observer.after = [&](const Context&, const orm::StatementInfo& s,
                               const orm::StatementResult&) {
    // The observer is called for other statements as well; this lets it act only once the thread
    // insert has been sent.
    if (s.sql.find("INSERT INTO \"threads\"") == std::string::npos) return;
    // The query runs on db_, a different session from the one being tested. Between two statements
    // the tested backend is "idle in transaction", which is how it is found, and the pid condition
    // keeps the query from ending its own backend.
    Result<orm::ResultSet> rs = db_.Query(
        ctx_,
        "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = "
        "current_database() AND pid <> pg_backend_pid() AND state = 'idle in transaction'");
    // The query returns one row for each backend it matched, so the row count is the number of
    // backends it signalled.
    if (rs) killed += static_cast<int>(rs->size());
  };
  Result<orm::Session> own = OpenSession(options);
  ZELNOR_ASSERT_OK(own);
  // Both rounds share the session own, so the second one starts after its backend was ended and
  // needs a new connection before the guard can be enabled.
  for (bool guard : {false, true}) {
    Database db(*own, false);
    if (guard) {
      ZELNOR_ASSERT_OK(db.EnableAccountDeletionGuards(ctx_));
    }
    killed = 0;
    GatewayRecords r = NewGatewayRecords();
    Status st = CreateGatewayProjectRecords(db, ctx_, &r.project, &r.thread, r.Canvas());
    EXPECT_FALSE(st.ok()) << "guard " << guard;
    // Exactly one match shows that the failure came from the intended kill and that no other open
    // transaction was hit.
    EXPECT_EQ(killed.load(), 1) << "guard " << guard;
    EXPECT_EQ(Rows(), (std::vector<int64_t>{0, 0, 0})) << "guard " << guard;
  }
}

// Runs the call on a handle bound to a transaction the caller already holds, once failing and once
// succeeding, to show that the caller's commit or rollback decides what stays.
TEST_F(GatewayProjectsTest, InsideACallersTransactionItIsASavepoint) {
  // A failure rolls back to the savepoint: the caller's own write survives its commit.
  CanvasPO taken;
  taken.ID = "c-dup";
  taken.Name = "other";
  taken.ThreadID = "t-other";
  taken.Properties = orm::Json("{}");
  ZELNOR_ASSERT_OK(db_.Create(ctx_, &taken));
  Status outer = db_.Transaction(ctx_, [&](orm::Session& tx) -> Status {
    WorkspacePO w;
    w.WorkspaceID = "legacy-1";
    w.OstrandeWorkspaceID = "ws-caller";
    if (Status st = tx.Create(ctx_, &w); !st) return Fail(st.error());
    GatewayRecords r = NewGatewayRecords();
    r.canvas.ID = "c-dup";
    Status st =
        CreateGatewayProjectRecords(store_.WithTx(tx), ctx_, &r.project, &r.thread, r.Canvas());
    // EXPECT is needed here, since an ASSERT macro returns without a value and this lambda must
    // return a Status.
    EXPECT_FALSE(st.ok());
    // Returning Ok although the inner call failed makes the outer transaction commit, so the
    // workspace row can show that only the inner work was undone.
    return Ok();
  });
  ZELNOR_ASSERT_OK(outer);
  EXPECT_EQ(Rows(), (std::vector<int64_t>{0, 0, 1}));
  EXPECT_EQ(*db_.Table("workspaces").Count(ctx_), 1);

  // A success commits with the caller: rolled back, nothing stays.
  Result<orm::Session> tx = db_.Begin(ctx_);
  ZELNOR_ASSERT_OK(tx);
  GatewayRecords r = NewGatewayRecords();
  ZELNOR_ASSERT_OK(
      CreateGatewayProjectRecords(store_.WithTx(*tx), ctx_, &r.project, &r.thread, r.Canvas()));
  ZELNOR_ASSERT_OK(tx->Rollback(ctx_));
  EXPECT_EQ(Rows(), (std::vector<int64_t>{0, 0, 1}));
}

TEST_F(GatewayProjectsTest, ADoneContextSendsNoStatement) {
  auto [cancelled, cancel] = WithCancel(ctx_);
  cancel();
  // The deadline already lies one millisecond in the past, so the context is expired from the
  // start and the test does not have to wait.
  auto [expired, unused] =
      WithDeadline(ctx_, std::chrono::steady_clock::now() - std::chrono::milliseconds(1));
  for (const Database* db : {&store_, &guarded_}) {
    for (const auto& [c, want] :
         {std::pair{cancelled, context::Canceled}, std::pair{expired, context::DeadlineExceeded}}) {
      SCOPED_TRACE(want.Text());
      statements_.Clear();
      // The records are valid, so the error can only come from the context and not from the
      // identity check.
      GatewayRecords r = NewGatewayRecords();
      Status st = CreateGatewayProjectRecords(*db, c, &r.project, &r.thread, r.Canvas());
      ASSERT_FALSE(st.ok());
      EXPECT_TRUE(st.error().Is(want)) << st.error().Text();
      EXPECT_EQ(statements_.Sent(), 0u);
    }
  }
  EXPECT_EQ(Rows(), (std::vector<int64_t>{0, 0, 0}));
}

// The project, thread and canvas of a new project are written in one transaction, guard off and
// on: a fault at any statement, or a backend ended before it, leaves none of them.
TEST_F(GatewayProjectsTest, AtomicitySweep) {
  const std::vector<std::string> tables = {"projects", "threads", "canvases"};
  auto create = [](const Database& db, const Context& ctx) {
    // Records are rebuilt for each run because a call writes into the ones it is given. With the
    // fixed canvas id, a "c1" row left over from an earlier run would make the next one fail on
    // its key.
    GatewayRecords r = NewGatewayRecords();
    r.canvas.ID = "c1";
    return CreateGatewayProjectRecords(db, ctx, &r.project, &r.thread, r.Canvas());
  };
  const std::vector<testsupport::SweepRow> rows = {
      {
          .operation = "CreateGatewayProjectRecords",
          .tables = tables,
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            return create(Database(s, false), ctx);
          },
      },
      {
          .operation = "CreateGatewayProjectRecords under the guard",
          .tables = tables,
          .run = [&](const Context& ctx, const orm::Session& s) -> Status {
            // Copies the guarded handle and swaps in the sweep's session, so the operation runs
            // with the guard on without enabling it as part of the swept statements.
            Database db = guarded_;
            db.DB = s;
            return create(db, ctx);
          },
      },
  };
  testsupport::AtomicitySweep(db_, database_->dsn(), clock_.AsClock())
      .Expect("workspace/gatewayprojects", rows);
}

// The caller's texts of the three records: refused as an invalid identity before any statement
// when PostgreSQL cannot store them, otherwise stored whole.
TEST_F(GatewayProjectsTest, TextSweep) {
  const std::vector<std::string> tables = {"projects", "threads", "canvases"};
  // Lets the sweep tell a refusal by the identity check from any other failure, such as an error
  // PostgreSQL raises on the text.
  auto invalid = [](const Error& e) { return e.Text() == kIdentityError; };
  // Creates the project with `set` applied to its records, then reads back `column` of `table`.
  auto row = [&](std::function<void(GatewayRecords&, const std::string&)> set, std::string table,
                 std::string column) {
    // The setter and the names are captured by value because the row is kept in a list and called
    // after this helper has returned.
    return testsupport::TextRow{
        .operation = "CreateGatewayProjectRecords",
        .tables = tables,
        .call = [this, set, table, column](const Context& ctx, const std::string& text)
            -> Result<std::optional<std::string>> {
          GatewayRecords r = NewGatewayRecords();
          set(r, text);
          ZELNOR_RETURN_IF_ERROR(
              CreateGatewayProjectRecords(store_, ctx, &r.project, &r.thread, r.Canvas()));
          std::vector<std::string> got;
          // Table and column come from the literals in the list below, never from the swept text,
          // so joining them into the SQL is plain string building.
          ZELNOR_RETURN_IF_ERROR(db_.Scan(ctx, &got, "SELECT " + column + " FROM " + table));
          // The query has no WHERE clause, so the value belongs to this call only if the table
          // holds exactly one row; more or fewer is reported as an error.
          if (got.size() != 1) return Fail(Errorf("%d rows in %s", got.size(), table));
          return std::optional<std::string>(got[0]);
        },
        .invalid = invalid,
    };
  };
  const std::vector<testsupport::TextRow> texts = {
      row([](GatewayRecords& r, const std::string& t) { r.project.Title = t; }, "projects",
          "title"),
      row([](GatewayRecords& r, const std::string& t) { r.project.Thumbnail = t; }, "projects",
          "thumbnail"),
      row([](GatewayRecords& r, const std::string& t) { r.thread.Title = t; }, "threads", "title"),
      row([](GatewayRecords& r, const std::string& t) { r.thread.WorkDir = t; }, "threads",
          "work_dir"),
      row([](GatewayRecords& r, const std::string& t) { r.canvas.Name = t; }, "canvases", "name"),
  };
  testsupport::TextSweep(db_, statements_).Expect("workspace/gatewayprojects", texts);
}

}  // namespace
}  // namespace zelnor::database
