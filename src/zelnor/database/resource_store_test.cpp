/*
 * Takes ResourcePO through migration, insert and read on each dialect, checking that the database
 * holds what the schema in tables.cpp declares.
 */
#include "zelnor/database/resource_store.h"

#include <gtest/gtest.h>

#include "tests/support/database.h"
#include "tests/support/status_matchers.h"

namespace zelnor::database {
namespace {

class ResourceRecordTest : public testsupport::DialectSessionTest {
 protected:
  const Context ctx_ = Context::Background();
};

INSTANTIATE_TEST_SUITE_P(Dialects, ResourceRecordTest, ::testing::Values("postgres", "sqlite"),
                         [](const auto& info) { return info.param; });

// The schema's own error is checked first, because AutoMigrate, Create and First all work from
// that declaration.
TEST_P(ResourceRecordTest, MigrateAndRoundTrip) {
  ASSERT_TRUE(ResourcePO::OrmSchema().error().IsNil()) << ResourcePO::OrmSchema().error().Text();
  Status st = db_.AutoMigrate<ResourcePO>(ctx_);
  ZELNOR_ASSERT_OK(st);
  Result<bool> path_index = db_.HasIndex(ctx_, "resources", "idx_resources_path");
  ZELNOR_ASSERT_OK(path_index);
  EXPECT_TRUE(*path_index);
  // These are the columns that Legacy, VersionID, ObjectHash and OSSKey would have; the schema
  // marks those members NotStored.
  for (const char* absent : {"legacy", "version_id", "object_hash", "oss_key"}) {
    Result<bool> has = db_.HasColumn(ctx_, "resources", absent);
    ZELNOR_ASSERT_OK(has);
    EXPECT_FALSE(*has) << absent;
  }

  ResourcePO r;
  r.ResourceID = "r1";
  r.Path = "placeholder_1";
  r.ResourceType = "image";
  r.UserID = 7;
  r.VersionID = "not stored";
  ZELNOR_ASSERT_OK(db_.Create(ctx_, &r));
  ResourcePO got;
  ZELNOR_ASSERT_OK(db_.Model<ResourcePO>().Where("path = ?", "placeholder_1").First(ctx_, &got));
  EXPECT_EQ(got.ResourceID, "r1");
  EXPECT_EQ(got.ResourceType, "image");
  EXPECT_EQ(got.UserID, 7);
  // The text set before Create never reached the table, so First leaves the fresh record's member
  // empty.
  EXPECT_EQ(got.VersionID, "");
}

}  // namespace
}  // namespace zelnor::database
