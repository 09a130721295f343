// Shared fixture of the template tests, on both dialects: the template, category, snapshot,
// origin, app, version and workspace tables, with builders and seeds that write rows directly.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/database.h"
#include "tests/support/status_matchers.h"
#include "zelnor/database/publishing/workflowapps/records.h"
#include "zelnor/database/workspace/workspaces/records.h"
#include "zelnor/orm/session.h"
#include "zelnor/workflow/catalog/templates.h"
#include "zelnor/workflow/store/records.h"
#include "zelnor/workflow/store/store.h"

namespace zelnor::workflow::testsupport {

using namespace ::zelnor::testsupport;
using database::WorkflowAppPO;
using database::WorkflowAppVersionPO;
using database::WorkflowProjectTemplateOriginPO;
using database::WorkflowTemplateCategoryPO;
using database::WorkflowTemplatePO;
using database::WorkflowTemplateSnapshotPO;

// Each test starts on migrated tables with a Store over db_ and an empty statements_. The seeds
// write through db_ rather than store_ and clear statements_ when done, so what a test finds there
// comes from calls made after its last seed.
class TemplatesTest : public DialectSessionTest {
 protected:
  void SetUp() override {
    DialectSessionTest::SetUp();
    // The base SetUp can skip or fail, and that only returns from the base call. Without this
    // check the code below would go on to use db_; returning here leaves store_ empty.
    if (IsSkipped() || HasFatalFailure()) return;
    Status st =
        db_.AutoMigrate<WorkflowAppPO, WorkflowAppVersionPO, WorkflowTemplateCategoryPO,
                        WorkflowTemplatePO, WorkflowTemplateSnapshotPO,
                        WorkflowProjectTemplateOriginPO, WorkflowVersionPO, database::WorkspacePO>(
            ctx_);
    ZELNOR_ASSERT_OK(st);
    // An optional lets the store be built here, once the tables exist, rather than when the
    // fixture object is constructed.
    store_.emplace(db_);
    // Drops what the migration left behind, so a test that seeds nothing also begins with an empty
    // statements_.
    statements_.Clear();
  }

  // The defaults give a published official template with no owner and no category; a test sets
  // only the fields it cares about.
  struct TemplateSeed {
    std::string title = "Template";
    std::string description;
    std::string status = "published";
    std::string owner_type = "official";
    std::optional<int64_t> owner_id;
    std::optional<int64_t> category_id;
    int64_t sort_order = 0;
    // This plain string is written on every seed, while workspace below may be absent. The two go
    // to separate columns and can be set independently.
    std::string legacy_workspace;
    std::optional<std::string> workspace;
    std::optional<std::string> source_project;
    int64_t apply_count = 0;
  };
  // Inserts a template row directly (legacy workspace ids included); returns its id.
  int64_t SeedTemplate(const TemplateSeed& s) {
    WorkflowTemplatePO t;
    t.Title = s.title;
    t.Description = s.description;
    t.Status = s.status;
    t.OwnerType = s.owner_type;
    t.OwnerID = s.owner_id;
    t.CategoryID = s.category_id;
    t.SortOrder = s.sort_order;
    t.LegacyWorkspaceID = s.legacy_workspace;
    t.OstrandeWorkspaceID = s.workspace;
    t.SourceProjectID = s.source_project;
    t.ApplyCount = s.apply_count;
    Status st = db_.Create(ctx_, &t);
    // A non-fatal check, because GoogleTest's fatal assertions cannot be used in a function that
    // returns a value. After a failed insert the test therefore continues, with whatever id the
    // record holds.
    ZELNOR_EXPECT_OK(st);
    statements_.Clear();
    return t.ID;
  }

  // The non-zero sort_order and use_count differ from the zeros in TemplateSeed, so a test can
  // tell whether a value came from the app or from the template.
  struct AppSeed {
    std::string visibility = "private";
    std::string status = "published";
    bool homepage_visible = true;
    bool deleted = false;
    std::optional<std::string> workspace;
    int64_t owner = 70;
    int64_t sort_order = 5;
    int64_t use_count = 11;
  };
  // Inserts an app that names the template; returns its id.
  int64_t SeedApp(int64_t template_id, const AppSeed& s) {
    WorkflowAppPO app;
    app.LegacyTemplateID = template_id;
    // Slug and title follow from the template id: template 7 gives "app-7" and "App 7". Two apps
    // seeded for one template share both.
    app.Slug = "app-" + std::to_string(template_id);
    app.Title = "App " + std::to_string(template_id);
    app.Description = "app description";
    app.CoverResourceID = "app-cover";
    app.OwnerUserID = s.owner;
    app.OstrandeWorkspaceID = s.workspace;
    app.Visibility = s.visibility;
    app.Status = s.status;
    app.OutputType = "image";
    app.HomepageVisible = s.homepage_visible;
    app.CanvasVisible = false;
    app.SortOrder = s.sort_order;
    app.UseCount = s.use_count;
    // Takes the time from the fixture's clock_. Otherwise DeletedAt stays as the record's default.
    if (s.deleted) app.DeletedAt = clock_.Now();
    Status st = db_.Create(ctx_, &app);
    ZELNOR_EXPECT_OK(st);
    statements_.Clear();
    return app.ID;
  }

  // Inserts a version of the app; returns its id.
  int64_t SeedVersion(int64_t app_id, int64_t number, const std::string& snapshot) {
    // The returned row id is distinct from number, which is the app's own version number. The
    // app's PublishedVersionID is not touched; a test that needs it must set it itself.
    WorkflowAppVersionPO v;
    v.AppID = app_id;
    v.Version = number;
    v.SourceProjectID = "p";
    v.SourceCanvasID = "c";
    v.SnapshotJSON = orm::Json(snapshot);
    v.InterfaceJSON = orm::Json("{}");
    v.Status = "published";
    v.CreatedBy = 1;
    Status st = db_.Create(ctx_, &v);
    ZELNOR_EXPECT_OK(st);
    statements_.Clear();
    return v.ID;
  }

  int64_t SeedCategory(const std::string& name, const std::string& status, int64_t sort_order) {
    WorkflowTemplateCategoryPO c;
    c.Name = name;
    c.Status = status;
    c.SortOrder = sort_order;
    Status st = db_.Create(ctx_, &c);
    ZELNOR_EXPECT_OK(st);
    statements_.Clear();
    return c.ID;
  }

  // Returns nothing, since the row is tied to its template by TemplateID.
  void SeedSnapshot(int64_t template_id, const std::string& json) {
    WorkflowTemplateSnapshotPO s;
    s.TemplateID = template_id;
    s.SnapshotJSON = orm::Json(json);
    Status st = db_.Create(ctx_, &s);
    ZELNOR_EXPECT_OK(st);
    statements_.Clear();
  }

  // The base row as stored.
  WorkflowTemplatePO BaseRow(int64_t id) {
    // Unlike the seeds, this does not clear statements_, so check the statements before calling
    // it. If the row cannot be read, the test is marked failed and a default record comes back.
    WorkflowTemplatePO t;
    Status st = db_.Model<WorkflowTemplatePO>().Where("id = ?", id).Take(ctx_, &t);
    ZELNOR_EXPECT_OK(st) << id;
    return t;
  }
  int64_t Count(const std::string& table) {
    Result<int64_t> n = db_.Table(table).Count(ctx_);
    ZELNOR_EXPECT_OK(n) << table;
    // No real count is negative, so -1 cannot match an expected number after a failed query.
    return n ? *n : -1;
  }

  const Context ctx_ = Context::Background();
  std::optional<Store> store_;
};

}  // namespace zelnor::workflow::testsupport
