/*
 * Checks the record types of the workflow app tables against the shared declaration helper, and
 * checks how an app turns into JSON. No database is involved.
 */
#include "zelnor/database/publishing/workflowapps/records.h"

#include <gtest/gtest.h>

#include "tests/support/status_matchers.h"
#include "zelnor/database/records_testing.h"

namespace zelnor::database {
namespace {

TEST(WorkflowAppRecordsTest, Declared) {
  testsupport::ExpectRecordsDeclared<
      WorkflowAppPO, WorkflowAppVersionPO, WorkflowAppLikePO, WorkflowAppAuditPO,
      WorkflowAppTranslationPO, WorkflowUtilityToolPO, WorkflowUtilityToolLikePO,
      WorkflowUtilityToolUsePO, WorkflowTemplateCategoryPO, WorkflowTemplatePO,
      WorkflowTemplateSnapshotPO, WorkflowProjectTemplateOriginPO>();
}

// Sets fields that must stay out of the JSON to values that are easy to search for.
TEST(WorkflowAppRecordsTest, AppJSONLeavesOutWhatHasNoKey) {
  WorkflowAppPO app;
  app.ID = 7;
  app.Slug = "s";
  app.CreditCostCent = 5;
  app.LegacyWorkspaceID = "legacy";
  app.WorkspaceID = "effective";
  app.TagsJSON = orm::Json("[\"a\"]");
  Result<std::string> text = json::Marshal(app);
  ZELNOR_ASSERT_OK(text);
  // The search covers the whole text, so "legacy" and "effective" would be found as leaked values
  // as well as in key names.
  for (const char* absent : {"credit_cost_cent", "legacy", "effective", "tags", "deleted_at",
                             "published_version_id", "cover_resource_id", "workspace_id"}) {
    EXPECT_EQ(text->find(absent), std::string::npos) << absent << " in " << *text;
  }
  // Only this field feeds the "workspace_id" key, which was absent above while it was unset.
  app.OstrandeWorkspaceID = "pub-1";
  text = json::Marshal(app);
  ZELNOR_ASSERT_OK(text);
  EXPECT_NE(text->find(R"("workspace_id":"pub-1")"), std::string::npos) << *text;
}

}  // namespace
}  // namespace zelnor::database
