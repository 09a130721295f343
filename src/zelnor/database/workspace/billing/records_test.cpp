/*
 * Checks the admission record's declaration, then its behaviour in a real table on PostgreSQL and
 * SQLite. The database test migrates the table, inserts rows that share all or part of the key,
 * and reads one back to compare its bytes.
 */
#include "zelnor/database/workspace/billing/records.h"

#include <gtest/gtest.h>

#include "tests/support/database.h"
#include "tests/support/status_matchers.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/records_testing.h"

namespace zelnor::database {
namespace {

TEST(BillingRecordsTest, Declared) { testsupport::ExpectRecordsDeclared<PlomBillingAdmissionPO>(); }

class BillingRecordsOnDatabaseTest : public testsupport::DialectSessionTest {
 protected:
  const Context ctx_ = Context::Background();
};

INSTANTIATE_TEST_SUITE_P(Dialects, BillingRecordsOnDatabaseTest,
                         ::testing::Values("postgres", "sqlite"),
                         [](const auto& info) { return info.param; });

TEST_P(BillingRecordsOnDatabaseTest, KeyedByKindAndOperation) {
  Status st = db_.AutoMigrate<PlomBillingAdmissionPO>(ctx_);
  ZELNOR_ASSERT_OK(st);

  PlomBillingAdmissionPO a{"generation", "op-1", {0x7b, 0x7d}, {0x00, 0xff, 0x01}, {}};
  ZELNOR_ASSERT_OK(db_.Create(ctx_, &a));
  // The same operation id under another kind must be accepted, because only the pair is unique.
  PlomBillingAdmissionPO other_kind = a;
  other_kind.Kind = "upscale";
  ZELNOR_ASSERT_OK(db_.Create(ctx_, &other_kind));
  // Both key parts repeat here, so this insert must fail, and with a unique violation rather than
  // some other error.
  PlomBillingAdmissionPO again = a;
  Status dup = db_.Create(ctx_, &again);
  ASSERT_FALSE(dup.ok());
  EXPECT_TRUE(IsUniqueConstraintViolation(dup.error())) << dup.error().Text();

  PlomBillingAdmissionPO got;
  ZELNOR_ASSERT_OK(db_.Model<PlomBillingAdmissionPO>()
                       .Where("kind = ? AND operation_id = ?", "generation", "op-1")
                       .First(ctx_, &got));
  EXPECT_EQ(got.Snapshot, a.Snapshot);
  EXPECT_EQ(got.Payload, a.Payload);  // bytes, a zero byte included
  // The row was built with a zero time, so a set value here was filled in on the way to the table.
  EXPECT_FALSE(got.CreatedAt.IsZero());
}

}  // namespace
}  // namespace zelnor::database
