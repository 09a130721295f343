/*
 * Checks that the canvas records declare usable schemas and that migrating them yields the
 * expected columns and indexes. The first test needs no dialect parameter; the others run once per
 * dialect through the parameterised fixture, and each migrates the tables it inspects before
 * asking the database about them.
 */
#include "zelnor/database/workspace/canvases/records.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tests/support/database.h"
#include "tests/support/status_matchers.h"
#include "zelnor/database/records_testing.h"

namespace zelnor::database {
namespace {

TEST(CanvasesRecordsTest, Declared) {
  testsupport::ExpectRecordsDeclared<CanvasPO, CanvasElementPO, CanvasCommentPO, CanvasStoragePO>();
}

class CanvasesRecordsOnDatabaseTest : public testsupport::DialectSessionTest {
 protected:
  const Context ctx_ = Context::Background();
};

// The parameter doubles as the test name suffix, so a failure shows its dialect.
INSTANTIATE_TEST_SUITE_P(Dialects, CanvasesRecordsOnDatabaseTest,
                         ::testing::Values("postgres", "sqlite"),
                         [](const auto& info) { return info.param; });

TEST_P(CanvasesRecordsOnDatabaseTest, CanvasColumnsHaveTheirNames) {
  Status st = db_.AutoMigrate<CanvasPO, CanvasElementPO>(ctx_);
  ZELNOR_ASSERT_OK(st);
  for (const char* column : {"id", "name", "thread_id", "user_id", "properties", "project_id",
                             "created_at", "updated_at"}) {
    // A failed lookup counts as a missing column, so it fails the expectation, and the loop still
    // reports the remaining columns.
    EXPECT_TRUE(db_.HasColumn(ctx_, "canvases", column).value_or(false)) << column;
  }
  for (const char* column : {"id", "canvas_id", "element_type", "position_x", "position_y", "width",
                             "height", "rotation", "z_index", "content", "meta_info", "resource_id",
                             "message_id", "is_deleted", "created_at", "updated_at"}) {
    EXPECT_TRUE(db_.HasColumn(ctx_, "canvas_elements", column).value_or(false)) << column;
  }
  // The expected type names are PostgreSQL's own, so SQLite runs stop at the column names.
  if (postgres()) {
    std::map<std::string, std::string> types;
    Result<std::vector<orm::ColumnInfo>> columns = db_.Columns(ctx_, "canvas_elements");
    ZELNOR_ASSERT_OK(columns);
    for (const orm::ColumnInfo& c : *columns) {
      types[c.name] = c.data_type;
    }
    // A column absent from the map reads as an empty string here, which fails the comparison
    // instead of crashing.
    EXPECT_EQ(types["meta_info"], "jsonb");
    EXPECT_EQ(types["position_x"], "double precision");
    EXPECT_EQ(types["z_index"], "bigint");
    EXPECT_EQ(types["is_deleted"], "boolean");
  }
}

TEST_P(CanvasesRecordsOnDatabaseTest, MigrationCreatesTheNamedIndexes) {
  Status st = db_.AutoMigrate<CanvasStoragePO>(ctx_);
  ZELNOR_ASSERT_OK(st);
  for (const char* index : {"idx_canvas_storage_canvas_id", "idx_canvas_storage_timestamp",
                            "idx_canvas_storage_current", "idx_canvas_storage_project_id"}) {
    Result<bool> has = db_.HasIndex(ctx_, "canvas_storage", index);
    // Unlike the column checks, a failed lookup ends the test here, which keeps the dereference
    // below valid.
    ZELNOR_ASSERT_OK(has);
    EXPECT_TRUE(*has) << index;
  }
}

}  // namespace
}  // namespace zelnor::database
