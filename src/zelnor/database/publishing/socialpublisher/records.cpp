/*
 * Maps the social publishing records to database tables and to JSON, and checks that texts can be
 * stored. An OrmSchema ties members to columns with their sizes, defaults and indexes, while a
 * JsonRecord ties members to output keys. The two lists are written by hand and do not depend on
 * each other, so a new member must be added to both if it is to be stored and shown. Tables refer
 * to one another through id columns of equal size, with no foreign key declared here. The
 * descriptors are built on first use and then shared.
 */
#include "zelnor/database/publishing/socialpublisher/records.h"

#include <string>

#include "zelnor/base/strconv.h"
#include "zelnor/database/publishing/socialpublisher/records_internal.h"

namespace zelnor::database {
namespace {

// Column shapes shared by the seven tables.
orm::FieldOption socialText() { return orm::SqlType("text"); }
// The argument is SQL text, so the single quotes belong to it and stand for an empty string
// literal. Paired with NotNull, it lets a column hold an empty string for "no value", and queries
// need not handle NULL as well. Numbers and booleans further down are given bare, as 0 or false.
orm::FieldOption socialEmptyDefault() { return orm::Default("''"); }
// Without the inner quotes SQL would read the word as an identifier. A change here reaches the
// Provider column of six tables; the connector step table has none.
orm::FieldOption socialZernioDefault() { return orm::Default("'zernio'"); }

}  // namespace

// The profile id is the key that the account, batch, target, job and attempt tables repeat, each
// with size 255, so a change of size here has to be made there too. MetaInfo is NOT NULL without a
// default, which an empty map still meets because it encodes as {} and not as NULL.
// HasAnalyticsAccess carries neither NotNull nor a default, unlike IsOverLimit, so an unknown
// answer can stay apart from a negative one in the column.
const orm::Schema& SocialPublisherZernioProfilePO::OrmSchema() {
  using R = SocialPublisherZernioProfilePO;
  // A function-local static is initialised once, on the first call, and concurrent first callers
  // wait for it to finish. The object is allocated and never deleted, so the returned reference
  // stays valid even while other static objects are being destroyed at exit. The other schemas and
  // the JSON records below use the same pattern, which also means that nothing passed to a builder
  // can change after the first call.
  static const orm::Schema& schema = *new orm::Schema(
      orm::Declare<R>(std::string(TableName()))
          .Field("ProfileID", &R::ProfileID, orm::PrimaryKey, orm::Size(255))
          .Field("UserID", &R::UserID, orm::NotNull, orm::Index())
          .Field("Provider", &R::Provider, orm::Size(32), orm::NotNull, socialZernioDefault())
          .Field("Environment", &R::Environment, orm::Size(64), orm::NotNull, socialEmptyDefault(),
                 orm::Index())
          .Field("ProfileName", &R::ProfileName, orm::Size(255), orm::NotNull, socialEmptyDefault())
          .Field("ProfileDescription", &R::ProfileDescription, socialText(), orm::NotNull,
                 socialEmptyDefault())
          .Field("Status", &R::Status, orm::Size(32), orm::NotNull, orm::Default("'pending'"))
          .Field("HasAnalyticsAccess", &R::HasAnalyticsAccess)
          .Field("IsOverLimit", &R::IsOverLimit, orm::NotNull, orm::Default("false"))
          .Field("OverLimitReason", &R::OverLimitReason, socialText(), orm::NotNull,
                 socialEmptyDefault())
          .Field("OverLimitCheckedAt", &R::OverLimitCheckedAt)
          .Field("LastSyncedAt", &R::LastSyncedAt)
          .Field("LastErrorCode", &R::LastErrorCode, orm::Size(128), orm::NotNull,
                 socialEmptyDefault())
          .Field("LastErrorMessage", &R::LastErrorMessage, socialText(), orm::NotNull,
                 socialEmptyDefault())
          .Field("MetaInfo", &R::MetaInfo, orm::NotNull)
          .Field("CreatedAt", &R::CreatedAt)
          .Field("UpdatedAt", &R::UpdatedAt)
          .Field("DeletedAt", &R::DeletedAt, orm::Index())
          .Build());
  return schema;
}

// The account has its own key of size 64, which targets repeat as SocialAccountID. The ids given
// by the provider and by the platform are separate columns that default to an empty string. Their
// indexes are plain ones: a unique index would reject the second row whose id is still empty. As a
// result the schema does not stop two rows from carrying the same provider account id, and code
// that needs one row per account has to look for it first.
const orm::Schema& SocialPublisherSocialAccountPO::OrmSchema() {
  using R = SocialPublisherSocialAccountPO;
  // IsPublishable needs InsertZero because its default, true, differs from the zero value of a
  // bool. IsOverLimit in the profile table does without it, since there the default and the zero
  // value are both false. Keep this in mind when adding a column whose default is not zero.
  // Platform has no default, unlike Provider, so a row has to name its platform.
  static const orm::Schema& schema = *new orm::Schema(
      orm::Declare<R>(std::string(TableName()))
          .Field("SocialAccountID", &R::SocialAccountID, orm::PrimaryKey, orm::Size(64))
          .Field("ProfileID", &R::ProfileID, orm::Size(255), orm::NotNull, orm::Index())
          .Field("UserID", &R::UserID, orm::NotNull, orm::Index())
          .Field("Provider", &R::Provider, orm::Size(32), orm::NotNull, socialZernioDefault())
          .Field("ProviderAccountID", &R::ProviderAccountID, orm::Size(255), orm::NotNull,
                 socialEmptyDefault(), orm::Index())
          .Field("Platform", &R::Platform, orm::Size(64), orm::NotNull)
          .Field("PlatformAccountID", &R::PlatformAccountID, orm::Size(255), orm::NotNull,
                 socialEmptyDefault(), orm::Index())
          .Field("Username", &R::Username, orm::Size(255), orm::NotNull, socialEmptyDefault())
          .Field("DisplayName", &R::DisplayName, orm::Size(255), orm::NotNull, socialEmptyDefault())
          .Field("AvatarURL", &R::AvatarURL, socialText(), orm::NotNull, socialEmptyDefault())
          .Field("ProfileURL", &R::ProfileURL, socialText(), orm::NotNull, socialEmptyDefault())
          .Field("Status", &R::Status, orm::Size(32), orm::NotNull, orm::Default("'active'"),
                 orm::Index())
          .Field("HealthStatus", &R::HealthStatus, orm::Size(32), orm::NotNull,
                 orm::Default("'unknown'"))
          // Written as given: false stays false on insert.
          .Field("IsPublishable", &R::IsPublishable, orm::NotNull, orm::Default("true"),
                 orm::InsertZero)
          .Field("ConnectedAt", &R::ConnectedAt)
          .Field("TokenExpiresAt", &R::TokenExpiresAt)
          .Field("Permissions", &R::Permissions, orm::NotNull)
          .Field("AccountSnapshot", &R::AccountSnapshot, orm::NotNull)
          .Field("LastSyncedAt", &R::LastSyncedAt)
          .Field("LastErrorCode", &R::LastErrorCode, orm::Size(128), orm::NotNull,
                 socialEmptyDefault())
          .Field("LastErrorMessage", &R::LastErrorMessage, socialText(), orm::NotNull,
                 socialEmptyDefault())
          .Field("CreatedAt", &R::CreatedAt)
          .Field("UpdatedAt", &R::UpdatedAt)
          .Field("DeletedAt", &R::DeletedAt, orm::Index())
          .Build());
  return schema;
}

// A batch is the parent row that targets, the job and the attempts point to through BatchID.
// TargetCount, PublishedCount and FailedCount are stored numbers, and no constraint ties them to
// the target rows, so code that changes targets has to keep them in step. Title is a column of its
// own, limited to 255, and stands beside the title inside PostPayload; nothing in the schema
// copies one to the other.
const orm::Schema& SocialPublisherPublishBatchPO::OrmSchema() {
  using R = SocialPublisherPublishBatchPO;
  // The project, thread and canvas ids default to an empty string, so a batch need not belong to
  // any of them. PublishMode and Status both start as 'draft' but are separate columns, and a
  // change of one does not move the other. The time columns from SubmittedAt to NotificationSentAt
  // may be NULL, which keeps a step that has not happened apart from any real time.
  static const orm::Schema& schema = *new orm::Schema(
      orm::Declare<R>(std::string(TableName()))
          .Field("BatchID", &R::BatchID, orm::PrimaryKey, orm::Size(64))
          .Field("ProfileID", &R::ProfileID, orm::Size(255), orm::NotNull, orm::Index())
          .Field("UserID", &R::UserID, orm::NotNull, orm::Index())
          .Field("ProjectID", &R::ProjectID, orm::Size(255), orm::NotNull, socialEmptyDefault(),
                 orm::Index())
          .Field("ThreadID", &R::ThreadID, orm::Size(255), orm::NotNull, socialEmptyDefault(),
                 orm::Index())
          .Field("CanvasID", &R::CanvasID, orm::Size(255), orm::NotNull, socialEmptyDefault(),
                 orm::Index())
          .Field("Provider", &R::Provider, orm::Size(32), orm::NotNull, socialZernioDefault())
          .Field("Title", &R::Title, orm::Size(255), orm::NotNull, socialEmptyDefault())
          .Field("PostPayload", &R::PostPayload, orm::NotNull)
          .Field("PublishMode", &R::PublishMode, orm::Size(32), orm::NotNull,
                 orm::Default("'draft'"))
          .Field("Status", &R::Status, orm::Size(32), orm::NotNull, orm::Default("'draft'"),
                 orm::Index())
          .Field("TargetCount", &R::TargetCount, orm::NotNull, orm::Default("0"))
          .Field("PublishedCount", &R::PublishedCount, orm::NotNull, orm::Default("0"))
          .Field("FailedCount", &R::FailedCount, orm::NotNull, orm::Default("0"))
          .Field("ValidationResult", &R::ValidationResult, orm::NotNull)
          .Field("SourceSnapshot", &R::SourceSnapshot, orm::NotNull)
          .Field("SubmittedAt", &R::SubmittedAt)
          .Field("CompletedAt", &R::CompletedAt)
          .Field("CancelledAt", &R::CancelledAt)
          .Field("NotificationSentAt", &R::NotificationSentAt)
          .Field("CompletionNotificationID", &R::CompletionNotificationID)
          .Field("LastErrorCode", &R::LastErrorCode, orm::Size(128), orm::NotNull,
                 socialEmptyDefault())
          .Field("LastErrorMessage", &R::LastErrorMessage, socialText(), orm::NotNull,
                 socialEmptyDefault())
          .Field("CreatedAt", &R::CreatedAt)
          .Field("UpdatedAt", &R::UpdatedAt)
          .Field("DeletedAt", &R::DeletedAt, orm::Index())
          .Build());
  return schema;
}

// A target belongs to one batch and one social account, and has its own PostPayload beside the one
// in the batch. BatchID and SocialAccountID are indexed separately and without uniqueness, so the
// schema accepts two targets for the same account in one batch. PublishEnabled has neither NotNull
// nor a default: a row can leave it unset, and the JSON form then shows null. ProviderStatus is
// text here, while the attempt table stores a number under the same name.
const orm::Schema& SocialPublisherPublishTargetPO::OrmSchema() {
  using R = SocialPublisherPublishTargetPO;
  // The connector columns default to an empty string or 0, so a target without a connector is a
  // valid row. The provider's post id, the platform's post id and the post URL also default to
  // empty, which lets the row be inserted before a post exists. The first two are indexed so that
  // a row can be found by either id, but not uniquely, since many rows may hold the empty value at
  // once.
  static const orm::Schema& schema = *new orm::Schema(
      orm::Declare<R>(std::string(TableName()))
          .Field("ConnectorID", &R::ConnectorID, orm::Size(36), orm::NotNull, socialEmptyDefault())
          .Field("ConnectorVersion", &R::ConnectorVersion, orm::NotNull, orm::Default("0"))
          .Field("TargetRef", &R::TargetRef, orm::Size(64), orm::NotNull, socialEmptyDefault())
          .Field("TargetID", &R::TargetID, orm::PrimaryKey, orm::Size(64))
          .Field("BatchID", &R::BatchID, orm::Size(64), orm::NotNull, orm::Index())
          .Field("ProfileID", &R::ProfileID, orm::Size(255), orm::NotNull, orm::Index())
          .Field("SocialAccountID", &R::SocialAccountID, orm::Size(64), orm::NotNull, orm::Index())
          .Field("UserID", &R::UserID, orm::NotNull, orm::Index())
          .Field("Provider", &R::Provider, orm::Size(32), orm::NotNull, socialZernioDefault())
          .Field("Platform", &R::Platform, orm::Size(64), orm::NotNull)
          .Field("ProviderAccountID", &R::ProviderAccountID, orm::Size(255), orm::NotNull,
                 socialEmptyDefault(), orm::Index())
          .Field("ProviderPostID", &R::ProviderPostID, orm::Size(255), orm::NotNull,
                 socialEmptyDefault(), orm::Index())
          .Field("PlatformPostID", &R::PlatformPostID, orm::Size(255), orm::NotNull,
                 socialEmptyDefault(), orm::Index())
          .Field("PlatformPostURL", &R::PlatformPostURL, socialText(), orm::NotNull,
                 socialEmptyDefault())
          .Field("PostPayload", &R::PostPayload, orm::NotNull)
          .Field("PlatformSettings", &R::PlatformSettings, orm::NotNull)
          .Field("PublishEnabled", &R::PublishEnabled)
          .Field("Status", &R::Status, orm::Size(32), orm::NotNull, orm::Default("'draft'"),
                 orm::Index())
          .Field("ProviderStatus", &R::ProviderStatus, orm::Size(64), orm::NotNull,
                 socialEmptyDefault())
          .Field("AttemptCount", &R::AttemptCount, orm::NotNull, orm::Default("0"))
          .Field("SubmittedAt", &R::SubmittedAt)
          .Field("PublishedAt", &R::PublishedAt)
          .Field("LastSyncedAt", &R::LastSyncedAt)
          .Field("LastErrorCode", &R::LastErrorCode, orm::Size(128), orm::NotNull,
                 socialEmptyDefault())
          .Field("LastErrorMessage", &R::LastErrorMessage, socialText(), orm::NotNull,
                 socialEmptyDefault())
          .Field("ProviderResponse", &R::ProviderResponse, orm::NotNull)
          .Field("CreatedAt", &R::CreatedAt)
          .Field("UpdatedAt", &R::UpdatedAt)
          .Field("DeletedAt", &R::DeletedAt, orm::Index())
          .Build());
  return schema;
}

// The unique index on BatchID allows one job row per batch, so a second insert for the same batch
// fails and a retry has to reuse the existing row. TaskID is unique as well and has no default;
// two jobs with an empty task id would collide. AttemptCount starts at 0 and MaxAttempts at 5, but
// the schema does not compare them, so the limit holds only where code checks it. The table has no
// DeletedAt column, so a job cannot be marked as deleted the way a batch can.
const orm::Schema& SocialPublisherPublishJobPO::OrmSchema() {
  using R = SocialPublisherPublishJobPO;
  // NextAttemptAt and LockedUntil are indexed, so jobs can be looked up by time without reading
  // the whole table. Both may be NULL, and a plain SQL comparison with a time does not match NULL,
  // so a query that wants jobs with no time set has to ask for them explicitly. The message id
  // column is named by hand and matches the mq_message_id key in the JSON form.
  static const orm::Schema& schema = *new orm::Schema(
      orm::Declare<R>(std::string(TableName()))
          .Field("JobID", &R::JobID, orm::PrimaryKey, orm::Size(64))
          .Field("BatchID", &R::BatchID, orm::Size(64), orm::NotNull, orm::UniqueIndex())
          .Field("ProfileID", &R::ProfileID, orm::Size(255), orm::NotNull, orm::Index())
          .Field("UserID", &R::UserID, orm::NotNull, orm::Index())
          .Field("Provider", &R::Provider, orm::Size(32), orm::NotNull, socialZernioDefault())
          .Field("TaskID", &R::TaskID, orm::Size(128), orm::NotNull, orm::UniqueIndex())
          .Field("Status", &R::Status, orm::Size(32), orm::NotNull, orm::Default("'pending'"),
                 orm::Index())
          .Field("AttemptCount", &R::AttemptCount, orm::NotNull, orm::Default("0"))
          .Field("MaxAttempts", &R::MaxAttempts, orm::NotNull, orm::Default("5"))
          .Field("NextAttemptAt", &R::NextAttemptAt, orm::Index())
          .Field("LockedBy", &R::LockedBy, orm::Size(128), orm::NotNull, socialEmptyDefault())
          .Field("LockedUntil", &R::LockedUntil, orm::Index())
          .Field("MQMessageID", &R::MQMessageID, orm::ColumnName("mq_message_id"), orm::Size(255),
                 orm::NotNull, socialEmptyDefault())
          .Field("LastAttemptID", &R::LastAttemptID, orm::Size(64), orm::NotNull,
                 socialEmptyDefault())
          .Field("LastErrorCode", &R::LastErrorCode, orm::Size(128), orm::NotNull,
                 socialEmptyDefault())
          .Field("LastErrorMessage", &R::LastErrorMessage, socialText(), orm::NotNull,
                 socialEmptyDefault())
          .Field("CompletedAt", &R::CompletedAt)
          .Field("CreatedAt", &R::CreatedAt)
          .Field("UpdatedAt", &R::UpdatedAt)
          .Build());
  return schema;
}

// One job can have many attempt rows, and JobID and TaskID are therefore plain indexes here
// although both are unique in the job table. AttemptNo is indexed alone, so the schema does not
// prevent two attempts of one job from sharing a number. StartedAt is NOT NULL without a default
// and must be supplied on insert, while EndedAt may stay NULL. That fits the default status
// 'processing', with which a row can be written before its outcome is known.
const orm::Schema& SocialPublisherPublishAttemptPO::OrmSchema() {
  using R = SocialPublisherPublishAttemptPO;
  static const orm::Schema& schema = *new orm::Schema(
      orm::Declare<R>(std::string(TableName()))
          .Field("AttemptID", &R::AttemptID, orm::PrimaryKey, orm::Size(64))
          .Field("JobID", &R::JobID, orm::Size(64), orm::NotNull, orm::Index())
          .Field("TaskID", &R::TaskID, orm::Size(128), orm::NotNull, orm::Index())
          .Field("BatchID", &R::BatchID, orm::Size(64), orm::NotNull, orm::Index())
          .Field("ProfileID", &R::ProfileID, orm::Size(255), orm::NotNull, orm::Index())
          .Field("UserID", &R::UserID, orm::NotNull, orm::Index())
          .Field("Provider", &R::Provider, orm::Size(32), orm::NotNull, socialZernioDefault())
          .Field("AttemptNo", &R::AttemptNo, orm::NotNull, orm::Default("0"), orm::Index())
          .Field("Status", &R::Status, orm::Size(32), orm::NotNull, orm::Default("'processing'"),
                 orm::Index())
          .Field("Phase", &R::Phase, orm::Size(64), orm::NotNull, socialEmptyDefault())
          .Field("Operation", &R::Operation, orm::Size(64), orm::NotNull, socialEmptyDefault())
          .Field("ProviderStatus", &R::ProviderStatus, orm::NotNull, orm::Default("0"))
          .Field("ProviderRequestID", &R::ProviderRequestID, orm::Size(255), orm::NotNull,
                 socialEmptyDefault())
          .Field("RequestPayload", &R::RequestPayload, orm::NotNull)
          .Field("ResponsePayload", &R::ResponsePayload, orm::NotNull)
          .Field("ErrorCode", &R::ErrorCode, orm::Size(128), orm::NotNull, socialEmptyDefault())
          .Field("ErrorMessage", &R::ErrorMessage, socialText(), orm::NotNull, socialEmptyDefault())
          .Field("DurationMs", &R::DurationMs, orm::NotNull, orm::Default("0"))
          .Field("StartedAt", &R::StartedAt, orm::NotNull)
          .Field("EndedAt", &R::EndedAt)
          .Field("CreatedAt", &R::CreatedAt)
          .Field("UpdatedAt", &R::UpdatedAt)
          .Build());
  return schema;
}

// The primary key spans job, target and step index, so steps 0 and 1 of the same target are two
// rows, while a second insert of step 0 for that job and target is rejected. Repeating a step
// therefore means updating its row, and AttemptCount can record the repeats. The hashes,
// OperationID, State and the two flags have no default, so an insert has to supply them.
// AttemptID, IdempotencyKey and ExternalID may start out empty.
const orm::Schema& SocialPublisherConnectorStepPO::OrmSchema() {
  using R = SocialPublisherConnectorStepPO;
  static const orm::Schema& schema = *new orm::Schema(
      orm::Declare<R>(std::string(TableName()))
          .Field("JobID", &R::JobID, orm::PrimaryKey, orm::Size(64))
          .Field("TargetID", &R::TargetID, orm::PrimaryKey, orm::Size(64))
          .Field("StepIndex", &R::StepIndex, orm::PrimaryKey)
          .Field("PlanVersion", &R::PlanVersion, orm::NotNull)
          .Field("SnapshotHash", &R::SnapshotHash, orm::Size(64), orm::NotNull)
          .Field("BindingHash", &R::BindingHash, orm::Size(64), orm::NotNull)
          .Field("ManualConfirmed", &R::ManualConfirmed, orm::NotNull)
          .Field("OperationID", &R::OperationID, orm::Size(128), orm::NotNull)
          .Field("WriteStep", &R::WriteStep, orm::NotNull)
          .Field("State", &R::State, orm::Size(32), orm::NotNull)
          .Field("AttemptCount", &R::AttemptCount, orm::NotNull, orm::Default("0"))
          .Field("AttemptID", &R::AttemptID, orm::Size(64), orm::NotNull, socialEmptyDefault())
          .Field("IdempotencyKey", &R::IdempotencyKey, orm::Size(128), orm::NotNull,
                 socialEmptyDefault())
          .Field("ExternalID", &R::ExternalID, orm::Size(255), orm::NotNull, socialEmptyDefault())
          .Field("UpdatedAt", &R::UpdatedAt, orm::NotNull)
          .Build());
  return schema;
}

// ---- JSON forms: keys are the column names.

const json::Record<SocialPublisherZernioProfilePO>& SocialPublisherZernioProfilePO::JsonRecord() {
  using R = SocialPublisherZernioProfilePO;
  // Fields are written in the order they are listed, so moving a line changes the output text.
  // DeletedAt is left out while unset, whereas the other optional times appear as null; a client
  // can thus rely on those keys being present. All columns of the table are listed, including the
  // last error and MetaInfo, so whatever is stored there also reaches the JSON.
  static const auto& r = *new auto(json::Record<R>("database.SocialPublisherZernioProfilePO")
                                       .Field("profile_id", &R::ProfileID)
                                       .Field("user_id", &R::UserID)
                                       .Field("provider", &R::Provider)
                                       .Field("environment", &R::Environment)
                                       .Field("profile_name", &R::ProfileName)
                                       .Field("profile_description", &R::ProfileDescription)
                                       .Field("status", &R::Status)
                                       .Field("has_analytics_access", &R::HasAnalyticsAccess)
                                       .Field("is_over_limit", &R::IsOverLimit)
                                       .Field("over_limit_reason", &R::OverLimitReason)
                                       .Field("over_limit_checked_at", &R::OverLimitCheckedAt)
                                       .Field("last_synced_at", &R::LastSyncedAt)
                                       .Field("last_error_code", &R::LastErrorCode)
                                       .Field("last_error_message", &R::LastErrorMessage)
                                       .Field("meta_info", &R::MetaInfo)
                                       .Field("created_at", &R::CreatedAt)
                                       .Field("updated_at", &R::UpdatedAt)
                                       .Field("deleted_at", &R::DeletedAt, json::kOmitEmpty));
  return r;
}

const json::Record<SocialPublisherSocialAccountPO>& SocialPublisherSocialAccountPO::JsonRecord() {
  using R = SocialPublisherSocialAccountPO;
  // The whole row goes out here too, with the permissions, the account snapshot and the token's
  // expiry time. A new column that clients should not see must be kept off this list.
  static const auto& r = *new auto(json::Record<R>("database.SocialPublisherSocialAccountPO")
                                       .Field("social_account_id", &R::SocialAccountID)
                                       .Field("profile_id", &R::ProfileID)
                                       .Field("user_id", &R::UserID)
                                       .Field("provider", &R::Provider)
                                       .Field("provider_account_id", &R::ProviderAccountID)
                                       .Field("platform", &R::Platform)
                                       .Field("platform_account_id", &R::PlatformAccountID)
                                       .Field("username", &R::Username)
                                       .Field("display_name", &R::DisplayName)
                                       .Field("avatar_url", &R::AvatarURL)
                                       .Field("profile_url", &R::ProfileURL)
                                       .Field("status", &R::Status)
                                       .Field("health_status", &R::HealthStatus)
                                       .Field("is_publishable", &R::IsPublishable)
                                       .Field("connected_at", &R::ConnectedAt)
                                       .Field("token_expires_at", &R::TokenExpiresAt)
                                       .Field("permissions", &R::Permissions)
                                       .Field("account_snapshot", &R::AccountSnapshot)
                                       .Field("last_synced_at", &R::LastSyncedAt)
                                       .Field("last_error_code", &R::LastErrorCode)
                                       .Field("last_error_message", &R::LastErrorMessage)
                                       .Field("created_at", &R::CreatedAt)
                                       .Field("updated_at", &R::UpdatedAt)
                                       .Field("deleted_at", &R::DeletedAt, json::kOmitEmpty));
  return r;
}

// Three members are left out while unset: the notification time, the completion notification id
// and the deletion time. SubmittedAt, CompletedAt and CancelledAt are written as null instead. A
// completion id of 9 appears as "completion_notification_id":9, and without one the key is missing
// altogether. Readers of the JSON must therefore accept a missing key for the first group and a
// null for the second.
const json::Record<SocialPublisherPublishBatchPO>& SocialPublisherPublishBatchPO::JsonRecord() {
  using R = SocialPublisherPublishBatchPO;
  static const auto& r = *new auto(
      json::Record<R>("database.SocialPublisherPublishBatchPO")
          .Field("batch_id", &R::BatchID)
          .Field("profile_id", &R::ProfileID)
          .Field("user_id", &R::UserID)
          .Field("project_id", &R::ProjectID)
          .Field("thread_id", &R::ThreadID)
          .Field("canvas_id", &R::CanvasID)
          .Field("provider", &R::Provider)
          .Field("title", &R::Title)
          .Field("post_payload", &R::PostPayload)
          .Field("publish_mode", &R::PublishMode)
          .Field("status", &R::Status)
          .Field("target_count", &R::TargetCount)
          .Field("published_count", &R::PublishedCount)
          .Field("failed_count", &R::FailedCount)
          .Field("validation_result", &R::ValidationResult)
          .Field("source_snapshot", &R::SourceSnapshot)
          .Field("submitted_at", &R::SubmittedAt)
          .Field("completed_at", &R::CompletedAt)
          .Field("cancelled_at", &R::CancelledAt)
          .Field("notification_sent_at", &R::NotificationSentAt, json::kOmitEmpty)
          .Field("completion_notification_id", &R::CompletionNotificationID, json::kOmitEmpty)
          .Field("last_error_code", &R::LastErrorCode)
          .Field("last_error_message", &R::LastErrorMessage)
          .Field("created_at", &R::CreatedAt)
          .Field("updated_at", &R::UpdatedAt)
          .Field("deleted_at", &R::DeletedAt, json::kOmitEmpty));
  return r;
}

// ConnectorID, ConnectorVersion and TargetRef are columns of the table but are not listed, so
// marshalling a target drops them even when they are set. A target rebuilt from this JSON would
// lose them, which makes the form unsuitable for copying rows. PublishEnabled has no omit option,
// so an unset one is written as null and differs visibly from a stored value.
const json::Record<SocialPublisherPublishTargetPO>& SocialPublisherPublishTargetPO::JsonRecord() {
  using R = SocialPublisherPublishTargetPO;
  static const auto& r = *new auto(json::Record<R>("database.SocialPublisherPublishTargetPO")
                                       .Field("target_id", &R::TargetID)
                                       .Field("batch_id", &R::BatchID)
                                       .Field("profile_id", &R::ProfileID)
                                       .Field("social_account_id", &R::SocialAccountID)
                                       .Field("user_id", &R::UserID)
                                       .Field("provider", &R::Provider)
                                       .Field("platform", &R::Platform)
                                       .Field("provider_account_id", &R::ProviderAccountID)
                                       .Field("provider_post_id", &R::ProviderPostID)
                                       .Field("platform_post_id", &R::PlatformPostID)
                                       .Field("platform_post_url", &R::PlatformPostURL)
                                       .Field("post_payload", &R::PostPayload)
                                       .Field("platform_settings", &R::PlatformSettings)
                                       .Field("publish_enabled", &R::PublishEnabled)
                                       .Field("status", &R::Status)
                                       .Field("provider_status", &R::ProviderStatus)
                                       .Field("attempt_count", &R::AttemptCount)
                                       .Field("submitted_at", &R::SubmittedAt)
                                       .Field("published_at", &R::PublishedAt)
                                       .Field("last_synced_at", &R::LastSyncedAt)
                                       .Field("last_error_code", &R::LastErrorCode)
                                       .Field("last_error_message", &R::LastErrorMessage)
                                       .Field("provider_response", &R::ProviderResponse)
                                       .Field("created_at", &R::CreatedAt)
                                       .Field("updated_at", &R::UpdatedAt)
                                       .Field("deleted_at", &R::DeletedAt, json::kOmitEmpty));
  return r;
}

// The lock holder, its expiry and the message id are part of the output, so marshalling a job
// shows its queue state as well as its result. No key is omitted when empty, and an unset
// CompletedAt comes out with its key in place.
const json::Record<SocialPublisherPublishJobPO>& SocialPublisherPublishJobPO::JsonRecord() {
  using R = SocialPublisherPublishJobPO;
  static const auto& r = *new auto(json::Record<R>("database.SocialPublisherPublishJobPO")
                                       .Field("job_id", &R::JobID)
                                       .Field("batch_id", &R::BatchID)
                                       .Field("profile_id", &R::ProfileID)
                                       .Field("user_id", &R::UserID)
                                       .Field("provider", &R::Provider)
                                       .Field("task_id", &R::TaskID)
                                       .Field("status", &R::Status)
                                       .Field("attempt_count", &R::AttemptCount)
                                       .Field("max_attempts", &R::MaxAttempts)
                                       .Field("next_attempt_at", &R::NextAttemptAt)
                                       .Field("locked_by", &R::LockedBy)
                                       .Field("locked_until", &R::LockedUntil)
                                       .Field("mq_message_id", &R::MQMessageID)
                                       .Field("last_attempt_id", &R::LastAttemptID)
                                       .Field("last_error_code", &R::LastErrorCode)
                                       .Field("last_error_message", &R::LastErrorMessage)
                                       .Field("completed_at", &R::CompletedAt)
                                       .Field("created_at", &R::CreatedAt)
                                       .Field("updated_at", &R::UpdatedAt));
  return r;
}

// An attempt is written with its request and response payloads in full, so the size of the JSON
// grows with what was stored in them. Its error keys are error_code and error_message, without the
// last_ prefix that the job, batch and target use, because the row describes a single try.
const json::Record<SocialPublisherPublishAttemptPO>& SocialPublisherPublishAttemptPO::JsonRecord() {
  using R = SocialPublisherPublishAttemptPO;
  static const auto& r = *new auto(json::Record<R>("database.SocialPublisherPublishAttemptPO")
                                       .Field("attempt_id", &R::AttemptID)
                                       .Field("job_id", &R::JobID)
                                       .Field("task_id", &R::TaskID)
                                       .Field("batch_id", &R::BatchID)
                                       .Field("profile_id", &R::ProfileID)
                                       .Field("user_id", &R::UserID)
                                       .Field("provider", &R::Provider)
                                       .Field("attempt_no", &R::AttemptNo)
                                       .Field("status", &R::Status)
                                       .Field("phase", &R::Phase)
                                       .Field("operation", &R::Operation)
                                       .Field("provider_status", &R::ProviderStatus)
                                       .Field("provider_request_id", &R::ProviderRequestID)
                                       .Field("request_payload", &R::RequestPayload)
                                       .Field("response_payload", &R::ResponsePayload)
                                       .Field("error_code", &R::ErrorCode)
                                       .Field("error_message", &R::ErrorMessage)
                                       .Field("duration_ms", &R::DurationMs)
                                       .Field("started_at", &R::StartedAt)
                                       .Field("ended_at", &R::EndedAt)
                                       .Field("created_at", &R::CreatedAt)
                                       .Field("updated_at", &R::UpdatedAt));
  return r;
}

// This type has a JSON form but no table. The batch is nested under its own key and not merged
// into the outer object, so its keys cannot clash with targets. A default value gives an object
// that starts with {"batch":{"batch_id":"" and ends its list as "targets":[], so a client gets an
// array even when there are no targets.
const json::Record<SocialPublisherBatchWithTargets>& SocialPublisherBatchWithTargets::JsonRecord() {
  using R = SocialPublisherBatchWithTargets;
  static const auto& r = *new auto(json::Record<R>("database.SocialPublisherBatchWithTargets")
                                       .Field("batch", &R::Batch)
                                       .Field("targets", &R::Targets));
  return r;
}

// One error object serves as the answer for any rejected text, which keeps the wording in a single
// place. It does not say which text was at fault.
const Error& ErrSocialPublisherInvalidText() {
  static const Error& err =
      *new Error(Error::New("social publisher text must be valid UTF-8 without NUL bytes"));
  return err;
}

// Checks the texts in the order given and stops at the first one that cannot be stored. The views
// do not own their characters, so the strings behind them have to live until the call returns.
// With texts {"a", bad, "c"} the loop returns at the second and does not look at the third; a
// caller that needs to name the field must check the texts one by one.
Status checkSocialPublisherTexts(std::initializer_list<std::string_view> texts) {
  for (std::string_view text : texts) {
    if (!StorableText(text)) {
      return ErrSocialPublisherInvalidText();
    }
  }
  // An empty list also ends here, since there is nothing to reject.
  return Ok();
}

}  // namespace zelnor::database
