/*
 * Runs the catalogue listing, the display versions and the review queue against one seeded
 * database and compares results by slug. SetUp writes the apps one second apart, so their creation
 * order decides most expected orders, and the two maps translate between slugs and ids. Statements
 * are recorded, which lets the tests count them, make the one at a given position fail, or show
 * that none was sent. Tests that do so clear the log after their own seeding, since seeding writes
 * through the same database.
 */
#include "zelnor/workflow/catalog/listing.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tests/support/at_once.h"
#include "tests/support/done_context.h"
#include "tests/support/status_matchers.h"
#include "zelnor/capability/workspaceownership/workspaceownership.h"
#include "zelnor/workflow/catalog/catalog_testing.h"

namespace zelnor::workflow {
namespace {

using database::WorkflowTemplateCategoryPO;
using database::WorkflowTemplatePO;
using testsupport::ErrorOf;
using testsupport::WorkflowAppLikePO;
using testsupport::WorkflowAppPO;
using testsupport::WorkflowAppVersionPO;

// One seeded catalogue: the workspace ws-1 has the legacy id leg-1; user 7 owns some apps, user 8
// the rest; user 9 likes "pub-a"; a like of user 0 is stored on "pub-b".
class ListingTest : public testsupport::CatalogTest {
 protected:
  void SetUp() override {
    CatalogTest::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so without this
    // check the seeding would go on without a usable database.
    if (IsSkipped() || HasFatalFailure()) return;
    // The inner parentheses keep the macro from splitting its argument at the comma between the
    // template arguments.
    ASSERT_TRUE((db_.AutoMigrate<WorkflowTemplateCategoryPO, WorkflowTemplatePO>(ctx_).ok()));
    SeedWorkspace("leg-1", "ws-1");
    SeedWorkspace("leg-2", "ws-2");
    const int64_t open = SeedCategory(0, "published");
    // The template in this category is published and has empty rules like the official one, yet
    // the marketing case expects its app to be missing: the category id alone keeps it out.
    const int64_t excluded = SeedCategory(10001, "published");
    const int64_t official = SeedTemplate(open, R"({})");
    const int64_t hidden = SeedTemplate(open, R"({"show_on_home":false})");
    const int64_t in_excluded = SeedTemplate(excluded, R"({})");

    // The oldest app, so it comes last among unpinned ones. Its tag "Professional" matches the
    // category "professional" despite the capital, while the tag "professionals" of pub-b does
    // not: the whole tag has to match.
    Seed("pub-a", 8, "public", "ws-2",
         {{"like_count", int64_t{3}},
          {"use_count", int64_t{1}},
          {"tags", orm::Json(R"(["Professional"])")},
          {"title", std::string("Sunset painter")}});
    // Pinned, with fewer likes but more uses than pub-a, so the default order, "likes" and "uses"
    // each place the two differently relative to the rest.
    Seed("pub-b", 8, "public", "ws-2",
         {{"like_count", int64_t{1}},
          {"use_count", int64_t{5}},
          {"output_type", std::string("video")},
          {"tags", orm::Json(R"(["professionals"])")},
          {"is_pinned", true}});
    Seed("pub-c", 8, "public", "ws-2", {{"description", std::string("50% off sunset")}});
    Seed("home-hidden", 8, "public", "ws-2", {{"homepage_visible", false}});
    Seed("canvas-hidden", 8, "public", "ws-2", {{"canvas_visible", false}});
    Seed("ws-app", 8, "workspace", "ws-1", {});
    // Holds only the legacy id of ws-1: the empty workspace argument clears the public id, and the
    // change then fills workspace_id. A listing for ws-1 has to find it beside ws-app, which holds
    // the public id.
    Seed("ws-legacy", 8, "workspace", "", {{"workspace_id", std::string("leg-1")}});
    Seed("own-private", 7, "private", "ws-3", {});
    // Has no workspace at all, unlike own-private in ws-3. That separates the owner's scoped list,
    // which keeps this app alone, from the unscoped one, which keeps both.
    Seed("own-template", 7, "private", "", {{"legacy_template_id", int64_t{999}}});
    Seed("mkt", 8, "public", "", {{"legacy_template_id", official}});
    Seed("mkt-hidden", 8, "public", "", {{"legacy_template_id", hidden}});
    Seed("mkt-10001", 8, "public", "", {{"legacy_template_id", in_excluded}});
    // Public but not published, and the next app public but deleted: neither appears in an
    // expected list, so a lost status or deletion condition would show up as an extra slug.
    Seed("draft-public", 8, "public", "ws-2", {{"status", std::string("draft")}});
    Seed("deleted", 8, "public", "ws-2", {{"deleted_at", clock_.Now()}});
    Like(ids_["pub-a"], 9);
    Like(ids_["pub-b"], 0);
    // User 9 likes this app too, but the liked list expects pub-a alone: LikedOnly narrows the
    // home catalogue and does not bring back apps hidden from it.
    Like(ids_["home-hidden"], 9);
    statements_.Clear();
  }

