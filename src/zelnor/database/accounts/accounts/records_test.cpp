#include "zelnor/database/accounts/accounts/records.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zelnor/database/records_testing.h"

namespace zelnor::database {
namespace {

TEST(AccountsRecordsTest, Declared) {
  testsupport::ExpectRecordsDeclared<UserPO, PersonalAPIKeyPO, UserSurveyResponsePO, UserUTMPO, UserVoicePO,
                        UserEditVideoCreatedPO, CreditExperimentPO, CreditExperimentAssignmentPO>();
}

// The columns that code outside the store reads from these rows.
TEST(AccountsRecordsTest, KeyAndUserColumns) {
  std::vector<std::string> users;
  for (const orm::FieldDef& f : UserPO::OrmSchema().fields()) users.push_back(f.column);
  EXPECT_EQ(users, (std::vector<std::string>{"id", "global_uid"}));
  ASSERT_EQ(UserPO::OrmSchema().primary_key().size(), 1u);
  EXPECT_EQ(UserPO::OrmSchema().primary_key()[0]->column, "id");

  std::vector<std::string> keys;
  for (const orm::FieldDef& f : PersonalAPIKeyPO::OrmSchema().fields()) keys.push_back(f.column);
  EXPECT_EQ(keys, (std::vector<std::string>{"key_id", "user_id", "global_uid", "workspace_id",
                                            "source_service"}));
  EXPECT_EQ(PersonalAPIKeyPO::OrmSchema().table(), "personal_api_keys");
}

}  // namespace
}  // namespace zelnor::database
