#include "zelnor/database/accounts/accounts/records.h"

#include <string>

#include "zelnor/base/json/record.h"

namespace zelnor::database {

const orm::Schema& UserPO::OrmSchema() {
  static const orm::Schema schema =
      orm::Declare<UserPO>(std::string(TableName()))
          .Field("ID", &UserPO::ID, orm::PrimaryKey, orm::AutoIncrement)
          .Field("ExternalID", &UserPO::ExternalID, orm::Unique)
          .Field("Email", &UserPO::Email)
          .Field("Name", &UserPO::Name)
          .Field("Phone", &UserPO::Phone)
          .Field("GlobalUID", &UserPO::GlobalUID, orm::Size(36), orm::Index("idx_users_global_uid"))
          .Field("EmailVerified", &UserPO::EmailVerified, orm::NotNull, orm::Default("false"))
          .Field("EmailVerifiedAt", &UserPO::EmailVerifiedAt)
          .Field("CurrentWorkspaceID", &UserPO::CurrentWorkspaceID)
          .Field("CreatedAt", &UserPO::CreatedAt)
          .Field("UpdatedAt", &UserPO::UpdatedAt)
          .Field("Admin", &UserPO::Admin)
          .Field("DeleteAt", &UserPO::DeleteAt)
          .Field("ZelnorRiskActionID", &UserPO::ZelnorRiskActionID, orm::Size(36), orm::NotNull,
                 orm::Default("''"))
          .Field("ZelnorRiskReleasedAt", &UserPO::ZelnorRiskReleasedAt)
          // NULL until a code is set (the zero value is left to the default), so the unique index
          // admits every account without one.
          .Field("InviteCode", &UserPO::InviteCode, orm::Size(8), orm::Default("NULL"),
                 orm::UniqueIndex("idx_users_invite_code"))
          .Field("InvitedByUserID", &UserPO::InvitedByUserID, orm::Index("idx_users_invited_by"))
          .Field("FirstPublishRewarded", &UserPO::FirstPublishRewarded, orm::Default("false"))
          .Field("InviteeBonusGranted", &UserPO::InviteeBonusGranted, orm::Default("false"))
          .Build();
  return schema;
}

const json::Record<UserPO>& UserPO::JsonRecord() {
  static const auto record = json::Record<UserPO>("UserPO")
                                 .Field("ID", &UserPO::ID)
                                 .Field("ExternalID", &UserPO::ExternalID)
                                 .Field("Email", &UserPO::Email)
                                 .Field("Name", &UserPO::Name)
                                 .Field("Phone", &UserPO::Phone)
                                 .Field("GlobalUID", &UserPO::GlobalUID)
                                 .Field("EmailVerified", &UserPO::EmailVerified)
                                 .Field("EmailVerifiedAt", &UserPO::EmailVerifiedAt)
                                 .Field("CurrentWorkspaceID", &UserPO::CurrentWorkspaceID)
                                 .Field("CreatedAt", &UserPO::CreatedAt)
                                 .Field("UpdatedAt", &UserPO::UpdatedAt)
                                 .Field("Admin", &UserPO::Admin)
                                 .Field("ZelnorRiskActionID", &UserPO::ZelnorRiskActionID)
                                 .Field("ZelnorRiskReleasedAt", &UserPO::ZelnorRiskReleasedAt)
                                 .Field("InviteCode", &UserPO::InviteCode)
                                 .Field("InvitedByUserID", &UserPO::InvitedByUserID)
                                 .Field("FirstPublishRewarded", &UserPO::FirstPublishRewarded)
                                 .Field("InviteeBonusGranted", &UserPO::InviteeBonusGranted);
  return record;
}

const orm::Schema& PersonalAPIKeyPO::OrmSchema() {
  static const orm::Schema schema =
      orm::Declare<PersonalAPIKeyPO>(std::string(TableName()))
          .Field("KeyID", &PersonalAPIKeyPO::KeyID, orm::PrimaryKey, orm::Size(36), orm::NotNull)
          .Field("UserID", &PersonalAPIKeyPO::UserID, orm::NotNull, orm::Index())
          .Field("GlobalUID", &PersonalAPIKeyPO::GlobalUID, orm::Size(128), orm::NotNull)
          .Field("WorkspaceID", &PersonalAPIKeyPO::WorkspaceID, orm::Size(255), orm::NotNull)
          .Field("SourceService", &PersonalAPIKeyPO::SourceService, orm::Size(32), orm::NotNull,
                 orm::Default("''"))
          .Field("Name", &PersonalAPIKeyPO::Name, orm::Size(128), orm::NotNull)
          .Field("SecretHash", &PersonalAPIKeyPO::SecretHash, orm::Size(64), orm::NotNull,
                 orm::Unique)
          .Field("RequestID", &PersonalAPIKeyPO::RequestID, orm::Size(128), orm::NotNull,
                 orm::Unique)
          .Field("CreatedAt", &PersonalAPIKeyPO::CreatedAt, orm::NotNull)
          .Field("ExpiresAt", &PersonalAPIKeyPO::ExpiresAt)
          .Field("RevokedAt", &PersonalAPIKeyPO::RevokedAt)
          .Build();
  return schema;
}

const json::Record<PersonalAPIKeyPO>& PersonalAPIKeyPO::JsonRecord() {
  static const auto record =
      json::Record<PersonalAPIKeyPO>("PersonalAPIKeyPO")
          .Field("key_id", &PersonalAPIKeyPO::KeyID)
          .Field("user_id", &PersonalAPIKeyPO::UserID)
          .Field("global_uid", &PersonalAPIKeyPO::GlobalUID)
          .Field("workspace_id", &PersonalAPIKeyPO::WorkspaceID)
          .Field("source_service", &PersonalAPIKeyPO::SourceService)
          .Field("name", &PersonalAPIKeyPO::Name)
          .Field("request_id", &PersonalAPIKeyPO::RequestID)
          .Field("created_at", &PersonalAPIKeyPO::CreatedAt)
          .Field("expires_at", &PersonalAPIKeyPO::ExpiresAt)
          .Field("revoked_at", &PersonalAPIKeyPO::RevokedAt);
  return record;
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
