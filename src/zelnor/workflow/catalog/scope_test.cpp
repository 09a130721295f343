/*
 * Exercises the scope guard against a PostgreSQL database through the create and update writes,
 * checking both their outcome and the order of the recorded SQL statements. The plain cases
 * arrange fences or project rows and then write. The interleaving cases stop one thread at a
 * chosen statement, act from another session, and then let the thread go on. The store_ of the
 * fixture runs unguarded until a test calls GuardOn, while a paused store has its guard enabled
 * from the start.
 */
#include "zelnor/workflow/catalog/scope.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/at_once.h"
#include "tests/support/statement_pause.h"
#include "tests/support/status_matchers.h"
#include "zelnor/database/errors.h"
#include "zelnor/orm/errors.h"
#include "zelnor/workflow/catalog/catalog_testing.h"
#include "zelnor/workflow/catalog/scope_internal.h"
#include "zelnor/workflow/catalog/versions.h"

namespace zelnor::workflow {
namespace {

using testsupport::WorkflowAppPO;
using testsupport::WorkflowAppVersionPO;

// Two projects are seeded because a seeded app has its version from p-1 while Update defaults to
// p-2, so an update by default brings a second source project into play.
class ScopeTest : public testsupport::CatalogTest {
 protected:
  void SetUp() override {
    CatalogTest::SetUp();
    // The base SetUp can skip or fail without ending this method, so seeding has to be held back
    // here.
    if (IsSkipped() || HasFatalFailure()) return;
    SeedProject("p-1", 7);
    SeedProject("p-2", 7);
  }

