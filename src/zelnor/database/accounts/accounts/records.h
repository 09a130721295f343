// The row records of user accounts, what hangs on a person, and sign-up credit experiments.
//
// Users and personal keys (users.h, personal_keys.h). The identity writes (CreateUser, UpdateUser,
// UpdateUserAccountCenterIdentity, UpdateUserGlobalUID) and InsertPersonalKey run inside
// WithAccountDeletionWrite; the other setters are single statements. Look-ups answer
// Result<std::optional<UserPO>> (lowest id; refusals before any statement).
// WithPersonalKeyOwnerLock serialises one person's key changes: one transaction that locks the
// person's users rows (at most two, ascending id, FOR UPDATE; on SQLite a no-op UPDATE users SET id
// = id takes the write lock first) before its callback. Lock order there, with the guards on, is
// the one of account deletion, fence keys before rows: one ascending batch of the person's shared
// fence keys (global uid, each owner's user key, the owners named by one unlocked read, and the
// workspace of the key the callback inserts), then the users rows; the guarded insert inside the
// callback takes only keys already held, and an owner that appears between the two reads starts
// the transaction again with the larger key set (personal_keys.h). The interleavings with
// InstallAccountDeletionFences are forced in personal_keys_test.cpp, those with the closure in
// closure_test.cpp, with a pausing statement observer. UserPO and PersonalAPIKeyPO stay plain
// values in rows.h (the capability authentication holds them); their column and JSON declarations
// are in records.cpp. bench/users_bench measures the guarded UpdateUser and InsertPersonalKey and
// the key and e-mail look-ups over 10^6 rows against raw libpq.
//
// The set-up steps (EnsureUserReferralColumns, EnsureUserAccountCenterColumns,
// EnsureUserUTMAttributionColumns, EnsureUserVoiceTable, EnsureUserEditVideoCreatedTable,
// EnsureCreditExperimentTables) are one transaction each, and so is InsertUserUTMIfAbsent's insert,
// fill and read-back: atomicity_sweep_test.cpp faults every statement of each multi-statement
// write.
//
// Lock order: the account-deletion fence keys first, shared, in one ascending batch
// (WithAccountDeletionWrite: CreateUser, UpdateUser, UpdateUserAccountCenterIdentity,
// UpdateUserGlobalUID, InsertPersonalKey), then rows. The owner locks (WithPersonalKeyOwnerLock,
// WithPersonalKeyUserLock) take every fence key the callback's writes need (global uid, each
// owner's user key, the key's workspace) before the users rows, ascending id, FOR UPDATE; the
// guarded insert inside them takes only keys already held, so nothing is locked after a row. The
// survey state upsert takes one transaction advisory lock of (user, survey type) and then its
// one row; every other write is one statement on one row. The deletion's exclusive fence
// (accounts/accountdeletion) and these writers run against each other in its lock-order sweep.
// sweep lockorder: group accounts/accountdeletion
//
// sweeps_test.cpp reads the users by 70,000 ids (one array on PostgreSQL), pages the five
// listings through ties, replays the UTM report by its user and the key insert by its request id,
// and explains the user, key and UTM listings at 10^5 rows (the key listing through
// idx_personal_api_keys_user_created, declared with the record). Caller text with a NUL byte or
// invalid UTF-8 (a survey object's keys and strings included) is refused before any statement by
// the identity, key, UTM, voice and general survey writers (caller_text.h: "<field> holds a NUL
// byte or is not valid UTF-8"): the TextSweep, with blank and padded ids of three look-ups.
// sweep replay: exempt EnsureUserReferralColumns, a schema set-up (its rerun is the atomicity sweep's retry)
// sweep replay: exempt EnsureUserAccountCenterColumns, a schema set-up (its rerun is the atomicity sweep's retry)
// sweep replay: exempt EnsureUserUTMAttributionColumns, a schema set-up (its rerun is the atomicity sweep's retry)
// sweep replay: exempt EnsureUserVoiceTable, a schema set-up (its rerun is the atomicity sweep's retry)
// sweep replay: exempt EnsureUserEditVideoCreatedTable, a schema set-up (its rerun is the atomicity sweep's retry)
// sweep replay: exempt EnsureCreditExperimentTables, a schema set-up (its rerun is the atomicity sweep's retry)
// sweep replay: exempt UpsertUserSurveyResponse, a state survey's report merges into the stored one by design (no request key)
// sweep plan: exempt ClaimUserInvitedBy, one conditional update of one row by its primary key
// sweep plan: exempt Scan, SurveyJSONObject's column decoder, no statement
// sweep plan: exempt ListSurveyResponses, the page carries the count of every match by contract (its total)
// sweep plan: exempt ListCreditExperimentAssignmentDetails, the page carries the count of the variant's assignments by contract (its total)
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "zelnor/base/time.h"
#include "zelnor/database/accounts/accounts/rows.h"
#include "zelnor/database/accounts/accounts/survey_json.h"
#include "zelnor/database/tables.h"
#include "zelnor/orm/schema.h"