  // With an id of 0 the caller relies on the returned value, which is read from the record after
  // the insert; another id is stored as given.
  int64_t SeedCategory(int64_t id, const std::string& status) {
    WorkflowTemplateCategoryPO c;
    c.ID = id;
    c.Name = "cat-" + std::to_string(id);
    c.Status = status;
    ZELNOR_EXPECT_OK(db_.Create(ctx_, &c));
    return c.ID;
  }
  int64_t SeedTemplate(int64_t category, const std::string& rules) {
    WorkflowTemplatePO t;
    t.Title = "T";
    t.Status = "published";
    t.OwnerType = "official";
    t.CategoryID = category;
    t.RulesJSON = orm::Json(rules);
    ZELNOR_EXPECT_OK(db_.Create(ctx_, &t));
    return t.ID;
  }
  // Creates the app with a first version through the store, then overwrites single columns to
  // reach states such as a draft, a deleted app or a legacy workspace. A failed assertion leaves
  // only this helper, so the slug stays unregistered and a later ids_ lookup gives 0.
  void Seed(const std::string& slug, int64_t owner, const std::string& visibility,
            const std::string& workspace, const orm::ColumnMap& changes) {
    WorkflowAppPO app = NewApp(owner, slug, visibility, workspace);
    // An empty workspace is stored as null and not as an empty string.
    if (workspace.empty()) app.OstrandeWorkspaceID.reset();
    WorkflowAppVersionPO v = NewVersion(owner);
    // Gives each app a later time than the one before, so "newest first" is the reverse of the
    // seeding order and no two apps tie.
    clock_.Advance(std::chrono::seconds(1));
    ZELNOR_ASSERT_OK(CreateWorkflowAppWithVersion(*store_, ctx_, &app, &v)) << slug;
    if (!changes.empty()) {
      ZELNOR_ASSERT_OK(db_.Model<WorkflowAppPO>().Where("id = ?", app.ID).Updates(ctx_, changes))
          << slug;
    }
    ids_[slug] = app.ID;
    slugs_[app.ID] = slug;
  }
  void Like(int64_t app, int64_t user) {
    WorkflowAppLikePO l;
    l.AppID = app;
    l.UserID = user;
    ZELNOR_ASSERT_OK(db_.Create(ctx_, &l));
  }
  // An app that was not seeded through Seed turns into an empty string, which shows up as a
  // mismatch in the comparison.
  std::vector<std::string> Slugs(const std::vector<WorkflowAppPO>& apps) {
    std::vector<std::string> out;
    for (const WorkflowAppPO& a : apps) out.push_back(slugs_[a.ID]);
    return out;
  }

