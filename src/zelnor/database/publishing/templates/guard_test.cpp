/*
 * Runs template writes through the account-deletion guard against PostgreSQL and checks both the
 * error returned and what the row holds afterwards. The fixture seeds projects, resources and a
 * thread, and offers two handles on one session, one of them with guards enabled. Rename is the
 * guarded write: it counts its calls and turns the name "before" into "written", so a refused
 * write shows as zero calls and the old name. The later tests also use the recorded statements,
 * inject faults, or let a second session change data just before the transaction begins.
 */
#include "zelnor/database/publishing/templates/guard.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/database.h"
#include "tests/support/status_matchers.h"
#include "zelnor/database/accounts/accountdeletion/records.h"
#include "zelnor/database/conversations/conversations/records.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/publishing/templates/audit_log.h"
#include "zelnor/database/publishing/templates/guard_internal.h"
#include "zelnor/database/publishing/templates/guard_testing.h"
#include "zelnor/database/publishing/templates/schema.h"
#include "zelnor/database/publishing/templates/templates.h"
#include "zelnor/database/resource_store.h"
#include "zelnor/database/workspace/projects/records.h"
#include "zelnor/database/workspace/workspaces/records.h"
#include "zelnor/orm/errors.h"

namespace zelnor::database {
namespace {

// Projects: p1 (owner 1, workspace ws-1), p2 (owner 2, workspace ws-2), gone (deleted, owner 3),
// mine (owner 4, personal: no workspace, so its owner is fenced).
// Resources: r-proj (in p1), r-thread (no project, thread th-1 of p1), r-none (neither).
class TemplateGuardTest : public testsupport::PostgresSessionTest {
 protected:
  void SetUp() override {
    PostgresSessionTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    Status st = db_.AutoMigrate<ProjectPO, WorkspacePO, ThreadPO, ResourcePO, TemplatesPO,
                                AccountDeletionFencePO>(ctx_);
    ZELNOR_ASSERT_OK(st);
    Project("p1", 1, "ws-1", false);
    Project("p2", 2, "ws-2", false);
    Project("gone", 3, "ws-3", true);
    Project("mine", 4, "", false);
    Resource("r-proj", "p1", "");
    Resource("r-thread", "", "th-1");
    Resource("r-none", "", "");
    ThreadPO th;
    th.ThreadID = "th-1";
    th.UserID = 1;
    th.ProjectID = "p1";
    ZELNOR_ASSERT_OK(db_.Create(ctx_, &th));
    // Two separate handles on the same session: guards are enabled on guarded_ alone, so plain_
    // can serve as the guard-off case and for reads outside the guard.
    plain_ = Database(db_, false);
    guarded_ = Database(db_, false);
    ZELNOR_ASSERT_OK(guarded_.EnableAccountDeletionGuards(ctx_));
    // Seeding and enabling the guards both come before this, so the tests count only their own
    // statements.
    statements_.Clear();
  }
  // An empty ws makes a personal project without a workspace row. Otherwise the workspace is
  // created too, so each ws can be used once; "ws-1" gets the second id "pub-ws-1", which is the
  // form the fence case passes.
  void Project(const std::string& id, int64_t owner, const std::string& ws, bool deleted) {
    ProjectPO p;
    if (!ws.empty()) {
      WorkspacePO w;
      w.WorkspaceID = ws;
      w.OstrandeWorkspaceID = "pub-" + ws;
      ZELNOR_ASSERT_OK(db_.Create(ctx_, &w));
      p.LegacyWorkspaceID = ws;
      p.OstrandeWorkspaceID = "pub-" + ws;
    }
    p.ProjectID = id;
    p.UserID = owner;
    p.IsDeleted = deleted;
    p.Type = "canvas";
    ZELNOR_ASSERT_OK(db_.Create(ctx_, &p));
  }
  void Resource(const std::string& id, const std::string& project, const std::string& thread) {
    ResourcePO r;
    r.ResourceID = id;
    r.ProjectID = project;
    r.ThreadID = thread;
    r.Path = "/" + id;
    ZELNOR_ASSERT_OK(db_.Create(ctx_, &r));
  }
  // Returns the id filled in by Create. The name "before" is what the tests expect to find again
  // after a refused write.
  int64_t Template(int64_t user, const std::string& type, const std::string& source) {
    TemplatesPO t;
    t.UserID = user;
    t.SourceType = type;
    t.SourceID = source;
    t.Name = "before";
    ZELNOR_EXPECT_OK(db_.Create(ctx_, &t));
    return t.ID;
  }
  std::string Name(int64_t id) {
    TemplatesPO t;
    // Unscoped, because the case that soft-deletes the template still has to read its name
    // afterwards.
    ZELNOR_EXPECT_OK(db_.Model<TemplatesPO>().Unscoped().Where("id = ?", id).First(ctx_, &t));
    return t.Name;
  }
  // The write under test: renames the template through the handle it is given.
  AccountDeletionWriteFunc Rename(int64_t id, int* calls) {
    // The counter is held by pointer, so it must outlive the returned function. The count goes up
    // before the update, so a call whose update fails still counts. The update uses tx, not db_,
    // which makes it part of the guard's transaction and lets a rollback undo it.
    return [this, id, calls](const Database& tx) -> Status {
      ++*calls;
      Result<int64_t> n =
          tx.DB.Model<TemplatesPO>().Where("id = ?", id).Updates(ctx_, {{"name", "written"}});
      if (!n) return Fail(n.error());
      return Ok();
    };
  }

