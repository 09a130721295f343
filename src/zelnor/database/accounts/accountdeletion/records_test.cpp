#include "zelnor/database/accounts/accountdeletion/records.h"

#include <gtest/gtest.h>

#include "tests/support/database.h"

namespace zelnor::database {
namespace {

TEST(AccountDeletionRecordsTest, Declared) {
  const orm::Schema& schema = AccountDeletionFencePO::OrmSchema();
  EXPECT_TRUE(schema.error().IsNil()) << schema.error().Text();
  EXPECT_EQ(schema.table(), "account_deletion_fences");
}

class AccountDeletionRecordsOnDatabaseTest : public testsupport::PostgresSessionTest {
 protected:
  const Context ctx_ = Context::Background();
};

TEST_F(AccountDeletionRecordsOnDatabaseTest, FenceTableHasItsWorkspaceIndexAndDefault) {
  Status st = db_.AutoMigrate<AccountDeletionFencePO>(ctx_);
  ASSERT_TRUE(st.ok()) << st.error().Text();
  Result<bool> index =
      db_.HasIndex(ctx_, "account_deletion_fences", "idx_account_deletion_fences_workspace");
  ASSERT_TRUE(index.has_value());
  EXPECT_TRUE(*index);
  ASSERT_TRUE(db_.Exec(ctx_,
                       "INSERT INTO account_deletion_fences (key, operation_id, created_at) "
                       "VALUES ('k', 'op', now())")
                  .has_value());
  AccountDeletionFencePO got;
  ASSERT_TRUE(db_.Model<AccountDeletionFencePO>().First(ctx_, &got).ok());
  EXPECT_EQ(got.WorkspaceID, "");
}

}  // namespace
}  // namespace zelnor::database
