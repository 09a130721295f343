// The catalogue reads that narrow by a list of ids, on a catalogue with more apps than PostgreSQL
// accepts bind parameters in one statement (65,535): each list travels as one parameter.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tests/support/status_matchers.h"
#include "zelnor/workflow/catalog/admin_testing.h"
#include "zelnor/workflow/catalog/audit.h"
#include "zelnor/workflow/catalog/listing.h"
#include "zelnor/workflow/catalog/order.h"

namespace zelnor::workflow {
namespace {

using testsupport::WorkflowAppAuditPO;
using testsupport::WorkflowAppPO;
using testsupport::WorkflowAppVersionPO;

// 70,000 ids are 4,465 more than one statement can bind singly, so a read that spent a parameter
// on each id would fail here. At 65,535 or below, the tests would no longer tell the two apart.
constexpr int64_t kApps = 70000;

// kApps public published apps, app i (ids 1..kApps) owned by user i (each with a users row) at
// sort order i - 1, each with its published version 1 and a pending version 2.
class LongIdListsTest : public testsupport::AdminCatalogTest {
 protected:
  void SetUp() override {
    AdminCatalogTest::SetUp();
    // A fatal failure or skip in the base SetUp only leaves that function, so it has to be checked
    // here before the database is used.
    if (IsSkipped() || HasFatalFailure()) return;
    const std::string n = std::to_string(kApps);
    // The order matters: the versions are selected from the apps, and the UPDATE needs the
    // versions to find each published id. Explicit ids do not advance the id sequence, so setval
    // moves it past them. ANALYZE gives the planner row statistics for the freshly filled tables.
    for (const std::string& sql : std::vector<std::string>{
             "INSERT INTO users (id, external_id, email) SELECT g, 'ext-' || g, 'owner' || g || "
             "'@example.com' FROM generate_series(1, " +
                 n + ") g",
             "INSERT INTO workflow_apps (id, slug, title, owner_user_id, visibility, status, "
             "output_type, sort_order, created_at, updated_at) SELECT g, 'app-' || g, 'App ' || g, "
             "g, 'public', 'published', 'image', g - 1, now(), now() FROM generate_series(1, " +
                 n + ") g",
             "INSERT INTO workflow_app_versions (app_id, version, source_project_id, "
             "source_canvas_id, snapshot_json, interface_schema, status, created_by, created_at) "
             "SELECT a.id, v.n, 'p-1', 'c-1', '{\"nodes\":[]}', '{\"inputs\":[]}', v.status, a.id, "
             "now() FROM workflow_apps a CROSS JOIN (VALUES (1, 'published'), (2, "
             "'pending_review')) v(n, status) ORDER BY a.id, v.n",
             "UPDATE workflow_apps a SET published_version_id = v.id FROM workflow_app_versions v "
             "WHERE v.app_id = a.id AND v.version = 1",
             "SELECT setval(pg_get_serial_sequence('workflow_apps', 'id'), " + n + ")",
             "ANALYZE workflow_apps",
             "ANALYZE workflow_app_versions",
         }) {
      ZELNOR_ASSERT_OK(db_.Exec(ctx_, sql));
    }
    statements_.Clear();
  }