  // Reading a missing slug with [] inserts it with the id 0 instead of failing, so a misspelt slug
  // surfaces only in a later check.
  std::map<std::string, int64_t> ids_;
  std::map<int64_t, std::string> slugs_;
};

TEST_F(ListingTest, Listings) {
  struct Case {
    const char* name;
    ListWorkflowAppsOption option;
    std::vector<std::string> want;  // in order
  };
  // The home catalogue: pinned first, then by sort order, newest update, newest id.
  const std::vector<std::string> home = {"pub-b",         "mkt-10001", "mkt-hidden", "mkt",
                                         "canvas-hidden", "pub-c",     "pub-a"};
  // Likes are 3 for pub-a, 1 for pub-b and 0 for the others, which then follow newest first; uses
  // put pub-b (5) before pub-a (1). " SUNSET " is trimmed and matches the title of pub-a and the
  // description of pub-c, whatever the case. "50%off" would match "50% off sunset" if its "%" were
  // a wildcard. Category "image" is the home list without pub-b, whose output type is video.
  const Case cases[] = {
      {"anonymous home catalogue", {}, home},
      {"anonymous accessible: the public part", {.IncludeAccessible = true}, home},
      {"accessible canvas list shows home-hidden apps but not canvas-hidden ones",
       {.IncludeAccessible = true, .CanvasCatalog = true},
       {"pub-b", "mkt-10001", "mkt-hidden", "mkt", "home-hidden", "pub-c", "pub-a"}},
      {"owner", {.ViewerUserID = 7, .OwnerUserID = 7}, {"own-template", "own-private"}},
      // Who may ask for an owner's apps is the host's check.
      {"owner mode asked by another user",
       {.ViewerUserID = 9, .OwnerUserID = 7},
       {"own-template", "own-private"}},
      {"owner mode asked anonymously", {.OwnerUserID = 7}, {"own-template", "own-private"}},
      {"workspace member with a legacy id: accessible",
       {.ViewerUserID = 9, .WorkspaceID = "ws-1", .IncludeAccessible = true, .WorkspaceOnly = true},
       {"ws-legacy", "ws-app"}},
      {"workspace catalogue",
       {.ViewerUserID = 9, .WorkspaceID = "ws-1", .Visibility = "workspace"},
       {"ws-legacy", "ws-app"}},
      {"own apps scoped to no workspace",
       {.ViewerUserID = 7,
        .IncludeAccessible = true,
        .ScopeOwnerToWorkspace = true,
        .Visibility = "private"},
       {"own-template"}},
      {"own apps unscoped",
       {.ViewerUserID = 7, .IncludeAccessible = true, .Visibility = "private"},
       {"own-template", "own-private"}},
      {"marketing ignores the viewer",
       {.ViewerUserID = 7, .WorkspaceID = "ws-1", .OwnerUserID = 7, .MarketingTemplates = true},
       {"mkt"}},
      {"marketing liked-only is empty",
       {.ViewerUserID = 9, .LikedOnly = true, .MarketingTemplates = true},
       {}},
      {"liked by 9", {.ViewerUserID = 9, .LikedOnly = true}, {"pub-a"}},
      {"liked, anonymous: a like of user 0 is nobody's", {.LikedOnly = true}, {}},
      {"sort by likes ignores pins",
       {.Sort = "likes"},
       {"pub-a", "pub-b", "mkt-10001", "mkt-hidden", "mkt", "canvas-hidden", "pub-c"}},
      {"sort by uses",
       {.Sort = "uses"},
       {"pub-b", "pub-a", "mkt-10001", "mkt-hidden", "mkt", "canvas-hidden", "pub-c"}},
      {"sort by latest",
       {.Sort = "latest"},
       {"mkt-10001", "mkt-hidden", "mkt", "canvas-hidden", "pub-c", "pub-b", "pub-a"}},
      {"unknown sort keeps pins first", {.Sort = "nope"}, home},
      {"keyword", {.Keyword = " SUNSET "}, {"pub-c", "pub-a"}},
      {"a % in the keyword is a percent sign", {.Keyword = "50% off"}, {"pub-c"}},
      {"a % in the keyword is no wildcard", {.Keyword = "50%off"}, {}},
      {"a trailing % is no wildcard either", {.Keyword = " sunset% "}, {}},
      {"a lone _ matches only an underscore", {.Keyword = "_"}, {}},
      {"category image",
       {.Category = "image"},
       {"mkt-10001", "mkt-hidden", "mkt", "canvas-hidden", "pub-c", "pub-a"}},
      {"category video", {.Category = "video"}, {"pub-b"}},
      {"category professional", {.Category = "professional"}, {"pub-a"}},
      {"category Professional adds nothing", {.Category = "Professional"}, home},
      {"public owner", {.PublicOwnerUserID = 7}, {}},
      {"mobile", {.MobileVisible = false}, {}},
      {"paging", {.Offset = 1, .Limit = 2}, {"mkt-10001", "mkt-hidden"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<WorkflowAppList> got = ListWorkflowApps(*store_, ctx_, c.option);
    ZELNOR_ASSERT_OK(got);
    // Compares the order as well as the set of apps.
    EXPECT_EQ(Slugs(got->Apps), c.want);
    // The total counts matches before paging: the paged case gets 2 apps, after skipping pub-b,
    // but a total of 7. A limit above 0 is taken here to page the home catalogue, so a paged case
    // over another list needs its own expected total.
    const int64_t want_total = c.option.Limit > 0 ? static_cast<int64_t>(home.size())
                                                  : static_cast<int64_t>(c.want.size());
    EXPECT_EQ(got->Total, want_total);
  }
}

TEST_F(ListingTest, EffectiveWorkspaces) {
  // ws-legacy is resolved from the option's legacy ids; an app with an unknown legacy id is
  // resolved in one batch whose failure only leaves its id empty.
  ZELNOR_ASSERT_OK(db_.Model<WorkflowAppPO>()
                       .Where("id = ?", ids_["pub-c"])
                       .Updates(ctx_, {{"ostrande_workspace_id", nullptr},
                                       {"workspace_id", std::string("leg-unknown")}}));
  ZELNOR_ASSERT_OK(db_.Model<WorkflowAppPO>()
                       .Where("id = ?", ids_["pub-a"])
                       .Updates(ctx_, {{"ostrande_workspace_id", nullptr},
                                       {"workspace_id", std::string("leg-2")}}));
  statements_.Clear();
  // No workspace is passed, so neither changed app can take its id from the option and both depend
  // on the batch.
  Result<WorkflowAppList> got = ListWorkflowApps(*store_, ctx_, {.ViewerUserID = 9});
  ZELNOR_ASSERT_OK(got);
  std::map<std::string, std::string> ws;
  for (const WorkflowAppPO& a : got->Apps) ws[slugs_[a.ID]] = a.WorkspaceID;
  // This app still stores its public id, so the failed batch does not touch it.
  EXPECT_EQ(ws["pub-b"], "ws-2");
  EXPECT_EQ(ws["pub-c"], "");  // the batch failed on the unknown id
  // The id leg-2 is known, but it shares the batch with the unknown one, and the failure empties
  // both.
  EXPECT_EQ(ws["pub-a"], "");
  // The listing still returns the full home catalogue of 7 apps; only the ids are lost.
  EXPECT_EQ(got->Apps.size(), 7u);
  int batches = 0;
  for (const std::string& sql : statements_.Sql()) {
    // The list statement names workflow_apps, so a statement about workspaces without that table
    // is the lookup of legacy ids.
    if (sql.find("workspaces") != std::string::npos &&
        sql.find("workflow_apps") == std::string::npos) {
      ++batches;
    }
  }
  // Two different legacy ids cost one statement, not one each.
  EXPECT_EQ(batches, 1);

  // Without the unknown id the batch resolves the legacy workspace.
  ZELNOR_ASSERT_OK(db_.Model<WorkflowAppPO>()
                       .Where("id = ?", ids_["pub-c"])
                       .Updates(ctx_, {{"workspace_id", std::string("leg-2")}}));
  got = ListWorkflowApps(*store_, ctx_, {.ViewerUserID = 9});
  ZELNOR_ASSERT_OK(got);
  // Overwrites the entries of the first listing, so the checks below read the new result.
  for (const WorkflowAppPO& a : got->Apps) ws[slugs_[a.ID]] = a.WorkspaceID;
  EXPECT_EQ(ws["pub-c"], "ws-2");
  EXPECT_EQ(ws["pub-a"], "ws-2");
  // A workspace member's legacy apps take the option's workspace.
  got = ListWorkflowApps(*store_, ctx_,
                         {.ViewerUserID = 9, .WorkspaceID = "ws-1", .Visibility = "workspace"});
  ZELNOR_ASSERT_OK(got);
  // The row of ws-legacy stores leg-1; the listing reports the public id that was asked for.
  for (const WorkflowAppPO& a : got->Apps) EXPECT_EQ(a.WorkspaceID, "ws-1") << slugs_[a.ID];
}

TEST_F(ListingTest, VersionFilter) {
  // Owner 7's private app gets a newer pending version with another snapshot.
  const int64_t own = ids_["own-private"];
  WorkflowAppVersionPO v2 = NewVersion(7, "pending_review");
  v2.AppID = own;
  v2.Version = 2;
  v2.SnapshotJSON = orm::Json(R"({"nodes":["new"]})");
  // Inserted directly, so the app's published version stays the first one. The newest and the
  // published version now differ, which is what tells the owner's view from a stranger's.
  ZELNOR_ASSERT_OK(db_.Create(ctx_, &v2));
  statements_.Clear();

  std::vector<WorkflowAppVersionPO> seen;
  // Keeps a copy of each record it is handed, so the test can check afterwards which fields were
  // filled.
  auto only_new = [&](const WorkflowAppVersionPO& v) {
    seen.push_back(v);
    return v.SnapshotJSON.text.find("new") != std::string::npos;
  };
  auto only_old = [](const WorkflowAppVersionPO& v) {
    return v.SnapshotJSON.text.find("new") == std::string::npos;
  };
  // The owner is judged by the newest version.
  Result<WorkflowAppList> got = ListWorkflowApps(
      *store_, ctx_, {.VersionFilter = only_new, .ViewerUserID = 7, .OwnerUserID = 7});
  ZELNOR_ASSERT_OK(got);
  EXPECT_EQ(Slugs(got->Apps), std::vector<std::string>{"own-private"});
  EXPECT_EQ(got->Total, 1);
  // User 7 has two apps with three versions between them. Two calls mean that one version per app
  // is judged, and that the count and the page share a single run of the filter. The check has to
  // come before only_new is used again below, because that would add to the list.
  ASSERT_EQ(seen.size(), 2u);
  for (const WorkflowAppVersionPO& v : seen) {
    EXPECT_GT(v.ID, 0);
    EXPECT_GT(v.AppID, 0);
    // The stored version numbers are not 0 for the newer version (it is 2), so a zero here means
    // the column was not loaded.
    EXPECT_EQ(v.Version, 0);
    EXPECT_EQ(v.Status, "");
    EXPECT_EQ(v.CreatedBy, 0);
    EXPECT_EQ(v.SourceProjectID, "");
  }
  // A stranger is judged by the published version.
  got = ListWorkflowApps(*store_, ctx_,
                         {.VersionFilter = only_old, .ViewerUserID = 9, .OwnerUserID = 7});
  ZELNOR_ASSERT_OK(got);
  EXPECT_EQ(Slugs(got->Apps), (std::vector<std::string>{"own-template", "own-private"}));
  // The same viewer with the opposite filter finds nothing, so the pending version's content does
  // not reach the result through the total either.
  got = ListWorkflowApps(*store_, ctx_,
                         {.VersionFilter = only_new, .ViewerUserID = 9, .OwnerUserID = 7});
  ZELNOR_ASSERT_OK(got);
  EXPECT_TRUE(got->Apps.empty());
  EXPECT_EQ(got->Total, 0);
  // The total counts only kept apps.
  auto keep_pub_a = [&](const WorkflowAppVersionPO& v) { return v.AppID == ids_["pub-a"]; };
  // The limit of 20 is far above the single kept app, and the home catalogue without the filter
  // holds 7, so a total of 1 shows that the filter is applied before counting.
  got = ListWorkflowApps(*store_, ctx_, {.VersionFilter = keep_pub_a, .Limit = 20});
  ZELNOR_ASSERT_OK(got);
  EXPECT_EQ(Slugs(got->Apps), std::vector<std::string>{"pub-a"});
  EXPECT_EQ(got->Total, 1);
  // A failing filter query comes back in its words.
  const Error injected = Error::New("injected");
  statements_.Clear();
  statements_.FailAt(1, injected);  // no workspace: the filter's query comes first
  got = ListWorkflowApps(*store_, ctx_, {.VersionFilter = only_old});
  ASSERT_FALSE(got.has_value());
  // The filter's own wording comes back without "count workflow apps" in front of it, as the count
  // has not started yet.
  EXPECT_EQ(got.error().Text(), "query workflow app list versions: injected");
}

TEST_F(ListingTest, FailuresAreWrapped) {
  const Error injected = Error::New("injected");
  struct Case {
    size_t at;
    const char* text;
  };
  // Fixes the order of the two statements as well as their wording: the second case reaches the
  // list only after the count has succeeded.
  for (const Case& c :
       {Case{1, "count workflow apps: injected"}, Case{2, "list workflow apps: injected"}}) {
    statements_.Clear();
    statements_.FailAt(c.at, injected);
    Result<WorkflowAppList> got = ListWorkflowApps(*store_, ctx_, {});
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), c.text);
  }
}

TEST_F(ListingTest, DisplayVersions) {
  const int64_t ws_app = ids_["ws-app"];
  const int64_t pub_a = ids_["pub-a"];
  // A newer pending version of the workspace app with a lower number but the highest id.
  WorkflowAppVersionPO newer = NewVersion(8, "pending_review");
  newer.AppID = ws_app;
  newer.Version = 0;
  ZELNOR_ASSERT_OK(db_.Create(ctx_, &newer));
  std::vector<WorkflowAppPO> apps = {ReadApp(ws_app), ReadApp(pub_a)};
  // The lookup compares the workspace it is given with this field, which a listing fills with the
  // effective id. Rows read straight from the table need it set by hand.
  apps[0].WorkspaceID = "ws-1";
  apps[1].WorkspaceID = "ws-2";
  statements_.Clear();
  Result<std::map<int64_t, WorkflowAppVersionPO>> got =
      GetWorkflowAppDisplayVersions(*store_, ctx_, apps, 9, "ws-1");
  ZELNOR_ASSERT_OK(got);
  // The two apps follow different rules, newest and published, yet one statement answers for both.
  EXPECT_EQ(statements_.Sql().size(), 1u);
  ASSERT_EQ(got->size(), 2u);
  // Viewer 9 does not own the app but shares ws-1. Choosing by version number instead of id would
  // return the first version here.
  EXPECT_EQ(got->at(ws_app).ID, newer.ID);
  // This app belongs to ws-2, so the viewer is a stranger to it within the same call and gets the
  // published version.
  EXPECT_EQ(got->at(pub_a).ID, *apps[1].PublishedVersionID);
  // A stranger sees the published version.
  got = GetWorkflowAppDisplayVersions(*store_, ctx_, apps, 9, "");
  ZELNOR_ASSERT_OK(got);
  EXPECT_EQ(got->at(ws_app).ID, *apps[0].PublishedVersionID);
  // No apps, no statement.
  statements_.Clear();
  got = GetWorkflowAppDisplayVersions(*store_, ctx_, {}, 9, "ws-1");
  ZELNOR_ASSERT_OK(got);
  EXPECT_TRUE(got->empty());
  EXPECT_TRUE(statements_.Sql().empty());
  // The empty call above sent nothing, so the log is still clear and position 1 is the next
  // lookup.
  statements_.FailAt(1, Error::New("injected"));
  got = GetWorkflowAppDisplayVersions(*store_, ctx_, apps, 9, "ws-1");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "load workflow app display versions: injected");
}

TEST_F(ListingTest, PendingQueue) {
  const int64_t a = ids_["pub-a"];
  const int64_t d = ids_["deleted"];
  std::vector<int64_t> pending;
  // The version of the deleted app sits between two of pub-a, with the numbers 10, 11 and 12, so
  // leaving it out has to close a gap in the middle of the queue.
  for (int64_t app : {a, d, a}) {
    WorkflowAppVersionPO v = NewVersion(8, "pending_review");
    v.AppID = app;
    v.Version = static_cast<int64_t>(10 + pending.size());
    // Separate times make "oldest first" follow the insertion order.
    clock_.Advance(std::chrono::seconds(1));
    ZELNOR_ASSERT_OK(db_.Create(ctx_, &v));
    pending.push_back(v.ID);
  }
  statements_.Clear();
  Result<WorkflowAppVersionList> got = ListPendingWorkflowAppVersions(*store_, ctx_, {});
  ZELNOR_ASSERT_OK(got);
  // Only positions 0 and 2 remain, and the total leaves out the deleted app's version too.
  ASSERT_EQ(got->Versions.size(), 2u);
  EXPECT_EQ(got->Versions[0].ID, pending[0]);
  EXPECT_EQ(got->Versions[1].ID, pending[2]);
  EXPECT_EQ(got->Total, 2);
  // The accepted version is the last in the queue. If the limit of 1 were applied before the
  // filter, the page would hold pending[0], which the filter rejects, and come back empty.
  got = ListPendingWorkflowAppVersions(
      *store_, ctx_,
      {.VersionFilter = [&](const WorkflowAppVersionPO& v) { return v.ID == pending[2]; },
       .Limit = 1});
  ZELNOR_ASSERT_OK(got);
  ASSERT_EQ(got->Versions.size(), 1u);
  EXPECT_EQ(got->Versions[0].ID, pending[2]);
  EXPECT_EQ(got->Total, 1);
  // As with the apps, the count runs first and the page second, each with its own wording.
  for (const auto& [at, text] : std::vector<std::pair<size_t, std::string>>{
           {1, "count pending workflow app versions: injected"},
           {2, "list pending workflow app versions: injected"}}) {
    statements_.Clear();
    statements_.FailAt(at, Error::New("injected"));
    got = ListPendingWorkflowAppVersions(*store_, ctx_, {});
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), text);
  }
}

