/*
 * Checks the declaration of the canvas version record without a database, then migrates it on
 * PostgreSQL and SQLite and looks for its indexes.
 */
#include "zelnor/database/canvases/records.h"

#include <gtest/gtest.h>

#include "tests/support/database.h"
#include "zelnor/database/records_testing.h"

namespace zelnor::database {
namespace {

TEST(CanvasesRecordsTest, Declared) { ExpectRecordsDeclared<CanvasStoragePO>(); }

class CanvasesRecordsOnDatabaseTest : public testsupport::DialectSessionTest {
 protected:
  const Context ctx_ = Context::Background();
};

INSTANTIATE_TEST_SUITE_P(Dialects, CanvasesRecordsOnDatabaseTest,
                         ::testing::Values("postgres", "sqlite"),
                         [](const auto& info) { return info.param; });

TEST_P(CanvasesRecordsOnDatabaseTest, MigrationCreatesTheNamedIndexes) {
  Status st = db_.AutoMigrate<CanvasStoragePO>(ctx_);
  ASSERT_TRUE(st.ok()) << st.error().Text();
  // These names must match the ones given in CanvasStoragePO::OrmSchema. The error message names
  // the index, since one failed check does not end the loop.
  for (const char* index : {"idx_canvas_storage_canvas_id", "idx_canvas_storage_timestamp",
                            "idx_canvas_storage_current", "idx_canvas_storage_project_id"}) {
    Result<bool> has = db_.HasIndex(ctx_, "canvas_storage", index);
    ASSERT_TRUE(has.has_value());
    EXPECT_TRUE(*has) << index;
  }
}

}  // namespace
}  // namespace zelnor::database
