/*
 * Tests the project record's column mapping and its insert hook. The hook test runs once on
 * PostgreSQL and once on SQLite, and puts a table of workspace id combinations through Create. For
 * each one it compares the error, the number of rows stored, the caller's record after the call
 * and the row read back.
 */
#include "zelnor/database/workspace/projects/records.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/database.h"
#include "tests/support/status_matchers.h"
#include "zelnor/capability/workspaceownership/workspaceownership.h"
#include "zelnor/database/records_testing.h"

namespace zelnor::database {
namespace {

namespace wo = workspaceownership;

TEST(ProjectsRecordsTest, Declared) {
  testsupport::ExpectRecordsDeclared<ProjectPO>();
  const orm::Schema& schema = ProjectPO::OrmSchema();
  // FindColumn takes the SQL name while name holds the C++ field, so this pins the one mapping
  // that is set by hand: workspace_id belongs to LegacyWorkspaceID, not to WorkspaceID.
  EXPECT_EQ(schema.FindColumn("workspace_id")->name, "LegacyWorkspaceID");
  EXPECT_EQ(schema.FindColumn("ostrande_workspace_id")->size, 255);
  EXPECT_EQ(schema.FindColumn("is_deleted")->default_sql, "false");
}

class ProjectInsertHookTest : public testsupport::DialectSessionTest {
 protected:
  void SetUp() override {
    DialectSessionTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so without this
    // check the migration would run on a session that may not be open.
    if (IsSkipped() || HasFatalFailure()) return;
    Status st = db_.AutoMigrate<ProjectPO>(ctx_);
    ZELNOR_ASSERT_OK(st);
  }
  const Context ctx_ = Context::Background();
};

INSTANTIATE_TEST_SUITE_P(Dialects, ProjectInsertHookTest, ::testing::Values("postgres", "sqlite"),
                         [](const auto& info) { return info.param; });

TEST_P(ProjectInsertHookTest, NormalisesAndChecksTheWorkspace) {
  struct Case {
    const char* name;
    std::string workspace, legacy, ostrande;
    Error want;  // nil: stored
    std::string stored_public;
  };
  const Case cases[] = {
      {"public asked for", "w1", "", "", {}, "w1"},
      {"same public twice", "w1", "", "w1", {}, "w1"},
      {"public and another public", "w1", "", "w2", wo::ErrWorkspaceSelectionConflict, ""},
      {"public and a legacy id", "w1", "legacy-1", "", wo::ErrWorkspaceSelectionConflict, ""},
      {"legacy only", "", "legacy-1", "", {}, ""},
      {"stored public only", "", "", "w2", {}, "w2"},
      {"invalid public", "-w", "", "", wo::ErrWorkspaceSelectionInvalid, ""},
      {"invalid stored public", "", "", " w", wo::ErrWorkspaceSelectionInvalid, ""},
      {"personal", "", "", "", {}, ""},
  };
  // Each case gets its own key, p1 to p9, so the count below sees only the row of its own case.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProjectPO p;
    p.ProjectID = "p" + std::to_string(++n);
    p.WorkspaceID = c.workspace;
    p.LegacyWorkspaceID = c.legacy;
    p.OstrandeWorkspaceID = c.ostrande;
    Status st = db_.Create(ctx_, &p);
    // Counted for failing cases too: a rejected insert has to leave no row behind, not merely
    // return the right error.
    Result<int64_t> rows = db_.Model<ProjectPO>().Where("project_id = ?", p.ProjectID).Count(ctx_);
    ZELNOR_ASSERT_OK(rows);
    if (!c.want.IsNil()) {
      ASSERT_FALSE(st.ok());
      EXPECT_TRUE(st.error().Is(c.want)) << st.error().Text();
      EXPECT_EQ(*rows, 0);
      continue;
    }
    ZELNOR_ASSERT_OK(st);
    // The hook writes into the caller's record, so the effective id is visible right after Create
    // without a read.
    EXPECT_EQ(p.WorkspaceID, c.stored_public);
    ProjectPO got;
    ZELNOR_ASSERT_OK(db_.Model<ProjectPO>().Where("project_id = ?", p.ProjectID).First(ctx_, &got));
    EXPECT_EQ(got.OstrandeWorkspaceID, c.stored_public);
    EXPECT_EQ(got.LegacyWorkspaceID, c.legacy);
    EXPECT_FALSE(got.IsDeleted);
    EXPECT_TRUE(got.WorkspaceID.empty());  // filled by the store's reads, not by the record
  }
}

}  // namespace
}  // namespace zelnor::database
