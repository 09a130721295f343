/*
 * Tests the startup step that builds and upgrades the workflow app tables by sending seven SQL
 * scripts in order, each a transaction of its own under an advisory lock. The fixture can run just
 * the first scripts and seed rows, which puts the database into an older state before the full
 * step runs over it. The tests then read catalogs, schema dumps, app rows and audit rows to see
 * what changed, and a statement recorder to see what was sent. They cover repeated and concurrent
 * runs, failures midway, held locks, the environment gate and the one-time hiding of apps whose
 * templates were hidden. The recorder is shared by the whole fixture, so it is cleared before a
 * test counts statements.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "tests/support/at_once.h"
#include "tests/support/database.h"
#include "tests/support/done_context.h"
#include "tests/support/pg_dump.h"
#include "tests/support/status_matchers.h"
#include "zelnor/database/publishing/workflowapps/records.h"
#include "zelnor/database/publishing/workflowapps/schema_scripts.h"
#include "zelnor/database/publishing/workflowapps/schema_scripts_internal.h"
#include "zelnor/database/publishing/workflowapps/schema_testing.h"
#include "zelnor/orm/errors.h"

namespace zelnor::database {
namespace {

using namespace ::zelnor::testsupport;

class AppSchemaTest : public PostgresSessionTest {
 protected:
  void SetUp() override {
    PostgresSessionTest::SetUp();
    // An assertion or skip in the base SetUp only leaves that function, so without this check the
    // handle would be built on a session that may not be there.
    if (IsSkipped() || HasFatalFailure()) return;
    handle_ = Database(db_, false);
    // Forgets what the setup itself sent, so the tests can expect exact counts from zero.
    statements_.Clear();
  }

  // Runs the first n scripts alone, as an older release did.
  void RunFirstScripts(size_t n) {
    // n must not exceed the number of scripts, as the index is not checked. With n = 5 the scripts
    // at indexes 0 to 4 run, and the one that adds canvas_visible, index 5, is still to come.
    for (size_t i = 0; i < n; ++i) {
      const WorkflowAppSchemaScript& s = workflowAppSchemaScripts()[i];
      Status st = runWorkflowAppSchemaScript(handle_, ctx_, s.lock, s.sql);
      ZELNOR_ASSERT_OK(st) << s.lock << ": " << st.error().Text();
    }
    statements_.Clear();
  }

  int64_t Count(const std::string& sql) {
    std::vector<std::tuple<int64_t>> rows;
    Status st = db_.Scan(ctx_, &rows, sql);
    ZELNOR_EXPECT_OK(st) << sql << ": " << st.error().Text();
    // -1 stands for a query that gave no row, for example because it failed. No real count equals
    // it, so HasColumn and HasTable then answer false and a comparison with 0 fails too.
    return rows.empty() ? -1 : std::get<0>(rows[0]);
  }
  bool HasColumn(const std::string& table, const std::string& column) {
    return Count("SELECT count(*) FROM information_schema.columns WHERE table_name = '" + table +
                 "' AND column_name = '" + column + "'") == 1;
  }
  bool HasTable(const std::string& table) {
    return Count("SELECT count(*) FROM information_schema.tables WHERE table_name = '" + table +
                 "'") == 1;
  }
  // Counts the audit rows by the action that the hiding of apps writes, which makes it the measure
  // of whether that step changed anything.
  int64_t CanvasAudits() {
    return Count(
        "SELECT count(*) FROM workflow_app_audit_logs WHERE action = 'migrate_template_canvas'");
  }
  std::string Dump() {
    Result<std::string> dump = SchemaOnlyDump(database_->dsn());
    ZELNOR_EXPECT_OK(dump);
    // A failed dump is recorded as a test failure and gives an empty string, so the comparison
    // that follows can go on.
    return dump ? *dump : "";
  }

  // Legacy templates and the apps converted from them: (app id, template id).
  void SeedConvertedApps() {
    // The template table has to be created here because the seven scripts do not build it; a test
    // that skips this helper runs without that table.
    ZELNOR_ASSERT_OK(db_.AutoMigrate<WorkflowTemplatePO>(ctx_));
    // One template for each way the rule can turn out. The first is hidden by its category, the
    // second by a JSON false; the third holds the text "false", which is not a JSON boolean and
    // does not hide, and the last two are shown.
    ZELNOR_ASSERT_OK(
        db_.Exec(ctx_,
                 "INSERT INTO workflow_templates (id, title, category_id, rules, "
                 "created_at, updated_at) VALUES "
                 "(1, 'hidden category', 10001, '{}', now(), now()), "
                 "(2, 'hidden by rule', 7, '{\"show_on_canvas\": false}', now(), now()), "
                 "(3, 'a text false', 7, '{\"show_on_canvas\": \"false\"}', now(), now()), "
                 "(4, 'shown', 7, '{\"show_on_canvas\": true}', now(), now()), "
                 "(5, 'no rule', NULL, '{}', now(), now())"));
    // Apps 11 to 15 point at templates 1 to 5 in order, and app 16 at none. The insert needs the
    // legacy_template_id column, so script 5 must have run. The revisions 4, 0 and 2 differ so
    // that an increment can be told from a fixed value.
    ZELNOR_ASSERT_OK(
        db_.Exec(ctx_,
                 "INSERT INTO workflow_apps (id, slug, title, owner_user_id, visibility, "
                 "status, output_type, admin_revision, legacy_template_id) VALUES "
                 "(11, 'a1', 'A1', 1, 'public', 'published', 'image', 4, 1), "
                 "(12, 'a2', 'A2', 1, 'public', 'published', 'image', 0, 2), "
                 "(13, 'a3', 'A3', 1, 'public', 'published', 'image', 0, 3), "
                 "(14, 'a4', 'A4', 1, 'public', 'published', 'image', 0, 4), "
                 "(15, 'a5', 'A5', 1, 'public', 'published', 'image', 0, 5), "
                 "(16, 'a6', 'A6', 1, 'private', 'draft', 'image', 2, NULL)"));
    statements_.Clear();
  }
  // (id, canvas_visible, admin_revision) of every app, by id.
  std::vector<std::tuple<int64_t, bool, int64_t>> AppVisibility() {
    // Works only once canvas_visible exists. The order by id lets a test take the first row as app
    // 11.
    std::vector<std::tuple<int64_t, bool, int64_t>> rows;
    ZELNOR_EXPECT_OK(db_.Scan(
        ctx_, &rows, "SELECT id, canvas_visible, admin_revision FROM workflow_apps ORDER BY id"));
    return rows;
  }

  // Waits (a minute at most) until a session of this database waits for a lock of the kind.
  bool WaitForLockWait(const std::string& locktype) {
    // Rows that are not granted are sessions still waiting. The join to pg_stat_activity limits
    // them to the current database, so waits in other databases of the same server do not count.
    const std::string sql =
        "SELECT count(*) FROM pg_locks l JOIN pg_stat_activity a ON a.pid = l.pid WHERE NOT "
        "l.granted AND l.locktype = '" +
        locktype + "' AND a.datname = current_database()";
    // 6000 tries with a pause of 10 ms make 60 seconds of sleeping; the loop returns as soon as
    // one waiter is seen.
    for (int i = 0; i < 6000; ++i) {
      if (Count(sql) > 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  const Context ctx_ = Context::Background();
  Database handle_;
};

// Checks the frame of each script text and then what is really sent. The lock is taken right after
// BEGIN and is transaction-scoped, so the script's own COMMIT releases it and no unlock statement
// is needed.
TEST_F(AppSchemaTest, SevenScriptsEachUnderItsLockAndWithoutALockTimeout) {
  const auto& scripts = workflowAppSchemaScripts();
  for (const WorkflowAppSchemaScript& s : scripts) {
    SCOPED_TRACE(s.lock);
    const std::string sql(s.sql);
    EXPECT_TRUE(sql.starts_with("BEGIN;\nSELECT pg_advisory_xact_lock(hashtext('" +
                                std::string(s.lock) + "'));\n"))
        << sql;
    EXPECT_TRUE(sql.ends_with("\nCOMMIT;")) << sql;
    EXPECT_EQ(sql.find("lock_timeout"), std::string::npos);
  }
  // The sixth script names a second lock besides its own, the one of the migration that turns
  // templates into apps, so the two cannot run at the same time.
  EXPECT_NE(std::string(scripts[5].sql)
                .find("SELECT pg_advisory_xact_lock(hashtext('workflow_templates_to_apps_v1'));"),
            std::string::npos);
  ZELNOR_ASSERT_OK(EnsureWorkflowAppSchema(&handle_, ctx_, "dev"));
  // A script holds several SQL statements but goes out as one text, so the recorder sees seven
  // entries that equal the scripts byte for byte and in order.
  std::vector<std::string> sent = statements_.Sql();
  ASSERT_EQ(sent.size(), scripts.size());
  for (size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(sent[i], scripts[i].sql) << i;
}

TEST_F(AppSchemaTest, BuildsTheTablesOnceHoweverOftenItRuns) {
  ZELNOR_ASSERT_OK(EnsureWorkflowAppSchema(&handle_, ctx_, "dev"));
  // Compares whole schema dumps, so a second run that added, dropped or altered anything would
  // show, not just the objects the test asks for by name. The second run uses "beta", the other
  // environment that is let through.
  const std::string first = Dump();
  ZELNOR_ASSERT_OK(EnsureWorkflowAppSchema(&handle_, ctx_, "beta"));
  EXPECT_EQ(Dump(), first);
  EXPECT_EQ(CanvasAudits(), 0);

  std::vector<std::tuple<std::string>> indexes;
  ZELNOR_ASSERT_OK(
      db_.Scan(ctx_, &indexes,
               "SELECT indexdef FROM pg_indexes WHERE indexname LIKE 'idx_workflow_app%' "
               "ORDER BY indexname"));
  using Row = std::tuple<std::string>;
  // The expected texts are the definitions as PostgreSQL prints them back, with casts and the
  // public schema added, so they differ in form from the SQL that created the indexes. A change to
  // an index's columns, order or condition has to be repeated here.
  EXPECT_EQ(
      indexes,
      (std::vector<Row>{
          {"CREATE INDEX idx_workflow_app_audit_app_created ON public.workflow_app_audit_logs "
           "USING btree (app_id, created_at DESC, id DESC)"},
          {"CREATE INDEX idx_workflow_app_likes_user ON public.workflow_app_likes USING btree "
           "(user_id, created_at DESC)"},
          {"CREATE INDEX idx_workflow_app_versions_status ON public.workflow_app_versions USING "
           "btree (status, created_at DESC)"},
          {"CREATE INDEX idx_workflow_apps_admin_order ON public.workflow_apps USING btree "
           "(is_pinned DESC, sort_order, updated_at DESC) WHERE ((deleted_at IS NULL) AND "
           "((visibility)::text = 'public'::text) AND ((status)::text = 'published'::text))"},
          {"CREATE INDEX idx_workflow_apps_discovery ON public.workflow_apps USING btree "
           "(visibility, status, output_type, updated_at DESC) WHERE (deleted_at IS NULL)"},
          {"CREATE UNIQUE INDEX idx_workflow_apps_legacy_template ON public.workflow_apps USING "
           "btree (legacy_template_id)"},
          {"CREATE INDEX idx_workflow_apps_owner_updated ON public.workflow_apps USING btree "
           "(owner_user_id, updated_at DESC) WHERE (deleted_at IS NULL)"},
          {"CREATE INDEX idx_workflow_apps_workspace_status ON public.workflow_apps USING btree "
           "(workspace_id, status) WHERE (deleted_at IS NULL)"},
      }));
  EXPECT_EQ(Count("SELECT count(*) FROM pg_constraint WHERE conname = "
                  "'fk_workflow_apps_published_version' AND confrelid = "
                  "'workflow_app_versions'::regclass"),
            1);
  // The columns the later scripts add, with their defaults, on a new app.
  ZELNOR_ASSERT_OK(
      db_.Exec(ctx_,
               "INSERT INTO workflow_apps (slug, title, owner_user_id, visibility, status, "
               "output_type) VALUES ('s', 'S', 1, 'public', 'published', 'video')"));
  std::vector<std::tuple<std::string, std::string, int64_t, bool, int64_t, bool, bool,
                         std::optional<int64_t>>>
      app;
  ZELNOR_ASSERT_OK(
      db_.Scan(ctx_, &app,
               "SELECT access_tier, tags::text, admin_revision, is_pinned, sort_order, "
               "homepage_visible, canvas_visible, legacy_template_id FROM workflow_apps"));
  ASSERT_EQ(app.size(), 1u);
  // The values follow the column order of the SELECT: free tier, empty tag list, revision 0, not
  // pinned, sort order 0, visible on the homepage and on the canvas, and no legacy template.
  EXPECT_EQ(app[0], std::make_tuple(std::string("free"), std::string("[]"), int64_t{0}, false,
                                    int64_t{0}, true, true, std::optional<int64_t>()));
  for (const char* column : {"example_inputs_json", "legacy_template_id"}) {
    EXPECT_TRUE(HasColumn("workflow_app_versions", column)) << column;
  }
  EXPECT_TRUE(HasTable("workflow_app_translations"));
}

// The environment is checked before the handle: a null handle passes in "prod" but is an error in
// "dev". The recorder is cleared for each case, so the sent counts do not add up.
TEST_F(AppSchemaTest, TheGateAndTheHandle) {
  const Database empty;
  const Database no_dialect(orm::UnconnectedSession(""), false);
  const Database other(orm::UnconnectedSession("mysql"), false);
  struct Case {
    const char* name;
    const Database* db;
    const char* environment;
    const char* error;  // "" for success
    size_t sent;
  };
  // The name is trimmed and compared without regard to case, but as a whole: " Beta " and "DEV"
  // run all seven scripts, "develop" none. A dialect other than PostgreSQL counts as success with
  // nothing sent. The last case sends seven again on an already built schema, since the scripts
  // are repeated on each start and must bear it.
  const Case cases[] = {
      {"prod without a handle", nullptr, "prod", "", 0},
      {"empty environment without a handle", nullptr, "", "", 0},
      {"prod", &handle_, "prod", "", 0},
      {"empty environment", &handle_, "", "", 0},
      {"a longer name", &handle_, "develop", "", 0},
      {"dev without a handle", nullptr, "dev", "workflow app database is nil", 0},
      {"dev without a session", &empty, "dev", "workflow app database is nil", 0},
      {"dev without a dialect", &no_dialect, "dev", "workflow app database dialector is nil", 0},
      {"dev on another dialect", &other, "dev", "", 0},
      {"padded Beta", &handle_, " Beta ", "", 7},
      {"DEV", &handle_, "DEV", "", 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    statements_.Clear();
    Status st = EnsureWorkflowAppSchema(c.db, ctx_, c.environment);
    if (c.error[0] == '\0') {
      ZELNOR_EXPECT_OK(st);
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().Text(), c.error);
    }
    EXPECT_EQ(statements_.Sent(), c.sent);
  }
  EXPECT_TRUE(WorkflowAppStartupMigrationsEnabled("\tbeta\n"));
  EXPECT_FALSE(WorkflowAppStartupMigrationsEnabled("staging"));
}

TEST_F(AppSchemaTest, AFailedScriptKeepsTheEarlierOnesAndStopsTheRest) {
  const Error injected = Error::New("injected");
  // Refuses the fourth statement, which is the fourth script as each script is one statement. The
  // scripts before it have committed by then, so their tables and columns must stay.
  statements_.FailAt(4, injected);
  Status st = EnsureWorkflowAppSchema(&handle_, ctx_, "dev");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "apply workflow app homepage visibility schema: injected");
  // The step puts the script's label in front of the error text but keeps the cause, so callers
  // can still test for the original error.
  EXPECT_TRUE(st.error().Is(injected));
  std::vector<StatementRecorder::Statement> seen = statements_.Statements();
  // Four entries and not seven: the refused statement is recorded as well, and nothing is sent
  // after it.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_TRUE(seen[3].refused);
  EXPECT_TRUE(HasTable("workflow_app_likes"));
  EXPECT_TRUE(HasColumn("workflow_app_versions", "example_inputs_json"));
  EXPECT_TRUE(HasColumn("workflow_apps", "admin_revision"));
  EXPECT_FALSE(HasColumn("workflow_apps", "homepage_visible"));
  EXPECT_FALSE(HasColumn("workflow_apps", "legacy_template_id"));
  EXPECT_FALSE(HasColumn("workflow_apps", "canvas_visible"));
  EXPECT_FALSE(HasTable("workflow_app_translations"));

  // A script that fails inside the database rolls back alone, and the session stays usable: two
  // apps share a legacy template, so script 5 cannot build its unique index.
  ZELNOR_ASSERT_OK(
      db_.Exec(ctx_, "ALTER TABLE workflow_apps ADD COLUMN legacy_template_id BIGINT"));
  ZELNOR_ASSERT_OK(
      db_.Exec(ctx_,
               "INSERT INTO workflow_apps (slug, title, owner_user_id, visibility, status, "
               "output_type, legacy_template_id) VALUES ('d1', 'D', 1, 'public', "
               "'published', 'image', 7), ('d2', 'D', 1, 'public', 'published', 'image', 7)"));
  // The step starts over from the first script. This time the fourth succeeds, so homepage_visible
  // appears although the run as a whole ends in an error at the fifth.
  st = EnsureWorkflowAppSchema(&handle_, ctx_, "dev");
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Text().starts_with("apply workflow app legacy template schema: "))
      << st.error().Text();
  EXPECT_TRUE(HasColumn("workflow_apps", "homepage_visible"));
  EXPECT_FALSE(HasColumn("workflow_app_versions", "legacy_template_id"));
  EXPECT_FALSE(HasColumn("workflow_apps", "canvas_visible"));
  // With one of the two apps gone, legacy template 7 is unique again and the same call completes,
  // with no cleanup of the failed script needed.
  ZELNOR_ASSERT_OK(db_.Exec(ctx_, "DELETE FROM workflow_apps WHERE slug = 'd2'"));
  ZELNOR_EXPECT_OK(EnsureWorkflowAppSchema(&handle_, ctx_, "dev"));
  EXPECT_TRUE(HasTable("workflow_app_translations"));
}

TEST_F(AppSchemaTest, HidesTheAppsOfHiddenTemplatesOnce) {
  // Stops before the sixth script so that the apps are seeded while canvas_visible is still
  // absent, the state in which the hiding applies.
  RunFirstScripts(5);
  SeedConvertedApps();
  ZELNOR_ASSERT_OK(EnsureWorkflowAppSchema(&handle_, ctx_, "dev"));
  using Row = std::tuple<int64_t, bool, int64_t>;
  // App 11 goes from revision 4 to 5 and app 12 from 0 to 1 as they are hidden. The others keep
  // their revision, because only a changed app counts up: 13 has the text "false", 14 and 15 have
  // shown templates, and 16 has no template.
  const std::vector<Row> want = {{11, false, 5}, {12, false, 1}, {13, true, 0},
                                 {14, true, 0},  {15, true, 0},  {16, true, 2}};
  EXPECT_EQ(AppVisibility(), want);
  std::vector<
      std::tuple<int64_t, int64_t, std::string, std::string, std::string, std::string, bool>>
      audits;
  ZELNOR_ASSERT_OK(db_.Scan(ctx_, &audits,
                            "SELECT app_id, operator_id, action, reason, before_json::text, "
                            "after_json::text, version_id IS NULL FROM workflow_app_audit_logs "
                            "ORDER BY app_id"));
  using Audit =
      std::tuple<int64_t, int64_t, std::string, std::string, std::string, std::string, bool>;
  // The stored reason says that the hidden state on the canvas is inherited from the old template
  // and is from now on managed by the app itself. The comparison is exact, so the wording in the
  // script and here must change together.
  const std::string reason = "继承旧模板画布隐藏状态，改由 App 独立管理";
  // One audit row for each hidden app and none for the rest. Operator 0 and no version mark a
  // change made by the migration, and the JSON pair holds the revision before and after, 4 and 5
  // for app 11.
  EXPECT_EQ(audits, (std::vector<Audit>{
                        {11, 0, "migrate_template_canvas", reason,
                         R"({"admin_revision": 4, "canvas_visible": true})",
                         R"({"admin_revision": 5, "canvas_visible": false})", true},
                        {12, 0, "migrate_template_canvas", reason,
                         R"({"admin_revision": 0, "canvas_visible": true})",
                         R"({"admin_revision": 1, "canvas_visible": false})", true},
                    }));
  // An operator shows an app again; later starts leave that choice alone.
  ZELNOR_ASSERT_OK(db_.Exec(ctx_, "UPDATE workflow_apps SET canvas_visible = TRUE WHERE id = 11"));
  ZELNOR_ASSERT_OK(EnsureWorkflowAppSchema(&handle_, ctx_, "dev"));
  // The count is still the two rows of the first run, so the repeated run neither hid app 11 again
  // nor logged anything.
  EXPECT_EQ(CanvasAudits(), 2);
  EXPECT_EQ(std::get<1>(AppVisibility()[0]), true);
}

// The column's presence is what tells the sixth script that the hiding is done. No audit row
// exists here and templates 1 and 2 are hidden, yet the apps stay as they are.
TEST_F(AppSchemaTest, AnExistingCanvasColumnIsLeftAsItIs) {
  RunFirstScripts(5);
  ZELNOR_ASSERT_OK(db_.Exec(ctx_,
                            "ALTER TABLE workflow_apps ADD COLUMN canvas_visible BOOLEAN NOT "
                            "NULL DEFAULT TRUE"));
  // Seeded after the column was added, so every app takes its default TRUE and before shows all
  // six as visible.
  SeedConvertedApps();
  const auto before = AppVisibility();
  ZELNOR_ASSERT_OK(EnsureWorkflowAppSchema(&handle_, ctx_, "dev"));
  EXPECT_EQ(AppVisibility(), before);
  EXPECT_EQ(CanvasAudits(), 0);
}

// The workflow_templates table does not exist in this test, although app 21 refers to template 1.
// The sixth script has to finish without it and still add the column.
TEST_F(AppSchemaTest, WithoutTemplatesEveryAppStaysVisible) {
  RunFirstScripts(5);
  ZELNOR_ASSERT_OK(
      db_.Exec(ctx_,
               "INSERT INTO workflow_apps (id, slug, title, owner_user_id, visibility, "
               "status, output_type, legacy_template_id) VALUES "
               "(21, 'b1', 'B1', 1, 'public', 'published', 'image', 1)"));
  ZELNOR_ASSERT_OK(EnsureWorkflowAppSchema(&handle_, ctx_, "dev"));
  using Row = std::tuple<int64_t, bool, int64_t>;
  EXPECT_EQ(AppVisibility(), (std::vector<Row>{{21, true, 0}}));
  EXPECT_EQ(CanvasAudits(), 0);
}

// Each of the four runs gets a session of its own, since advisory locks do not block a second
// request from the session that holds them. All four must succeed, the late ones finding the work
// already done.
TEST_F(AppSchemaTest, FourConnectionsAtOnce) {
  const std::vector<Error> errors = testsupport::RunStepOnConnectionsAtOnce(
      4, [&] { return OpenSession(); },
      [&](const Database* db) { return EnsureWorkflowAppSchema(db, ctx_, "dev"); });
  ASSERT_EQ(errors.size(), 4u);
  for (const Error& e : errors) EXPECT_TRUE(e.IsNil()) << e.Text();
  const std::string dump = Dump();
  // One more run after the race must leave the dump unchanged, which shows that the concurrent
  // runs left no script's work undone.
  ZELNOR_ASSERT_OK(EnsureWorkflowAppSchema(&handle_, ctx_, "dev"));
  EXPECT_EQ(Dump(), dump);
}

// Script 6 queues behind the templates-into-apps migration's lock, and without a lock timeout the
// step waits for as long as a transaction holds a conflicting lock on the app tables.
TEST_F(AppSchemaTest, WaitsForAHeldLock) {
  struct Case {
    const char* name;
    const char* hold;  // run in the other connection's open transaction
    const char* locktype;
  };
  const Case cases[] = {
      {"the migration's lock",
       "SELECT pg_advisory_xact_lock(hashtext('workflow_templates_to_apps_v1'))", "advisory"},
      {"a long reader of workflow_apps", "SELECT count(*) FROM workflow_apps", "relation"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts each case from nothing. The first case ends with canvas_visible in place, so without
    // the drop the second would fail its check that the column is still absent.
    ZELNOR_ASSERT_OK(db_.Exec(ctx_,
                              "DROP TABLE IF EXISTS workflow_app_translations, "
                              "workflow_app_audit_logs, workflow_app_likes, "
                              "workflow_app_versions, workflow_apps CASCADE"));
    RunFirstScripts(5);
    Result<orm::Session> other = OpenSession();
    ZELNOR_ASSERT_OK(other);
    // The lock is held by an open transaction on another connection. Both kinds of lock last until
    // that transaction ends: the advisory one by its xact form, and the reader's share lock on
    // workflow_apps, which conflicts with the exclusive lock that adding a column takes.
    Result<orm::Session> holder = other->Begin(ctx_);
    ZELNOR_ASSERT_OK(holder);
    ZELNOR_ASSERT_OK(holder->Exec(ctx_, c.hold));
    Status st;
    // The step blocks until the holder commits, so it runs on its own thread. That thread writes
    // st, which is therefore read only after the join.
    std::thread step([&] { st = EnsureWorkflowAppSchema(&handle_, ctx_, "dev"); });
    const bool waited = WaitForLockWait(c.locktype);
    EXPECT_TRUE(waited);
    // Checked while the step is known to wait, before the commit below lets it go on.
    EXPECT_FALSE(HasColumn("workflow_apps", "canvas_visible"));
    ZELNOR_ASSERT_OK(holder->Commit(ctx_));
    step.join();
    ZELNOR_EXPECT_OK(st);
    EXPECT_TRUE(HasColumn("workflow_apps", "canvas_visible"));
  }
}

// The scripts bring their own BEGIN and COMMIT, so inside a caller's transaction the first COMMIT
// would end that transaction early. The step refuses such a handle with ErrInvalidTransaction,
// under the first script's label, before anything is sent.
TEST_F(AppSchemaTest, RefusesAHandleBoundToATransactionUnsent) {
  Result<orm::Session> tx = db_.Begin(ctx_);
  ZELNOR_ASSERT_OK(tx);
  statements_.Clear();
  const Database bound = handle_.WithTx(*tx);
  Status st = EnsureWorkflowAppSchema(&bound, ctx_, "dev");
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Is(orm::ErrInvalidTransaction)) << st.error().Text();
  EXPECT_TRUE(st.error().Text().starts_with("apply workflow app schema: ")) << st.error().Text();
  EXPECT_EQ(statements_.Sent(), 0u);
  // The caller's transaction is still open after the refusal and is rolled back here by its owner.
  ZELNOR_ASSERT_OK(tx->Rollback(ctx_));
  EXPECT_FALSE(HasTable("workflow_apps"));
}

// Hands the step to the shared check for contexts that are already done. It uses "dev" and a
// working handle, so neither the gate nor the handle check can be the reason that nothing is sent.
TEST_F(AppSchemaTest, ADoneContextSendsNoStatement) {
  ExpectDoneContextsSendNothing(ctx_, statements_,
                                {{"EnsureWorkflowAppSchema", [&](const Context& c) {
                                    return ErrorOf(EnsureWorkflowAppSchema(&handle_, c, "dev"));
                                  }}});
}

}  // namespace
}  // namespace zelnor::database
