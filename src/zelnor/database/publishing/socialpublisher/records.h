// The row records of social publishing: profiles at the outside posting service, the social
// accounts linked under them, post batches with one target per account, the publish job of a
// submitted batch with its attempts, and the steps of a post published through a workspace
// connector. Nothing is ever deleted: `deleted_at` retires a row, and live reads leave it out.
//
// Inserts write every column; a text, number or false boolean left at its zero value in a column
// with a default receives the default, which is read back into the record (a job's max_attempts 0
// becomes 5, a batch's empty status "draft"). An account's `is_publishable` is written as given.
//
// Social publishing (json_map.h, json_columns.h, records.h, schema.h, accounts.h, batches.h). Seven
// row records with JSON forms, and the JSON column types (SocialPublisherJSONMap, JSONStringList,
// SocialPostMediaList, SocialPostPayload: core column types, the family's json_map.h and
// json_columns.h bring them in) that read NULL and blank text as empty, refuse other
// kinds through one table of Go type names (UnsupportedSocialPublisherScanType) and leave the
// destination untouched on failure; payloads and media lists are normalised on every write (on a
// copy) and read (hashtag letters and numbers by RE2 \p{L}/\p{N}, one code point at a time).
// EnsureSocialPublisherTables creates each table only when missing, adds the later columns with
// their own definitions (wrapped step texts), then runs a PostgreSQL script of partial unique
// indexes, payload CHECKs and the draft-limit trigger (three live "post_draft" batches a user); the
// store counts the drafts first, inside the creation's transaction. The trigger's count runs under
// a transaction advisory lock on the user's drafts, so creations of one user that overlap in time
// cannot pass the limit. An account's
// is_publishable is InsertZero (false is stored as given); a reported account with a blank provider
// account id is refused, since it would fold every such account of the user onto one row.
// ReplaceSocialPublisherTargets runs on the caller's db.WithTx(tx), locks the caller's batch and
// retires only the caller's live targets of it. The posting host's rows for tests and the
// benchmark come from tests/support/socialposting.
//
// Lock order: no account-deletion fence key. A batch row, then the user's draft advisory lock
// (hashtextextended('sp_post_draft:' || user_id, 0), taken by the trigger: an update of a batch
// locks the row first, a new batch takes the lock before its row exists), then the batch's target
// rows; ReplaceSocialPublisherTargets locks the batch (FOR UPDATE) before it retires and inserts
// targets, and no writer locks a batch after a target or after the draft lock. Account writes lock
// one account row each (the disconnect one update of its rows); the schema script takes its own
// advisory lock before any table lock.
//
// Benchmark: bench/social_publisher_bench (what it measures and its figures: bench/README.md).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelnor/base/error.h"
#include "zelnor/base/json/record.h"
#include "zelnor/base/time.h"
#include "zelnor/database/publishing/socialpublisher/json_columns.h"
#include "zelnor/database/publishing/socialpublisher/json_map.h"
#include "zelnor/orm/schema.h"

namespace zelnor::database {

inline constexpr std::string_view kSocialPublisherProviderZernio = "zernio";
inline constexpr std::string_view kSocialPublisherProviderConnector = "connector";
inline constexpr std::string_view kSocialPublisherStatusDraft = "draft";
inline constexpr std::string_view kSocialPublisherStatusPostDraft = "post_draft";
inline constexpr std::string_view kSocialPublisherStatusPublishing = "publishing";
inline constexpr std::string_view kSocialPublisherStatusActive = "active";
inline constexpr std::string_view kSocialPublisherStatusDisconnected = "disconnected";
inline constexpr std::string_view kSocialPublisherStatusDeleted = "deleted";
// A user holds at most this many live "post_draft" batches.
inline constexpr int64_t kSocialPublisherMaxPostDrafts = 3;

// The error of a caller text (an id, a name, a title, a status) that holds a NUL byte or is not
// valid UTF-8: "social publisher text must be valid UTF-8 without NUL bytes", compared by
// identity. The profile, account, batch and target writers refuse it before any statement.
const Error& ErrSocialPublisherInvalidText();

// A user's profile at the outside posting service (social_publisher_zernio_profiles).
struct SocialPublisherZernioProfilePO {
  std::string ProfileID;
  int64_t UserID = 0;
  std::string Provider;  // default "zernio"
  std::string
      Environment;  // empty: serves every environment the user has no profile of its own for
  std::string ProfileName;
  std::string ProfileDescription;
  std::string Status;  // default "pending"; only "active" profiles are polled
  std::optional<bool> HasAnalyticsAccess;
  bool IsOverLimit = false;
  std::string OverLimitReason;
  std::optional<Time> OverLimitCheckedAt;
  std::optional<Time> LastSyncedAt;
  std::string LastErrorCode;
  std::string LastErrorMessage;
  SocialPublisherJSONMap MetaInfo;
  Time CreatedAt;
  Time UpdatedAt;
  std::optional<Time> DeletedAt;

