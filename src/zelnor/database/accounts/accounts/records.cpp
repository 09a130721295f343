/*
 * Describes the account and credit-experiment records twice over: as table schemas for the ORM and
 * as field-to-key maps for JSON. A schema and a JSON record are separate lists over the same
 * struct members, so a member added to one does not appear in the other, and some members are
 * stored but left out of the JSON. Each accessor builds its description on the first call and
 * hands out that same object afterwards, so callers share it and may call the accessors in any
 * order. The two credit tables also share a helper that declares their common grant columns, which
 * keeps those definitions identical.
 */
#include "zelnor/database/accounts/accounts/records.h"

#include <string>

#include "zelnor/base/json/record.h"

namespace zelnor::database {

namespace {

// The terms of a credit grant, which an assignment copies from its experiment: the same columns
// with the same defaults in both tables.
template <class R>
void declareCreditGrantTerms(orm::Declare<R>& d) {
  // Adds to the caller's declaration in place, so it must run before Build(). R needs all four
  // members under these exact names, or the template does not compile. The defaults are SQL text:
  // the inner single quotes make 'SIGNUP_REWARD' a string literal, while 7 stands bare as a
  // number. An insert that omits grant_validity_days therefore gets 7. Changing a size or default
  // here changes both credit tables.
  d.Field("GrantValidityDays", &R::GrantValidityDays, orm::NotNull, orm::Default("7"))
      .Field("GrantBatchType", &R::GrantBatchType, orm::Size(64), orm::NotNull,
             orm::Default("'SIGNUP_REWARD'"))
      .Field("GrantProductScope", &R::GrantProductScope, orm::Size(32), orm::NotNull,
             orm::Default("'ZELNOR'"))
      .Field("GrantUsageScope", &R::GrantUsageScope, orm::Size(32), orm::NotNull,
             orm::Default("'GENERAL'"));
}

}  // namespace

// ExternalID and InviteCode are the unique columns besides the key; Email, Phone and GlobalUID are
// not, so a lookup by one of those has to allow for more than one row. EmailVerified is NotNull,
// but FirstPublishRewarded and InviteeBonusGranted have only a default: their columns can still
// hold NULL, which a SQL test such as "= false" does not match.
const orm::Schema& UserPO::OrmSchema() {
  // The static is a reference to a heap object that is never deleted, so no destructor runs at
  // exit and code that runs late in shutdown can still use the schema. C++ initialises a local
  // static once even when several threads make the first call together; if building throws, the
  // next call tries again. The other accessors follow the same pattern.
  static const orm::Schema& schema = *new orm::Schema(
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
          .Build());
  return schema;
}

// The keys here are spelled like the members, such as "ExternalID", while the other records use
// snake_case, so aligning them would break whoever reads the existing JSON. DeleteAt has a column
// but no key: a user that goes through JSON does not carry its deletion time, and code that needs
// it must read the row.
const json::Record<UserPO>& UserPO::JsonRecord() {
  // "new auto" deduces a plain object type, never a reference, from the chained calls. The static
  // thus refers to a lasting object of its own, not to the temporary that starts the chain and
  // dies at the end of this statement.
  static const auto& record =
      *new auto(json::Record<UserPO>("UserPO")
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
                    .Field("InviteeBonusGranted", &UserPO::InviteeBonusGranted));
  return record;
}

// SecretHash and RequestID are unique across the whole table, not per user. A lookup by hash finds
// at most one key, and a second insert with a RequestID already used is rejected even when it
// comes from a different user. ExpiresAt and RevokedAt may be NULL, so a key can be stored with
// neither time set.
const orm::Schema& PersonalAPIKeyPO::OrmSchema() {
  // In the composite index at the end, key_id breaks ties between keys of equal created_at, which
  // gives paging a fixed order. For one user with keys "a" and "b" created at the same instant and
  // "c" created later, the index yields c, b, a. Its columns are given by their database names, so
  // they must be kept in step with the names the ORM uses for UserID, CreatedAt and KeyID.
  static const orm::Schema& schema = *new orm::Schema(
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
          // ListPersonalKeys' order within one user: a page reads its rows, not every key.
          .AddIndex({.name = "idx_personal_api_keys_user_created",
                     .columns = {"user_id", "created_at DESC", "key_id DESC"}})
          .Build());
  return schema;
}

// SecretHash is the one column without a key, so the hash does not leave through this JSON. Keep
// it out when adding fields: a caller that needs to compare a hash has to work from the database
// row.
const json::Record<PersonalAPIKeyPO>& PersonalAPIKeyPO::JsonRecord() {
  static const auto& record =
      *new auto(json::Record<PersonalAPIKeyPO>("PersonalAPIKeyPO")
                    .Field("key_id", &PersonalAPIKeyPO::KeyID)
                    .Field("user_id", &PersonalAPIKeyPO::UserID)
                    .Field("global_uid", &PersonalAPIKeyPO::GlobalUID)
                    .Field("workspace_id", &PersonalAPIKeyPO::WorkspaceID)
                    .Field("source_service", &PersonalAPIKeyPO::SourceService)
                    .Field("name", &PersonalAPIKeyPO::Name)
                    .Field("request_id", &PersonalAPIKeyPO::RequestID)
                    .Field("created_at", &PersonalAPIKeyPO::CreatedAt)
                    .Field("expires_at", &PersonalAPIKeyPO::ExpiresAt)
                    .Field("revoked_at", &PersonalAPIKeyPO::RevokedAt));
  return record;
}

// The key is ResponseID, and the index on user and survey type is not unique, so the table accepts
// several responses of one type from the same user. Code that wants a single response must choose
// among them or prevent duplicates itself.
const orm::Schema& UserSurveyResponsePO::OrmSchema() {
  using R = UserSurveyResponsePO;
  // The numbers 1 and 2 set the column order within the shared index name. With user_id first, the
  // index serves a search for user 42 alone or for user 42 with one survey type, but is little
  // help for a search by type across all users. The two index names must stay identical, or they
  // become two separate indexes.
  static const orm::Schema& schema = *new orm::Schema(
      orm::Declare<R>(std::string(TableName()))
          .Field("ResponseID", &R::ResponseID, orm::PrimaryKey, orm::Size(64), orm::NotNull)
          .Field("UserID", &R::UserID, orm::Index("idx_user_survey_user_type_lookup", 1))
          .Field("SurveyType", &R::SurveyType, orm::Size(64),
                 orm::Index("idx_user_survey_user_type_lookup", 2))
          .Field("Status", &R::Status, orm::Size(16))
          .Field("Answers", &R::Answers, orm::SqlType("jsonb"))
          .Field("Metadata", &R::Metadata, orm::SqlType("jsonb"))
          .Field("CreatedAt", &R::CreatedAt)
          .Field("UpdatedAt", &R::UpdatedAt)
          .Build());
  return schema;
}

// Covers every column of the schema, with answers and metadata passed on as the members hold them.
// A new column needs its own line here to reach the JSON.
const json::Record<UserSurveyResponsePO>& UserSurveyResponsePO::JsonRecord() {
  using R = UserSurveyResponsePO;
  static const auto& record = *new auto(json::Record<R>("UserSurveyResponsePO")
                                            .Field("response_id", &R::ResponseID)
                                            .Field("user_id", &R::UserID)
                                            .Field("survey_type", &R::SurveyType)
                                            .Field("status", &R::Status)
                                            .Field("answers", &R::Answers)
                                            .Field("metadata", &R::Metadata)
                                            .Field("created_at", &R::CreatedAt)
                                            .Field("updated_at", &R::UpdatedAt));
  return record;
}

// UserID is the primary key, so a user has at most one row of attribution data. A second plain
// insert for the same user fails on the key; recording later values means updating the existing
// row.
const orm::Schema& UserUTMPO::OrmSchema() {
  using R = UserUTMPO;
  // The explicit column names fix the spelling for members written largely in capitals, where a
  // name derived from the member could split the letters differently. Queries written by hand rely
  // on these names. RawQuery is declared as text and so has no declared length, while the
  // neighbouring strings are bounded by their Size; a writer must fit those values to the column.
  static const orm::Schema& schema = *new orm::Schema(
      orm::Declare<R>(std::string(TableName()))
          .Field("UserID", &R::UserID, orm::PrimaryKey, orm::NotNull)
          .Field("UTMSource", &R::UTMSource, orm::ColumnName("utm_source"), orm::Size(255))
          .Field("UTMMedium", &R::UTMMedium, orm::ColumnName("utm_medium"), orm::Size(255))
          .Field("UTMCampaign", &R::UTMCampaign, orm::ColumnName("utm_campaign"), orm::Size(255))
          .Field("UTMTerm", &R::UTMTerm, orm::ColumnName("utm_term"), orm::Size(255))
          .Field("UTMContent", &R::UTMContent, orm::ColumnName("utm_content"), orm::Size(255))
          .Field("RawQuery", &R::RawQuery, orm::SqlType("text"))
          .Field("GCLID", &R::GCLID, orm::ColumnName("gclid"), orm::Size(512))
          .Field("GBraid", &R::GBraid, orm::ColumnName("gbraid"), orm::Size(512))
          .Field("WBraid", &R::WBraid, orm::ColumnName("wbraid"), orm::Size(512))
          .Field("ClientID", &R::ClientID, orm::ColumnName("client_id"), orm::Size(128))
          .Field("SessionID", &R::SessionID, orm::ColumnName("session_id"), orm::Size(64))
          .Field("OSZVID", &R::OSZVID, orm::ColumnName("oszvid"), orm::Size(255))
          .Field("OSZCLID", &R::OSZCLID, orm::ColumnName("oszclid"), orm::Size(512))
          .Field("OSZLID", &R::OSZLID, orm::ColumnName("oszlid"))
          .Field("CreatedAt", &R::CreatedAt)
          .Field("UpdatedAt", &R::UpdatedAt)
          .Build());
  return schema;
}

// The JSON keys match the explicit column names of the schema, for example "utm_source" and
// "gclid", but they are set separately: renaming a column there leaves the key here as it was.
const json::Record<UserUTMPO>& UserUTMPO::JsonRecord() {
  using R = UserUTMPO;
  static const auto& record = *new auto(json::Record<R>("UserUTMPO")
                                            .Field("user_id", &R::UserID)
                                            .Field("utm_source", &R::UTMSource)
                                            .Field("utm_medium", &R::UTMMedium)
                                            .Field("utm_campaign", &R::UTMCampaign)
                                            .Field("utm_term", &R::UTMTerm)
                                            .Field("utm_content", &R::UTMContent)
                                            .Field("raw_query", &R::RawQuery)
                                            .Field("gclid", &R::GCLID)
                                            .Field("gbraid", &R::GBraid)
                                            .Field("wbraid", &R::WBraid)
                                            .Field("client_id", &R::ClientID)
                                            .Field("session_id", &R::SessionID)
                                            .Field("oszvid", &R::OSZVID)
                                            .Field("oszclid", &R::OSZCLID)
                                            .Field("oszlid", &R::OSZLID)
                                            .Field("created_at", &R::CreatedAt)
                                            .Field("updated_at", &R::UpdatedAt));
  return record;
}

// A user may own many voices: VoiceID is the key and the index on UserID is not unique.
// ProviderVoiceID has no unique index either, so the table itself does not stop two rows from
// naming the same provider voice.
const orm::Schema& UserVoicePO::OrmSchema() {
  using R = UserVoicePO;
  // Status, UserID and DeletedAt each get an index of their own, not a shared one, so each can be
  // searched without the others. DeletedAt may be NULL, which lets a row be marked as deleted
  // while it stays in the table; a query for current voices has to filter on it if the ORM does
  // not.
  static const orm::Schema& schema = *new orm::Schema(
      orm::Declare<R>(std::string(TableName()))
          .Field("VoiceID", &R::VoiceID, orm::PrimaryKey, orm::SqlType("text"), orm::NotNull)
          .Field("UserID", &R::UserID, orm::NotNull, orm::Index())
          .Field("Name", &R::Name, orm::SqlType("text"), orm::NotNull)
          .Field("ProviderVoiceID", &R::ProviderVoiceID, orm::SqlType("text"), orm::NotNull)
          .Field("Provider", &R::Provider, orm::SqlType("text"), orm::NotNull,
                 orm::Default("'eleven_labs'"))
          .Field("Status", &R::Status, orm::SqlType("text"), orm::NotNull, orm::Index())
          .Field("SourceAudioKey", &R::SourceAudioKey, orm::SqlType("text"))
          .Field("PreviewAudioKey", &R::PreviewAudioKey, orm::SqlType("text"))
          .Field("MetaInfo", &R::MetaInfo, orm::SqlType("jsonb"))
          .Field("CreatedAt", &R::CreatedAt)
          .Field("UpdatedAt", &R::UpdatedAt)
          .Field("DeletedAt", &R::DeletedAt, orm::Index())
          .Build());
  return schema;
}

// With UserID as the key, the table holds at most one row per user, whatever the thread, resource
// or project. After a row for user 42 exists, an insert for the same user with another ThreadID
// fails on the key, so the row works as a per-user marker and not as a log of videos.
const orm::Schema& UserEditVideoCreatedPO::OrmSchema() {
  using R = UserEditVideoCreatedPO;
  static const orm::Schema& schema =
      *new orm::Schema(orm::Declare<R>(std::string(TableName()))
                           .Field("UserID", &R::UserID, orm::PrimaryKey, orm::NotNull)
                           .Field("ThreadID", &R::ThreadID, orm::SqlType("text"), orm::NotNull)
                           .Field("ResourceID", &R::ResourceID, orm::Size(255), orm::Default("''"))
                           .Field("ProjectID", &R::ProjectID, orm::Size(255), orm::Default("''"))
                           .Field("CreatedAt", &R::CreatedAt, orm::NotNull)
                           .Build());
  return schema;
}

// BaselineCredits, IncrementCredits and TreatmentTotalCredits are three independent columns. The
// schema has no check that ties the total to the other two, so whoever writes the row must keep
// them consistent.
const orm::Schema& CreditExperimentPO::OrmSchema() {
  using R = CreditExperimentPO;
  // The declaration is built inside a lambda, called on the spot, because the grant terms are
  // added by a helper in the middle of the column list, which a single chained expression cannot
  // do. The lambda runs as part of the static's initialisation, so it too completes only once.
  static const orm::Schema& schema = *new orm::Schema([] {
    orm::Declare<R> d{std::string(TableName())};
    // The result of this chain is discarded, so the code depends on Field changing d itself. The
    // matching rules are held as text columns with fixed names, so the database does not check
    // that their contents are valid JSON.
    d.Field("ID", &R::ID, orm::PrimaryKey, orm::AutoIncrement)
        .Field("Name", &R::Name, orm::Size(255), orm::NotNull)
        .Field("Status", &R::Status, orm::Size(32), orm::NotNull, orm::Index())
        .Field("Version", &R::Version, orm::NotNull)
        .Field("ExactSourcesJSON", &R::ExactSourcesJSON, orm::ColumnName("exact_sources_json"),
               orm::SqlType("text"), orm::NotNull)
        .Field("ExactMediumsJSON", &R::ExactMediumsJSON, orm::ColumnName("exact_mediums_json"),
               orm::SqlType("text"), orm::NotNull)
        .Field("MediumContainsJSON", &R::MediumContainsJSON,
               orm::ColumnName("medium_contains_json"), orm::SqlType("text"), orm::NotNull)
        .Field("BaselineCredits", &R::BaselineCredits, orm::NotNull)
        .Field("IncrementCredits", &R::IncrementCredits, orm::NotNull)
        .Field("TreatmentTotalCredits", &R::TreatmentTotalCredits, orm::NotNull)
        .Field("PackageType", &R::PackageType, orm::Size(64), orm::NotNull)
        .Field("PackageSubtype", &R::PackageSubtype, orm::Size(255), orm::NotNull);
    // Placed between the two chains so that the grant columns follow the package columns in the
    // declaration.
    declareCreditGrantTerms(d);
    // RunningSlot may be NULL, and its unique index works across the table: any number of
    // experiments can have no slot, but two rows cannot hold the same slot value. If one
    // experiment has slot 1, giving slot 1 to another fails until the first one is cleared. Making
    // the column NotNull would force every experiment to hold a distinct value.
    // NextAssignmentSequence starts at 0 when an insert leaves it out.
    d.Field("NextAssignmentSequence", &R::NextAssignmentSequence, orm::NotNull, orm::Default("0"))
        .Field("RunningSlot", &R::RunningSlot,
               orm::UniqueIndex("idx_credit_experiments_running_slot"))
        .Field("CreatedBy", &R::CreatedBy, orm::NotNull)
        .Field("UpdatedBy", &R::UpdatedBy, orm::NotNull)
        .Field("StartedAt", &R::StartedAt)
        .Field("PausedAt", &R::PausedAt)
        .Field("EndedAt", &R::EndedAt)
        .Field("CreatedAt", &R::CreatedAt, orm::NotNull)
        .Field("UpdatedAt", &R::UpdatedAt, orm::NotNull);
    return d.Build();
  }());
  return schema;
}

// Leaves out the three matching-rule columns and RunningSlot, so a reader of this JSON cannot tell
// from it which sources or mediums an experiment matches. The started, paused and ended times are
// omitted when empty, so a reader must accept a missing key as "not set".
const json::Record<CreditExperimentPO>& CreditExperimentPO::JsonRecord() {
  using R = CreditExperimentPO;
  static const auto& record =
      *new auto(json::Record<R>("CreditExperimentPO")
                    .Field("id", &R::ID)
                    .Field("name", &R::Name)
                    .Field("status", &R::Status)
                    .Field("version", &R::Version)
                    .Field("baseline_credits", &R::BaselineCredits)
                    .Field("increment_credits", &R::IncrementCredits)
                    .Field("treatment_total_credits", &R::TreatmentTotalCredits)
                    .Field("package_type", &R::PackageType)
                    .Field("package_subtype", &R::PackageSubtype)
                    .Field("grant_validity_days", &R::GrantValidityDays)
                    .Field("grant_batch_type", &R::GrantBatchType)
                    .Field("grant_product_scope", &R::GrantProductScope)
                    .Field("grant_usage_scope", &R::GrantUsageScope)
                    .Field("next_assignment_sequence", &R::NextAssignmentSequence)
                    .Field("created_by", &R::CreatedBy)
                    .Field("updated_by", &R::UpdatedBy)
                    .Field("started_at", &R::StartedAt, json::kOmitEmpty)
                    .Field("paused_at", &R::PausedAt, json::kOmitEmpty)
                    .Field("ended_at", &R::EndedAt, json::kOmitEmpty)
                    .Field("created_at", &R::CreatedAt)
                    .Field("updated_at", &R::UpdatedAt));
  return record;
}

// Holds its own copy of the package, increment and grant terms along with ExperimentVersion, so a
// later edit to the experiment row does not alter what an existing assignment says. The same row
// also carries the state of the grant: its status, retries and lease.
const orm::Schema& CreditExperimentAssignmentPO::OrmSchema() {
  using R = CreditExperimentAssignmentPO;
  static const orm::Schema& schema = *new orm::Schema([] {
    orm::Declare<R> d{std::string(TableName())};
    // Two unique indexes start with experiment_id. The first allows one assignment per user and
    // experiment: with (7, 42) stored, another (7, 42) fails but (8, 42) is accepted. The second
    // stops two assignments of one experiment from taking the same sequence number, which catches
    // concurrent writers that read the same counter value. The UTM columns are NotNull here though
    // nullable in UserUTMPO, so a copy from there must replace NULL with a value.
    d.Field("ID", &R::ID, orm::PrimaryKey, orm::AutoIncrement)
        .Field("ExperimentID", &R::ExperimentID, orm::NotNull, orm::Index(),
               orm::UniqueIndex("idx_credit_exp_assignment_user", 1),
               orm::UniqueIndex("idx_credit_exp_assignments_experiment_sequence", 1))
        .Field("ExperimentVersion", &R::ExperimentVersion, orm::NotNull)
        .Field("UserID", &R::UserID, orm::NotNull,
               orm::UniqueIndex("idx_credit_exp_assignment_user", 2))
        .Field("AssignmentSequence", &R::AssignmentSequence, orm::NotNull,
               orm::UniqueIndex("idx_credit_exp_assignments_experiment_sequence", 2))
        .Field("PairIndex", &R::PairIndex, orm::NotNull)
        .Field("PairPosition", &R::PairPosition, orm::NotNull)
        .Field("Variant", &R::Variant, orm::Size(32), orm::NotNull, orm::Index())
        .Field("UTMSource", &R::UTMSource, orm::ColumnName("utm_source"), orm::Size(255),
               orm::NotNull)
        .Field("UTMMedium", &R::UTMMedium, orm::ColumnName("utm_medium"), orm::Size(255),
               orm::NotNull)
        .Field("UTMCampaign", &R::UTMCampaign, orm::ColumnName("utm_campaign"), orm::Size(255),
               orm::NotNull)
        .Field("InviterUserID", &R::InviterUserID)
        .Field("PackageType", &R::PackageType, orm::Size(64), orm::NotNull)
        .Field("PackageSubtype", &R::PackageSubtype, orm::Size(255), orm::NotNull)
        .Field("IncrementCredits", &R::IncrementCredits, orm::NotNull);
    declareCreditGrantTerms(d);
    // NextRetryAt, LeaseExpiresAt and GrantedAt may be NULL, but LastGrantError and LeaseOwner are
    // NotNull with no default, so an insert has to supply them even before any attempt.
    // GrantSourceID is NotNull too, so it cannot rely on NULLs being distinct as InviteCode does;
    // its unique index needs the filter. In the claim index, grant_status comes first, so a search
    // for one status reads just that section, ordered by retry time, then lease expiry, then id.
    d.Field("GrantSourceID", &R::GrantSourceID, orm::Size(255), orm::NotNull)
        .Field("GrantStatus", &R::GrantStatus, orm::Size(32), orm::NotNull, orm::Index())
        .Field("BillingOwnerID", &R::BillingOwnerID, orm::Size(255), orm::NotNull)
        .Field("RetryCount", &R::RetryCount, orm::NotNull, orm::Default("0"))
        .Field("NextRetryAt", &R::NextRetryAt, orm::Index())
        .Field("LastGrantError", &R::LastGrantError, orm::SqlType("text"), orm::NotNull)
        .Field("LeaseOwner", &R::LeaseOwner, orm::Size(255), orm::NotNull)
        .Field("LeaseExpiresAt", &R::LeaseExpiresAt, orm::Index())
        .Field("GrantedAt", &R::GrantedAt)
        .Field("CreatedAt", &R::CreatedAt, orm::NotNull)
        .Field("UpdatedAt", &R::UpdatedAt, orm::NotNull)
        // Unique only for a grant source that is set: many assignments carry none.
        .AddIndex(orm::IndexDef{.name = "idx_credit_exp_assignments_grant_source",
                                .columns = {"grant_source_id"},
                                .unique = true,
                                .where = "grant_source_id <> ''"})
        .AddIndex(
            orm::IndexDef{.name = "idx_credit_exp_assignments_grant_claim",
                          .columns = {"grant_status", "next_retry_at", "lease_expires_at", "id"}});
    // Build() comes last because columns and indexes added to d after it would not be in the
    // returned schema.
    return d.Build();
  }());
  return schema;
}

// LeaseOwner and LeaseExpiresAt have no keys, so the JSON shows the grant's status and retries but
// not who holds the lease. An empty last_grant_error is omitted, as are an unset inviter, retry
// time and grant time, so a missing key there means no value and not a malformed record.
const json::Record<CreditExperimentAssignmentPO>& CreditExperimentAssignmentPO::JsonRecord() {
  using R = CreditExperimentAssignmentPO;
  static const auto& record =
      *new auto(json::Record<R>("CreditExperimentAssignmentPO")
                    .Field("id", &R::ID)
                    .Field("experiment_id", &R::ExperimentID)
                    .Field("experiment_version", &R::ExperimentVersion)
                    .Field("user_id", &R::UserID)
                    .Field("assignment_sequence", &R::AssignmentSequence)
                    .Field("pair_index", &R::PairIndex)
                    .Field("pair_position", &R::PairPosition)
                    .Field("variant", &R::Variant)
                    .Field("utm_source", &R::UTMSource)
                    .Field("utm_medium", &R::UTMMedium)
                    .Field("utm_campaign", &R::UTMCampaign)
                    .Field("inviter_user_id", &R::InviterUserID, json::kOmitEmpty)
                    .Field("package_type", &R::PackageType)
                    .Field("package_subtype", &R::PackageSubtype)
                    .Field("increment_credits", &R::IncrementCredits)
                    .Field("grant_validity_days", &R::GrantValidityDays)
                    .Field("grant_batch_type", &R::GrantBatchType)
                    .Field("grant_product_scope", &R::GrantProductScope)
                    .Field("grant_usage_scope", &R::GrantUsageScope)
                    .Field("grant_source_id", &R::GrantSourceID)
                    .Field("grant_status", &R::GrantStatus)
                    .Field("billing_owner_id", &R::BillingOwnerID)
                    .Field("retry_count", &R::RetryCount)
                    .Field("next_retry_at", &R::NextRetryAt, json::kOmitEmpty)
                    .Field("last_grant_error", &R::LastGrantError, json::kOmitEmpty)
                    .Field("granted_at", &R::GrantedAt, json::kOmitEmpty)
                    .Field("created_at", &R::CreatedAt)
                    .Field("updated_at", &R::UpdatedAt));
  return record;
}

// Declared without a table name or primary key, because it describes the shape of a query result,
// not a stored table. It combines an email, which is a column of UserPO, with the grant status of
// an assignment, so the query has to join the two and return columns under the names these members
// map to.
const orm::Schema& CreditExperimentAssignmentDetailRow::OrmSchema() {
  using R = CreditExperimentAssignmentDetailRow;
  static const orm::Schema& schema = *new orm::Schema(orm::Declare<R>()
                                                          .Field("UserID", &R::UserID)
                                                          .Field("Email", &R::Email)
                                                          .Field("GrantStatus", &R::GrantStatus)
                                                          .Build());
  return schema;
}

// Covers all three members of the row's schema; a column added to the query result needs an entry
// in both lists to reach the JSON.
const json::Record<CreditExperimentAssignmentDetailRow>&
CreditExperimentAssignmentDetailRow::JsonRecord() {
  using R = CreditExperimentAssignmentDetailRow;
  static const auto& record = *new auto(json::Record<R>("CreditExperimentAssignmentDetailRow")
                                            .Field("user_id", &R::UserID)
                                            .Field("email", &R::Email)
                                            .Field("grant_status", &R::GrantStatus));
  return record;
}

}  // namespace zelnor::database
