// Fixture of the administration and order tests: the catalogue fixture with the audit, canvas and
// users tables, published public apps and readers of audit rows.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/status_matchers.h"
#include "zelnor/base/json/reader.h"
#include "zelnor/database/accounts/accounts/rows.h"
#include "zelnor/database/workspace/canvases/records.h"
#include "zelnor/workflow/catalog/admin.h"
#include "zelnor/workflow/catalog/catalog_testing.h"

namespace zelnor::workflow::testsupport {

using database::WorkflowAppAuditPO;

class AdminCatalogTest : public CatalogTest {
 protected:
  static constexpr int64_t kOperator = 900;

  void SetUp() override {
    CatalogTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    Status st = db_.AutoMigrate<WorkflowAppAuditPO, database::CanvasPO, database::UserPO>(ctx_);
    ZELNOR_ASSERT_OK(st);
    statements_.Clear();
  }

  // A public app whose only version (number 1) is its published version; returns the app id.
  int64_t SeedPublished(int64_t owner, const std::string& slug, const std::string& project = "p-1",
                        const std::string& canvas = "c-1") {
    const int64_t id = SeedApp(owner, slug, "public", "published", project, canvas);
    SetApp(id, {{"status", "published"}, {"published_version_id", Versions(id)[0].ID}});
    return id;
  }
  // Adds the app's next version with this status; returns its id.
  int64_t AddVersion(int64_t app_id, const std::string& status) {
    const std::vector<WorkflowAppVersionPO> versions = Versions(app_id);
    WorkflowAppVersionPO v =
        NewVersion(7, status, versions.back().SourceProjectID, versions.back().SourceCanvasID);
    v.AppID = app_id;
    v.Version = versions.back().Version + 1;
    clock_.Advance(std::chrono::seconds(1));
    v.CreatedAt = clock_.Now();
    Status st = db_.Create(ctx_, &v);
    ZELNOR_EXPECT_OK(st);
    statements_.Clear();
    return v.ID;
  }
  void SetApp(int64_t id, const orm::ColumnMap& columns) {
    Result<int64_t> n = db_.Model<WorkflowAppPO>().Where("id = ?", id).UpdateColumns(ctx_, columns);
    ZELNOR_ASSERT_OK(n);
    statements_.Clear();
  }
  void SetVersion(int64_t id, const orm::ColumnMap& columns) {
    Result<int64_t> n =
        db_.Model<WorkflowAppVersionPO>().Where("id = ?", id).UpdateColumns(ctx_, columns);
    ZELNOR_ASSERT_OK(n);
    statements_.Clear();
  }
  void SeedUser(int64_t id, const std::string& email) {
    Result<int64_t> n =
        db_.Exec(ctx_, "INSERT INTO users (id, external_id, email) VALUES (?, ?, ?)", id,
                 "ext-" + std::to_string(id), email);
    ZELNOR_ASSERT_OK(n);
  }
  void SeedCanvas(const std::string& id, const std::string& project, int64_t owner) {
    database::CanvasPO c;
    c.ID = id;
    c.ProjectID = project;
    c.UserID = owner;
    c.Properties = orm::Json("{}");
    Status st = db_.Create(ctx_, &c);
    ZELNOR_ASSERT_OK(st);
  }
  std::vector<WorkflowAppAuditPO> Audits(int64_t app_id) {
    std::vector<WorkflowAppAuditPO> out;
    ZELNOR_EXPECT_OK(
        db_.Model<WorkflowAppAuditPO>().Where("app_id = ?", app_id).Order("id").Find(ctx_, &out));
    return out;
  }
  // The admin action with the app's current revision, as the operator.
  Result<WorkflowAppPO> Act(int64_t id, std::string_view action, int64_t version_id = 0,
                            std::string_view reason = "", const orm::ColumnMap& metadata = {}) {
    const WorkflowAppAdminGuard guard{kOperator, ReadApp(id).AdminRevision};
    statements_.Clear();
    return AdminOperateWorkflowApp(*store_, ctx_, id, guard, action, version_id, reason, metadata);
  }
  // The members of a stored snapshot.
  static json::Value Snapshot(const orm::Json& stored) {
    Result<json::Value> v = json::Parse(stored.text);
    ZELNOR_EXPECT_OK(v) << stored.text;
    return v ? *v : json::Value();
  }
};

}  // namespace zelnor::workflow::testsupport
