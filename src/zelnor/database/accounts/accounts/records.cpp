#include "zelnor/database/accounts/accounts/records.h"

#include <string>

namespace zelnor::database {

const orm::Schema& UserPO::OrmSchema() {
  static const orm::Schema schema = orm::Declare<UserPO>(std::string(TableName()))
                                        .Field("ID", &UserPO::ID, orm::PrimaryKey)
                                        .Field("GlobalUID", &UserPO::GlobalUID, orm::Size(36))
                                        .Build();
  return schema;
}

const orm::Schema& PersonalAPIKeyPO::OrmSchema() {
  static const orm::Schema schema =
      orm::Declare<PersonalAPIKeyPO>(std::string(TableName()))
          .Field("KeyID", &PersonalAPIKeyPO::KeyID)
          .Field("UserID", &PersonalAPIKeyPO::UserID)
          .Field("GlobalUID", &PersonalAPIKeyPO::GlobalUID, orm::Size(36))
          .Field("WorkspaceID", &PersonalAPIKeyPO::WorkspaceID)
          .Field("SourceService", &PersonalAPIKeyPO::SourceService)
          .Build();
  return schema;
}

const orm::Schema& UserSurveyResponsePO::OrmSchema() {
  static const orm::Schema schema =
      orm::Declare<UserSurveyResponsePO>(std::string(TableName())).Build();
  return schema;
}

const orm::Schema& UserUTMPO::OrmSchema() {
  static const orm::Schema schema = orm::Declare<UserUTMPO>(std::string(TableName())).Build();
  return schema;
}

const orm::Schema& UserVoicePO::OrmSchema() {
  static const orm::Schema schema = orm::Declare<UserVoicePO>(std::string(TableName())).Build();
  return schema;
}

const orm::Schema& UserEditVideoCreatedPO::OrmSchema() {
  static const orm::Schema schema =
      orm::Declare<UserEditVideoCreatedPO>(std::string(TableName())).Build();
  return schema;
}

const orm::Schema& CreditExperimentPO::OrmSchema() {
  static const orm::Schema schema =
      orm::Declare<CreditExperimentPO>(std::string(TableName())).Build();
  return schema;
}

const orm::Schema& CreditExperimentAssignmentPO::OrmSchema() {
  static const orm::Schema schema =
      orm::Declare<CreditExperimentAssignmentPO>(std::string(TableName())).Build();
  return schema;
}

}  // namespace zelnor::database
