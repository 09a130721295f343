/*
 * Gives each account record type its ORM schema, declared under the name its own TableName()
 * returns. The accessors share no state: each holds one schema, and repeated calls return a
 * reference to that same object.
 */
#include "zelnor/database/accounts/records.h"

#include <string>

namespace zelnor::database {

const orm::Schema& UserPO::OrmSchema() {
  // Built on the first call rather than at program start; concurrent first callers wait for the
  // one build, and the reference must not be used after static destruction at exit.
  static const orm::Schema schema = orm::Declare<UserPO>(std::string(TableName())).Build();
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