TEST_F(ListingTest, TheWorkspaceCatalogueWithoutAWorkspaceListsNothing) {
  // Together with ws-app and ws-legacy from SetUp, three workspaces now have shared apps. Without
  // a workspace condition the first two cases would list them, and the third would show more than
  // ws-a-app.
  Seed("ws-a-app", 8, "workspace", "ws-a", {});
  Seed("ws-b-app", 8, "workspace", "ws-b", {});
  statements_.Clear();
  struct Case {
    const char* name;
    ListWorkflowAppsOption option;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"no viewer, no workspace", {.Visibility = "workspace"}, {}},
      {"viewer 7, no workspace", {.ViewerUserID = 7, .Visibility = "workspace"}, {}},
      {"viewer 7 in ws-a",
       {.ViewerUserID = 7, .WorkspaceID = "ws-a", .Visibility = "workspace"},
       {"ws-a-app"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZELNOR_ASSERT_OK_AND_ASSIGN(WorkflowAppList got, ListWorkflowApps(*store_, ctx_, c.option));
    EXPECT_EQ(Slugs(got.Apps), c.want);
    // The total has to be empty as well, or it would tell a caller without a workspace how many
    // such apps exist.
    EXPECT_EQ(got.Total, static_cast<int64_t>(c.want.size()));
  }
}

TEST_F(ListingTest, BlankWorkspaceIdsSendNothing) {
  // Blank differs from empty: an empty id means no workspace and lists normally, while one made of
  // spaces or a tab is refused.
  for (const char* blank : {" ", "   ", "\t"}) {
    SCOPED_TRACE(std::string("\"") + blank + "\"");
    // Covers the home, accessible and workspace modes. The first would not need a workspace, yet
    // it refuses the blank id too.
    for (const ListWorkflowAppsOption& option :
         {ListWorkflowAppsOption{.WorkspaceID = blank},
          ListWorkflowAppsOption{
              .ViewerUserID = 9, .WorkspaceID = blank, .IncludeAccessible = true},
          ListWorkflowAppsOption{.WorkspaceID = blank, .Visibility = "workspace"}}) {
      statements_.Clear();
      Result<WorkflowAppList> got = ListWorkflowApps(*store_, ctx_, option);
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(got.error().Is(workspaceownership::ErrWorkspaceSelectionInvalid))
          << got.error().Text();
      // The refusal comes before the workspace lookup and the listing, so no statement is
      // recorded.
      EXPECT_TRUE(statements_.Sql().empty());
    }
  }
}

TEST_F(ListingTest, DoneContextsSendNothing) {
  // Read while the context is still live. The list must not be empty, because a lookup for no apps
  // sends nothing anyway and the check would prove nothing.
  std::vector<WorkflowAppPO> apps = {ReadApp(ids_["pub-a"])};
  testsupport::ExpectDoneContextsSendNothing(
      ctx_, statements_,
      {
          {"ListWorkflowApps",
           [&](const Context& c) {
             // Naming a workspace makes its lookup part of the call, so a done context has to stop
             // that step as well as the listing itself.
             return testsupport::ErrorOf(ListWorkflowApps(*store_, c, {.WorkspaceID = "ws-1"}));
           }},
          {"GetWorkflowAppDisplayVersions",
           [&](const Context& c) {
             return testsupport::ErrorOf(GetWorkflowAppDisplayVersions(*store_, c, apps, 9, ""));
           }},
          {"ListPendingWorkflowAppVersions",
           [&](const Context& c) {
             return testsupport::ErrorOf(ListPendingWorkflowAppVersions(*store_, c, {}));
           }},
      });
}

}  // namespace
}  // namespace zelnor::workflow
