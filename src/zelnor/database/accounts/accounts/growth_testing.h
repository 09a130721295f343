// Test helpers of the growth stores of accounts: the accounts fixture with the survey, UTM, voice
// and edit-video tables migrated, and readers of what they hold.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/status_matchers.h"
#include "zelnor/database/accounts/accounts/accounts_testing.h"
#include "zelnor/database/accounts/accounts/records.h"

namespace zelnor::database::testsupport {

class GrowthStoreTest : public AccountsStoreTest {
 protected:
  void SetUp() override {
    AccountsStoreTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    Status st =
        db_.AutoMigrate<UserSurveyResponsePO, UserUTMPO, UserVoicePO, UserEditVideoCreatedPO>(ctx_);
    ZELNOR_ASSERT_OK(st);
    statements_.Clear();
  }

  // Every survey response, oldest first.
  std::vector<UserSurveyResponsePO> Responses() {
    std::vector<UserSurveyResponsePO> rows;
    Status st = db_.Model<UserSurveyResponsePO>()
                    .Order("created_at ASC, response_id ASC")
                    .Find(ctx_, &rows);
    ZELNOR_EXPECT_OK(st);
    return rows;
  }
};

}  // namespace zelnor::database::testsupport