  // Accepts every version, so a filter is in play while the expected totals stay at the full
  // kApps.
  static bool All(const WorkflowAppVersionPO&) { return true; }
};

TEST_F(LongIdListsTest, EveryReadByIdsAnswersForTheWholeCatalogue) {
  {
    SCOPED_TRACE("the home catalogue");
    ZELNOR_ASSERT_OK_AND_ASSIGN(
        WorkflowAppList list, ListWorkflowApps(*store_, ctx_, {.VersionFilter = All, .Limit = 20}));
    // Total counts all the matches, whereas Apps is cut to the limit of 20.
    EXPECT_EQ(list.Total, kApps);
    ASSERT_EQ(list.Apps.size(), 20u);
    EXPECT_EQ(list.Apps.front().ID, 1);  // sort order 0 leads
  }
  {
    SCOPED_TRACE("the review queue");
    ZELNOR_ASSERT_OK_AND_ASSIGN(
        WorkflowAppVersionList pending,
        ListPendingWorkflowAppVersions(*store_, ctx_, {.VersionFilter = All, .Limit = 20}));
    // There are 140,000 version rows, but one pending version for each app, so the total is kApps
    // again.
    EXPECT_EQ(pending.Total, kApps);
    EXPECT_EQ(pending.Versions.size(), 20u);
  }
  {
    SCOPED_TRACE("the admin list, paged and whole");
    ZELNOR_ASSERT_OK_AND_ASSIGN(
        WorkflowAppAdminList page,
        ListAdminWorkflowApps(*store_, ctx_,
                              {.VersionFilter = All, .State = "published", .Limit = 20}));
    EXPECT_EQ(page.Total, kApps);
    EXPECT_EQ(page.Records.size(), 20u);
    // With no limit given, the same list returns all its records at once.
    ZELNOR_ASSERT_OK_AND_ASSIGN(
        WorkflowAppAdminList all,
        ListAdminWorkflowApps(*store_, ctx_, {.VersionFilter = All, .State = "published"}));
    EXPECT_EQ(all.Total, kApps);
    ASSERT_EQ(all.Records.size(), static_cast<size_t>(kApps));
    size_t with_email = 0;
    for (const WorkflowAppAdminRecord& r : all.Records) {
      // The comparison adds 0 or 1, so a single check after the loop covers every owner's email.
      with_email += r.OwnerEmail == "owner" + std::to_string(r.App.OwnerUserID) + "@example.com";
    }
    EXPECT_EQ(with_email, static_cast<size_t>(kApps));
  }
  // Without a filter or a limit this returns every app; the two display-version blocks below reuse
  // the list.
  ZELNOR_ASSERT_OK_AND_ASSIGN(WorkflowAppList listed, ListWorkflowApps(*store_, ctx_, {}));
  ASSERT_EQ(listed.Apps.size(), static_cast<size_t>(kApps));
  {
    SCOPED_TRACE("an anonymous viewer sees the published versions");
    ZELNOR_ASSERT_OK_AND_ASSIGN(auto shown,
                                GetWorkflowAppDisplayVersions(*store_, ctx_, listed.Apps, 0, ""));
    ASSERT_EQ(shown.size(), static_cast<size_t>(kApps));
    // App 5 has versions 1 and 2; a viewer who does not own it gets the published one.
    EXPECT_EQ(shown.at(5).Version, 1);
  }
  {
    SCOPED_TRACE("their owner sees the newest versions");
    std::vector<WorkflowAppPO> owned = listed.Apps;
    // Only the copies change owner. App 5 still belongs to user 5 in the database, so getting its
    // version 2 for viewer 42 shows that ownership is taken from the apps passed in.
    for (WorkflowAppPO& app : owned) app.OwnerUserID = 42;
    ZELNOR_ASSERT_OK_AND_ASSIGN(auto shown,
                                GetWorkflowAppDisplayVersions(*store_, ctx_, owned, 42, ""));
    ASSERT_EQ(shown.size(), static_cast<size_t>(kApps));
    EXPECT_EQ(shown.at(5).Version, 2);
  }
  {
    SCOPED_TRACE("unpublish reasons");
    WorkflowAppAuditPO row;
    row.AppID = 77;
    row.OperatorID = kOperator;
    row.Action = "unpublish";
    row.Reason = "broken";
    row.BeforeJSON = orm::Json("{}");
    row.AfterJSON = orm::Json("{}");
    ZELNOR_ASSERT_OK(db_.Create(ctx_, &row));
    std::vector<int64_t> ids;
    for (int64_t id = 1; id <= kApps; ++id) ids.push_back(id);
    ZELNOR_ASSERT_OK_AND_ASSIGN(auto reasons, GetWorkflowAppUnpublishReasons(*store_, ctx_, ids));
    // All 70,000 ids are asked for, and apps without an unpublish reason are absent from the map
    // instead of mapped to an empty text.
    EXPECT_EQ(reasons, (std::map<int64_t, std::string>{{77, "broken"}}));
  }
  {
    SCOPED_TRACE("a filtered reorder rewrites only the moved apps");
    WorkflowAppReorderOption o;
    o.OperatorID = kOperator;
    o.AppID = 1;
    o.TargetAppID = 3;
    o.Placement = "after";
    o.VersionFilter = All;
    ZELNOR_ASSERT_OK(ReorderPublishedWorkflowApp(*store_, ctx_, o));
    // Apps 1, 2, 3, 4 start at 0, 1, 2, 3. Moving app 1 after app 3 gives the order 2, 3, 1, 4, so
    // three positions change and app 4 keeps 3.
    EXPECT_EQ(ReadApp(1).SortOrder, 2);
    EXPECT_EQ(ReadApp(2).SortOrder, 0);
    EXPECT_EQ(ReadApp(3).SortOrder, 1);
    EXPECT_EQ(ReadApp(4).SortOrder, 3);
    Result<int64_t> changed = db_.Model<WorkflowAppPO>().Where("admin_revision > 0").Count(ctx_);
    ZELNOR_ASSERT_OK(changed);
    // A reorder that rewrote the whole catalogue would count 70,000 here. The audit rows below
    // match the same three moved apps.
    EXPECT_EQ(*changed, 3);
    EXPECT_THAT(db_.Model<WorkflowAppAuditPO>().Where("action = ?", "reorder").Count(ctx_),
                testsupport::IsOkAndHolds(3));
  }
}

}  // namespace
}  // namespace zelnor::workflow
