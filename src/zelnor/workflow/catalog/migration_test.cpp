/*
 * Runs the migration on a PostgreSQL database and compares the returned counts and errors with the
 * rows left behind. The fixture seeds templates, snapshots and workspaces, and its readers fetch
 * the resulting apps, versions and audit rows. Tests about locks open further sessions and hold
 * the run just before its COMMIT, when its locks are still held and can be seen from outside.
 * Others inject a failing insert, change rows between runs, or pass a context that is already
 * done.
 */
#include "zelnor/workflow/catalog/migration.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/statement_pause.h"
#include "tests/support/status_matchers.h"
#include "zelnor/base/json/reader.h"
#include "zelnor/orm/errors.h"
#include "zelnor/workflow/catalog/migration_internal.h"
#include "zelnor/workflow/catalog/templates_testing.h"

namespace zelnor::workflow {
namespace {

using database::WorkflowAppAuditPO;
using database::WorkflowAppPO;
using database::WorkflowAppVersionPO;
using database::WorkflowTemplatePO;
using testsupport::TemplatesTest;

// One node is the least that the migration accepts; an empty node list fails the run.
const char* const kNodes = R"({"nodes":[{"id":"n1"}],"edges":[]})";

class TemplateMigrationTest : public TemplatesTest {
 protected:
  void SetUp() override {
    TemplatesTest::SetUp();
    // A skip or fatal failure in the base set-up only returns from that function, so it has to be
    // checked here before the database is used.
    if (IsSkipped() || HasFatalFailure()) return;
    ZELNOR_ASSERT_OK(db_.AutoMigrate<WorkflowAppAuditPO>(ctx_));
    // Drops what the set-up itself sent, so that a test counts its own statements only.
    statements_.Clear();
  }

