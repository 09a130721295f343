/*
 * Declares how the user-risk records are stored and how they are written as JSON: table schemas
 * with their defaults, checks and indexes, and JSON records with their key names and the keys
 * dropped when empty. The two kinds of declaration are independent, so a new member has to be
 * added to each form it should appear in. Each is built on first use and then shared by all
 * callers. Evidence and the automation policy are also column values, and the conversions at the
 * end pass them through the same JSON records in both directions. The rest is a text check run
 * over values and the defaults of a case's subject.
 */
#include "zelnor/database/operations/userrisk/records.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zelnor/base/json/reader.h"
#include "zelnor/base/json/writer.h"
#include "zelnor/base/strconv.h"
#include "zelnor/database/operations/userrisk/records_internal.h"

namespace zelnor::database {

// One shared error value, built on the first call. It is allocated and never freed, so the
// reference stays usable even while other statics are being destroyed at exit. The schemas and
// JSON records below are held in the same way, and C++ makes the first initialisation of each
// happen once even when threads race for it.
const Error& ErrUserRiskInvalidText() {
  static const Error& err =
      *new Error(Error::New("user risk text must be valid UTF-8 without NUL bytes"));
  return err;
}

// Stops at the first text that cannot be stored and returns the same error whichever it was, so a
// caller who needs to name the field must check texts one by one. An empty list passes. PostgreSQL
// text cannot hold a NUL byte, so such a value would otherwise fail in the statement itself.
Status checkUserRiskTexts(std::initializer_list<std::string_view> texts) {
  for (std::string_view text : texts) {
    if (!StorableText(text)) return ErrUserRiskInvalidText();
  }
  return Ok();
}

namespace {

// The kinds whose content can be read as JSON text: a JSON column may arrive as text, bytes or a
// JSON value depending on how the driver hands it over. Numbers and other kinds are refused before
// anything tries to parse them.
bool userRiskJSONText(const orm::Value& v) {
  return v.kind() == orm::Value::Kind::kText || v.kind() == orm::Value::Kind::kBytes ||
         v.kind() == orm::Value::Kind::kJson;
}

// Decodes a stored JSON column into a declared value; NULL leaves `absent` to the caller.
template <class T>
Status scanUserRiskJSON(const orm::Value& v, T* out) {
  // The kind is tested before text() is read. The Scan functions at the end settle NULL first, so
  // it does not have to be handled here.
  if (!userRiskJSONText(v)) {
    return Errorf("scan user risk JSON from %s", orm::GoTypeName(v.kind()));
  }
  // Decodes into a fresh value and moves it out only on success. A parse failure therefore leaves
  // *out as it was, and keys absent from the stored JSON take the type's initial values instead of
  // whatever *out held from an earlier row.
  T decoded{};
  if (Status st = json::Unmarshal(v.text(), &decoded); !st) return Fail(st.error());
  *out = std::move(decoded);
  return Ok();
}

// Bind returns a plain Value and has no way to pass on an error, so a failed Marshal becomes the
// text null. That is a JSON null, not an SQL NULL: a jsonb column declared NOT NULL accepts it.
template <class T>
std::string encodeUserRiskJSON(const T& v) {
  Result<std::string> text = json::Marshal(v);
  return text ? std::move(*text) : std::string("null");
}

}  // namespace

// ---- column types

Error UserRiskJSONWrongKind(orm::Value::Kind kind) {
  // The same wording as in scanUserRiskJSON, so a wrong column kind reads the same on either path;
  // change both strings together.
  return Errorf("scan user risk JSON from %s", orm::GoTypeName(kind));
}

// ---- evidence

const json::Record<UserRiskAccountEvidence>& UserRiskAccountEvidence::JsonRecord() {
  using R = UserRiskAccountEvidence;
  // Marks the keys that are left out when their value is empty. The flags and totals without it
  // are written even when false or zero: an account that consumed nothing carries
  // "consumed_credit_cent" as 0, so a reader can tell a known zero from a value that was not
  // recorded.
  constexpr auto omit = json::kOmitEmpty;
  static const auto& r =
      *new auto(json::Record<R>("UserRiskAccountEvidence")
                    .Field("user_id", &R::UserID)
                    .Field("roles", &R::Roles, omit)
                    .Field("email", &R::Email, omit)
                    .Field("name", &R::Name, omit)
                    .Field("account_created_at", &R::AccountCreatedAt, omit)
                    .Field("email_verified", &R::EmailVerified)
                    .Field("signup_reward_granted_cent", &R::SignupRewardGrantedCent)
                    .Field("signup_reward_consumed_cent", &R::SignupRewardConsumedCent)
                    .Field("consumed_credit_cent", &R::ConsumedCreditCent)
                    .Field("consumption_transaction_count", &R::ConsumptionTransactionCount)
                    .Field("purchased_credit_cent", &R::PurchasedCreditCent)
                    .Field("current_credit_balance_cent", &R::CurrentCreditBalanceCent, omit)
                    .Field("had_active_subscription", &R::HadActiveSubscription)
                    .Field("current_plan_type", &R::CurrentPlanType, omit)
                    .Field("current_plan_level", &R::CurrentPlanLevel, omit)
                    .Field("current_subscription_status", &R::CurrentSubscriptionStatus, omit));
  return r;
}

// The two shared counts are dropped when empty, while linked_account_count and both user id lists
// are written for every association. A reader can rely on those keys being there but must treat a
// missing shared count as none.
const json::Record<UserRiskAssociationEvidence>& UserRiskAssociationEvidence::JsonRecord() {
  using R = UserRiskAssociationEvidence;
  constexpr auto omit = json::kOmitEmpty;
  static const auto& r =
      *new auto(json::Record<R>("UserRiskAssociationEvidence")
                    .Field("kind", &R::Kind)
                    .Field("value", &R::Value)
                    .Field("reference", &R::Reference)
                    .Field("linked_account_count", &R::LinkedAccountCount)
                    .Field("linked_user_ids", &R::LinkedUserIDs)
                    .Field("risk_user_ids", &R::RiskUserIDs)
                    .Field("shared_title_count", &R::SharedTitleCount, omit)
                    .Field("shared_material_count", &R::SharedMaterialCount, omit));
  return r;
}

// UserEmail is a member that the schema below fills but this record does not list, so an address
// read along with a project is not copied into the evidence JSON.
const json::Record<UserRiskProjectEvidence>& UserRiskProjectEvidence::JsonRecord() {
  using R = UserRiskProjectEvidence;
  constexpr auto omit = json::kOmitEmpty;
  static const auto& r = *new auto(json::Record<R>("UserRiskProjectEvidence")
                                       .Field("user_id", &R::UserID)
                                       .Field("project_id", &R::ProjectID)
                                       .Field("project_type", &R::ProjectType)
                                       .Field("workspace_id", &R::WorkspaceID, omit)
                                       .Field("status", &R::Status, omit)
                                       .Field("environment", &R::Environment, omit)
                                       .Field("occurred_at", &R::OccurredAt)
                                       .Field("projects_per_minute", &R::ProjectsPerMinute));
  return r;
}

// Declared without a table name, key or column options: it describes the shape of a query result
// to be scanned into the struct, not a table to create. A query feeding it has to name its columns
// to match these fields, including the email.
const orm::Schema& UserRiskProjectEvidence::OrmSchema() {
  using R = UserRiskProjectEvidence;
  static const orm::Schema& schema =
      *new orm::Schema(orm::Declare<R>()
                           .Field("UserID", &R::UserID)
                           .Field("ProjectID", &R::ProjectID)
                           .Field("ProjectType", &R::ProjectType)
                           .Field("WorkspaceID", &R::WorkspaceID)
                           .Field("Status", &R::Status)
                           .Field("Environment", &R::Environment)
                           .Field("OccurredAt", &R::OccurredAt)
                           .Field("ProjectsPerMinute", &R::ProjectsPerMinute)
                           .Field("UserEmail", &R::UserEmail)
                           .Build());
  return schema;
}

// All three lists are dropped when empty, so a case without evidence encodes as {}, which is also
// the default of the evidence column. Code reading the evidence must accept any of the three keys
// being absent.
const json::Record<UserRiskEvidence>& UserRiskEvidence::JsonRecord() {
  using R = UserRiskEvidence;
  constexpr auto omit = json::kOmitEmpty;
  static const auto& r = *new auto(json::Record<R>("UserRiskEvidence")
                                       .Field("accounts", &R::Accounts, omit)
                                       .Field("associations", &R::Associations, omit)
                                       .Field("projects", &R::Projects, omit));
  return r;
}

// ---- scans

const orm::Schema& UserRiskScanPO::OrmSchema() {
  using R = UserRiskScanPO;
  // Fields that give the same index name form one index, and the number is the column's position
  // in it. Here (window_start, window_end, rule_version, task_id) must be unique: the same window
  // and rule version can be scanned again only under another task id.
  const std::string window = "idx_user_risk_scans_window_rule_task";
  // task_id is NOT NULL with an empty default because a unique index treats NULLs as different
  // from each other. Two scans of one window without a task would both be accepted with NULL,
  // while with '' the second is refused. Status has no default and its check does not list the
  // empty string, so a writer must set it. The window check also refuses an empty window, where
  // start equals end. finished_at may stay NULL, while started_at may not.
  static const orm::Schema& schema = *new orm::Schema(
      orm::Declare<R>(std::string(TableName()))
          .Field("ScanID", &R::ScanID, orm::PrimaryKey, orm::Size(36))
          .Field("WindowStart", &R::WindowStart, orm::NotNull, orm::UniqueIndex(window, 1))
          .Field("WindowEnd", &R::WindowEnd, orm::NotNull, orm::UniqueIndex(window, 2))
          .Field("RuleVersion", &R::RuleVersion, orm::Size(64), orm::NotNull,
                 orm::UniqueIndex(window, 3))
          .Field("TaskID", &R::TaskID, orm::Size(36), orm::NotNull, orm::Default("''"),
                 orm::UniqueIndex(window, 4))
          .Field("ExecutionToken", &R::ExecutionToken, orm::Size(128), orm::NotNull,
                 orm::Default("''"))
          .Field("Status", &R::Status, orm::Size(16), orm::NotNull)
          .Field("Publication", &R::Publication, orm::Size(16), orm::NotNull, orm::Default("''"))
          .Field("CandidateCount", &R::CandidateCount, orm::NotNull, orm::Default("0"))
          .Field("HighConfidenceCount", &R::HighConfidenceCount, orm::NotNull, orm::Default("0"))
          .Field("ErrorMessage", &R::ErrorMessage, orm::SqlType("text"), orm::NotNull,
                 orm::Default("''"))
          .Field("StartedAt", &R::StartedAt, orm::NotNull)
          .Field("FinishedAt", &R::FinishedAt)
          .Field("CreatedAt", &R::CreatedAt)
          .Field("UpdatedAt", &R::UpdatedAt)
          .Check("user_risk_scans_window_check", "window_end > window_start")
          .Check("user_risk_scans_status_check", "status IN ('running','succeeded','failed')")
          .AddIndex({.name = "idx_user_risk_scans_created", .columns = {"created_at DESC"}})
          .Build());
  return schema;
}

// The execution token has a column but no key here, so it is not part of a serialised scan. The
// task id, publication, error message and finish time appear only when they hold something; the
// two counts are written even at zero.
const json::Record<UserRiskScanPO>& UserRiskScanPO::JsonRecord() {
  using R = UserRiskScanPO;
  constexpr auto omit = json::kOmitEmpty;
  static const auto& r = *new auto(json::Record<R>("UserRiskScanPO")
                                       .Field("scan_id", &R::ScanID)
                                       .Field("window_start", &R::WindowStart)
                                       .Field("window_end", &R::WindowEnd)
                                       .Field("rule_version", &R::RuleVersion)
                                       .Field("task_id", &R::TaskID, omit)
                                       .Field("status", &R::Status)
                                       .Field("publication", &R::Publication, omit)
                                       .Field("candidate_count", &R::CandidateCount)
                                       .Field("high_confidence_count", &R::HighConfidenceCount)
                                       .Field("error_message", &R::ErrorMessage, omit)
                                       .Field("started_at", &R::StartedAt)
                                       .Field("finished_at", &R::FinishedAt, omit)
                                       .Field("created_at", &R::CreatedAt)
                                       .Field("updated_at", &R::UpdatedAt));
  return r;
}

// ---- cases

void UserRiskCasePO::NormalizeSubject() {
  // Set before the user id is looked at, so a case without a principal still gets a subject type.
  // The table's check allows 'user' and 'farm' but not an empty text.
  if (SubjectType.empty()) SubjectType = std::string(kUserRiskSubjectUser);
  // Without a positive user id there is nothing to derive the subject id or the member list from,
  // so both stay as given.
  if (UserID <= 0) return;
  // Only empty values are filled: user 42 without a subject gets "USER-42" and the member list
  // [42], while a farm that already names its subject and members keeps them. A second call
  // therefore changes nothing.
  if (SubjectID.empty()) SubjectID = "USER-" + std::to_string(UserID);
  if (UserIDs.IsEmpty()) UserIDs = UserRiskIDList{UserID};
}

// The same for a pointer that may be null, in which case nothing happens.
void NormalizeSubject(UserRiskCasePO* c) {
  if (c != nullptr) c->NormalizeSubject();
}

const orm::Schema& UserRiskCasePO::OrmSchema() {
  using R = UserRiskCasePO;
  // The unique index over (scan_id, user_id, rule_id) allows one case per user and rule within a
  // scan. User 7 can have cases under two rules of one scan, or under one rule in two scans, but a
  // second insert of the same three values is refused.
  const std::string scan_user_rule = "idx_user_risk_cases_scan_user_rule";
  // The subject index is not unique: the same user or farm may be the subject of cases from many
  // scans.
  const std::string subject = "idx_user_risk_cases_subject";
  // ticket_key is unique but may be NULL, and NULLs do not collide, so any number of cases can be
  // without one. user_ids may be NULL as well, while reason_codes and metrics must be given a
  // value because they are NOT NULL without a default. The partial indexes below serve only
  // queries whose conditions imply their predicates, so a changed status condition in such a query
  // needs the same change here. The descending created_at columns serve lists that show the newest
  // rows first.
  static const orm::Schema& schema = *new orm::Schema(
      orm::Declare<R>(std::string(TableName()))
          .Field("CaseID", &R::CaseID, orm::PrimaryKey, orm::Size(36))
          .Field("TicketKey", &R::TicketKey, orm::Size(256),
                 orm::UniqueIndex("idx_user_risk_cases_ticket_key"))
          .Field("ScanID", &R::ScanID, orm::Size(36), orm::NotNull,
                 orm::UniqueIndex(scan_user_rule, 1), orm::Index("idx_user_risk_cases_scan"))
          .Field("UserID", &R::UserID, orm::NotNull, orm::UniqueIndex(scan_user_rule, 2))
          .Field("SubjectType", &R::SubjectType, orm::Size(16), orm::NotNull,
                 orm::Default("'user'"), orm::Index(subject, 1))
          .Field("SubjectID", &R::SubjectID, orm::Size(128), orm::NotNull, orm::Default("''"),
                 orm::Index(subject, 2))
          .Field("UserIDs", &R::UserIDs, orm::SqlType("jsonb"))
          .Field("RuleID", &R::RuleID, orm::Size(64), orm::NotNull,
                 orm::UniqueIndex(scan_user_rule, 3))
          .Field("RuleVersion", &R::RuleVersion, orm::Size(64), orm::NotNull)
          .Field("Severity", &R::Severity, orm::Size(16), orm::NotNull)
          .Field("Status", &R::Status, orm::Size(16), orm::NotNull, orm::Default("'pending'"))
          .Field("Score", &R::Score, orm::SqlType("decimal"), orm::NotNull, orm::Default("0"))
          .Field("ReasonCodes", &R::ReasonCodes, orm::SqlType("jsonb"), orm::NotNull)
          .Field("Metrics", &R::Metrics, orm::SqlType("jsonb"), orm::NotNull)
          .Field("Evidence", &R::Evidence, orm::SqlType("jsonb"), orm::NotNull,
                 orm::Default("'{}'"))
          .Field("ReviewerUserID", &R::ReviewerUserID)
          .Field("ReviewNote", &R::ReviewNote, orm::SqlType("text"), orm::NotNull,
                 orm::Default("''"))
          .Field("ReviewSource", &R::ReviewSource, orm::Size(16), orm::NotNull, orm::Default("''"))
          .Field("ReviewedAt", &R::ReviewedAt)
          .Field("IsCurrent", &R::IsCurrent, orm::NotNull, orm::Default("false"))
          .Field("FirstSeenAt", &R::FirstSeenAt)
          .Field("LastSeenAt", &R::LastSeenAt)
          .Field("CreatedAt", &R::CreatedAt)
          .Field("UpdatedAt", &R::UpdatedAt)
          .Check("user_risk_cases_subject_type_check", "subject_type IN ('user','farm')")
          .Check("user_risk_cases_severity_check", "severity IN ('medium','high')")
          .Check("user_risk_cases_status_check", "status IN ('pending','confirmed','dismissed')")
          .AddIndex({.name = "idx_user_risk_cases_user_created",
                     .columns = {"user_id", "created_at DESC"}})
          .AddIndex({.name = "idx_user_risk_cases_severity_created",
                     .columns = {"severity", "created_at DESC"}})
          .AddIndex({.name = "idx_user_risk_cases_status_created",
                     .columns = {"status", "created_at DESC"}})
          // The keyset walk over dismissed cases (ListDismissedRiskCasesPage) in its own order,
          // so a page reads its limit however few of the cases are dismissed.
          .AddIndex({.name = "idx_user_risk_cases_dismissed_id",
                     .columns = {"case_id"},
                     .where = "status = 'dismissed'"})
          .AddIndex({.name = "idx_user_risk_cases_current_status",
                     .columns = {"is_current", "last_seen_at DESC"}})
          // The automation's work list (ListRiskAutomationCandidates) in its own order: a page
          // reads its limit, not every case awaiting an evaluation. The planner matches the
          // predicate because the list is sent unnamed with its values bound (a custom plan).
          .AddIndex({.name = "idx_user_risk_cases_automation",
                     .columns = {"created_at DESC", "case_id"},
                     .where = "status = 'pending' OR (status = 'confirmed' AND review_source = "
                              "'automatic')"})
          .Build());
  return schema;
}

// ticket_key has a column but no key here. The reviewer, note, source and review time are dropped
// while empty, so a case nobody has reviewed shows none of them. user_ids is written in any case,
// so a reader need not test for the key itself.
const json::Record<UserRiskCasePO>& UserRiskCasePO::JsonRecord() {
  using R = UserRiskCasePO;
  constexpr auto omit = json::kOmitEmpty;
  static const auto& r = *new auto(json::Record<R>("UserRiskCasePO")
                                       .Field("case_id", &R::CaseID)
                                       .Field("scan_id", &R::ScanID)
                                       .Field("user_id", &R::UserID)
                                       .Field("subject_type", &R::SubjectType)
                                       .Field("subject_id", &R::SubjectID)
                                       .Field("user_ids", &R::UserIDs)
                                       .Field("rule_id", &R::RuleID)
                                       .Field("rule_version", &R::RuleVersion)
                                       .Field("severity", &R::Severity)
                                       .Field("status", &R::Status)
                                       .Field("score", &R::Score)
                                       .Field("reason_codes", &R::ReasonCodes)
                                       .Field("metrics", &R::Metrics)
                                       .Field("evidence", &R::Evidence)
                                       .Field("reviewer_user_id", &R::ReviewerUserID, omit)
                                       .Field("review_note", &R::ReviewNote, omit)
                                       .Field("review_source", &R::ReviewSource, omit)
                                       .Field("reviewed_at", &R::ReviewedAt, omit)
                                       .Field("is_current", &R::IsCurrent)
                                       .Field("first_seen_at", &R::FirstSeenAt, omit)
                                       .Field("last_seen_at", &R::LastSeenAt, omit)
                                       .Field("created_at", &R::CreatedAt)
                                       .Field("updated_at", &R::UpdatedAt));
  return r;
}

// ---- decisions, allowlist, appeals

const orm::Schema& UserRiskDecisionPO::OrmSchema() {
  using R = UserRiskDecisionPO;
  // The pair (request_id, action) is unique: repeating a request cannot record a second decision
  // for the same action, but one request may record a decision for each of several actions. A
  // writer that retries has to expect the conflict.
  const std::string request_action = "idx_user_risk_decisions_request_action";
  // shadow is the one column here whose default differs from the zero value of its type: false
  // left to the default would be stored as true. degraded needs no InsertZero, because its default
  // and its zero value are both false. The table has no updated_at column.
  static const orm::Schema& schema = *new orm::Schema(
      orm::Declare<R>(std::string(TableName()))
          .Field("DecisionID", &R::DecisionID, orm::PrimaryKey, orm::Size(36))
          .Field("RequestID", &R::RequestID, orm::Size(128), orm::NotNull,
                 orm::UniqueIndex(request_action, 1))
          .Field("UserID", &R::UserID, orm::NotNull)
          .Field("Action", &R::Action, orm::Size(64), orm::NotNull,
                 orm::UniqueIndex(request_action, 2))
          .Field("Decision", &R::Decision, orm::Size(16), orm::NotNull)
          // Written as given: an enforced decision must not be recorded as shadow.
          .Field("Shadow", &R::Shadow, orm::NotNull, orm::Default("true"), orm::InsertZero)
          .Field("Degraded", &R::Degraded, orm::NotNull, orm::Default("false"))
          .Field("RuleVersion", &R::RuleVersion, orm::Size(64), orm::NotNull)
          .Field("ReasonCodes", &R::ReasonCodes, orm::SqlType("jsonb"), orm::NotNull)
          .Field("Counters", &R::Counters, orm::SqlType("jsonb"), orm::NotNull)
          .Field("CreatedAt", &R::CreatedAt)
          .Check("user_risk_decisions_decision_check", "decision IN ('observe','throttle')")
          .AddIndex({.name = "idx_user_risk_decisions_user_created",
                     .columns = {"user_id", "created_at DESC"}})
          .AddIndex({.name = "idx_user_risk_decisions_action_created",
                     .columns = {"action", "created_at DESC"}})
          .Build());
  return schema;
}

// No key is dropped, so shadow and degraded are written out even when false. A reader can tell an
// enforced decision by "shadow": false and does not have to interpret a missing key.
const json::Record<UserRiskDecisionPO>& UserRiskDecisionPO::JsonRecord() {
  using R = UserRiskDecisionPO;
  static const auto& r = *new auto(json::Record<R>("UserRiskDecisionPO")
                                       .Field("decision_id", &R::DecisionID)
                                       .Field("request_id", &R::RequestID)
                                       .Field("user_id", &R::UserID)
                                       .Field("action", &R::Action)
                                       .Field("decision", &R::Decision)
                                       .Field("shadow", &R::Shadow)
                                       .Field("degraded", &R::Degraded)
                                       .Field("rule_version", &R::RuleVersion)
                                       .Field("reason_codes", &R::ReasonCodes)
                                       .Field("counters", &R::Counters)
                                       .Field("created_at", &R::CreatedAt));
  return r;
}

const orm::Schema& UserRiskEntityAllowlistPO::OrmSchema() {
  using R = UserRiskEntityAllowlistPO;
  const std::string entity = "idx_user_risk_allowlist_entity";
  // expires_at may be NULL, which the protection lookup reads as an entry without an end. Values
  // of all types share one text column, so a user id is stored as text, such as "5", and has to be
  // looked up in that form.
  static const orm::Schema& schema =
      *new orm::Schema(orm::Declare<R>(std::string(TableName()))
                           .Field("AllowlistID", &R::AllowlistID, orm::PrimaryKey, orm::Size(36))
                           .Field("EntityType", &R::EntityType, orm::Size(16), orm::NotNull,
                                  orm::UniqueIndex(entity, 1))
                           .Field("EntityValue", &R::EntityValue, orm::Size(512), orm::NotNull,
                                  orm::UniqueIndex(entity, 2))
                           .Field("Reason", &R::Reason, orm::SqlType("text"), orm::NotNull)
                           .Field("ExpiresAt", &R::ExpiresAt)
                           .Field("CreatedByUserID", &R::CreatedByUserID, orm::NotNull)
                           .Field("CreatedAt", &R::CreatedAt)
                           .Field("UpdatedAt", &R::UpdatedAt)
                           .AddIndex({.name = "idx_user_risk_allowlist_active",
                                      .columns = {"updated_at DESC", "expires_at"}})
                           .Build());
  return schema;
}

// expires_at is the only key that may be missing; its absence means that the entry does not
// expire.
const json::Record<UserRiskEntityAllowlistPO>& UserRiskEntityAllowlistPO::JsonRecord() {
  using R = UserRiskEntityAllowlistPO;
  static const auto& r = *new auto(json::Record<R>("UserRiskEntityAllowlistPO")
                                       .Field("allowlist_id", &R::AllowlistID)
                                       .Field("entity_type", &R::EntityType)
                                       .Field("entity_value", &R::EntityValue)
                                       .Field("reason", &R::Reason)
                                       .Field("expires_at", &R::ExpiresAt, json::kOmitEmpty)
                                       .Field("created_by_user_id", &R::CreatedByUserID)
                                       .Field("created_at", &R::CreatedAt)
                                       .Field("updated_at", &R::UpdatedAt));
  return r;
}

// action_id is unique, so an account action can be appealed once; a second appeal for the same
// action is refused by the table even when two requests arrive together. user_id and created_at
// are indexed without being unique, so one user may appeal several actions. The indexes are
// declared without names here, unlike most in the other tables.
const orm::Schema& UserRiskAppealPO::OrmSchema() {
  using R = UserRiskAppealPO;
  static const orm::Schema& schema = *new orm::Schema(
      orm::Declare<R>(std::string(TableName()))
          .Field("ID", &R::ID, orm::PrimaryKey, orm::Size(36))
          .Field("ActionID", &R::ActionID, orm::Size(36), orm::NotNull, orm::UniqueIndex())
          .Field("UserID", &R::UserID, orm::NotNull, orm::Index())
          .Field("Message", &R::Message, orm::Size(2000), orm::NotNull)
          .Field("Status", &R::Status, orm::Size(16), orm::NotNull)
          .Field("CreatedAt", &R::CreatedAt, orm::Index())
          .Field("UpdatedAt", &R::UpdatedAt)
          .Build());
  return schema;
}

// No key is dropped when empty, so an appeal has the same seven keys whatever its status.
const json::Record<UserRiskAppealPO>& UserRiskAppealPO::JsonRecord() {
  using R = UserRiskAppealPO;
  static const auto& r = *new auto(json::Record<R>("UserRiskAppealPO")
                                       .Field("id", &R::ID)
                                       .Field("action_id", &R::ActionID)
                                       .Field("user_id", &R::UserID)
                                       .Field("message", &R::Message)
                                       .Field("status", &R::Status)
                                       .Field("created_at", &R::CreatedAt)
                                       .Field("updated_at", &R::UpdatedAt));
  return r;
}

// ---- scan tasks

const orm::Schema& UserRiskScanTaskPO::OrmSchema() {
  using R = UserRiskScanTaskPO;
  // The index goes by status first and creation time second, so the tasks of one status can be
  // read in the order they were created.
  const std::string status_created = "idx_user_risk_scan_tasks_status_created";
  // active_key is the single slot for unfinished work. A queued or running task must hold 'zelnor'
  // there, and its unique index refuses a second such row; a finished task must hold NULL, which
  // collides with nothing. If A is queued, inserting B as queued fails until A has finished. A
  // row's checks are tested on each statement, so status and active_key must change in one UPDATE,
  // and a move to running must set the execution token and lease in that UPDATE too. The explicit
  // IS NOT NULL tests matter, because a check whose result is unknown passes.
  static const orm::Schema& schema = *new orm::Schema(
      orm::Declare<R>(std::string(TableName()))
          .Field("TaskID", &R::TaskID, orm::PrimaryKey, orm::Size(36))
          .Field("IdempotencyKey", &R::IdempotencyKey, orm::Size(256), orm::NotNull,
                 orm::UniqueIndex("idx_user_risk_scan_tasks_idempotency"))
          .Field("RequestHash", &R::RequestHash, orm::Size(64), orm::NotNull)
          .Field("Mode", &R::Mode, orm::Size(16), orm::NotNull)
          .Field("RegisteredStart", &R::RegisteredStart)
          .Field("RegisteredEnd", &R::RegisteredEnd)
          .Field("WindowStart", &R::WindowStart, orm::NotNull)
          .Field("WindowEnd", &R::WindowEnd, orm::NotNull)
          .Field("RuleVersion", &R::RuleVersion, orm::Size(64), orm::NotNull)
          .Field("Status", &R::Status, orm::Size(16), orm::NotNull, orm::Index(status_created, 1))
          .Field("ActiveKey", &R::ActiveKey, orm::Size(16),
                 orm::UniqueIndex("idx_user_risk_scan_tasks_active"))
          .Field("Phase", &R::Phase, orm::Size(64), orm::NotNull, orm::Default("'queued'"))
          .Field("Progress", &R::Progress, orm::SqlType("jsonb"))
          .Field("ScanID", &R::ScanID, orm::Size(36), orm::Index("idx_user_risk_scan_tasks_scan"))
          .Field("RequestedBy", &R::RequestedBy, orm::NotNull, orm::Default("0"))
          .Field("ErrorMessage", &R::ErrorMessage, orm::SqlType("text"), orm::NotNull,
                 orm::Default("''"))
          .Field("CancelRequested", &R::CancelRequested, orm::NotNull, orm::Default("false"))
          .Field("ExecutionToken", &R::ExecutionToken, orm::Size(128), orm::NotNull,
                 orm::Default("''"))
          .Field("LeaseExpiresAt", &R::LeaseExpiresAt)
          .Field("HeartbeatAt", &R::HeartbeatAt)
          .Field("WorkflowID", &R::WorkflowID, orm::Size(256), orm::NotNull, orm::Default("''"))
          .Field("RunID", &R::RunID, orm::Size(64), orm::NotNull, orm::Default("''"))
          .Field("DispatchedAt", &R::DispatchedAt)
          .Field("StartedAt", &R::StartedAt)
          .Field("FinishedAt", &R::FinishedAt)
          .Field("CreatedAt", &R::CreatedAt, orm::Index(status_created, 2))
          .Field("UpdatedAt", &R::UpdatedAt)
          .Check("user_risk_scan_tasks_mode_check", "mode IN ('full','registration')")
          .Check("user_risk_scan_tasks_registration_check",
                 "(mode = 'full' AND registered_start IS NULL AND registered_end IS NULL) OR "
                 "(mode = 'registration' AND registered_start IS NOT NULL AND registered_end IS "
                 "NOT NULL AND registered_end > registered_start)")
          .Check("user_risk_scan_tasks_window_check", "window_end > window_start")
          .Check("user_risk_scan_tasks_status_check",
                 "status IN ('queued','running','succeeded','failed','cancelled')")
          .Check("user_risk_scan_tasks_active_check",
                 "(status IN ('queued','running') AND active_key IS NOT NULL AND active_key = "
                 "'zelnor') OR (status IN ('succeeded','failed','cancelled') AND active_key IS "
                 "NULL)")
          .Check("user_risk_scan_tasks_lease_check",
                 "status <> 'running' OR (execution_token <> '' AND lease_expires_at IS NOT "
                 "NULL)")
          .AddIndex({.name = "idx_user_risk_scan_tasks_created", .columns = {"created_at DESC"}})
          .Build());
  return schema;
}

// Six columns have no key here: the idempotency key, request hash, active key, execution token,
// workflow id and run id. They stay out of a serialised task, so code that needs them must read
// the row. The registration bounds are dropped when empty, as they are for a task in full mode.
// requested_by is written as "requested_by_user_id", so the column name and the key differ.
const json::Record<UserRiskScanTaskPO>& UserRiskScanTaskPO::JsonRecord() {
  using R = UserRiskScanTaskPO;
  constexpr auto omit = json::kOmitEmpty;
  static const auto& r = *new auto(json::Record<R>("UserRiskScanTaskPO")
                                       .Field("task_id", &R::TaskID)
                                       .Field("mode", &R::Mode)
                                       .Field("registered_start", &R::RegisteredStart, omit)
                                       .Field("registered_end", &R::RegisteredEnd, omit)
                                       .Field("window_start", &R::WindowStart)
                                       .Field("window_end", &R::WindowEnd)
                                       .Field("rule_version", &R::RuleVersion)
                                       .Field("status", &R::Status)
                                       .Field("phase", &R::Phase)
                                       .Field("progress", &R::Progress, omit)
                                       .Field("scan_id", &R::ScanID, omit)
                                       .Field("requested_by_user_id", &R::RequestedBy)
                                       .Field("error_message", &R::ErrorMessage, omit)
                                       .Field("cancel_requested", &R::CancelRequested)
                                       .Field("lease_expires_at", &R::LeaseExpiresAt, omit)
                                       .Field("heartbeat_at", &R::HeartbeatAt, omit)
                                       .Field("dispatched_at", &R::DispatchedAt, omit)
                                       .Field("started_at", &R::StartedAt, omit)
                                       .Field("finished_at", &R::FinishedAt, omit)
                                       .Field("created_at", &R::CreatedAt)
                                       .Field("updated_at", &R::UpdatedAt));
  return r;
}

// ---- account actions

const orm::Schema& UserRiskAccountActionPO::OrmSchema() {
  using R = UserRiskAccountActionPO;
  // The queue index orders actions by status and then by creation time. It covers actions of any
  // source, unlike the partial claim index at the end of the schema.
  const std::string queue = "idx_risk_action_queue";
  // active_key and target_key are each unique but may be NULL. Two rows with the same key cannot
  // exist together, while rows whose key is NULL do not restrict each other, so clearing a key
  // frees it for another action. unblock_status is NOT NULL with an empty default, whereas the
  // time, reason and user of the unblocking stay NULL until set. Source and status have no
  // default, so a writer must choose both; they also decide whether the row is in the claim index.
  static const orm::Schema& schema = *new orm::Schema(
      orm::Declare<R>(std::string(TableName()))
          .Field("Scope", &R::Scope, orm::Size(16), orm::NotNull, orm::Default("'global'"))
          .Field("UnblockedAt", &R::UnblockedAt)
          .Field("UnblockReason", &R::UnblockReason, orm::Size(1000))
          .Field("UnblockedBy", &R::UnblockedBy)
          .Field("UnblockStatus", &R::UnblockStatus, orm::Size(16), orm::NotNull,
                 orm::Default("''"))
          .Field("NotifiedAt", &R::NotifiedAt, orm::Index())
          .Field("NotificationRetryAt", &R::NotificationRetryAt)
          .Field("ActionID", &R::ActionID, orm::PrimaryKey, orm::Size(36))
          .Field("UserID", &R::UserID, orm::NotNull, orm::Index("idx_risk_internal_action_user"))
          .Field("ActiveKey", &R::ActiveKey, orm::Size(128),
                 orm::UniqueIndex("idx_risk_internal_action_active"))
          .Field("TargetKey", &R::TargetKey, orm::Size(256),
                 orm::UniqueIndex("idx_risk_internal_action_target"))
          .Field("GlobalUID", &R::GlobalUID, orm::Size(128))
          .Field("CaseID", &R::CaseID, orm::Size(36), orm::Index())
          .Field("ScanID", &R::ScanID, orm::Size(36))
          .Field("Revision", &R::Revision)
          .Field("Source", &R::Source, orm::Size(16), orm::NotNull)
          .Field("OperatorUserID", &R::OperatorUserID)
          .Field("Status", &R::Status, orm::Size(16), orm::NotNull, orm::Index(queue, 1))
          .Field("Reason", &R::Reason, orm::Size(1000), orm::NotNull)
          .Field("Note", &R::Note, orm::Size(1000), orm::NotNull, orm::Default("''"))
          .Field("ResultCode", &R::ResultCode, orm::Size(128))
          .Field("ExecutionToken", &R::ExecutionToken, orm::Size(36))
          .Field("LeaseUntil", &R::LeaseUntil)
          .Field("CreatedAt", &R::CreatedAt, orm::Index(queue, 2))
          .Field("UpdatedAt", &R::UpdatedAt)
          // The claim's read (ClaimRiskAccountAction) in its own order: the claimable automatic
          // actions by (created_at, action_id), so the first unlocked one is read without a sort.
          // Live "checking" rows are skipped by the claim's filter; they are bounded by the
          // claims in flight. The planner matches the predicate only because the claim is sent
          // unnamed with its values bound (a custom plan).
          .AddIndex({.name = "idx_risk_action_claim",
                     .columns = {"created_at", "action_id"},
                     .where = "source = 'automatic' AND status IN ('queued', 'checking')"})
          .Build());
  return schema;
}

// Five columns have no key here: the active key, target key, execution token, lease end and
// notification retry time. What remains is the action itself, its outcome and its unblocking. The
// revision is written even though its column may be NULL, so a reader has to accept whatever an
// unset revision encodes to. Most keys that describe an optional step, such as the unblocking or
// the result code, appear once there is something to show.
const json::Record<UserRiskAccountActionPO>& UserRiskAccountActionPO::JsonRecord() {
  using R = UserRiskAccountActionPO;
  constexpr auto omit = json::kOmitEmpty;
  static const auto& r = *new auto(json::Record<R>("UserRiskAccountActionPO")
                                       .Field("scope", &R::Scope)
                                       .Field("unblocked_at", &R::UnblockedAt, omit)
                                       .Field("unblock_reason", &R::UnblockReason, omit)
                                       .Field("unblocked_by", &R::UnblockedBy, omit)
                                       .Field("unblock_status", &R::UnblockStatus, omit)
                                       .Field("notified_at", &R::NotifiedAt, omit)
                                       .Field("action_id", &R::ActionID)
                                       .Field("user_id", &R::UserID)
                                       .Field("global_uid", &R::GlobalUID, omit)
                                       .Field("case_id", &R::CaseID, omit)
                                       .Field("scan_id", &R::ScanID, omit)
                                       .Field("revision", &R::Revision)
                                       .Field("source", &R::Source)
                                       .Field("operator_user_id", &R::OperatorUserID, omit)
                                       .Field("status", &R::Status)
                                       .Field("reason", &R::Reason)
                                       .Field("note", &R::Note, omit)
                                       .Field("result_code", &R::ResultCode, omit)
                                       .Field("created_at", &R::CreatedAt)
                                       .Field("updated_at", &R::UpdatedAt));
  return r;
}

// ---- automation

const orm::Schema& UserRiskAutomationPolicyPO::OrmSchema() {
  using R = UserRiskAutomationPolicyPO;
  // The table has no check on the mode or the score, so the values it may hold depend on the code
  // that writes it. Scanning is off by default, with an interval of 1 hour in place for when it is
  // enabled. There is no creation time, only updated_at; the audit table below holds copies of the
  // policy with their own creation time.
  static const orm::Schema& schema = *new orm::Schema(
      orm::Declare<R>(std::string(TableName()))
          .Field("ID", &R::ID, orm::PrimaryKey, orm::Size(32))
          .Field("Revision", &R::Revision, orm::NotNull)
          .Field("Mode", &R::Mode, orm::Size(16), orm::NotNull)
          .Field("MinimumScore", &R::MinimumScore, orm::NotNull)
          .Field("ScanEnabled", &R::ScanEnabled, orm::NotNull, orm::Default("false"))
          .Field("ScanIntervalHours", &R::ScanIntervalHours, orm::NotNull, orm::Default("1"))
          .Field("PolicyVersion", &R::PolicyVersion, orm::Size(64), orm::NotNull)
          .Field("UpdatedBy", &R::UpdatedBy)
          .Field("Reason", &R::Reason, orm::Size(1000))
          .Field("UpdatedAt", &R::UpdatedAt)
          .Build());
  return schema;
}

// This record is also the stored form of the policy in the audit table. A renamed key would no
// longer match the audit rows already written, so a change here affects old data as well as new
// output. The id is not listed: a policy read back from an audit row has its initial id, not that
// of the policy row.
const json::Record<UserRiskAutomationPolicyPO>& UserRiskAutomationPolicyPO::JsonRecord() {
  using R = UserRiskAutomationPolicyPO;
  static const auto& r = *new auto(json::Record<R>("UserRiskAutomationPolicyPO")
                                       .Field("revision", &R::Revision)
                                       .Field("mode", &R::Mode)
                                       .Field("minimum_score", &R::MinimumScore)
                                       .Field("scan_enabled", &R::ScanEnabled)
                                       .Field("scan_interval_hours", &R::ScanIntervalHours)
                                       .Field("policy_version", &R::PolicyVersion)
                                       .Field("updated_by", &R::UpdatedBy)
                                       .Field("reason", &R::Reason)
                                       .Field("updated_at", &R::UpdatedAt));
  return r;
}

// The policy is stored whole as one jsonb value, not as a reference to the policy row, so a later
// change of that row leaves the audit entry as it was. The conversion is
// ColumnType<UserRiskAutomationPolicyPO> at the end. The id is the audit entry's own.
const orm::Schema& UserRiskAutomationPolicyAuditPO::OrmSchema() {
  using R = UserRiskAutomationPolicyAuditPO;
  static const orm::Schema& schema =
      *new orm::Schema(orm::Declare<R>(std::string(TableName()))
                           .Field("ID", &R::ID, orm::PrimaryKey, orm::Size(36))
                           .Field("Policy", &R::Policy, orm::SqlType("jsonb"), orm::NotNull)
                           .Field("CreatedAt", &R::CreatedAt)
                           .Build());
  return schema;
}

// The policy is nested under its own JSON record, so the only id in the output is that of the
// audit entry.
const json::Record<UserRiskAutomationPolicyAuditPO>& UserRiskAutomationPolicyAuditPO::JsonRecord() {
  using R = UserRiskAutomationPolicyAuditPO;
  static const auto& r = *new auto(json::Record<R>("UserRiskAutomationPolicyAuditPO")
                                       .Field("id", &R::ID)
                                       .Field("policy", &R::Policy)
                                       .Field("created_at", &R::CreatedAt));
  return r;
}

const orm::Schema& UserRiskAutoEvaluationPO::OrmSchema() {
  using R = UserRiskAutoEvaluationPO;
  // The unique key (case_id, scan_id, revision) allows one evaluation of a case per scan and
  // policy revision. After c1 of scan s1 is evaluated under revision 3, a second row for revision
  // 3 is refused, while revision 4 may evaluate it again. Two workers that evaluate the same case
  // at once cannot both record it.
  const std::string key = "idx_risk_auto_evaluation";
  // The second index holds the same three columns with revision in front. The unique key starts
  // with case_id, so it cannot narrow a search that knows only the revision. The mode and reason
  // are stored with each evaluation, so the row still shows what applied after the policy has
  // changed.
  static const orm::Schema& schema = *new orm::Schema(
      orm::Declare<R>(std::string(TableName()))
          .Field("ID", &R::ID, orm::PrimaryKey, orm::Size(36))
          .Field("CaseID", &R::CaseID, orm::Size(36), orm::NotNull, orm::UniqueIndex(key, 1))
          .Field("ScanID", &R::ScanID, orm::Size(36), orm::NotNull, orm::UniqueIndex(key, 2))
          .Field("Revision", &R::Revision, orm::NotNull, orm::UniqueIndex(key, 3))
          .Field("Mode", &R::Mode, orm::Size(16), orm::NotNull)
          .Field("Reason", &R::Reason, orm::Size(128), orm::NotNull)
          .Field("UserIDs", &R::UserIDs, orm::SqlType("jsonb"), orm::NotNull)
          .Field("CreatedAt", &R::CreatedAt, orm::Index())
          // The automation's work list asks for the cases without an evaluation under one
          // revision: that revision's evaluations by case, not every evaluation.
          .AddIndex({.name = "idx_risk_auto_evaluation_revision",
                     .columns = {"revision", "case_id", "scan_id"}})
          .Build());
  return schema;
}

// No key is dropped, so the user ids are present even when the list is empty.
const json::Record<UserRiskAutoEvaluationPO>& UserRiskAutoEvaluationPO::JsonRecord() {
  using R = UserRiskAutoEvaluationPO;
  static const auto& r = *new auto(json::Record<R>("UserRiskAutoEvaluationPO")
                                       .Field("id", &R::ID)
                                       .Field("case_id", &R::CaseID)
                                       .Field("scan_id", &R::ScanID)
                                       .Field("revision", &R::Revision)
                                       .Field("mode", &R::Mode)
                                       .Field("reason", &R::Reason)
                                       .Field("user_ids", &R::UserIDs)
                                       .Field("created_at", &R::CreatedAt));
  return r;
}

// ---- sign-up intercept states

const orm::Schema& SignupRiskInterceptStatePO::OrmSchema() {
  using R = SignupRiskInterceptStatePO;
  // There is one row per user, and user_id is the conflict target of the upsert, whose callers
  // supply an id above 0. The index on (state, marker_expires_at) is not declared here;
  // EnsureSignupRiskInterceptStateTable creates it together with the table. The marker end and
  // both times are NOT NULL, so a state without a running marker still needs a time in that
  // column. The state has no check, so the table accepts any text of up to 32 characters.
  static const orm::Schema& schema = *new orm::Schema(
      orm::Declare<R>(std::string(TableName()))
          .Field("UserID", &R::UserID, orm::PrimaryKey, orm::AutoIncrement)
          .Field("State", &R::State, orm::Size(32), orm::NotNull)
          .Field("Restricted", &R::Restricted, orm::NotNull, orm::Default("false"))
          .Field("SubscriptionStatus", &R::SubscriptionStatus, orm::Size(32), orm::NotNull,
                 orm::Default("''"))
          .Field("PlanType", &R::PlanType, orm::Size(64), orm::NotNull, orm::Default("''"))
          .Field("PlanLevel", &R::PlanLevel, orm::NotNull, orm::Default("0"))
          .Field("Reason", &R::Reason, orm::Size(128), orm::NotNull, orm::Default("''"))
          .Field("MarkerExpiresAt", &R::MarkerExpiresAt, orm::NotNull)
          .Field("CreatedAt", &R::CreatedAt, orm::NotNull)
          .Field("UpdatedAt", &R::UpdatedAt, orm::NotNull)
          .Build());
  return schema;
}

// ---- the foreign key's declarations

const orm::Schema& userRiskScanConstraintPO::OrmSchema() {
  using R = userRiskScanConstraintPO;
  // Declares just the referenced side of the foreign key. scan_id has to be a primary key or
  // otherwise unique, because a foreign key can only point at such a column.
  static const orm::Schema& schema =
      *new orm::Schema(orm::Declare<R>(std::string(TableName()))
                           .Field("ScanID", &R::ScanID, orm::PrimaryKey, orm::Size(36))
                           .Build());
  return schema;
}

// The full case schema above declares scan_id as a plain column; the foreign key exists in this
// declaration alone. Deleting a scan deletes its cases with it, and a case cannot be inserted
// before its scan. The constraint names the scan table and column as literal text, so renaming
// either has to be repeated here.
const orm::Schema& userRiskCaseConstraintPO::OrmSchema() {
  using R = userRiskCaseConstraintPO;
  static const orm::Schema& schema = *new orm::Schema(
      orm::Declare<R>(std::string(TableName()))
          .Field("ScanID", &R::ScanID, orm::Size(36), orm::NotNull)
          .Constraint(
              std::string(kUserRiskCaseScanForeignKey),
              "FOREIGN KEY (scan_id) REFERENCES user_risk_scans (scan_id) ON DELETE CASCADE")
          .Build());
  return schema;
}

}  // namespace zelnor::database

