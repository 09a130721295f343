#include "zelnor/database/workspace/billing/records.h"

#include <gtest/gtest.h>

#include "tests/support/database.h"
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
  ASSERT_TRUE(st.ok()) << st.error().Text();

  PlomBillingAdmissionPO a{"generation", "op-1", {0x7b, 0x7d}, {0x00, 0xff, 0x01}, {}};
  ASSERT_TRUE(db_.Create(ctx_, &a).ok());
  PlomBillingAdmissionPO other_kind = a;
  other_kind.Kind = "upscale";
  ASSERT_TRUE(db_.Create(ctx_, &other_kind).ok());
  PlomBillingAdmissionPO again = a;
  Status dup = db_.Create(ctx_, &again);
  ASSERT_FALSE(dup.ok());
  EXPECT_TRUE(IsUniqueConstraintViolation(dup.error())) << dup.error().Text();

  PlomBillingAdmissionPO got;
  ASSERT_TRUE(db_.Model<PlomBillingAdmissionPO>()
                  .Where("kind = ? AND operation_id = ?", "generation", "op-1")
                  .First(ctx_, &got)
                  .ok());
  EXPECT_EQ(got.Snapshot, a.Snapshot);
  EXPECT_EQ(got.Payload, a.Payload);  // bytes, a zero byte included
  EXPECT_FALSE(got.CreatedAt.IsZero());
}

}  // namespace
}  // namespace zelnor::database