namespace zelnor::database {

// UserPO and PersonalAPIKeyPO are in rows.h.

// A row of user_survey_responses: one answer to an in-product survey. State surveys keep one row
// per (user, type), general surveys a row per submission. No unique index backs the pair.
struct UserSurveyResponsePO {
  std::string ResponseID;         // response_id, primary key
  std::optional<int64_t> UserID;  // user_id; optional for general surveys
  std::string SurveyType;         // survey_type
  std::string Status;             // status ("seen", "skipped", "completed", ...)
  SurveyJSONObject Answers;       // answers (jsonb)
  SurveyJSONObject Metadata;      // metadata (jsonb)
  Time CreatedAt;
  Time UpdatedAt;

  static constexpr std::string_view TableName() { return TableOf<UserSurveyResponsePO>::kTable; }
  static const orm::Schema& OrmSchema();
  static const json::Record<UserSurveyResponsePO>& JsonRecord();
  friend bool operator==(const UserSurveyResponsePO&, const UserSurveyResponsePO&) = default;
};

// A row of user_utms: the marketing attribution of one user. As JSON each field is named by its
// column.
struct UserUTMPO {
  int64_t UserID = 0;  // user_id, primary key, supplied by the caller
  std::string UTMSource;
  std::string UTMMedium;
  std::string UTMCampaign;
  std::string UTMTerm;
  std::string UTMContent;
  std::string RawQuery;
  // The attribution columns: later reports fill them only while they are empty.
  std::string GCLID;
  std::string GBraid;
  std::string WBraid;
  std::string ClientID;
  std::string SessionID;
  std::string OSZVID;
  std::string OSZCLID;
  std::optional<int64_t> OSZLID;
  Time CreatedAt;
  Time UpdatedAt;

  static constexpr std::string_view TableName() { return TableOf<UserUTMPO>::kTable; }
  static const orm::Schema& OrmSchema();
  static const json::Record<UserUTMPO>& JsonRecord();
  friend bool operator==(const UserUTMPO&, const UserUTMPO&) = default;
};

// A row of user_voices: a voice a user cloned with an outside provider. Rows with deleted_at set
// are soft-deleted for the listing and the provider lookup only; the record itself is not scoped,
// so the lookup by id still finds them.
struct UserVoicePO {
  std::string VoiceID;  // voice_id, primary key, supplied by the caller
  int64_t UserID = 0;   // user_id
  std::string Name;
  std::string ProviderVoiceID;  // the voice's id at the provider
  std::string Provider;         // "eleven_labs" when empty at creation
  std::string Status;           // "cloning", "ready" or "deleted"
  std::string SourceAudioKey;
  std::string PreviewAudioKey;
  orm::Json MetaInfo;  // meta_info (jsonb): the provider's metadata as JSON text
  Time CreatedAt;
  Time UpdatedAt;
  std::optional<Time> DeletedAt;

  static constexpr std::string_view TableName() { return TableOf<UserVoicePO>::kTable; }
  static const orm::Schema& OrmSchema();
  friend bool operator==(const UserVoicePO&, const UserVoicePO&) = default;
};

// A row of user_edit_video_created: the first video a user created with the edit-video feature.
struct UserEditVideoCreatedPO {
  int64_t UserID = 0;  // user_id, primary key
  std::string ThreadID;
  std::string ResourceID;
  std::string ProjectID;
  Time CreatedAt;