  // A live template with a snapshot of one node; returns its id.
  int64_t Seed(const TemplateSeed& s, const std::string& snapshot = kNodes) {
    const int64_t id = SeedTemplate(s);
    SeedSnapshot(id, snapshot);
    return id;
  }
  // Writes the columns straight to the row, past UpdateWorkflowTemplate, to reach states such as a
  // soft-deleted template or one with special rules. The statement log is cleared again
  // afterwards.
  void SetTemplate(int64_t id, const orm::ColumnMap& columns) {
    Result<int64_t> n =
        db_.Model<WorkflowTemplatePO>().Where("id = ?", id).UpdateColumns(ctx_, columns);
    ZELNOR_ASSERT_OK(n);
    statements_.Clear();
  }
  // Ties a legacy workspace id to the id that the converted app should carry: a template with
  // "legacy-1" ends up in "pub-1".
  void SeedWorkspace(const std::string& legacy, const std::string& ostrande) {
    database::WorkspacePO w;
    w.WorkspaceID = legacy;
    w.OstrandeWorkspaceID = ostrande;
    ZELNOR_ASSERT_OK(db_.Create(ctx_, &w));
  }
  Result<WorkflowTemplateAppMigrationResult> Run(bool dry_run) {
    return MigrateWorkflowTemplatesToApps(*store_, ctx_, dry_run);
  }
  // The app converted from the template and its versions.
  WorkflowAppPO AppOf(int64_t template_id) {
    WorkflowAppPO app;
    ZELNOR_EXPECT_OK(
        db_.Model<WorkflowAppPO>().Where("legacy_template_id = ?", template_id).First(ctx_, &app))
        << template_id;
    // A missing app fails the test without stopping it, and the caller goes on with a default
    // record; the template id in the message tells which one was missing.
    return app;
  }
  // Takes the first version it finds, which is enough because a conversion creates exactly one for
  // each app.
  WorkflowAppVersionPO VersionOf(int64_t app_id) {
    WorkflowAppVersionPO v;
    ZELNOR_EXPECT_OK(db_.Model<WorkflowAppVersionPO>().Where("app_id = ?", app_id).First(ctx_, &v));
    return v;
  }
  std::vector<WorkflowAppAuditPO> Audits() {
    std::vector<WorkflowAppAuditPO> out;
    ZELNOR_EXPECT_OK(db_.Model<WorkflowAppAuditPO>().Order("id").Find(ctx_, &out));
    return out;
  }
  // Counts whole tables, so it fits only tests that seed no app of their own.
  void ExpectNothingWritten() {
    EXPECT_EQ(Count("workflow_apps"), 0);
    EXPECT_EQ(Count("workflow_app_versions"), 0);
    EXPECT_EQ(Count("workflow_app_audit_logs"), 0);
  }
  // Advisory locks held in this database, seen from another session.
  int64_t AdvisoryLocks(const orm::Session& s) {
    // Starts at -1 so that a failed query cannot pass for zero locks.
    int64_t n = -1;
    // pg_locks covers the whole server, so the join keeps only the locks of this database.
    Result<bool> found = s.ScanRow(ctx_, &n,
                                   "SELECT count(*) FROM pg_locks l JOIN pg_database d ON d.oid = "
                                   "l.database WHERE l.locktype = 'advisory' AND d.datname = "
                                   "current_database()");
    EXPECT_TRUE(found && *found);
    return n;
  }
  // Whether another session can lock the template row at once.
  bool TemplateRowFree(const orm::Session& s, int64_t id) {
    Result<orm::Session> tx = s.Begin(ctx_);
    ZELNOR_EXPECT_OK(tx);
    // With NOWAIT a held row gives an error at once instead of blocking the test, so here the
    // error is the answer "not free".
    Result<int64_t> locked =
        tx->Exec(ctx_, "SELECT id FROM workflow_templates WHERE id = ? FOR UPDATE NOWAIT", id);
    // Ends the probe's transaction in both cases; otherwise a lock it did get would stay and block
    // the run under test.
    ZELNOR_EXPECT_OK(tx->Rollback(ctx_));
    return locked.has_value();
  }
};

INSTANTIATE_TEST_SUITE_P(Postgres, TemplateMigrationTest, ::testing::Values("postgres"));

TEST_P(TemplateMigrationTest, ConvertsEachKindOfTemplate) {
  SeedWorkspace("legacy-1", "pub-1");
  const int64_t draft_category = SeedCategory("Drafts", "draft", 1);
  const int64_t deleted_category = SeedCategory("Gone", "published", 2);
  // The category keeps its status "published", so only deleted_at can be what makes its app a
  // draft.
  Result<int64_t> n = db_.Exec(ctx_,
                               "UPDATE workflow_template_categories SET deleted_at = now() "
                               "WHERE id = ?",
                               deleted_category);
  ZELNOR_ASSERT_OK(n);
  const int64_t blank_category = SeedCategory("   ", "published", 3);
  const int64_t padded_category = SeedCategory(" Pets ", "published", 4);

  const int64_t user_private = Seed({.status = "draft", .owner_type = "user", .owner_id = 5});
  const int64_t user_workspace = Seed(
      {.status = "draft", .owner_type = "user", .owner_id = 6, .legacy_workspace = "legacy-1"});
  const int64_t user_by_creator = Seed({.owner_type = "user"});
  // Leaves owner_id unset, so the owner has to come from created_by.
  SetTemplate(user_by_creator, {{"created_by", int64_t{8}}});
  const int64_t in_draft_category = Seed({.category_id = draft_category});
  const int64_t in_deleted_category = Seed({.category_id = deleted_category});
  // No category has this id, which covers a template that points to a missing row.
  const int64_t missing_category = Seed({.category_id = int64_t{999}});
  const int64_t published_at = Seed({.title = "Dated", .sort_order = 4, .apply_count = 12});
  const Time published_time = clock_.StoredNow().Add(-std::chrono::hours(24));
  SetTemplate(published_at, {{"published_at", published_time},
                             {"cover_resource_id", "cover-1"},
                             {"source_canvas_id", "canvas-1"}});
  const int64_t undated = Seed({.source_project = "project-1"});
  // This category has no row here either, so the app is expected both hidden on the canvas and a
  // draft.
  const int64_t hidden_category = Seed({.category_id = int64_t{10001}});
  const int64_t hidden_rules = Seed({});
  SetTemplate(hidden_rules, {{"rules", orm::Json(R"({"show_on_canvas":false})")}});
  const int64_t null_rules = Seed({});
  SetTemplate(null_rules, {{"rules", orm::Json(R"({"show_on_canvas":null})")}});
  const int64_t blank_tags = Seed({.category_id = blank_category});
  const int64_t padded_tags = Seed({.category_id = padded_category});
  const int64_t soft_deleted = Seed({});
  SetTemplate(soft_deleted, {{"deleted_at", clock_.StoredNow()}});
  // Deleted by status alone, with no deleted_at; together with the soft-deleted one above it tests
  // both halves of the filter.
  Seed({.status = "deleted"});
  const int64_t converted = Seed({});
  // This template already has an app on the home page, so it counts as existing and gives the
  // visibility step its only real change.
  const int64_t converted_app = SeedApp(converted, {.visibility = "public"});

  Result<WorkflowTemplateAppMigrationResult> r = Run(false);
  ZELNOR_ASSERT_OK(r);
  // Sixteen templates are seeded and the two deleted ones are not read, which leaves 14: 13 new
  // conversions and the one that had an app.
  EXPECT_EQ(*r, (WorkflowTemplateAppMigrationResult{
                    .Scanned = 14, .Migrated = 13, .Existing = 1, .VisibilityUpdated = 1}));

  // The defaults describe the common case, an app without tags that shows on the canvas, so a row
  // below names them only where it differs or has to reach a later field.
  struct Want {
    const char* name;
    int64_t template_id;
    std::string visibility;
    std::optional<std::string> workspace;
    bool published;
    int64_t owner;
    std::string tags = "[]";
    bool canvas = true;
  };
  const std::vector<Want> wants = {
      {"user draft without workspace", user_private, "private", std::nullopt, true, 5},
      {"user with a legacy workspace", user_workspace, "workspace", "pub-1", true, 6},
      {"user owner from created_by", user_by_creator, "private", std::nullopt, true, 8},
      {"official in a draft category", in_draft_category, "public", std::nullopt, false, 0,
       R"(["Drafts"])"},
      {"official in a deleted category", in_deleted_category, "public", std::nullopt, false, 0,
       R"(["Gone"])"},
      {"official in a missing category", missing_category, "public", std::nullopt, false, 0},
      {"official without category", published_at, "public", std::nullopt, true, 0},
      {"official without publication time", undated, "public", std::nullopt, true, 0},
      {"category 10001", hidden_category, "public", std::nullopt, false, 0, "[]", false},
      {"rules hide it", hidden_rules, "public", std::nullopt, true, 0, "[]", false},
      {"null rule", null_rules, "public", std::nullopt, true, 0, "[]", true},
      {"blank category name", blank_tags, "public", std::nullopt, true, 0, "[]"},
      {"padded category name", padded_tags, "public", std::nullopt, true, 0, R"([" Pets "])"},
  };
  for (const Want& w : wants) {
    const WorkflowTemplatePO t = BaseRow(w.template_id);
    const WorkflowAppPO app = AppOf(w.template_id);
    const WorkflowAppVersionPO v = VersionOf(app.ID);
    EXPECT_EQ(app.Slug, "workflow-template-" + std::to_string(w.template_id)) << w.name;
    EXPECT_EQ(app.Visibility, w.visibility) << w.name;
    EXPECT_EQ(app.OstrandeWorkspaceID, w.workspace) << w.name;
    EXPECT_EQ(app.LegacyWorkspaceID, "") << w.name;
    EXPECT_EQ(app.OwnerUserID, w.owner) << w.name;
    EXPECT_EQ(app.Status, w.published ? "published" : "draft") << w.name;
    EXPECT_EQ(v.Status, w.published ? "published" : "pending_review") << w.name;
    // The app must point to its own version when published and to none while the version waits in
    // pending_review.
    EXPECT_EQ(app.PublishedVersionID, w.published ? std::optional<int64_t>(v.ID) : std::nullopt)
        << w.name;
    EXPECT_EQ(app.TagsJSON.text, w.tags) << w.name;
    EXPECT_EQ(app.CanvasVisible, w.canvas) << w.name;
    EXPECT_FALSE(app.HomepageVisible) << w.name;
    EXPECT_EQ(app.OutputType, "other") << w.name;
    EXPECT_EQ(app.AccessTier, "free") << w.name;
    // New apps are inserted hidden, so the visibility step must not raise their revision.
    EXPECT_EQ(app.AdminRevision, 0) << w.name;
    EXPECT_EQ(app.Title, t.Title) << w.name;
    EXPECT_EQ(app.SortOrder, t.SortOrder) << w.name;
    EXPECT_EQ(app.UseCount, t.ApplyCount) << w.name;
    EXPECT_EQ(app.CreatedAt, t.CreatedAt) << w.name;
    EXPECT_EQ(app.UpdatedAt, t.UpdatedAt) << w.name;
    EXPECT_EQ(v.Version, 1) << w.name;
    EXPECT_EQ(v.LegacyTemplateID, w.template_id) << w.name;
    EXPECT_EQ(v.CreatedBy, w.owner) << w.name;
    // The stored text comes back in PostgreSQL's jsonb form, with a space after each colon and
    // comma and shorter keys first. That is why "schema_version", written first, is read last
    // here, and why "edges" comes before "nodes" below.
    EXPECT_EQ(v.InterfaceJSON.text, R"({"inputs": [], "outputs": [], "schema_version": 2})")
        << w.name;
    EXPECT_EQ(v.SnapshotJSON.text, R"({"edges": [], "nodes": [{"id": "n1"}]})") << w.name;
    // A draft's version must have no publication time, even though its template has an update time
    // that could fill it.
    if (w.published) {
      EXPECT_EQ(v.PublishedAt, t.PublishedAt.value_or(t.UpdatedAt)) << w.name;
    } else {
      EXPECT_EQ(v.PublishedAt, std::nullopt) << w.name;
    }
  }
  const WorkflowAppPO dated = AppOf(published_at);
  EXPECT_EQ(dated.CoverResourceID, "cover-1");
  EXPECT_EQ(VersionOf(dated.ID).PublishedAt, published_time);
  EXPECT_EQ(VersionOf(dated.ID).SourceCanvasID, "canvas-1");
  EXPECT_EQ(VersionOf(AppOf(undated).ID).SourceProjectID, "project-1");
  // Counted directly, since AppOf would report the expected absence as a failure.
  Result<int64_t> deleted_apps =
      db_.Model<WorkflowAppPO>().Where("legacy_template_id = ?", soft_deleted).Count(ctx_);
  ZELNOR_ASSERT_OK(deleted_apps);
  EXPECT_EQ(*deleted_apps, 0);

  // Every converted app has its audit row; only the app that was on the home page changed.
  const std::vector<WorkflowAppAuditPO> audits = Audits();
  // The 13 new apps and the one that existed before; those that were already hidden are included.
  ASSERT_EQ(audits.size(), 14u);
  for (const WorkflowAppAuditPO& a : audits) {
    EXPECT_EQ(a.Action, "migrate_template_visibility");
    EXPECT_EQ(a.Reason, "旧模板迁入 App，关闭公开列表展示并保留直链访问");
    EXPECT_EQ(a.OperatorID, 0);
    EXPECT_EQ(a.VersionID, std::nullopt);
  }
  // The existing app was kept, not replaced: it has the same id, is now hidden, and went from
  // revision 0 to 1.
  const WorkflowAppPO hidden = AppOf(converted);
  EXPECT_EQ(hidden.ID, converted_app);
  EXPECT_FALSE(hidden.HomepageVisible);
  EXPECT_EQ(hidden.AdminRevision, 1);
}

TEST_P(TemplateMigrationTest, ADryRunReportsTheRealRunHoldsNoLockAndWritesNothing) {
  const int64_t a = Seed({});
  Seed({.owner_type = "user", .owner_id = 3});
  // An app that is already there and on the home page, so that the dry run has something to count
  // for Existing and for VisibilityUpdated.
  SeedApp(Seed({}), {.homepage_visible = true});
  Result<orm::Session> other = OpenSession();
  ZELNOR_ASSERT_OK(other);

  // Stops the run just before its COMMIT. All reads are done by then and the transaction is still
  // open, so any lock the run had taken would still be held.
  testsupport::StatementPause at_commit(testsupport::NthStatement("COMMIT", 1));
  orm::Options options;
  options.observer = at_commit.Observer();
  Result<orm::Session> paused = OpenSession(options);
  ZELNOR_ASSERT_OK(paused);
  Result<WorkflowTemplateAppMigrationResult> dry;
  std::thread run([&] { dry = MigrateWorkflowTemplatesToApps(Store(*paused), ctx_, true); });
  ASSERT_TRUE(at_commit.WaitReached());
  // Asked from a second session, because a lock held by the run shows only to others as a
  // conflict.
  EXPECT_EQ(AdvisoryLocks(*other), 0);
  EXPECT_TRUE(TemplateRowFree(*other, a));
  // Must come before join, or the run would stay paused and the test would hang.
  at_commit.Release();
  run.join();
  ZELNOR_ASSERT_OK(dry);
  EXPECT_EQ(*dry, (WorkflowTemplateAppMigrationResult{
                      .Scanned = 3, .Migrated = 2, .Existing = 1, .VisibilityUpdated = 1}));
  // The one app is the seeded one; the dry run added none.
  EXPECT_EQ(Count("workflow_apps"), 1);
  EXPECT_EQ(Count("workflow_app_versions"), 0);
  EXPECT_EQ(Count("workflow_app_audit_logs"), 0);

  // The real run gets a new session with its own pause at its own first COMMIT.
  testsupport::StatementPause at_real_commit(testsupport::NthStatement("COMMIT", 1));
  options.observer = at_real_commit.Observer();
  Result<orm::Session> paused_real = OpenSession(options);
  ZELNOR_ASSERT_OK(paused_real);
  Result<WorkflowTemplateAppMigrationResult> real;
  std::thread real_run(
      [&] { real = MigrateWorkflowTemplatesToApps(Store(*paused_real), ctx_, false); });
  ASSERT_TRUE(at_real_commit.WaitReached());
  // The same two probes now find the advisory lock and a locked template row, which also shows
  // that they would have noticed locks in the dry run.
  EXPECT_EQ(AdvisoryLocks(*other), 1);
  EXPECT_FALSE(TemplateRowFree(*other, a));
  at_real_commit.Release();
  real_run.join();
  ZELNOR_ASSERT_OK(real);
  // The dry run changed nothing, so the real run started from the same rows and must report the
  // same numbers.
  EXPECT_EQ(*real, *dry);

  Result<WorkflowTemplateAppMigrationResult> again = Run(false);
  ZELNOR_ASSERT_OK(again);
  // Now all three templates have an app, and their audit rows keep the visibility step from
  // selecting them.
  EXPECT_EQ(*again, (WorkflowTemplateAppMigrationResult{
                        .Scanned = 3, .Migrated = 0, .Existing = 3, .VisibilityUpdated = 0}));
}

TEST_P(TemplateMigrationTest, AnAppMarkedDoneIsNeverChangedAgain) {
  const int64_t t = Seed({});
  ZELNOR_ASSERT_OK(Run(false));
  const int64_t app = AppOf(t).ID;
  // Puts the app back on the home page after its audit row was written, as a later change might.
  Result<int64_t> n = db_.Model<WorkflowAppPO>()
                          .Where("id = ?", app)
                          .UpdateColumns(ctx_, {{"homepage_visible", true}});
  ZELNOR_ASSERT_OK(n);
  Result<WorkflowTemplateAppMigrationResult> r = Run(false);
  ZELNOR_ASSERT_OK(r);
  // The audit row decides, not the flag: the app is visible again, yet it is neither counted nor
  // hidden, and gets no second row.
  EXPECT_EQ(r->VisibilityUpdated, 0);
  EXPECT_TRUE(AppOf(t).HomepageVisible);
  EXPECT_EQ(Audits().size(), 1u);
}

TEST_P(TemplateMigrationTest, EveryFailureAbortsTheWholeRun) {
  struct Case {
    const char* name;
    // Ids differ from case to case, so the expected text is built from the id that this returns.
    std::function<int64_t()> seed;  // returns the failing template
    std::function<std::string(int64_t)> want;
  };
  const std::vector<Case> cases = {
      {"no snapshot", [&] { return SeedTemplate({}); },
       [](int64_t id) {
         // This error says "snapshot:" after the id because the row is looked up before the
         // records are built; the other cases fail while building and have only the id.
         return "migrate workflow templates to apps: template " + std::to_string(id) +
                " snapshot: " + orm::ErrRecordNotFound.Text();
       }},
      {"a snapshot without nodes", [&] { return Seed({}, R"({"nodes":[]})"); },
       [](int64_t id) {
         return "migrate workflow templates to apps: template " + std::to_string(id) +
                ": snapshot has no nodes";
       }},
      {"a user template without owner", [&] { return Seed({.owner_type = "user"}); },
       [](int64_t id) {
         return "migrate workflow templates to apps: template " + std::to_string(id) +
                ": user template has no owner";
       }},
      {"an unknown owner type", [&] { return Seed({.owner_type = "workspace", .owner_id = 3}); },
       [](int64_t id) {
         return "migrate workflow templates to apps: template " + std::to_string(id) +
                ": unknown owner type \"workspace\"";
       }},
  };
  for (const Case& c : cases) {
    // Each case starts from empty tables, or the failing template of the case before would stop
    // the run first.
    ZELNOR_ASSERT_OK(
        db_.Exec(ctx_,
                 "TRUNCATE workflow_templates, workflow_template_snapshots, workflow_apps, "
                 "workflow_app_versions, workflow_app_audit_logs"));
    Seed({});  // converted first, then rolled back
    const int64_t failing = c.seed();
    const int64_t apps_before = Count("workflow_apps");
    // Both modes must fail with the same text, which shows that a dry run makes the same checks.
    for (bool dry_run : {true, false}) {
      Result<WorkflowTemplateAppMigrationResult> r = Run(dry_run);
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().Text(), c.want(failing)) << c.name << (dry_run ? " (dry run)" : "");
    }
    // The good template has the lower id and was converted before the failure, so an unchanged
    // count proves the rollback.
    EXPECT_EQ(Count("workflow_apps"), apps_before) << c.name;
    EXPECT_EQ(Count("workflow_app_versions"), 0) << c.name;
    EXPECT_EQ(Count("workflow_app_audit_logs"), 0) << c.name;
  }
  // A snapshot that is no canvas object.
  ZELNOR_ASSERT_OK(db_.Exec(ctx_,
                            "TRUNCATE workflow_templates, workflow_template_snapshots, "
                            "workflow_apps"));
  // Valid JSON, but an array where an object is needed. Only the start of the message is compared,
  // since the rest is the decoder's own wording.
  const int64_t invalid = Seed({}, "[1]");
  Result<WorkflowTemplateAppMigrationResult> r = Run(false);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Text().starts_with("migrate workflow templates to apps: template " +
                                           std::to_string(invalid) + ": invalid snapshot: "))
      << r.error().Text();
  ExpectNothingWritten();
}

