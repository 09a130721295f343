/*
 * Checks that the record structs of the resource tables and the brand kits are declared, and that
 * they work on tables migrated from them in PostgreSQL, by looking up columns and writing and
 * reading rows back.
 */
#include "zelnor/database/workspace/resources/records.h"

#include <gtest/gtest.h>

#include "tests/support/database.h"
#include "tests/support/status_matchers.h"
#include "zelnor/database/records_testing.h"
#include "zelnor/database/resource_store.h"

namespace zelnor::database {
namespace {

TEST(ResourcesRecordsTest, Declared) {
  testsupport::ExpectRecordsDeclared<ResourcePO, ResourceVersionV2Descriptor, BrandkitPO>();
}

class ResourcesRecordsOnDatabaseTest : public testsupport::PostgresSessionTest {
 protected:
  const Context ctx_ = Context::Background();
};

TEST_F(ResourcesRecordsOnDatabaseTest, MigrateAndReadTheColumnsUsed) {
  Status st = db_.AutoMigrate<ResourcePO, ResourceVersionV2Descriptor, BrandkitPO>(ctx_);
  ZELNOR_ASSERT_OK(st);
  // These are the 18 stored columns. The workspace_id among them is the legacy one, as the
  // resolved owner has no column.
  for (const char* column :
       {"resource_id", "version_id", "workspace_id", "ostrande_workspace_id", "project_id",
        "thread_id", "owner_user_id", "name", "media_type", "resource_type", "resource_from",
        "status", "nas_path", "object_hash", "oss_key", "metadata", "created_at", "updated_at"}) {
    Result<bool> has = db_.HasColumn(ctx_, "resource_versions_v2", column);
    ZELNOR_ASSERT_OK(has);
    EXPECT_TRUE(*has) << column;
  }

  ResourceVersionV2Descriptor v;
  v.ResourceID = "r1";
  v.VersionID = "default";
  // This value has to get lost on the way: the row read into a fresh struct below must show an
  // empty WorkspaceID.
  v.WorkspaceID = "not stored";
  v.NASPath = "/nas/a.png";
  ZELNOR_ASSERT_OK(db_.Create(ctx_, &v));
  ResourceVersionV2Descriptor got;
  ZELNOR_ASSERT_OK(db_.Model<ResourceVersionV2Descriptor>()
                       .Where("resource_id = ? AND version_id = ?", "r1", "default")
                       .First(ctx_, &got));
  EXPECT_EQ(got.NASPath, "/nas/a.png");
  EXPECT_EQ(got.WorkspaceID, "");

  BrandkitPO kit;
  kit.BrandkitID = "bk";
  kit.CreatedByUserID = 3;
  ZELNOR_ASSERT_OK(db_.Create(ctx_, &kit));
  // The kit was created without a DeletedAt, so it counts only if that was stored as NULL and not
  // as some zero time.
  Result<int64_t> n =
      db_.Model<BrandkitPO>().Where("brandkit_id = ? AND deleted_at IS NULL", "bk").Count(ctx_);
  ZELNOR_ASSERT_OK(n);
  EXPECT_EQ(*n, 1);
}

}  // namespace
}  // namespace zelnor::database