 public:
  // Public because the lambdas in the case table call it through a TemplateGuardTest pointer;
  // inside a TEST_F body, which is a derived class, protected members cannot be reached through a
  // base pointer.
  Status Fence(int64_t user, const std::string& workspace) {
    std::vector<int64_t> users;
    // 0 and "" mean no fence of that kind: Fence(5, "") fences user 5 alone, Fence(0, "pub-ws-1")
    // the workspace alone.
    if (user > 0) users.push_back(user);
    std::vector<std::string> workspaces;
    if (!workspace.empty()) workspaces.push_back(workspace);
    return InstallAccountDeletionFences(guarded_, ctx_, "op-1", users, {}, {}, workspaces);
  }

 protected:
  Status RunVariant(bool stored, const Database& db, int64_t id, const AccountDeletionWriteFunc& w,
                    const orm::ColumnMap* changes = nullptr) {
    if (stored) return WithStoredTemplateAccountDeletionWrite(db, ctx_, id, w, changes);
    // The plain variant takes a template value, so the row is read first through the unguarded
    // handle. It has no parameter for changes and ignores them here.
    Result<TemplatesPO> t = GetTemplateByID(plain_, ctx_, id);
    if (!t) return Fail(t.error());
    return WithTemplateAccountDeletionWrite(db, ctx_, *t, w);
  }