TEST_P(TemplateMigrationTest, ATakenSlugSkipsItsTemplateAndTheRunGoesOn) {
  const int64_t first = Seed({});
  const int64_t squatted = Seed({});
  const int64_t last = Seed({});
  // A user's own app holding the slug that the template's app would take.
  const int64_t squatter = SeedApp(Seed({.status = "deleted"}), {});
  const std::string slug = "workflow-template-" + std::to_string(squatted);
  // Clearing legacy_template_id turns it into an ordinary app: it does not count as existing for
  // any template, and the visibility step passes it over.
  ZELNOR_ASSERT_OK(db_.Model<WorkflowAppPO>()
                       .Where("id = ?", squatter)
                       .UpdateColumns(ctx_, {{"slug", slug}, {"legacy_template_id", nullptr}}));
  // Of the three templates, the first and last convert and the middle one is only reported, so
  // Migrated is 2 and the run still succeeds.
  const WorkflowTemplateAppMigrationResult want{.Scanned = 3,
                                                .Migrated = 2,
                                                .Existing = 0,
                                                .VisibilityUpdated = 0,
                                                .SlugConflicts = {squatted}};
  // The dry run goes first because it leaves the rows as they are, so the real run must return the
  // same result.
  EXPECT_THAT(Run(true), testsupport::IsOkAndHolds(want));
  EXPECT_THAT(Run(false), testsupport::IsOkAndHolds(want));
  EXPECT_EQ(AppOf(first).Slug, "workflow-template-" + std::to_string(first));
  EXPECT_EQ(AppOf(last).Slug, "workflow-template-" + std::to_string(last));
  Result<int64_t> apps_of_squatted =
      db_.Model<WorkflowAppPO>().Where("legacy_template_id = ?", squatted).Count(ctx_);
  EXPECT_THAT(apps_of_squatted, testsupport::IsOkAndHolds(0));
  WorkflowAppPO holder;
  ZELNOR_ASSERT_OK(db_.Model<WorkflowAppPO>().Where("id = ?", squatter).First(ctx_, &holder));
  EXPECT_EQ(holder.Slug, slug);  // the holder keeps its slug
  // One row each for the first and last template's apps; the holder of the slug gets none.
  EXPECT_EQ(Audits().size(), 2u);

  // Every later run reports it until the slug is free; then the template converts.
  EXPECT_THAT(Run(false), testsupport::IsOkAndHolds(WorkflowTemplateAppMigrationResult{
                              .Scanned = 3, .Existing = 2, .SlugConflicts = {squatted}}));
  // Renaming the holder frees the slug without touching the template.
  ZELNOR_ASSERT_OK(db_.Model<WorkflowAppPO>()
                       .Where("id = ?", squatter)
                       .UpdateColumns(ctx_, {{"slug", std::string("renamed")}}));
  // The two earlier apps count as existing, and the template that was passed over converts now,
  // with an empty conflict list.
  EXPECT_THAT(Run(false), testsupport::IsOkAndHolds(WorkflowTemplateAppMigrationResult{
                              .Scanned = 3, .Migrated = 1, .Existing = 2}));
  EXPECT_EQ(AppOf(squatted).Slug, slug);
}

