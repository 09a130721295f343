/*
 * Runs the creation, update and reading of workflow app versions against a test database and
 * checks the returned records, the rows left behind and the SQL sent. A test seeds apps through
 * the fixture, calls the store with app and version records that a successful call fills in, then
 * reads the rows back. The statement log and its fault injection belong to the fixture, so a test
 * clears the log right before the call it measures. The clock is moved by hand, which lets a test
 * tell timestamps set by an update from those of the seed. The later tests cover rollback after a
 * failed step, updates racing on one app, and contexts that are already done.
 */
#include "zelnor/workflow/catalog/versions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "tests/support/at_once.h"
#include "tests/support/done_context.h"
#include "tests/support/status_matchers.h"
#include "zelnor/capability/workspaceownership/workspaceownership.h"
#include "zelnor/orm/errors.h"
#include "zelnor/workflow/catalog/catalog_testing.h"

namespace zelnor::workflow {
namespace {

using testsupport::WorkflowAppPO;
using testsupport::WorkflowAppTranslationPO;
using testsupport::WorkflowAppVersionPO;

// Adds to the catalog fixture a way to find a recorded statement by its text and a patch with
// values that are easy to recognise after an update.
class VersionsTest : public testsupport::CatalogTest {
 protected:
  // The index (1-based) of the first recorded statement whose text contains part; 0 when none.
  size_t StatementIndex(const std::string& part) {
    std::vector<std::string> sql = statements_.Sql();
    for (size_t i = 0; i < sql.size(); ++i) {
      // The one-based position fits FailAt, which counts BEGIN as 1, so the result can be handed
      // to it unchanged and 0 stays free to mean "not found".
      if (sql[i].find(part) != std::string::npos) return i + 1;
    }
    return 0;
  }
  // Builds the app record given to an update. Owner 0 and the slug are values the update must not
  // take over: UpdatePublishesOrAwaitsReview checks that the stored slug survives.
  WorkflowAppPO Patch(const std::string& visibility, const std::string& workspace = "") {
    WorkflowAppPO patch = NewApp(0, "ignored-slug", visibility, workspace);
    patch.Title = "New title";
    patch.Description = "New description";
    patch.CoverResourceID = "cover-2";
    patch.OutputType = "video";
    patch.AccessTier = "pro";
    // Without a workspace the field holds no value at all, which is how an update is asked to keep
    // the app's own workspace.
    if (workspace.empty()) patch.OstrandeWorkspaceID.reset();
    return patch;
  }
};

// The version's status decides the app's state on creation. With "published" the app is stored as
// published and points at the version; with "pending_review" it is stored as a draft that points
// at none.
TEST_F(VersionsTest, CreateWritesDefaultsIdsAndThePublishedVersion) {
  struct Case {
    const char* name;
    const char* visibility;
    const char* version_status;
    const char* app_status;  // as stored
    bool live;
  };
  const Case cases[] = {
      {"published version goes live", "private", "published", "published", true},
      {"pending version keeps the caller's status", "private", "pending_review", "draft", false},
      // The host chooses the version's status: a public app with a published first version is
      // live at once, without review.
      {"public app with a published version", "public", "published", "published", true},
  };
  // Numbers the slugs, since the apps of earlier cases stay in the table and a slug already taken
  // makes the create fail.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WorkflowAppPO app = NewApp(7, "slug-" + std::to_string(++n), c.visibility);
    // The three flags and the legacy workspace are given values that the create has to overwrite;
    // left at the expected results, they would prove nothing.
    app.HomepageVisible = false;
    app.CanvasVisible = false;
    app.MobileVisible = false;
    app.LegacyWorkspaceID = "legacy-given";
    WorkflowAppVersionPO v = NewVersion(7, c.version_status);
    // Drops what was recorded before, so that the first statement in the log is the BEGIN of this
    // create.
    statements_.Clear();
    Status st = CreateWorkflowAppWithVersion(*store_, ctx_, &app, &v);
    ZELNOR_ASSERT_OK(st);
    // Copied before the reads below, so that the list holds the create's statements and nothing
    // else.
    const std::vector<std::string> sql = statements_.Sql();
    EXPECT_GT(app.ID, 0);
    EXPECT_EQ(v.AppID, app.ID);
    EXPECT_GT(v.ID, 0);
    EXPECT_EQ(app.WorkspaceID, "ws-1");
    EXPECT_EQ(app.AccessTier, "free");
    EXPECT_EQ(app.TagsJSON.text, "[]");
    EXPECT_TRUE(app.HomepageVisible && app.CanvasVisible && app.MobileVisible);
    EXPECT_EQ(app.LegacyWorkspaceID, "");
    EXPECT_EQ(app.CreatedAt, clock_.StoredNow());
    EXPECT_EQ(app.Status, c.app_status);
    EXPECT_EQ(app.PublishedVersionID.has_value(), c.live);
    if (c.live) {
      EXPECT_EQ(*app.PublishedVersionID, v.ID);
    }

    // The checks above cover the caller's record, which the call filled in; reading the row shows
    // that the same values reached the database.
    WorkflowAppPO stored = ReadApp(app.ID);
    EXPECT_EQ(stored.Status, c.app_status);
    EXPECT_EQ(stored.PublishedVersionID, app.PublishedVersionID);
    EXPECT_EQ(stored.AccessTier, "free");
    EXPECT_EQ(stored.TagsJSON.text, "[]");
    EXPECT_EQ(stored.LegacyWorkspaceID, "");
    EXPECT_TRUE(stored.HomepageVisible && stored.CanvasVisible && stored.MobileVisible);
    EXPECT_EQ(stored.OstrandeWorkspaceID, "ws-1");
    std::vector<WorkflowAppVersionPO> versions = Versions(app.ID);
    ASSERT_EQ(versions.size(), 1u);
    EXPECT_EQ(versions[0].Version, 1);
    EXPECT_EQ(versions[0].PlanChecksum, "");
    EXPECT_EQ(v.PlanChecksum, "");
    // One transaction: the app, the version and, for a live version, the publish update.
    ASSERT_EQ(sql.size(), c.live ? 5u : 4u);
    // The ids force this order: the version row needs the app's id, and the app can name its
    // published version only once that row has an id. A live app therefore takes one more write:
    // BEGIN, two inserts, the update and COMMIT make 5, against 4 for a draft.
    EXPECT_EQ(sql.front(), "BEGIN");
    EXPECT_TRUE(sql[1].starts_with("INSERT INTO \"workflow_apps\"")) << sql[1];
    // workspace_id is left to its default (it only comes back in RETURNING).
    EXPECT_EQ(sql[1].substr(0, sql[1].find("VALUES")).find("\"workspace_id\""), std::string::npos)
        << sql[1];
    EXPECT_TRUE(sql[2].starts_with("INSERT INTO \"workflow_app_versions\"")) << sql[2];
    if (c.live) {
      EXPECT_TRUE(sql[3].starts_with("UPDATE \"workflow_apps\"")) << sql[3];
    }
    EXPECT_EQ(sql.back(), "COMMIT");
  }
}

// Arguments are checked before the transaction opens, so a refused call sends not even a BEGIN.
TEST_F(VersionsTest, BadInputFailsWithoutAStatement) {
  const std::string long_id(256, 'w');
  struct Case {
    const char* name;
    // Wrapping the call lets creates and updates, which return different types, share one table;
    // ErrorOf reduces both to an Error.
    std::function<Error()> call;
    const char* text;  // exact text, or null for the sentinel below
    Error sentinel;
  };
  // Builds new records for each call, so nothing written into them can carry over to the next case
  // or to the second round.
  auto create = [&](bool with_app, bool with_version, std::string ws) {
    WorkflowAppPO app = NewApp(7, "bad", "private", ws);
    WorkflowAppVersionPO v = NewVersion(7);
    return testsupport::ErrorOf(CreateWorkflowAppWithVersion(
        *store_, ctx_, with_app ? &app : nullptr, with_version ? &v : nullptr));
  };
  auto update = [&](int64_t user, int64_t app, bool with_patch, bool with_version, std::string ws) {
    WorkflowAppPO patch = Patch("private", ws);
    WorkflowAppVersionPO v = NewVersion(user);
    return testsupport::ErrorOf(UpdateWorkflowAppWithVersion(
        *store_, ctx_, user, app, with_patch ? &patch : nullptr, with_version ? &v : nullptr));
  };
  // Each case spoils one argument and keeps the others well formed, so the expected error can be
  // traced to that argument.
  const Case cases[] = {
      {"create without app",
       [&] { return create(false, true, "ws-1"); },
       "workflow app and version are required",
       {}},
      {"create without version",
       [&] { return create(true, false, "ws-1"); },
       "workflow app and version are required",
       {}},
      {"create with a leading hyphen", [&] { return create(true, true, "-ws"); }, nullptr,
       workspaceownership::ErrWorkspaceSelectionInvalid},
      {"create with 256 characters", [&] { return create(true, true, long_id); }, nullptr,
       workspaceownership::ErrWorkspaceSelectionInvalid},
      {"update without patch",
       [&] { return update(7, 1, false, true, ""); },
       "workflow app and version are required",
       {}},
      {"update without version",
       [&] { return update(7, 1, true, false, ""); },
       "workflow app and version are required",
       {}},
      {"update by user 0", [&] { return update(0, 1, true, true, ""); }, nullptr,
       orm::ErrRecordNotFound},
      {"update of app 0", [&] { return update(7, 0, true, true, ""); }, nullptr,
       orm::ErrRecordNotFound},
      {"update of app -1", [&] { return update(7, -1, true, true, ""); }, nullptr,
       orm::ErrRecordNotFound},
      {"update with a leading hyphen", [&] { return update(7, 1, true, true, "-ws"); }, nullptr,
       workspaceownership::ErrWorkspaceSelectionInvalid},
      {"update with 256 characters", [&] { return update(7, 1, true, true, long_id); }, nullptr,
       workspaceownership::ErrWorkspaceSelectionInvalid},
  };
  // The round without the guard has to come first, because nothing in this test turns the guard
  // off again.
  for (bool guard : {false, true}) {
    if (guard) GuardOn();
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (guard ? " (guard on)" : ""));
      statements_.Clear();
      Error e = c.call();
      ASSERT_FALSE(e.IsNil());
      if (c.text != nullptr) {
        EXPECT_EQ(e.Text(), c.text);
      } else {
        EXPECT_TRUE(e.Is(c.sentinel)) << e.Text();
      }
      // The table has no apps, so a lookup would also end in ErrRecordNotFound. The empty log is
      // what shows that user 0 and app ids 0 and -1 are refused before a query.
      EXPECT_TRUE(statements_.Statements().empty());
    }
  }
  EXPECT_EQ(Count("workflow_apps"), 0);
}

