// The row records of user accounts, what hangs on a person, and sign-up credit experiments.
#pragma once

#include <string_view>

#include "zelnor/database/accounts/accounts/rows.h"
#include "zelnor/database/tables.h"
#include "zelnor/orm/schema.h"

namespace zelnor::database {

// UserPO and PersonalAPIKeyPO are in rows.h.

// A row of user_survey_responses; its columns are declared by the store of accounts.
struct UserSurveyResponsePO {
  static constexpr std::string_view TableName() { return TableOf<UserSurveyResponsePO>::kTable; }
  static const orm::Schema& OrmSchema();
};

// A row of user_utms; its columns are declared by the store of accounts.
struct UserUTMPO {
  static constexpr std::string_view TableName() { return TableOf<UserUTMPO>::kTable; }
  static const orm::Schema& OrmSchema();
};

// A row of user_voices; its columns are declared by the store of accounts.
struct UserVoicePO {
  static constexpr std::string_view TableName() { return TableOf<UserVoicePO>::kTable; }
  static const orm::Schema& OrmSchema();
};

// A row of user_edit_video_created; its columns are declared by the store of accounts.
struct UserEditVideoCreatedPO {
  static constexpr std::string_view TableName() { return TableOf<UserEditVideoCreatedPO>::kTable; }
  static const orm::Schema& OrmSchema();
};

// A row of credit_experiments; its columns are declared by the store of accounts.
struct CreditExperimentPO {
  static constexpr std::string_view TableName() { return TableOf<CreditExperimentPO>::kTable; }
  static const orm::Schema& OrmSchema();
};

// A row of credit_experiment_assignments; its columns are declared by the store of accounts.
struct CreditExperimentAssignmentPO {
  static constexpr std::string_view TableName() {
    return TableOf<CreditExperimentAssignmentPO>::kTable;
  }
  static const orm::Schema& OrmSchema();
};

}  // namespace zelnor::database