TEST_P(TemplateMigrationTest, AFailedThirdVersionInsertLeavesNothing) {
  // Four templates, so that two are complete before the failure and one would still follow it.
  for (int i = 0; i < 4; ++i) Seed({});
  const Error injected = Error::New("injected");
  int versions = 0;
  orm::Options options;
  // Called before each statement; an error returned here makes that statement fail.
  options.observer.before = [&](const Context&, const orm::StatementInfo& s) -> Status {
    // The counter rises only for inserts into the version table, because && evaluates it only
    // after the text has matched. The third such insert fails when its app row is already written.
    if (s.sql.starts_with("INSERT INTO \"workflow_app_versions\"") && ++versions == 3) {
      return injected;
    }
    return Ok();
  };
  Result<orm::Session> faulty = OpenSession(options);
  ZELNOR_ASSERT_OK(faulty);
  Result<WorkflowTemplateAppMigrationResult> r =
      MigrateWorkflowTemplatesToApps(Store(*faulty), ctx_, false);
  ASSERT_FALSE(r.has_value());
  // The injected error must still be recognisable under the migration's own wrapping.
  EXPECT_TRUE(r.error().Is(injected)) << r.error().Text();
  // Exactly three tries show that the run stopped at the failure and did not go on to the fourth
  // template.
  EXPECT_EQ(versions, 3);
  // Covers the two finished conversions as well as the third app, which had no version yet.
  ExpectNothingWritten();
}