  Status Fence(std::vector<int64_t> users, std::vector<std::string> workspaces) {
    return database::InstallAccountDeletionFences(guarded_, ctx_, "op", users, {}, {}, workspaces);
  }
  void ClearFences() { ZELNOR_ASSERT_OK(db_.Exec(ctx_, "DELETE FROM account_deletion_fences")); }
  // Patches the app and adds a published version in one write. The user is both the actor and the
  // version's creator, so fencing that user hits more than one scope.
  Result<WorkflowAppPO> Update(const Store& store, int64_t app_id, int64_t user = 7,
                               const std::string& project = "p-2", int64_t patch_owner = 0,
                               const std::string& patch_workspace = "") {
    WorkflowAppPO patch = NewApp(patch_owner, "patch", "private", patch_workspace);
    // An empty patch_workspace is sent as null, so the target record adds no workspace to the
    // scopes.
    if (patch_workspace.empty()) patch.OstrandeWorkspaceID.reset();
    WorkflowAppVersionPO v = NewVersion(user, "published", project, "c-2");
    return UpdateWorkflowAppWithVersion(store, ctx_, user, app_id, &patch, &v);
  }
  // A store on a session of its own whose statements pass pause first (and are recorded).
  Store PausedStore(testsupport::StatementPause& pause) {
    orm::Options options;
    options.observer = pause.Observer(statements_.Observer());
    Result<orm::Session> s = OpenSession(options);
    ZELNOR_EXPECT_OK(s);
    Store store(*s);
    // The guard handle is built on the same session as the store, so the scope reads, the fence
    // locks and the write all pass the one pause.
    database::Database deletion(*s, false);
    ZELNOR_EXPECT_OK(deletion.EnableAccountDeletionGuards(ctx_));
    SetAccountDeletionDatabase(&store, deletion);
    return store;
  }
  // Waits until a session of this database waits for an advisory lock.
  bool WaitForAdvisoryWaiter() {
    // Polls up to 6000 times with 10 ms between, so it gives up after roughly a minute. A failed
    // read is simply tried again.
    for (int i = 0; i < 6000; ++i) {
      int64_t n = 0;
      // A lock that is not granted means a session is blocked on it. The join on the database name
      // is needed because pg_locks lists the locks of the whole server.
      Result<bool> r = db_.ScanRow(
          ctx_, &n,
          "SELECT count(*) FROM pg_locks l JOIN pg_database d ON d.oid = l.database "
          "WHERE d.datname = current_database() AND l.locktype = 'advisory' AND NOT l.granted");
      if (r && n > 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
};

TEST_F(ScopeTest, GuardOffReadsNoScope) {
  const int64_t id = SeedApp(7, "off");
  ZELNOR_ASSERT_OK(Update(*store_, id));
  std::vector<std::string> sql = statements_.Sql();
  ASSERT_FALSE(sql.empty());
  // With BEGIN as the very first statement, no scope read can have come before the transaction.
  EXPECT_EQ(sql.front(), "BEGIN");
  for (const std::string& s : sql) {
    EXPECT_EQ(s.find("account_deletion_fences"), std::string::npos) << s;
    // This text occurs in the select list of kSourcesSQL, so finding it would mean that the
    // versions were read for a scope.
    EXPECT_EQ(s.find("source_project_id FROM"), std::string::npos) << s;
  }
  // A deleted app fails only through the write's own read.
  ZELNOR_ASSERT_OK(
      db_.Model<WorkflowAppPO>().Where("id = ?", id).Updates(ctx_, {{"deleted_at", clock_.Now()}}));
  statements_.Clear();
  Result<WorkflowAppPO> r = Update(*store_, id);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(orm::ErrRecordNotFound));
  sql = statements_.Sql();
  // Just the begin, the locking read that finds no app, and the rollback: the write stops at its
  // first read.
  ASSERT_EQ(sql.size(), 3u);
  EXPECT_EQ(sql[0], "BEGIN");
  EXPECT_NE(sql[1].find("FOR UPDATE"), std::string::npos) << sql[1];
  EXPECT_EQ(sql[2], "ROLLBACK");
}

TEST_F(ScopeTest, GuardOnReadsTheScopeFirstAndLocksTheAppAfterTheFences) {
  const int64_t id = SeedApp(7, "on");
  GuardOn();
  ZELNOR_ASSERT_OK(Update(*store_, id));
  std::vector<testsupport::StatementRecorder::Statement> st = statements_.Statements();
  ASSERT_GE(st.size(), 6u);
  EXPECT_TRUE(st[0].sql.starts_with("SELECT id, owner_user_id, workspace_id")) << st[0].sql;
  // Depth 0 means outside any transaction: the scopes must be known before the guarded one begins.
  EXPECT_EQ(st[0].depth, 0);
  EXPECT_TRUE(st[1].sql.starts_with("SELECT id, source_project_id")) << st[1].sql;
  EXPECT_EQ(st[1].depth, 0);
  // Zero stands for not found, which works because statement 0 was just checked to be a SELECT.
  // The first BEGIN and the first FOR UPDATE are kept, while last_fence moves on to the last
  // shared lock, so the comparisons below prove that every such lock came before the first row
  // lock.
  size_t begin = 0, last_fence = 0, relock = 0;
  for (size_t i = 0; i < st.size(); ++i) {
    if (st[i].sql == "BEGIN" && begin == 0) begin = i;
    if (st[i].sql.find("pg_advisory_xact_lock_shared") != std::string::npos) last_fence = i;
    if (st[i].sql.find("FOR UPDATE") != std::string::npos && relock == 0) relock = i;
  }
  EXPECT_GT(begin, 1u);
  EXPECT_GT(last_fence, begin);
  EXPECT_GT(relock, last_fence);
  EXPECT_TRUE(st[relock].sql.starts_with("SELECT id, owner_user_id, workspace_id"))
      << st[relock].sql;
  EXPECT_EQ(st.back().sql, "COMMIT");

  // A creation reads no app.
  statements_.Clear();
  WorkflowAppPO app = NewApp(7, "created");
  WorkflowAppVersionPO v = NewVersion(7);
  ZELNOR_ASSERT_OK(CreateWorkflowAppWithVersion(*store_, ctx_, &app, &v));
  for (const std::string& s : statements_.Sql()) {
    EXPECT_EQ(s.find("SELECT id, owner_user_id"), std::string::npos) << s;
  }
}

TEST_F(ScopeTest, FencesAndSourceProjectsRefuseWithNothingWritten) {
  const int64_t id = SeedApp(7, "fenced");
  GuardOn();
  // Each case arranges a state, attempts one write and names the error that must be found in the
  // result.
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::function<Error()> write;
    Error want;
  };
  auto create = [&](int64_t owner, int64_t creator, const std::string& project) {
    WorkflowAppPO app = NewApp(owner, "new-app");
    WorkflowAppVersionPO v = NewVersion(creator, "published", project);
    Status st = CreateWorkflowAppWithVersion(*store_, ctx_, &app, &v);
    if (!st.ok()) {
      // The create puts a prefix on the error text, yet the Is check in the loop must still
      // recognise the cause underneath.
      EXPECT_TRUE(st.error().Text().starts_with("create workflow app with version: "))
          << st.error().Text();
    }
    return testsupport::ErrorOf(st);
  };
  // The new version is from p-2 in each of these updates, so a refusal because of p-1 can only
  // come from the version the app already has.
  auto update = [&](int64_t patch_owner, const std::string& patch_workspace) {
    return testsupport::ErrorOf(Update(*store_, id, 7, "p-2", patch_owner, patch_workspace));
  };
  auto fence = [&](std::vector<int64_t> users, std::vector<std::string> workspaces) {
    // Captures by value because the returned closure runs after this call has ended, when
    // references to the parameters would dangle.
    return [=, this] { ZELNOR_ASSERT_OK(Fence(users, workspaces)); };
  };
  auto project = [&](const char* sql) {
    return [=, this] { ZELNOR_ASSERT_OK(db_.Exec(ctx_, sql)); };
  };
  // The seeded app belongs to user 7, lies in ws-1 and has a version from p-1. The cases reach a
  // scope through the actor, the stored app, the target record or the new version, and a project
  // can be soft-deleted or missing, which give different errors.
  const Case cases[] = {
      {"update by a fenced owner", fence({7}, {}), [&] { return update(0, ""); },
       database::ErrAccountDeleting},
      {"update in a fenced workspace", fence({}, {"ws-1"}), [&] { return update(0, ""); },
       database::ErrAccountDeleting},
      {"update into a fenced workspace", fence({}, {"ws-f"}), [&] { return update(0, "ws-f"); },
       database::ErrAccountDeleting},
      {"update of an app whose source project is soft-deleted",
       project("UPDATE projects SET is_deleted = true WHERE project_id = 'p-1'"),
       [&] { return update(0, ""); }, database::ErrProjectDeleted},
      {"update of an app whose source project vanished",
       project("DELETE FROM projects WHERE project_id = 'p-1'"), [&] { return update(0, ""); },
       orm::ErrRecordNotFound},
      {"update naming a missing project", [] {},
       [&] { return testsupport::ErrorOf(Update(*store_, id, 7, "p-missing")); },
       orm::ErrRecordNotFound},
      {"create by a fenced creator", fence({7}, {}), [&] { return create(7, 7, "p-2"); },
       database::ErrAccountDeleting},
      {"create for a fenced target owner", fence({9}, {}), [&] { return create(9, 7, "p-2"); },
       database::ErrAccountDeleting},
      {"create in a fenced workspace", fence({}, {"ws-1"}), [&] { return create(7, 7, "p-2"); },
       database::ErrAccountDeleting},
      {"create from a soft-deleted project",
       project("UPDATE projects SET is_deleted = true WHERE project_id = 'p-2'"),
       [&] { return create(7, 7, "p-2"); }, database::ErrProjectDeleted},
      {"create from a missing project", [] {}, [&] { return create(7, 7, "p-missing"); },
       orm::ErrRecordNotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    // The snapshot is taken after arrange, so any difference found later can only come from the
    // write under test.
    const WorkflowAppPO before = ReadApp(id);
    const int64_t apps = Count("workflow_apps");
    const int64_t versions = Count("workflow_app_versions");
    Error e = c.write();
    EXPECT_TRUE(e.Is(c.want)) << (e.IsNil() ? "no error" : e.Text());
    EXPECT_EQ(Count("workflow_apps"), apps);
    EXPECT_EQ(Count("workflow_app_versions"), versions);
    // An unchanged revision shows that the app row was left alone too, which the row counts cannot
    // show.
    EXPECT_EQ(ReadApp(id).AdminRevision, before.AdminRevision);
    // Back to the seeded state.
    ClearFences();
    // Some cases soft-delete or remove a project, so both are recreated to keep the next case
    // independent of this one.
    ZELNOR_ASSERT_OK(db_.Exec(ctx_, "DELETE FROM projects"));
    SeedProject("p-1", 7);
    SeedProject("p-2", 7);
  }
  // An update takes only the target's workspace: a fenced patch owner is not in its scope.
  ZELNOR_ASSERT_OK(Fence({9}, {}));
  EXPECT_TRUE(update(9, "").IsNil());
}

TEST_F(ScopeTest, MissingOrDeletedAppFailsBeforeAnyTransaction) {
  const int64_t id = SeedApp(7, "gone");
  ZELNOR_ASSERT_OK(
      db_.Model<WorkflowAppPO>().Where("id = ?", id).Updates(ctx_, {{"deleted_at", clock_.Now()}}));
  GuardOn();
  // One id has a soft-deleted row and the other has no row at all; both must look the same to the
  // caller.
  for (int64_t app : {id, int64_t{424242}}) {
    statements_.Clear();
    Result<WorkflowAppPO> r = Update(*store_, app);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(orm::ErrRecordNotFound)) << r.error().Text();
    std::vector<std::string> sql = statements_.Sql();
    // The mapping read is the only statement: its failure returns before the versions are read and
    // before BEGIN.
    ASSERT_EQ(sql.size(), 1u);
    EXPECT_TRUE(sql[0].starts_with("SELECT id, owner_user_id")) << sql[0];
  }
}

TEST_F(ScopeTest, AnAppWithoutVersionsPassesTheSourceCheck) {
  WorkflowAppPO bare = NewApp(7, "bare");
  // Inserted directly, since SeedApp would also add a version. Both source reads then give an
  // empty list, which compares as equal, and the update adds the first version.
  ZELNOR_ASSERT_OK(db_.Create(ctx_, &bare));
  GuardOn();
  Result<WorkflowAppPO> r = Update(*store_, bare.ID);
  ZELNOR_ASSERT_OK(r);
  EXPECT_EQ(Versions(bare.ID).size(), 1u);
}

// A change committed between the first reads and the app lock makes the write fail with
// ErrAccountDeletionScopeChanged (or record-not-found when the app went), writing nothing.
TEST_F(ScopeTest, ChangesBetweenTheFirstReadsAndTheLockAreRefused) {
  struct Case {
    const char* name;
    std::function<void(int64_t id)> change;
    Error want;
  };
  // Every change runs while the writer is stopped between its first reads and its locked reread.
  const Case cases[] = {
      {"a new version by a second connection",
       [&](int64_t id) { ZELNOR_EXPECT_OK(Update(*store_, id)); },
       database::ErrAccountDeletionScopeChanged},
      {"another owner",
       [&](int64_t id) {
         ZELNOR_EXPECT_OK(
             db_.Exec(ctx_, "UPDATE workflow_apps SET owner_user_id = 8 WHERE id = ?", id));
       },
       database::ErrAccountDeletionScopeChanged},
      {"another workspace",
       [&](int64_t id) {
         ZELNOR_EXPECT_OK(db_.Exec(
             ctx_, "UPDATE workflow_apps SET ostrande_workspace_id = 'ws-2' WHERE id = ?", id));
       },
       database::ErrAccountDeletionScopeChanged},
      {"a legacy workspace column",
       [&](int64_t id) {
         // The raw column is part of the compared mapping, so this counts as a change whatever
         // workspace it resolves to.
         ZELNOR_EXPECT_OK(
             db_.Exec(ctx_, "UPDATE workflow_apps SET workspace_id = 'legacy-1' WHERE id = ?", id));
       },
       database::ErrAccountDeletionScopeChanged},
      {"another source project",
       [&](int64_t id) {
         // The version keeps its id and the count stays at one, so only the comparison of the
         // project itself can notice this.
         ZELNOR_EXPECT_OK(db_.Exec(ctx_,
                                   "UPDATE workflow_app_versions SET source_project_id = 'p-2' "
                                   "WHERE app_id = ?",
                                   id));
       },
       database::ErrAccountDeletionScopeChanged},
      {"the app deleted",
       [&](int64_t id) {
         // The locked reread skips deleted rows and finds nothing, so the error is
         // record-not-found and no comparison takes place.
         ZELNOR_EXPECT_OK(
             db_.Exec(ctx_, "UPDATE workflow_apps SET deleted_at = now() WHERE id = ?", id));
       },
       orm::ErrRecordNotFound},
  };
  GuardOn();
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t id = SeedApp(7, "race-" + std::to_string(++n));
    // The first BEGIN comes after the scope reads and before any fence or row lock, so the change
    // below can commit without waiting for the paused writer.
    testsupport::StatementPause at_begin(testsupport::NthStatement("BEGIN", 1));
    Store paused = PausedStore(at_begin);
    // Starts as a distinct failure, so a writer that never ran would not match the wanted error.
    Result<WorkflowAppPO> result = Fail(Error::New("not run"));
    std::thread writer([&] { result = Update(paused, id); });
    ASSERT_TRUE(at_begin.WaitReached());
    const WorkflowAppPO before = ReadApp(id);
    const int64_t versions = Count("workflow_app_versions");
    c.change(id);
    // Read before the writer resumes, to tell the rival's effect from the writer's own. For the
    // new version both differences below are 1, for the other cases 0.
    const WorkflowAppPO changed = ReadApp(id);
    at_begin.Release();
    writer.join();
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().Is(c.want)) << result.error().Text();
    EXPECT_EQ(Count("workflow_app_versions") - versions,
              changed.AdminRevision - before.AdminRevision);  // only the second writer's
    EXPECT_EQ(ReadApp(id).AdminRevision, changed.AdminRevision);
  }
}

// Guard on, owners racing on one app: each update either commits its version or finds the
// versions changed since its first read; the committed ones are numbered without gaps.
TEST_F(ScopeTest, GuardedUpdatesThatLoseTheRaceAreRefused) {
  const int64_t id = SeedApp(7, "guarded-race");
  GuardOn();
  const int64_t revision = ReadApp(id).AdminRevision;
  constexpr int kWriters = 8;
  // Each writer stores only into its own slot, so the threads need no lock around the vector.
  std::vector<Error> errors(kWriters);
  testsupport::RunAtOnce(kWriters, [&](int i) {
    // Every writer opens its own session, so that the transactions really compete for the row
    // lock.
    Result<orm::Session> own = OpenSession();
    if (!own) {
      errors[i] = own.error();
      return;
    }
    Store store(*own);
    database::Database deletion(*own, false);
    Status enabled = deletion.EnableAccountDeletionGuards(ctx_);
    if (!enabled.ok()) {
      errors[i] = enabled.error();
      return;
    }
    SetAccountDeletionDatabase(&store, deletion);
    errors[i] = testsupport::ErrorOf(Update(store, id));
  });
  int committed = 0;
  for (const Error& e : errors) {
    if (e.IsNil()) {
      ++committed;
    } else {
      // A loser may have read one version at first and found two after getting the lock; no other
      // failure is accepted.
      EXPECT_TRUE(e.Is(database::ErrAccountDeletionScopeChanged)) << e.Text();
    }
  }
  // The first writer to lock the app still finds the versions it read, so at least one must
  // succeed.
  EXPECT_GE(committed, 1);
  std::vector<WorkflowAppVersionPO> versions = Versions(id);
  // The seeded version plus one for each commit: three commits give versions 1 to 4 and raise the
  // revision by three.
  ASSERT_EQ(versions.size(), static_cast<size_t>(1 + committed));
  for (size_t i = 0; i < versions.size(); ++i) {
    EXPECT_EQ(versions[i].Version, static_cast<int64_t>(i + 1));
  }
  EXPECT_EQ(ReadApp(id).AdminRevision, revision + committed);
}

// Lock order: fence keys (shared) before the app row. A write holding its fence locks makes a fence
// install wait until it commits; an install holding its exclusive locks makes the write wait and
// then refuse.
TEST_F(ScopeTest, FenceInstallAndWriteInterleavings) {
  const int64_t id = SeedApp(7, "order");
  GuardOn();
  {
    SCOPED_TRACE("write first");
    // The first FOR UPDATE comes after the fence locks, so the writer stops while holding them in
    // shared mode.
    testsupport::StatementPause at_relock(
        [](std::string_view sql) { return sql.find("FOR UPDATE") != std::string_view::npos; });
    Store paused = PausedStore(at_relock);
    Result<WorkflowAppPO> result = Fail(Error::New("not run"));
    std::thread writer([&] { result = Update(paused, id); });
    ASSERT_TRUE(at_relock.WaitReached());
    Status installed = Fail(Error::New("not run"));
    std::thread installer([&] { installed = Fence({7}, {}); });
    // Seeing a blocked session proves that the installer is waiting for the writer, so the order
    // does not hang on timing.
    ASSERT_TRUE(WaitForAdvisoryWaiter());
    at_relock.Release();
    writer.join();
    installer.join();
    ZELNOR_ASSERT_OK(result);
    ZELNOR_ASSERT_OK(installed);
    // The same update is refused once the fence is in place, which shows that the install took
    // effect after the first write.
    Result<WorkflowAppPO> after = Update(*store_, id);
    ASSERT_FALSE(after.has_value());
    EXPECT_TRUE(after.error().Is(database::ErrAccountDeleting));
    ClearFences();
  }
  {
    SCOPED_TRACE("install first");
    // Stops the installer just before a fence row is written, when its exclusive locks are already
    // held. Both spellings of the table name are accepted, quoted or not.
    testsupport::StatementPause at_insert([](std::string_view sql) {
      return sql.starts_with("INSERT INTO \"account_deletion_fences\"") ||
             sql.starts_with("INSERT INTO account_deletion_fences");
    });
    orm::Options options;
    options.observer = at_insert.Observer();
    // The installer gets a session of its own, so the pause does not stop the writer that uses
    // store_.
    Result<orm::Session> s = OpenSession(options);
    ZELNOR_ASSERT_OK(s);
    database::Database installer_db(*s, false);
    ZELNOR_ASSERT_OK(installer_db.EnableAccountDeletionGuards(ctx_));
    Status installed = Fail(Error::New("not run"));
    std::thread installer([&] {
      installed = database::InstallAccountDeletionFences(installer_db, ctx_, "op",
                                                         std::vector<int64_t>{7}, {}, {}, {});
    });
    ASSERT_TRUE(at_insert.WaitReached());
    const int64_t versions = Count("workflow_app_versions");
    Result<WorkflowAppPO> result = Fail(Error::New("not run"));
    std::thread writer([&] { result = Update(*store_, id); });
    // The writer must be seen waiting before the install goes on; it can then check the fences
    // only after the installer has committed.
    ASSERT_TRUE(WaitForAdvisoryWaiter());
    at_insert.Release();
    installer.join();
    writer.join();
    ZELNOR_ASSERT_OK(installed);
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().Is(database::ErrAccountDeleting)) << result.error().Text();
    // The refused update must not leave its version behind.
    EXPECT_EQ(Count("workflow_app_versions"), versions);
  }
}

