// Shared fixture of the catalogue tests: the app tables with the account-deletion, project and
// workspace tables, record builders, seeds and the guard switched on for the tests that need it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "tests/support/database.h"
#include "tests/support/statement_pause.h"
#include "tests/support/status_matchers.h"
#include "zelnor/database/accounts/accountdeletion/guard.h"
#include "zelnor/database/accounts/accountdeletion/records.h"
#include "zelnor/database/publishing/workflowapps/records.h"
#include "zelnor/database/workspace/projects/records.h"
#include "zelnor/database/workspace/workspaces/records.h"
#include "zelnor/orm/session.h"
#include "zelnor/workflow/catalog/versions.h"
#include "zelnor/workflow/store/store.h"

namespace zelnor::workflow::testsupport {

using namespace ::zelnor::testsupport;
using database::WorkflowAppLikePO;
using database::WorkflowAppPO;
using database::WorkflowAppTranslationPO;
using database::WorkflowAppVersionPO;

// Gives each catalogue test migrated tables, a store over them and a statement record that starts
// empty. SetUp migrates first and then builds store_ on the base fixture's db_; the New functions
// return unsaved records, and the Seed functions write rows, an app through the store and projects
// and workspaces straight through db_. SetUp, GuardOn and SeedApp clear statements_ at their end,
// while the other seeds and the readers do not, so a test that counts statements clears it again
// after using those.
class CatalogTest : public PostgresSessionTest {
 protected:
  void SetUp() override {
    PostgresSessionTest::SetUp();
    // A skip or a fatal failure in the base SetUp returns to this function instead of ending the
    // test, so it has to be checked before db_ is used.
    if (IsSkipped() || HasFatalFailure()) return;
    Status st = db_.AutoMigrate<WorkflowAppPO, WorkflowAppVersionPO, WorkflowAppLikePO,
                                WorkflowAppTranslationPO, database::AccountDeletionFencePO,
                                database::ProjectPO, database::WorkspacePO>(ctx_);
    ZELNOR_ASSERT_OK(st);
    // Built here because the store needs db_, which the base SetUp prepares; until then store_ is
    // empty and must not be dereferenced.
    store_.emplace(db_);
    statements_.Clear();
  }

  // Switches the account-deletion guard on for the store.
  void GuardOn() {
    guarded_ = database::Database(db_, false);
    // Comes before the store is given the database: if enabling fails, the assertion leaves the
    // function and the store stays as it was.
    ZELNOR_ASSERT_OK(guarded_.EnableAccountDeletionGuards(ctx_));
    SetAccountDeletionDatabase(&*store_, guarded_);
    statements_.Clear();
  }

  static WorkflowAppPO NewApp(int64_t owner, const std::string& slug,
                              const std::string& visibility = "private",
                              const std::string& workspace = "ws-1") {
    WorkflowAppPO app;
    app.Slug = slug;
    app.Title = "Title " + slug;
    app.OwnerUserID = owner;
    app.OstrandeWorkspaceID = workspace;
    app.Visibility = visibility;
    app.Status = "draft";
    app.OutputType = "image";
    return app;
  }
  // AppID stays unset: the record is handed to CreateWorkflowAppWithVersion together with its app.
  static WorkflowAppVersionPO NewVersion(int64_t creator, const std::string& status = "published",
                                         const std::string& project = "p-1",
                                         const std::string& canvas = "c-1") {
    WorkflowAppVersionPO v;
    v.Version = 1;
    v.SourceProjectID = project;
    v.SourceCanvasID = canvas;
    v.SnapshotJSON = orm::Json(R"({"nodes":[]})");
    v.InterfaceJSON = orm::Json(R"({"inputs":[]})");
    v.Status = status;
    v.CreatedBy = creator;
    return v;
  }

  // Creates an app with a first version; returns the app id.
  int64_t SeedApp(int64_t owner, const std::string& slug, const std::string& visibility = "private",
                  const std::string& status = "published", const std::string& project = "p-1",
                  const std::string& canvas = "c-1") {
    // The status argument goes to the version alone; the app record is handed over as a draft
    // whatever the caller asks for.
    WorkflowAppPO app = NewApp(owner, slug, visibility);
    WorkflowAppVersionPO v = NewVersion(owner, status, project, canvas);
    Status st = CreateWorkflowAppWithVersion(*store_, ctx_, &app, &v);
    // A non-fatal check, since gtest's fatal assertions cannot be used in a function that returns
    // a value.
    ZELNOR_EXPECT_OK(st);
    statements_.Clear();
    return app.ID;
  }
  void SeedProject(const std::string& id, int64_t owner, const std::string& workspace = "ws-1",
                   bool deleted = false) {
    database::ProjectPO p;
    p.ProjectID = id;
    p.UserID = owner;
    p.OstrandeWorkspaceID = workspace;
    p.IsDeleted = deleted;
    ZELNOR_ASSERT_OK(db_.Create(ctx_, &p));
  }
  void SeedWorkspace(const std::string& legacy, const std::string& ostrande) {
    database::WorkspacePO w;
    w.WorkspaceID = legacy;
    w.OstrandeWorkspaceID = ostrande;
    ZELNOR_ASSERT_OK(db_.Create(ctx_, &w));
  }

  // Every stored column an app write may change, for before/after comparisons.
  static auto Shape(const WorkflowAppPO& a) {
    // make_tuple copies the values, so a shape taken before a write still holds the old ones
    // afterwards. A column not listed here is not compared.
    return std::make_tuple(a.Slug, a.Title, a.Description, a.Visibility, a.Status,
                           a.PublishedVersionID, a.AdminRevision, a.UpdatedAt, a.DeletedAt,
                           a.LikeCount, a.UseCount, a.IsPinned, a.SortOrder, a.OwnerUserID,
                           a.OstrandeWorkspaceID, a.TagsJSON, a.HomepageVisible, a.CanvasVisible,
                           a.MobileVisible);
  }

  // Adds no deleted_at condition, so soft-deleted apps can be read too. A failed read marks the
  // test failed and returns a record that was not loaded.
  WorkflowAppPO ReadApp(int64_t id) {
    WorkflowAppPO app;
    ZELNOR_EXPECT_OK(db_.Model<WorkflowAppPO>().Where("id = ?", id).First(ctx_, &app)) << id;
    return app;
  }
  // Ordered by version number, so index 0 is the first version of a seeded app.
  std::vector<WorkflowAppVersionPO> Versions(int64_t app_id) {
    std::vector<WorkflowAppVersionPO> out;
    ZELNOR_EXPECT_OK(db_.Model<WorkflowAppVersionPO>()
                         .Where("app_id = ?", app_id)
                         .Order("version")
                         .Find(ctx_, &out));
    return out;
  }
  int64_t Count(const std::string& table) {
    Result<int64_t> n = db_.Table(table).Count(ctx_);
    ZELNOR_EXPECT_OK(n) << table;
    // No table can have -1 rows, so a failed count cannot pass for an expected one.
    return n ? *n : -1;
  }

  // A session of its own whose statements pass through pause first.
  orm::Session PausedSession(StatementPause& pause) {
    orm::Options options;
    // The pause is tied to this session alone: db_ keeps running and can inspect the database
    // while this one is held.
    options.observer = pause.Observer();
    Result<orm::Session> s = OpenSession(options);
    ZELNOR_EXPECT_OK(s) << (s ? "" : s.error().Text());
    return s ? *s : orm::Session();
  }

  const Context ctx_ = Context::Background();
  std::optional<Store> store_;
  database::Database guarded_;
};

}  // namespace zelnor::workflow::testsupport