// A failed create must leave no rows and must not touch the caller's records, which a successful
// one fills in. The first failure comes from a slug that another owner's app already holds.
TEST_F(VersionsTest, CreateFailureKeepsNothingAndLeavesTheRecords) {
  SeedApp(7, "taken");
  WorkflowAppPO app = NewApp(8, "taken");
  WorkflowAppVersionPO v = NewVersion(8);
  // Kept for comparison, because a create that succeeds would change the visibility flags in the
  // record.
  const WorkflowAppPO app_given = app;
  Status st = CreateWorkflowAppWithVersion(*store_, ctx_, &app, &v);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Text().starts_with("create workflow app with version: "))
      << st.error().Text();
  // Ids reach the caller's records on success only. A record with an id here would name a row that
  // was rolled back.
  EXPECT_EQ(app.ID, 0);
  EXPECT_EQ(app.HomepageVisible, app_given.HomepageVisible);
  EXPECT_EQ(v.AppID, 0);
  // Both counts are 1 because SeedApp itself stores an app together with its first version.
  EXPECT_EQ(Count("workflow_apps"), 1);
  EXPECT_EQ(Count("workflow_app_versions"), 1);

  // A fault on the version insert rolls the app back too, and comes back wrapped.
  const Error injected = Error::New("injected");
  WorkflowAppPO second = NewApp(8, "second");
  WorkflowAppVersionPO sv = NewVersion(8);
  // Counting starts at this call, not at the start of the log, so the statements already run by
  // this test do not shift the position.
  statements_.FailAt(3, injected);  // BEGIN, the app, the version
  st = CreateWorkflowAppWithVersion(*store_, ctx_, &second, &sv);
  ASSERT_FALSE(st.ok());
  // The wrapper adds a prefix to the text but keeps the cause, so callers can still match the
  // original error with Is.
  EXPECT_TRUE(st.error().Is(injected));
  EXPECT_EQ(st.error().Text(), "create workflow app with version: injected");
  EXPECT_EQ(Count("workflow_apps"), 1);
}