TEST_P(TemplateMigrationTest, ATemplateUpdateRacingTheRunWaitsThenFindsItConverted) {
  const int64_t t = Seed({});
  // Holds the run with its template row lock in place, so that the update below is sure to meet
  // it.
  testsupport::StatementPause at_commit(testsupport::NthStatement("COMMIT", 1));
  orm::Options options;
  options.observer = at_commit.Observer();
  Result<orm::Session> paused = OpenSession(options);
  ZELNOR_ASSERT_OK(paused);
  Result<WorkflowTemplateAppMigrationResult> r;
  std::thread run([&] { r = MigrateWorkflowTemplatesToApps(Store(*paused), ctx_, false); });
  ASSERT_TRUE(at_commit.WaitReached());
  Result<orm::Session> other = OpenSession();
  ZELNOR_ASSERT_OK(other);
  Result<std::optional<WorkflowTemplatePO>> updated;
  // Needs its own thread and session, since the update blocks until the run has committed.
  std::thread updater([&] {
    updated = UpdateWorkflowTemplate(Store(*other), ctx_, t, {{"title", "Late"}}, "");
  });
  bool waiting = false;
  // Polls until some session of this database waits for a lock, for at most 600 times 50 ms, about
  // 30 seconds. Without this the run could be released before the update had reached the lock, and
  // the test would prove no waiting.
  for (int i = 0; i < 600 && !waiting; ++i) {
    int64_t n = 0;
    Result<bool> found = db_.ScanRow(ctx_, &n,
                                     "SELECT count(*) FROM pg_stat_activity WHERE datname = "
                                     "current_database() AND wait_event_type = 'Lock'");
    waiting = found && *found && n > 0;
    if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(waiting);
  at_commit.Release();
  run.join();
  updater.join();
  ZELNOR_ASSERT_OK(r);
  // Once the lock is free, the update finds the new app and refuses, naming that app's id.
  ASSERT_FALSE(updated.has_value());
  EXPECT_EQ(updated.error().Text(),
            "update workflow template: template has been converted to app " +
                std::to_string(AppOf(t).ID) + "; manage it through Apps");
  // The refused update must not have changed the title.
  EXPECT_EQ(BaseRow(t).Title, "Template");
}

TEST_P(TemplateMigrationTest, CanvasVisibilityOfRules) {
  struct Case {
    std::string rules;
    std::optional<int64_t> category;
    bool want;
  };
  // The first four texts do not decode as the rules and so count as visible. The two rows with a
  // category have the same rules, and only the id 10001 makes the first of them hidden.
  for (const Case& c : std::vector<Case>{{"not json", std::nullopt, true},
                                         {"", std::nullopt, true},
                                         {"[]", std::nullopt, true},
                                         {R"({"show_on_canvas":"no"})", std::nullopt, true},
                                         {R"({"show_on_canvas":false})", std::nullopt, false},
                                         {R"({"show_on_canvas":true})", int64_t{10001}, false},
                                         {R"({"show_on_canvas":true})", int64_t{10002}, true},
                                         {"{}", std::nullopt, true}}) {
    // Built in memory only; the function reads just the rules and the category, so no row is
    // needed.
    WorkflowTemplatePO t;
    t.RulesJSON = orm::Json(c.rules);
    t.CategoryID = c.category;
    EXPECT_EQ(workflowTemplateCanvasVisible(t), c.want) << c.rules;
  }
}

TEST_P(TemplateMigrationTest, ADoneContextSendsNoStatement) {
  Seed({});
  // One context is cancelled and the other has a deadline one millisecond in the past, so both are
  // done before the run starts.
  auto [cancelled, cancel] = WithCancel(ctx_);
  cancel();
  auto [expired, unused] =
      WithDeadline(ctx_, std::chrono::steady_clock::now() - std::chrono::milliseconds(1));
  for (const Context* c : {&cancelled, &expired}) {
    for (bool dry_run : {true, false}) {
      // Cleared for each of the four combinations, so that one run's statements cannot count
      // against the next.
      statements_.Clear();
      Result<WorkflowTemplateAppMigrationResult> r =
          MigrateWorkflowTemplatesToApps(*store_, *c, dry_run);
      ASSERT_FALSE(r.has_value());
      // The context's own error has to stay recognisable under the migration's wrapping, so a
      // caller can tell a cancelled run from a failed one.
      EXPECT_TRUE(r.error().Is(c->Err())) << r.error().Text();
      // Zero means that not even a BEGIN was sent.
      EXPECT_EQ(statements_.Sent(), 0u);
    }
  }
}

}  // namespace
}  // namespace zelnor::workflow
