/*
 * Checks the watermark record apart from the task functions: its declaration, its status tests on
 * plain values and, on postgres and sqlite, the defaults and unique path of the migrated table.
 * The database test migrates first, since its inserts go to that table.
 */
#include "zelnor/database/workspace/watermarks/records.h"

#include <gtest/gtest.h>

#include "tests/support/database.h"
#include "tests/support/status_matchers.h"
#include "zelnor/database/records_testing.h"

namespace zelnor::database {
namespace {

TEST(WatermarksRecordsTest, Declared) { testsupport::ExpectRecordsDeclared<WatermarkResultPO>(); }

TEST(WatermarkResultPOTest, StatusTests) {
  struct Case {
    const char* status;
    bool completed, pending, failed;
  };
  // Near misses count too: "Pending", "COMPLETED" and "failed " with a trailing space satisfy none
  // of the three tests.
  const Case cases[] = {
      {"completed", true, false, false}, {"pending", false, true, false},
      {"failed", false, false, true},    {"Pending", false, false, false},
      {"", false, false, false},         {"COMPLETED", false, false, false},
      {"failed ", false, false, false},
  };
  for (const Case& c : cases) {
    WatermarkResultPO r;
    r.Status = c.status;
    EXPECT_EQ(r.IsCompleted(), c.completed) << c.status;
    EXPECT_EQ(r.IsPending(), c.pending) << c.status;
    EXPECT_EQ(r.IsFailed(), c.failed) << c.status;
  }
}

class WatermarksRecordsOnDatabaseTest : public testsupport::DialectSessionTest {
 protected:
  const Context ctx_ = Context::Background();
};

INSTANTIATE_TEST_SUITE_P(Dialects, WatermarksRecordsOnDatabaseTest,
                         ::testing::Values("postgres", "sqlite"),
                         [](const auto& info) { return info.param; });

TEST_P(WatermarksRecordsOnDatabaseTest, DefaultsComeFromTheDatabase) {
  Status st = db_.AutoMigrate<WatermarkResultPO>(ctx_);
  ZELNOR_ASSERT_OK(st);
  WatermarkResultPO w;
  // Only the path is set, so w holds Status "" and MaxAttempts 0; the 'pending' and 5 expected
  // below are the column defaults.
  w.OutputPath = "/out/a.mp4";
  ZELNOR_ASSERT_OK(db_.Create(ctx_, &w));
  EXPECT_GT(w.ID, 0);
  // A fresh record, so the values checked come from the row and not from w.
  WatermarkResultPO read;
  ZELNOR_ASSERT_OK(db_.Model<WatermarkResultPO>().Where("id = ?", w.ID).First(ctx_, &read));
  EXPECT_EQ(read.Status, "pending");
  EXPECT_TRUE(read.IsPending());
  EXPECT_EQ(read.AttemptCount, 0);
  EXPECT_EQ(read.MaxAttempts, 5);
  EXPECT_EQ(read.ClaimToken, "");
  WatermarkResultPO dup;
  dup.OutputPath = "/out/a.mp4";
  EXPECT_FALSE(db_.Create(ctx_, &dup).ok());  // output_path is unique
}

}  // namespace
}  // namespace zelnor::database