  static constexpr std::string_view TableName() { return "social_publisher_zernio_profiles"; }
  static const orm::Schema& OrmSchema();
  static const json::Record<SocialPublisherZernioProfilePO>& JsonRecord();
};

// A social account linked under a profile (social_publisher_social_accounts).
struct SocialPublisherSocialAccountPO {
  std::string SocialAccountID;
  std::string ProfileID;
  int64_t UserID = 0;
  std::string Provider;           // default "zernio"
  std::string ProviderAccountID;  // unique among live rows when not empty
  std::string Platform;
  std::string PlatformAccountID;
  std::string Username;
  std::string DisplayName;
  std::string AvatarURL;
  std::string ProfileURL;
  std::string Status;         // default "active"
  std::string HealthStatus;   // default "unknown"
  bool IsPublishable = true;  // written as given
  std::optional<Time> ConnectedAt;
  std::optional<Time> TokenExpiresAt;
  JSONStringList Permissions;
  SocialPublisherJSONMap AccountSnapshot;
  std::optional<Time> LastSyncedAt;
  std::string LastErrorCode;
  std::string LastErrorMessage;
  Time CreatedAt;
  Time UpdatedAt;
  std::optional<Time> DeletedAt;

  static constexpr std::string_view TableName() { return "social_publisher_social_accounts"; }
  static const orm::Schema& OrmSchema();
  static const json::Record<SocialPublisherSocialAccountPO>& JsonRecord();
};

// One post of a user, draft or submitted (social_publisher_publish_batches).
struct SocialPublisherPublishBatchPO {
  std::string BatchID;
  std::string ProfileID;
  int64_t UserID = 0;
  std::string ProjectID;
  std::string ThreadID;
  std::string CanvasID;
  std::string Provider;  // default "zernio"; or "connector"
  std::string Title;
  SocialPostPayload PostPayload;
  std::string PublishMode;  // default "draft"
  std::string Status;       // default "draft"; "post_draft", "publishing"
  int64_t TargetCount = 0;
  int64_t PublishedCount = 0;
  int64_t FailedCount = 0;
  SocialPublisherJSONMap ValidationResult;
  SocialPublisherJSONMap SourceSnapshot;  // "ads_card_origin": the card a connector post came from
  std::optional<Time> SubmittedAt;
  std::optional<Time> CompletedAt;
  std::optional<Time> CancelledAt;
  std::optional<Time> NotificationSentAt;
  std::optional<int64_t> CompletionNotificationID;
  std::string LastErrorCode;
  std::string LastErrorMessage;
  Time CreatedAt;
  Time UpdatedAt;
  std::optional<Time> DeletedAt;

  static constexpr std::string_view TableName() { return "social_publisher_publish_batches"; }
  static const orm::Schema& OrmSchema();
  static const json::Record<SocialPublisherPublishBatchPO>& JsonRecord();
};

// One social account a batch is published to (social_publisher_publish_targets). The three
// connector columns come first in the table and never appear in the JSON form.
struct SocialPublisherPublishTargetPO {
  std::string ConnectorID;
  int64_t ConnectorVersion = 0;
  std::string TargetRef;
  std::string TargetID;
  std::string BatchID;
  std::string ProfileID;
  std::string SocialAccountID;
  int64_t UserID = 0;
  std::string Provider;  // default "zernio"; or "connector"
  std::string Platform;
  std::string ProviderAccountID;
  std::string ProviderPostID;
  std::string PlatformPostID;
  std::string PlatformPostURL;
  SocialPostPayload PostPayload;
  SocialPublisherJSONMap PlatformSettings;
  std::optional<bool> PublishEnabled;  // rows older than the column read true
  std::string Status;                  // default "draft"
  std::string ProviderStatus;
  int64_t AttemptCount = 0;
  std::optional<Time> SubmittedAt;
  std::optional<Time> PublishedAt;
  std::optional<Time> LastSyncedAt;
  std::string LastErrorCode;
  std::string LastErrorMessage;
  SocialPublisherJSONMap ProviderResponse;
  Time CreatedAt;
  Time UpdatedAt;
  std::optional<Time> DeletedAt;