TEST_F(ScopeTest, QueriesReadMappingAndSources) {
  const int64_t id = SeedApp(7, "queries");
  ZELNOR_ASSERT_OK(Update(*store_, id));
  Result<workflowAppDeletionMapping> m = workflowAppDeletionMappingQuery(db_, ctx_, id);
  ZELNOR_ASSERT_OK(m);
  // The seeded app has an empty legacy column and its workspace in the newer one; the mapping
  // returns both as stored, without resolving them.
  EXPECT_EQ(*m, (workflowAppDeletionMapping{id, 7, "", "ws-1"}));
  Result<std::vector<workflowAppDeletionSource>> s = workflowAppDeletionSourcesQuery(db_, ctx_, id);
  ZELNOR_ASSERT_OK(s);
  ASSERT_EQ(s->size(), 2u);
  // The seeded version comes first and the one added by Update second, following the order by id.
  EXPECT_EQ((*s)[0].SourceProjectID, "p-1");
  EXPECT_EQ((*s)[1].SourceProjectID, "p-2");
  EXPECT_LT((*s)[0].ID, (*s)[1].ID);
  // An unknown app is an error for the mapping but only an empty list for the sources, so the
  // sources query alone cannot tell whether an app exists.
  EXPECT_TRUE(
      workflowAppDeletionMappingQuery(db_, ctx_, 999999).error().Is(orm::ErrRecordNotFound));
  EXPECT_TRUE(workflowAppDeletionSourcesQuery(db_, ctx_, 999999)->empty());
}

}  // namespace
}  // namespace zelnor::workflow
