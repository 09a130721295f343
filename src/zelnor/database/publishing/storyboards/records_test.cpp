#include "zelnor/database/publishing/storyboards/records.h"

#include <gtest/gtest.h>

#include "zelnor/database/records_testing.h"

namespace zelnor::database {
namespace {

TEST(StoryboardsRecordsTest, Declared) {
  testsupport::ExpectRecordsDeclared<StoryboardPO, StoryboardTrackPO, StoryboardExportPO, EditHistoryPO,
                        ResourceVersionPO, ShotResourceVersionPO,
                        VideoEditorUnderstandingArtifactPO>();
}

TEST(StoryboardsRecordsTest, JsonColumns) {
  const orm::FieldDef* list = StoryboardPO::OrmSchema().FindColumn("resource_id_list");
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->kind, orm::SqlKind::kJson);
  const orm::FieldDef* params = StoryboardExportPO::OrmSchema().FindColumn("export_params");
  ASSERT_NE(params, nullptr);
  EXPECT_EQ(params->kind, orm::SqlKind::kJson);
  EXPECT_TRUE(params->not_null);
  EXPECT_EQ(params->default_sql, "'{}'");
}

}  // namespace
}  // namespace zelnor::database