  static constexpr std::string_view TableName() { return "social_publisher_publish_targets"; }
  static const orm::Schema& OrmSchema();
  static const json::Record<SocialPublisherPublishTargetPO>& JsonRecord();
};

// The publish job of a submitted batch (social_publisher_publish_jobs); one per batch and task.
struct SocialPublisherPublishJobPO {
  std::string JobID;
  std::string BatchID;
  std::string ProfileID;
  int64_t UserID = 0;
  std::string Provider;  // default "zernio"; "connector_v2"
  std::string TaskID;
  std::string Status;  // default "pending"
  int64_t AttemptCount = 0;
  int64_t MaxAttempts = 0;  // 0 is stored as 5
  std::optional<Time> NextAttemptAt;
  std::string LockedBy;
  std::optional<Time> LockedUntil;
  std::string MQMessageID;
  std::string LastAttemptID;
  std::string LastErrorCode;
  std::string LastErrorMessage;
  std::optional<Time> CompletedAt;
  Time CreatedAt;
  Time UpdatedAt;

  static constexpr std::string_view TableName() { return "social_publisher_publish_jobs"; }
  static const orm::Schema& OrmSchema();
  static const json::Record<SocialPublisherPublishJobPO>& JsonRecord();
};

// One attempt of a job (social_publisher_publish_attempts).
struct SocialPublisherPublishAttemptPO {
  std::string AttemptID;
  std::string JobID;
  std::string TaskID;
  std::string BatchID;
  std::string ProfileID;
  int64_t UserID = 0;
  std::string Provider;  // default "zernio"
  int64_t AttemptNo = 0;
  std::string Status;  // default "processing"
  std::string Phase;
  std::string Operation;
  int64_t ProviderStatus = 0;
  std::string ProviderRequestID;
  SocialPublisherJSONMap RequestPayload;
  SocialPublisherJSONMap ResponsePayload;
  std::string ErrorCode;
  std::string ErrorMessage;
  int64_t DurationMs = 0;
  Time StartedAt;
  std::optional<Time> EndedAt;
  Time CreatedAt;
  Time UpdatedAt;

  static constexpr std::string_view TableName() { return "social_publisher_publish_attempts"; }
  static const orm::Schema& OrmSchema();
  static const json::Record<SocialPublisherPublishAttemptPO>& JsonRecord();
};

// One step of publishing a target through a workspace connector (social_publisher_connector_steps),
// keyed by job, target and step index. No JSON form.
struct SocialPublisherConnectorStepPO {
  std::string JobID;
  std::string TargetID;
  int64_t StepIndex = 0;
  int64_t PlanVersion = 0;
  std::string SnapshotHash;
  std::string BindingHash;
  bool ManualConfirmed = false;
  std::string OperationID;
  bool WriteStep = false;
  std::string State;  // "published" once confirmed
  int64_t AttemptCount = 0;
  std::string AttemptID;
  std::string IdempotencyKey;
  std::string ExternalID;
  Time UpdatedAt;

  static constexpr std::string_view TableName() { return "social_publisher_connector_steps"; }
  static const orm::Schema& OrmSchema();
};

// A batch with its live targets, oldest first.
struct SocialPublisherBatchWithTargets {
  SocialPublisherPublishBatchPO Batch;
  std::vector<SocialPublisherPublishTargetPO> Targets;

  static const json::Record<SocialPublisherBatchWithTargets>& JsonRecord();
};

// The filter of ListSocialPublisherAccounts; empty fields filter nothing.
struct SocialPublisherAccountListFilter {
  std::string ProfileID;
  std::string Platform;
  std::string Status;
  std::string HealthStatus;
  bool IncludeDeleted = false;
  bool PublishableOnly = false;
};

// The filter of ListSocialPublisherBatches; empty fields filter nothing.
struct SocialPublisherBatchListFilter {
  // When not empty: only batches without a project, of provider "zernio", in publish mode "draft",
  // not submitted, in one of these statuses.
  std::vector<std::string> ProjectlessDraftStatuses;
  std::string Status;
  std::string ProjectID;
  std::string ThreadID;
  int Page = 0;      // from 1; 0 or less means 1
  int PageSize = 0;  // 0 or less means 20, more than 100 means 100
};

}  // namespace zelnor::database