namespace zelnor::orm {

// The evidence is bound as a JSON value built from its JSON record, so empty evidence is stored as
// {} and not as NULL.
Value ColumnType<database::UserRiskEvidence>::Bind(const database::UserRiskEvidence& v) {
  return Value::Json(database::encodeUserRiskJSON(v));
}

Status ColumnType<database::UserRiskEvidence>::Scan(Value v, database::UserRiskEvidence* out) {
  // NULL has to be settled before scanUserRiskJSON. It resets *out, so that a struct reused for
  // several rows does not keep the evidence of the previous one.
  if (v.IsNull()) {
    *out = database::UserRiskEvidence{};
    return Ok();
  }
  return database::scanUserRiskJSON(v, out);
}

// Used for the policy column of the audit table. Only members with a key in the policy's JSON
// record are stored, so the policy's id is not among them.
Value ColumnType<database::UserRiskAutomationPolicyPO>::Bind(
    const database::UserRiskAutomationPolicyPO& v) {
  return Value::Json(database::encodeUserRiskJSON(v));
}

Status ColumnType<database::UserRiskAutomationPolicyPO>::Scan(
    Value v, database::UserRiskAutomationPolicyPO* out) {
  // As for evidence, NULL gives a policy with its initial values instead of an error. The caller
  // cannot tell this from a stored policy that holds those same values.
  if (v.IsNull()) {
    *out = database::UserRiskAutomationPolicyPO{};
    return Ok();
  }
  // Text that does not parse returns the parser's error and leaves *out unchanged.
  return database::scanUserRiskJSON(v, out);
}

}  // namespace zelnor::orm