  static constexpr std::string_view TableName() { return TableOf<UserEditVideoCreatedPO>::kTable; }
  static const orm::Schema& OrmSchema();
  friend bool operator==(const UserEditVideoCreatedPO&, const UserEditVideoCreatedPO&) = default;
};

// A row of credit_experiments: a variation of the sign-up credits. Fields at their zero value take
// the column default on insert (grant_validity_days 7, grant_batch_type 'SIGNUP_REWARD',
// grant_product_scope 'ZELNOR', grant_usage_scope 'GENERAL', next_assignment_sequence 0). The
// three JSON lists and running_slot are never written as JSON.
struct CreditExperimentPO {
  int64_t ID = 0;
  std::string Name;
  std::string Status;
  int64_t Version = 0;
  std::string ExactSourcesJSON;
  std::string ExactMediumsJSON;
  std::string MediumContainsJSON;
  int64_t BaselineCredits = 0;
  int64_t IncrementCredits = 0;
  int64_t TreatmentTotalCredits = 0;
  std::string PackageType;
  std::string PackageSubtype;
  int64_t GrantValidityDays = 0;
  std::string GrantBatchType;
  std::string GrantProductScope;
  std::string GrantUsageScope;
  int64_t NextAssignmentSequence = 0;
  std::optional<int64_t> RunningSlot;  // NULL unless running; unique when set
  int64_t CreatedBy = 0;
  int64_t UpdatedBy = 0;
  std::optional<Time> StartedAt;
  std::optional<Time> PausedAt;
  std::optional<Time> EndedAt;
  Time CreatedAt;
  Time UpdatedAt;

  static constexpr std::string_view TableName() { return TableOf<CreditExperimentPO>::kTable; }
  static const orm::Schema& OrmSchema();
  static const json::Record<CreditExperimentPO>& JsonRecord();
  friend bool operator==(const CreditExperimentPO&, const CreditExperimentPO&) = default;
};

// A row of credit_experiment_assignments: one user admitted to one experiment. Written by the
// host only; the lease columns are never written as JSON.
struct CreditExperimentAssignmentPO {
  int64_t ID = 0;
  int64_t ExperimentID = 0;
  int64_t ExperimentVersion = 0;
  int64_t UserID = 0;
  int64_t AssignmentSequence = 0;
  int64_t PairIndex = 0;
  int64_t PairPosition = 0;
  std::string Variant;
  std::string UTMSource;
  std::string UTMMedium;
  std::string UTMCampaign;
  std::optional<int64_t> InviterUserID;
  std::string PackageType;
  std::string PackageSubtype;
  int64_t IncrementCredits = 0;
  int64_t GrantValidityDays = 0;
  std::string GrantBatchType;
  std::string GrantProductScope;
  std::string GrantUsageScope;
  std::string GrantSourceID;  // unique when not empty
  std::string GrantStatus;
  std::string BillingOwnerID;
  int64_t RetryCount = 0;
  std::optional<Time> NextRetryAt;
  std::string LastGrantError;
  std::string LeaseOwner;
  std::optional<Time> LeaseExpiresAt;
  std::optional<Time> GrantedAt;
  Time CreatedAt;
  Time UpdatedAt;

  static constexpr std::string_view TableName() {
    return TableOf<CreditExperimentAssignmentPO>::kTable;
  }
  static const orm::Schema& OrmSchema();
  static const json::Record<CreditExperimentAssignmentPO>& JsonRecord();
  friend bool operator==(const CreditExperimentAssignmentPO&,
                         const CreditExperimentAssignmentPO&) = default;
};

// One line of the variant listing: the user, the user's e-mail (absent when the user row is gone
// or its e-mail is NULL) and the grant's state.
struct CreditExperimentAssignmentDetailRow {
  int64_t UserID = 0;
  std::optional<std::string> Email;
  std::string GrantStatus;

  static const orm::Schema& OrmSchema();
  static const json::Record<CreditExperimentAssignmentDetailRow>& JsonRecord();
  friend bool operator==(const CreditExperimentAssignmentDetailRow&,
                         const CreditExperimentAssignmentDetailRow&) = default;
};

}  // namespace zelnor::database
