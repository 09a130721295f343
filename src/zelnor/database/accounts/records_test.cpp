/*
 * Runs one shared template check over the seven account record types; a new type is covered only
 * once listed here.
 */
#include "zelnor/database/accounts/records.h"

#include <gtest/gtest.h>

#include "zelnor/database/records_testing.h"

namespace zelnor::database {
namespace {

TEST(AccountsRecordsTest, Declared) {
  ExpectRecordsDeclared<UserPO, UserSurveyResponsePO, UserUTMPO, UserVoicePO,
                        UserEditVideoCreatedPO, CreditExperimentPO, CreditExperimentAssignmentPO>();
}

}  // namespace
}  // namespace zelnor::database
