/*
 * Checks that the workflow and workflow app schemas build without error, and that version
 * diagnostics survive the path from raw column to JSON. The schema tests need no database: they
 * read the declared schemas and look up columns by name. The diagnostics test fills the raw column
 * by hand, calls AfterFind as a load would, and marshals the result.
 */
#include "zelnor/workflow/store/records.h"

#include <gtest/gtest.h>

#include "tests/support/status_matchers.h"
#include "zelnor/base/json/record.h"
#include "zelnor/database/publishing/workflowapps/records.h"

namespace zelnor::workflow {
namespace {

TEST(WorkflowRunRecords, Declared) {
  for (const orm::Schema* s :
       {&SolutionPO::OrmSchema(), &InternalSolutionLaunchPO::OrmSchema(),
        &InternalWorkflowProjectCreatePO::OrmSchema(), &WorkflowVersionPO::OrmSchema(),
        &WorkflowRunPO::OrmSchema(), &WorkflowNodeRunPO::OrmSchema()}) {
    // A mistake in a declaration is kept in the schema's error, so it has to be asked for. EXPECT
    // lets the loop go on and name further broken tables.
    EXPECT_TRUE(s->error().IsNil()) << s->table() << ": " << s->error().Text();
  }
  EXPECT_EQ(WorkflowRunPO::OrmSchema().FindColumn("execution_backend")->size, 32);
  EXPECT_EQ(WorkflowNodeRunPO::OrmSchema().FindColumn("idempotency_key")->size, 255);
  EXPECT_EQ(WorkflowVersionPO::OrmSchema().FindColumn("owner_id")->size, 512);
}

TEST(WorkflowVersionPO, AfterFindAndJSON) {
  struct Case {
    const char* name;
    const char* column;
    size_t want;
  };
  // The empty column returns early, the second text is cut off, and the third is valid JSON but an
  // object where a list is expected.
  const Case cases[] = {
      {"null", "", 0},
      {"not decodable", "{\"x\":", 0},
      {"wrong shape", "{\"level\":\"x\"}", 0},
      {"two",
       R"([{"level":"error","code":"c","message":"m"},{"level":"warn","node_id":"n","code":"d","message":"n"}])",
       2},
  };
  for (const Case& c : cases) {
    WorkflowVersionPO v;
    // The stale entry shows that the list is emptied even when nothing is decoded.
    v.CompileDiagnostics.push_back({"stale", "", "", "", ""});
    v.CompileDiagnosticsJSON = orm::Json(c.column);
    ZELNOR_EXPECT_OK(AfterFind(&v));
    EXPECT_EQ(v.CompileDiagnostics.size(), c.want) << c.name;
  }
  WorkflowVersionPO v;
  v.CompileDiagnosticsJSON = orm::Json(R"([{"level":"error","code":"c","message":"m"}])");
  ZELNOR_ASSERT_OK(AfterFind(&v));
  Result<std::string> text = json::Marshal(v);
  ZELNOR_ASSERT_OK(text);
  // The exact text also proves that the empty node_id and edge_id are left out.
  EXPECT_NE(text->find(R"("compile_diagnostics":[{"level":"error","code":"c","message":"m"}])"),
            std::string::npos)
      << *text;
  // Just the decoded list is cleared; the raw column still holds its entry, so a missing key shows
  // the column is never written.
  v.CompileDiagnostics.clear();
  text = json::Marshal(v);
  ZELNOR_ASSERT_OK(text);
  EXPECT_EQ(text->find("compile_diagnostics"), std::string::npos) << *text;
}

TEST(WorkflowAppRecords, Declared) {
  using namespace database;  // NOLINT
  for (const orm::Schema* s :
       {&WorkflowAppPO::OrmSchema(), &WorkflowAppVersionPO::OrmSchema(),
        &WorkflowAppLikePO::OrmSchema(), &WorkflowAppAuditPO::OrmSchema(),
        &WorkflowAppTranslationPO::OrmSchema(), &WorkflowUtilityToolPO::OrmSchema(),
        &WorkflowUtilityToolLikePO::OrmSchema(), &WorkflowUtilityToolUsePO::OrmSchema(),
        &WorkflowTemplateCategoryPO::OrmSchema(), &WorkflowTemplatePO::OrmSchema(),
        &WorkflowTemplateSnapshotPO::OrmSchema(), &WorkflowProjectTemplateOriginPO::OrmSchema()}) {
    EXPECT_TRUE(s->error().IsNil()) << s->table() << ": " << s->error().Text();
  }
  // FindColumn gives null for an undeclared column, which pins that templates have no app_id.
  EXPECT_EQ(WorkflowTemplatePO::OrmSchema().FindColumn("app_id"), nullptr);
  EXPECT_EQ(WorkflowAppPO::OrmSchema().FindColumn("workspace_id")->size, 255);
}

}  // namespace
}  // namespace zelnor::workflow