  const Context ctx_ = Context::Background();
  Database plain_;
  Database guarded_;
};

// Resolution does not look at the guard switch, so the plain handle is enough. "p9" is not seeded
// and still resolves, which shows that the id of a "project" source is returned without a lookup;
// "r-thread" gets to p1 only through th-1.
TEST_F(TemplateGuardTest, SourceProject) {
  struct Case {
    const char* type;
    const char* source;
    std::string project;
    std::string error;  // empty: success
  } cases[] = {
      {"project", "p9", "p9", ""},
      {"project", "", "", ""},
      {"image", "", "", ""},
      {"image", "r-proj", "p1", ""},
      {"image", "r-thread", "p1", ""},
      {"image", "r-none", "", "template source project unavailable"},
      {"image", "r-missing", "", "record not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + "/" + c.source);
    TemplatesPO t;
    t.SourceType = c.type;
    t.SourceID = c.source;
    Result<std::string> project = templateSourceProject(plain_, ctx_, t);
    if (c.error.empty()) {
      ZELNOR_ASSERT_OK(project);
      EXPECT_EQ(*project, c.project);
    } else {
      ASSERT_FALSE(project.has_value());
      // This text only marks the case: the missing row is recognised by error identity. The other
      // failure is a plain error with no constant to compare with, so its text is checked.
      if (c.error == "record not found") {
        EXPECT_TRUE(project.error().Is(orm::ErrRecordNotFound)) << project.error().Text();
      } else {
        EXPECT_EQ(project.error().Text(), c.error);
      }
    }
  }
}

TEST_F(TemplateGuardTest, EdgeCases) {
  struct Case {
    const char* name;
    bool guard;
    int64_t user;
    const char* type;
    const char* source;
    std::function<Status(TemplateGuardTest*)> before;  // fences and other set-up
    orm::ColumnMap changes;
    // Set on the cases that carry changes, since RunVariant hands those to the stored variant
    // only.
    bool stored_only = false;
    // With want nil and want_text empty the case expects the write to succeed.
    Error want;             // nil: written
    std::string want_text;  // a plain error's text
  };
  // User 5 owns none of the seeded projects, so a fence on user 4 or on pub-ws-1 can stop the
  // write only through the source project. User 42 appears only in changes, so a fence on 42 can
  // stop it only through the new owner. The changes are shown to the guard and not written: Rename
  // sets the name and nothing else, which is why the last case passes with an integer as name.
  const Case cases[] = {
      {"guard off, missing source resource", false, 1, "image", "r-missing", nullptr, {}},
      {"project source with empty id", true, 1, "project", "", nullptr, {}},
      {"resource through its thread", true, 1, "image", "r-thread", nullptr, {}},
      {"resource without project or thread",
       true,
       1,
       "image",
       "r-none",
       nullptr,
       {},
       false,
       {},
       "template source project unavailable"},
      {"missing source resource",
       true,
       1,
       "image",
       "r-missing",
       nullptr,
       {},
       false,
       orm::ErrRecordNotFound},
      {"author fenced",
       true,
       5,
       "project",
       "p2",
       [](TemplateGuardTest* t) { return t->Fence(5, ""); },
       {},
       false,
       ErrAccountDeleting},
      {"personal source project's owner fenced",
       true,
       5,
       "project",
       "mine",
       [](TemplateGuardTest* t) { return t->Fence(4, ""); },
       {},
       false,
       ErrAccountDeleting},
      {"source project workspace fenced",
       true,
       5,
       "image",
       "r-proj",
       [](TemplateGuardTest* t) { return t->Fence(0, "pub-ws-1"); },
       {},
       false,
       ErrAccountDeleting},
      {"source project deleted", true, 5, "project", "gone", nullptr, {}, false, ErrProjectDeleted},
      {"new owner as text", true, 5, "project", "p2", nullptr, {{"user_id", "42"}}, true},
      {"new owner fenced",
       true,
       5,
       "project",
       "p2",
       [](TemplateGuardTest* t) { return t->Fence(42, ""); },
       {{"user_id", "42"}},
       true,
       ErrAccountDeleting},
      {"new owner as number fenced",
       true,
       5,
       "project",
       "p2",
       [](TemplateGuardTest* t) { return t->Fence(42, ""); },
       {{"user_id", int64_t{42}}},
       true,
       ErrAccountDeleting},
      {"new owner not an integer",
       true,
       5,
       "project",
       "p2",
       nullptr,
       {{"user_id", "4x2"}},
       true,
       ErrAccountDeletionScopeChanged},
      {"new owner a boolean",
       true,
       5,
       "project",
       "p2",
       nullptr,
       {{"user_id", true}},
       true,
       ErrAccountDeletionScopeChanged},
      {"new source id not a text",
       true,
       5,
       "project",
       "p2",
       nullptr,
       {{"source_id", int64_t{7}}},
       true,
       ErrAccountDeletionScopeChanged},
      {"new source project fenced",
       true,
       5,
       "project",
       "p2",
       [](TemplateGuardTest* t) { return t->Fence(4, ""); },
       {{"source_id", "mine"}},
       true,
       ErrAccountDeleting},
      {"other keys are ignored", true, 5, "project", "p2", nullptr, {{"name", int64_t{3}}}, true},
  };
  for (bool stored : {false, true}) {
    for (const Case& c : cases) {
      if (c.stored_only && !stored) continue;
      SCOPED_TRACE(std::string(stored ? "stored: " : "template: ") + c.name);
      // The cases share one database, so a fence left by the case before would refuse this one.
      // Templates may pile up, as each case works on a new id.
      ZELNOR_ASSERT_OK(db_.Exec(ctx_, "DELETE FROM account_deletion_fences"));
      const int64_t id = Template(c.user, c.type, c.source);
      if (c.before) {
        ZELNOR_ASSERT_OK(c.before(this));
      }
      int calls = 0;
      // An empty map is passed as null, so the cases without changes also cover the default
      // argument of the stored variant.
      Status st = RunVariant(stored, c.guard ? guarded_ : plain_, id, Rename(id, &calls),
                             c.changes.empty() ? nullptr : &c.changes);
      if (c.want.IsNil() && c.want_text.empty()) {
        ZELNOR_EXPECT_OK(st);
        EXPECT_EQ(calls, 1);
        EXPECT_EQ(Name(id), "written");
      } else {
        ASSERT_FALSE(st.ok());
        if (!c.want.IsNil()) {
          EXPECT_TRUE(st.error().Is(c.want)) << st.error().Text();
        }
        if (!c.want_text.empty()) {
          EXPECT_EQ(st.error().Text(), c.want_text);
        }
        // The refusal has to come before the callback: an unchanged name alone would also fit a
        // write that ran and was rolled back.
        EXPECT_EQ(calls, 0);
        EXPECT_EQ(Name(id), "before");
      }
    }
  }
}

// The template points at a resource that does not exist, so resolving its source would fail.
// Success with a single UPDATE shows that neither variant read the template, looked for the source
// or opened a transaction.
TEST_F(TemplateGuardTest, GuardOffSendsNothingBeforeTheWrite) {
  const int64_t id = Template(1, "image", "r-missing");
  for (bool stored : {false, true}) {
    statements_.Clear();
    int calls = 0;
    // The plain variant reads the template first, as the caller would.
    TemplatesPO t;
    t.ID = id;
    t.SourceType = "image";
    t.SourceID = "r-missing";
    Status st = stored
                    ? WithStoredTemplateAccountDeletionWrite(plain_, ctx_, id, Rename(id, &calls))
                    : WithTemplateAccountDeletionWrite(plain_, ctx_, t, Rename(id, &calls));
    ZELNOR_ASSERT_OK(st);
    // Fatal, because the next line indexes the first statement.
    ASSERT_EQ(statements_.Sql().size(), 1u);
    EXPECT_TRUE(statements_.Sql()[0].starts_with("UPDATE")) << statements_.Sql()[0];
  }
}

// Changes made by another session just before the guard's transaction begins, forced through the
// statement observer of the guarded handle's session.
TEST_F(TemplateGuardTest, ChangesBetweenThePreReadAndTheTransaction) {
  struct Case {
    const char* name;
    // The plain variant does not read the template row again, so changes to the row itself are
    // tried with the stored variant only; a moved resource is tried with both.
    bool stored;
    const char* type;
    const char* source;
    const char* change;  // run once, just before BEGIN
    Error want;
  } cases[] = {
      {"owner changed", true, "project", "p1", "UPDATE templates SET user_id = 9",
       ErrAccountDeletionScopeChanged},
      {"source id changed", true, "project", "p1", "UPDATE templates SET source_id = 'p2'",
       ErrAccountDeletionScopeChanged},
      {"soft-deleted", true, "project", "p1", "UPDATE templates SET deleted_at = now()",
       orm::ErrRecordNotFound},
      {"resource moved to another project", false, "image", "r-proj",
       "UPDATE resources SET project_id = 'p2' WHERE resource_id = 'r-proj'",
       ErrAccountDeletionScopeChanged},
      {"resource moved (stored)", true, "image", "r-proj",
       "UPDATE resources SET project_id = 'p2' WHERE resource_id = 'r-proj'",
       ErrAccountDeletionScopeChanged},
  };
  // The change needs a session of its own, so that it commits independently of the guarded
  // transaction that is about to begin.
  Result<orm::Session> other = OpenSession();
  ZELNOR_ASSERT_OK(other);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An earlier case may have left r-proj in p2; without the reset, the first read would already
    // see p2 and the move would change nothing.
    ZELNOR_ASSERT_OK(
        db_.Exec(ctx_, "UPDATE resources SET project_id = 'p1' WHERE resource_id = 'r-proj'"));
    const int64_t id = Template(1, c.type, c.source);
    // Runs after the guard's first reads and before its transaction. The template changes are
    // limited to this case's row by the added WHERE, while the resource changes carry their own.
    // The hook is declared before the session that observes through it, so it is destroyed after
    // it.
    testsupport::BeforeFirstBegin hook([&] {
      std::string sql = std::string(c.change);
      if (sql.starts_with("UPDATE templates")) sql += " WHERE id = " + std::to_string(id);
      return testsupport::Changed(other->Exec(ctx_, sql));
    });
    orm::Options options;
    options.clock = clock_.AsClock();
    options.observer = hook.Observer();
    Result<orm::Session> session = OpenSession(options);
    ZELNOR_ASSERT_OK(session);
    Database db(*session, false);
    ZELNOR_ASSERT_OK(db.EnableAccountDeletionGuards(ctx_));
    int calls = 0;
    Status st = RunVariant(c.stored, db, id, Rename(id, &calls));
    // Without this check a refusal for some other reason could pass for a detected change.
    EXPECT_TRUE(hook.Fired());
    ASSERT_FALSE(st.ok());
    // With "owner changed", the first read sees user 1 and the locked read sees 9. With a moved
    // resource, the project resolves to p1 before the transaction and p2 inside it. The
    // soft-deleted row is not found by the locked read, hence the different error.
    EXPECT_TRUE(st.error().Is(c.want)) << st.error().Text();
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(Name(id), "before");
    session->Close();
  }
  other->Close();
}

TEST_F(TemplateGuardTest, AFaultAtAnyStatementWritesNothingAndARerunSucceeds) {
  const int64_t id = Template(1, "image", "r-thread");
  // Takes the long path on purpose: the stored source resolves through a resource and its thread,
  // the changed one through a resource alone. Both end at p1, and the owner goes from 1 to 2, so
  // two scopes are checked. Rename does not apply these changes, so each run starts from the same
  // owner and source.
  const orm::ColumnMap changes{{"user_id", "2"}, {"source_id", "r-proj"}};
  int calls = 0;
  // A first run outside the recording: a statement sent only once would otherwise be in the list
  // and shift the positions used below.
  ZELNOR_ASSERT_OK(
      WithStoredTemplateAccountDeletionWrite(guarded_, ctx_, id, Rename(id, &calls), &changes));
  ZELNOR_ASSERT_OK(db_.Exec(ctx_, "UPDATE templates SET name = 'before'"));
  statements_.Clear();
  ZELNOR_ASSERT_OK(
      WithStoredTemplateAccountDeletionWrite(guarded_, ctx_, id, Rename(id, &calls), &changes));
  const std::vector<std::string> sent = statements_.Sql();
  ZELNOR_ASSERT_OK(db_.Exec(ctx_, "UPDATE templates SET name = 'before'"));
  // Makes sure the loop below has a real sequence to go through, at least 9 statements, and does
  // not pass on a nearly empty one.
  ASSERT_GT(sent.size(), 8u);
  const Error injected = Errorf("injected fault");
  // FailAt counts from 1 while sent counts from 0, hence sent[k - 1]. Clearing the record first
  // makes the count start at this run's first statement.
  for (size_t k = 1; k <= sent.size(); ++k) {
    SCOPED_TRACE(sent[k - 1]);
    statements_.Clear();
    statements_.FailAt(k, injected);
    Status st =
        WithStoredTemplateAccountDeletionWrite(guarded_, ctx_, id, Rename(id, &calls), &changes);
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(st.error().Is(injected)) << st.error().Text();
    // Holds for faults after the callback's UPDATE too, since the rollback takes the new name
    // away. calls is not checked, because in those late cases the callback has already run.
    EXPECT_EQ(Name(id), "before");
  }
  // The same call without a fault must go through, which shows that the failed runs left no lock
  // or fence behind that blocks the template.
  statements_.Clear();
  ZELNOR_ASSERT_OK(
      WithStoredTemplateAccountDeletionWrite(guarded_, ctx_, id, Rename(id, &calls), &changes));
  EXPECT_EQ(Name(id), "written");
}

TEST_F(TemplateGuardTest, ADoneContextSendsNoStatement) {
  const int64_t id = Template(1, "project", "p1");
  // Not a copy of the stored row, whose source is a project: that kind resolves without a read and
  // would succeed even on a done context. The "image" source forces templateSourceProject to go to
  // the database.
  TemplatesPO t;
  t.ID = id;
  t.UserID = 1;
  t.SourceType = "image";
  t.SourceID = "r-proj";
  auto [cancelled, cancel] = WithCancel(ctx_);
  cancel();
  auto [expired, stop] = WithTimeout(ctx_, std::chrono::nanoseconds(1));
  // Waits until the one-nanosecond deadline has really taken effect, so that no operation starts
  // on a context that is still live.
  while (expired.Err().IsNil()) {
  }
  int calls = 0;
  TemplateAuditLogPO log;
  // Wraps each operation as a function from a context to a Status, dropping the values of those
  // that return a Result, so one loop can check them all.
  const std::vector<std::pair<const char*, std::function<Status(const Context&)>>> ops = {
      {"GetTemplateByID",
       [&](const Context& c) -> Status {
         Result<TemplatesPO> r = GetTemplateByID(plain_, c, id);
         if (!r) return Fail(r.error());
         return Ok();
       }},
      {"templateSourceProject",
       [&](const Context& c) -> Status {
         Result<std::string> r = templateSourceProject(guarded_, c, t);
         if (!r) return Fail(r.error());
         return Ok();
       }},
      {"WithTemplateAccountDeletionWrite",
       [&](const Context& c) {
         return WithTemplateAccountDeletionWrite(guarded_, c, t, Rename(id, &calls));
       }},
      {"WithStoredTemplateAccountDeletionWrite",
       [&](const Context& c) {
         return WithStoredTemplateAccountDeletionWrite(guarded_, c, id, Rename(id, &calls));
       }},
      {"EnsureTemplateProcessStatsSchema",
       [&](const Context& c) { return EnsureTemplateProcessStatsSchema(plain_, c, "dev"); }},
      {"CreateTemplateAuditLog",
       [&](const Context& c) { return CreateTemplateAuditLog(plain_, c, &log); }},
      {"ListRecentAuditLogs",
       [&](const Context& c) -> Status {
         auto r = ListRecentAuditLogs(plain_, c, 5);
         if (!r) return Fail(r.error());
         return Ok();
       }},
  };
  for (const auto& [name, op] : ops) {
    // The two contexts are done for different reasons, and each operation must return the error of
    // the context it was given.
    for (const Context* c : {&cancelled, &expired}) {
      SCOPED_TRACE(name);
      statements_.Clear();
      Status st = op(*c);
      ASSERT_FALSE(st.ok());
      EXPECT_TRUE(st.error().Is(c->Err())) << st.error().Text();
      // Failing is not enough: the operation must stop before its first statement, which for the
      // guarded writes includes the reads that come before the transaction.
      EXPECT_EQ(statements_.Sent(), 0u);
    }
  }
  // Covers both guarded writes under both contexts, as they share this one counter.
  EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace zelnor::database