// After an update the app's visibility decides its state, not the version's status: a public app
// falls back to draft and loses its published version, while a private or workspace app is
// published with the new version.
TEST_F(VersionsTest, UpdatePublishesOrAwaitsReview) {
  struct Case {
    const char* name;
    const char* visibility;
    const char* version_status;
    const char* app_status;
    bool live;
  };
  // In "private pending stays live" the new version keeps its status pending_review, yet the app
  // is published and its PublishedVersionID is that version.
  const Case cases[] = {
      {"private published", "private", "published", "published", true},
      {"private pending stays live", "private", "pending_review", "published", true},
      {"workspace published", "workspace", "published", "published", true},
      {"public goes to draft", "public", "pending_review", "draft", false},
      {"public published version still awaits review", "public", "published", "draft", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t id = SeedApp(7, "u-" + std::to_string(++n), c.visibility);
    const WorkflowAppPO before = ReadApp(id);
    // Gives the fields values that show how the update treats each one: the pin and the cost are
    // cleared, the revision goes from 5 to 6, and the tags and likes stay.
    ZELNOR_ASSERT_OK(db_.Model<WorkflowAppPO>()
                         .Where("id = ?", id)
                         .Updates(ctx_, {{"is_pinned", true},
                                         {"credit_cost_cent", int64_t{40}},
                                         {"tags", orm::Json(R"(["kept"])")},
                                         {"admin_revision", int64_t{5}},
                                         {"like_count", int64_t{3}}}));
    // Moves time on after the seed, so CreatedAt and UpdatedAt can equal the current time only if
    // the update set them.
    clock_.Advance(std::chrono::minutes(1));
    WorkflowAppPO patch = Patch(c.visibility);
    WorkflowAppVersionPO v = NewVersion(7, c.version_status, "p-2", "c-2");
    v.Version = 99;  // numbered by the store
    Result<WorkflowAppPO> got = UpdateWorkflowAppWithVersion(*store_, ctx_, 7, id, &patch, &v);
    ZELNOR_ASSERT_OK(got);
    // One above the highest stored number: the seed wrote version 1, so this is 2 and the given 99
    // is dropped.
    EXPECT_EQ(v.Version, 2);
    EXPECT_EQ(v.AppID, id);
    EXPECT_EQ(v.CreatedAt, clock_.StoredNow());
    // The publishing time follows the version's own status, so a pending version has none even
    // where the app is live with it.
    EXPECT_EQ(v.PublishedAt.has_value(), std::string(c.version_status) == "published");
    EXPECT_EQ(got->Status, c.app_status);
    EXPECT_EQ(got->PublishedVersionID.has_value(), c.live);
    if (c.live) {
      EXPECT_EQ(*got->PublishedVersionID, v.ID);
    }
    EXPECT_FALSE(got->IsPinned);
    EXPECT_EQ(got->AdminRevision, 6);
    EXPECT_EQ(got->CreditCostCent, std::nullopt);  // a patch without a cost clears it
    EXPECT_EQ(got->TagsJSON.text, R"(["kept"])");  // empty tags keep the stored ones
    EXPECT_EQ(got->Title, "New title");
    EXPECT_EQ(got->Description, "New description");
    EXPECT_EQ(got->CoverResourceID, "cover-2");
    EXPECT_EQ(got->OutputType, "video");
    EXPECT_EQ(got->AccessTier, "pro");
    EXPECT_EQ(got->Slug, before.Slug);  // fields the update does not name are kept
    EXPECT_EQ(got->LikeCount, 3);
    // The patch carries no workspace, so both fields still show the one the app was seeded with.
    EXPECT_EQ(got->OstrandeWorkspaceID, "ws-1");
    EXPECT_EQ(got->WorkspaceID, "ws-1");
    EXPECT_EQ(got->UpdatedAt, clock_.StoredNow());
    std::vector<WorkflowAppVersionPO> versions = Versions(id);
    ASSERT_EQ(versions.size(), 2u);
    // The earlier version is superseded even when the new one still awaits review, which leaves an
    // updated app with a single open version.
    EXPECT_EQ(versions[0].Status, "superseded");
    EXPECT_EQ(versions[1].Status, c.version_status);
  }
}

TEST_F(VersionsTest, UpdateEdgeCases) {
  // No version row yet: the first update gives version 1.
  WorkflowAppPO bare = NewApp(7, "bare");
  // Inserted directly, because SeedApp would add a first version and the update would then give
  // number 2.
  ZELNOR_ASSERT_OK(db_.Create(ctx_, &bare));
  WorkflowAppPO patch = Patch("private");
  patch.Visibility = "private";
  patch.TagsJSON = orm::Json(R"(["a","b"])");
  patch.CreditCostCent = 12;
  WorkflowAppVersionPO v = NewVersion(7, "pending_review");
  Result<WorkflowAppPO> got = UpdateWorkflowAppWithVersion(*store_, ctx_, 7, bare.ID, &patch, &v);
  ZELNOR_ASSERT_OK(got);
  EXPECT_EQ(v.Version, 1);
  // The tags were given without a space after the comma and come back with one, so a comparison by
  // text has to use the returned form.
  EXPECT_EQ(got->TagsJSON.text, R"(["a", "b"])");
  EXPECT_EQ(got->CreditCostCent, 12);

  // An empty public workspace keeps the app's, resolved from the legacy column for old rows.
  SeedWorkspace("legacy-9", "ws-9");
  WorkflowAppPO old = NewApp(7, "old");
  old.OstrandeWorkspaceID.reset();
  ZELNOR_ASSERT_OK(db_.Create(ctx_, &old));
  // Gives the row its old shape, with no workspace but the legacy one in workspace_id. The update
  // has to map "legacy-9" to "ws-9" through the workspace seeded above.
  ZELNOR_ASSERT_OK(db_.Model<WorkflowAppPO>()
                       .Where("id = ?", old.ID)
                       .Updates(ctx_, {{"workspace_id", "legacy-9"}}));
  WorkflowAppVersionPO ov = NewVersion(7);
  got = UpdateWorkflowAppWithVersion(*store_, ctx_, 7, old.ID, &patch, &ov);
  ZELNOR_ASSERT_OK(got);
  EXPECT_EQ(got->OstrandeWorkspaceID, "ws-9");
  EXPECT_EQ(got->WorkspaceID, "ws-9");
  // The legacy id itself is kept; the resolved workspace is stored beside it, so a later update
  // finds it without the mapping.
  EXPECT_EQ(got->LegacyWorkspaceID, "legacy-9");
  // A given workspace wins.
  WorkflowAppPO moved = Patch("private", "ws-moved");
  WorkflowAppVersionPO mv = NewVersion(7);
  got = UpdateWorkflowAppWithVersion(*store_, ctx_, 7, old.ID, &moved, &mv);
  ZELNOR_ASSERT_OK(got);
  EXPECT_EQ(got->WorkspaceID, "ws-moved");

  // Refusals: archived, another owner's, deleted, missing; nothing written.
  const int64_t archived = SeedApp(7, "archived");
  // The status is written straight to the row, since an update through the store leaves an app
  // either published or draft.
  ZELNOR_ASSERT_OK(
      db_.Model<WorkflowAppPO>().Where("id = ?", archived).Updates(ctx_, {{"status", "archived"}}));
  const int64_t deleted = SeedApp(7, "deleted");
  ZELNOR_ASSERT_OK(db_.Model<WorkflowAppPO>()
                       .Where("id = ?", deleted)
                       .Updates(ctx_, {{"deleted_at", clock_.Now()}}));
  const int64_t foreign = SeedApp(8, "foreign");
  struct Case {
    const char* name;
    int64_t user;
    int64_t app;
    const char* text;
  };
  // A null text stands for ErrRecordNotFound. Another owner's app, a deleted one and a missing one
  // share it, so the caller cannot tell them apart, while the owner of an archived app gets a
  // message of its own.
  const Case cases[] = {
      {"archived", 7, archived, "app was unpublished by an administrator"},
      {"another owner's", 7, foreign, nullptr},
      {"deleted", 7, deleted, nullptr},
      {"missing", 7, 999999, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WorkflowAppVersionPO cv = NewVersion(7);
    // Counted anew in each case, as the seeded apps and the successful updates above have already
    // stored versions.
    const int64_t versions = Count("workflow_app_versions");
    Result<WorkflowAppPO> r =
        UpdateWorkflowAppWithVersion(*store_, ctx_, c.user, c.app, &patch, &cv);
    ASSERT_FALSE(r.has_value());
    if (c.text != nullptr) {
      EXPECT_EQ(r.error().Text(), c.text);
    } else {
      EXPECT_TRUE(r.error().Is(orm::ErrRecordNotFound)) << r.error().Text();
    }
    // The refused version record stays as the caller built it, without an app id.
    EXPECT_EQ(cv.AppID, 0);
    EXPECT_EQ(Count("workflow_app_versions"), versions);
  }
}

// An update carries the translations of the source version over to the new one. The source is the
// app's published version or, when it has none, its latest.
TEST_F(VersionsTest, TranslationsFollowTheSourceVersion) {
  struct Case {
    const char* name;
    bool published;  // the app has a published version (else the latest is the source)
    bool row;        // the source has a translation row
    bool table;      // the translation table exists
  };
  const Case cases[] = {
      {"from the published version", true, true, true},
      {"from the latest version", false, true, true},
      {"no row: nothing copied", true, false, true},
      {"no table: nothing copied", true, true, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.table) {
      // The drop is not undone within the loop, so the case without the table has to stay last.
      ZELNOR_ASSERT_OK(db_.Exec(ctx_, "DROP TABLE workflow_app_translations"));
    }
    const int64_t id = SeedApp(7, "t-" + std::to_string(++n), "private",
                               c.published ? "published" : "pending_review");
    // A seeded app has one version, which is therefore the source whether it is found as the
    // published or as the latest one.
    const int64_t source = Versions(id).back().ID;
    if (c.row) {
      WorkflowAppTranslationPO t;
      t.AppID = id;
      t.VersionID = source;
      t.TranslationsJSON = orm::Json(R"({"fr": {"title": "Titre"}})");
      t.UpdatedAt = clock_.Now();
      if (c.table) {
        ZELNOR_ASSERT_OK(db_.Create(ctx_, &t));
      }
    }
    // Lets the check on UpdatedAt tell the time of the copy from the time of the source row, which
    // is five seconds older.
    clock_.Advance(std::chrono::seconds(5));
    WorkflowAppPO patch = Patch("private");
    WorkflowAppVersionPO v = NewVersion(7);
    Result<WorkflowAppPO> got = UpdateWorkflowAppWithVersion(*store_, ctx_, 7, id, &patch, &v);
    ZELNOR_ASSERT_OK(got);
    // With the table gone, the success of the update is the whole check; the query below would
    // fail.
    if (!c.table) continue;
    std::vector<WorkflowAppTranslationPO> rows;
    // Filtering by the new version's id leaves out the source's own row, which stays in the table.
    ZELNOR_ASSERT_OK(db_.Model<WorkflowAppTranslationPO>()
                         .Where("app_id = ? AND version_id = ?", id, v.ID)
                         .Find(ctx_, &rows));
    ASSERT_EQ(rows.size(), c.row ? 1u : 0u);
    if (c.row) {
      EXPECT_EQ(rows[0].TranslationsJSON.text, R"({"fr": {"title": "Titre"}})");
      EXPECT_EQ(rows[0].UpdatedAt, clock_.StoredNow());
    }
  }
}

// Fails the update at three of its steps in turn and expects each time the state from before the
// call, including what earlier steps of the same transaction had changed.
TEST_F(VersionsTest, AFailedStepLeavesVersionsAndRevision) {
  // The statements of one update, from a first app, locate each step.
  const int64_t probe = SeedApp(7, "probe");
  // The probe gets a translation row just like the apps in the loop, so that its update sends the
  // same statements as theirs and the positions found here hold for them.
  WorkflowAppTranslationPO t;
  t.AppID = probe;
  t.VersionID = Versions(probe).back().ID;
  t.TranslationsJSON = orm::Json(R"({"de": {}})");
  t.UpdatedAt = clock_.Now();
  ZELNOR_ASSERT_OK(db_.Create(ctx_, &t));
  WorkflowAppPO patch = Patch("private");
  WorkflowAppVersionPO pv = NewVersion(7);
  // Positions have to count from the BEGIN of the update, as FailAt does in the loop.
  statements_.Clear();
  ZELNOR_ASSERT_OK(UpdateWorkflowAppWithVersion(*store_, ctx_, 7, probe, &patch, &pv));
  const size_t supersede = StatementIndex("UPDATE \"workflow_app_versions\"");
  const size_t insert = StatementIndex("INSERT INTO \"workflow_app_versions\"");
  const size_t copy = StatementIndex("INSERT INTO \"workflow_app_translations\"");
  // StatementIndex gives 0 when the text is not found; such a position must stop the test here
  // instead of being used as the place of a fault.
  ASSERT_GT(supersede, 0u);
  ASSERT_EQ(insert, supersede + 1);
  ASSERT_GT(copy, insert);

  struct Case {
    const char* name;
    size_t at;
  };
  const Case cases[] = {
      {"supersede", supersede}, {"version insert", insert}, {"translation copy", copy}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t id = SeedApp(7, "f-" + std::to_string(++n));
    WorkflowAppTranslationPO row = t;
    row.AppID = id;
    row.VersionID = Versions(id).back().ID;
    ZELNOR_ASSERT_OK(db_.Create(ctx_, &row));
    const WorkflowAppPO before = ReadApp(id);
    const Error injected = Error::New("injected");
    statements_.Clear();
    // Armed after the seeding and the read of the app, so that the count starts with the first
    // statement of the update.
    statements_.FailAt(c.at, injected);
    WorkflowAppVersionPO v = NewVersion(7);
    Result<WorkflowAppPO> got = UpdateWorkflowAppWithVersion(*store_, ctx_, 7, id, &patch, &v);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().Is(injected)) << got.error().Text();
    EXPECT_EQ(v.ID, 0);
    EXPECT_EQ(v.Version, 1);  // as given
    std::vector<WorkflowAppVersionPO> versions = Versions(id);
    ASSERT_EQ(versions.size(), 1u);
    // When the version insert or the translation copy fails, the supersede has already run, so a
    // status still "published" proves that it was rolled back.
    EXPECT_EQ(versions[0].Status, "published");
    const WorkflowAppPO after = ReadApp(id);
    EXPECT_EQ(after.AdminRevision, before.AdminRevision);
    EXPECT_EQ(after.PublishedVersionID, before.PublishedVersionID);
    std::vector<WorkflowAppTranslationPO> copies;
    ZELNOR_ASSERT_OK(
        db_.Model<WorkflowAppTranslationPO>().Where("app_id = ?", id).Find(ctx_, &copies));
    // The one row is the source's translation stored above; a second would be a copy that outlived
    // the failed update.
    EXPECT_EQ(copies.size(), 1u);
  }
}

// Updates of one app must take turns even when they start together. Two that read the same newest
// number would give a duplicate version, and two that read the same revision would lose an
// increment.
TEST_F(VersionsTest, SixteenOwnersUpdatesNumberVersionsWithoutGaps) {
  const int64_t id = SeedApp(7, "race");
  const int64_t revision = ReadApp(id).AdminRevision;
  // One slot per thread, so the threads need no lock among themselves and the results are checked
  // after they have finished.
  std::vector<Error> errors(16);
  testsupport::RunAtOnce(16, [&](int i) {
    // Each thread has a session and a store of its own, so the updates meet in the database and
    // not on a shared connection.
    Result<orm::Session> own = OpenSession();
    if (!own) {
      errors[i] = own.error();
      return;
    }
    Store store(*own);
    WorkflowAppPO patch = Patch("private");
    // Even threads publish and odd ones ask for review, so versions of both statuses supersede
    // each other.
    WorkflowAppVersionPO v = NewVersion(7, i % 2 == 0 ? "published" : "pending_review");
    errors[i] = testsupport::ErrorOf(UpdateWorkflowAppWithVersion(store, ctx_, 7, id, &patch, &v));
  });
  for (const Error& e : errors) EXPECT_TRUE(e.IsNil()) << e.Text();
  std::vector<WorkflowAppVersionPO> versions = Versions(id);
  // The seeded version and the sixteen updates make 17, numbered 1 to 17 without a gap or a
  // repeat.
  ASSERT_EQ(versions.size(), 17u);
  int open = 0;
  for (size_t i = 0; i < versions.size(); ++i) {
    EXPECT_EQ(versions[i].Version, static_cast<int64_t>(i + 1));
    if (versions[i].Status == "pending_review" || versions[i].Status == "published") ++open;
  }
  // Each update supersedes the version before it, so one stays open, whichever thread came last.
  EXPECT_EQ(open, 1);
  EXPECT_EQ(ReadApp(id).AdminRevision, revision + 16);
}

// The result of a read has two layers: a failed read holds an error, while a row that is absent is
// a success holding an empty optional. Callers have to check both before using the version.
TEST_F(VersionsTest, VersionReads) {
  const int64_t id = SeedApp(7, "reads");
  WorkflowAppPO patch = Patch("private");
  WorkflowAppVersionPO second = NewVersion(7, "pending_review");
  ZELNOR_ASSERT_OK(UpdateWorkflowAppWithVersion(*store_, ctx_, 7, id, &patch, &second));
  // The first version is superseded; the latest is the second whatever its status.
  Result<std::optional<WorkflowAppVersionPO>> latest =
      GetLatestWorkflowAppVersion(*store_, ctx_, id);
  ASSERT_TRUE(latest.has_value() && latest->has_value());
  EXPECT_EQ((*latest)->ID, second.ID);
  EXPECT_EQ((*latest)->Version, 2);
  // Versions of deleted apps are read too.
  ZELNOR_ASSERT_OK(
      db_.Model<WorkflowAppPO>().Where("id = ?", id).Updates(ctx_, {{"deleted_at", clock_.Now()}}));
  Result<std::optional<WorkflowAppVersionPO>> one = GetWorkflowAppVersion(*store_, ctx_, second.ID);
  ASSERT_TRUE(one.has_value() && one->has_value());
  EXPECT_EQ((*one)->AppID, id);
  // Absent without error.
  EXPECT_FALSE(GetWorkflowAppVersion(*store_, ctx_, 999999)->has_value());
  EXPECT_FALSE(GetLatestWorkflowAppVersion(*store_, ctx_, 999999)->has_value());
  // Other failures are wrapped.
  const Error injected = Error::New("injected");
  statements_.FailAt(1, injected);
  one = GetWorkflowAppVersion(*store_, ctx_, second.ID);
  ASSERT_FALSE(one.has_value());
  EXPECT_EQ(one.error().Text(), "get workflow app version: injected");
  EXPECT_TRUE(one.error().Is(injected));
  // A fault strikes a single statement and is then spent, so it has to be set again for the second
  // read.
  statements_.FailAt(1, injected);
  latest = GetLatestWorkflowAppVersion(*store_, ctx_, id);
  ASSERT_FALSE(latest.has_value());
  EXPECT_EQ(latest.error().Text(), "get latest workflow app version: injected");
}

TEST_F(VersionsTest, DoneContextsSendNothing) {
  // The app exists and the arguments below are well formed, so it is the context that has to stop
  // the update.
  const int64_t id = SeedApp(7, "done");
  for (bool guard : {false, true}) {
    SCOPED_TRACE(guard ? "guard on" : "guard off");
    if (guard) GuardOn();
    testsupport::ExpectDoneContextsSendNothing(
        ctx_, statements_,
        {
            {"CreateWorkflowAppWithVersion",
             [&](const Context& c) {
               // Records are made inside the call, so each run starts from unused ones however
               // often the helper invokes it.
               WorkflowAppPO app = NewApp(7, "never");
               WorkflowAppVersionPO v = NewVersion(7);
               return testsupport::ErrorOf(CreateWorkflowAppWithVersion(*store_, c, &app, &v));
             }},
            {"UpdateWorkflowAppWithVersion",
             [&](const Context& c) {
               WorkflowAppPO patch = Patch("private");
               WorkflowAppVersionPO v = NewVersion(7);
               return testsupport::ErrorOf(
                   UpdateWorkflowAppWithVersion(*store_, c, 7, id, &patch, &v));
             }},
            {"GetWorkflowAppVersion",
             [&](const Context& c) {
               return testsupport::ErrorOf(GetWorkflowAppVersion(*store_, c, 1));
             }},
            {"GetLatestWorkflowAppVersion",
             [&](const Context& c) {
               return testsupport::ErrorOf(GetLatestWorkflowAppVersion(*store_, c, id));
             }},
        });
  }
}
}  // namespace
}  // namespace zelnor::workflow
