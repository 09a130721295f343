// The row records of the user risk back office on the main database: scans, cases, decisions, the
// entity allowlist, appeals, scan tasks, account actions, the automation policy with its audits and
// the automation's evaluations, together with the JSON column types they share.
//
// Common rules: ids of 36 characters are UUIDs in text form; CreatedAt is filled on insert when
// zero and UpdatedAt on insert and on every update through the record; a column with a default
// receives it on insert when the record leaves the field at its zero value (a declared InsertZero
// field excepted). JSON keys are those below; fields that never leave the process are not declared
// in the JSON form.
//
// User risk. records.h declares all ten tables of the back office (scans, cases, decisions,
// allowlist, appeals, scan tasks, account actions, the automation policy, its audits and
// evaluations) with their JSON column types (UserRiskJSONMap, UserRiskJSONList: absent is NULL, so
// a NOT NULL list column refuses it); EnsureUserRiskTables migrates them in one transaction under
// hashtext('zelnor_user_risk_schema'). Direct scans are fenced by their claim time (started_at):
// the claim, a two-hour takeover, completion and failure are compare-and-sets on (scan_id, status,
// started_at). Lock order of a scan's run: the task row (lockUserRiskScanTaskOwner, FOR UPDATE, for
// task scans), then the current-cases lock (lockUserRiskCurrentCases:
// pg_advisory_xact_lock(hashtext('zelnor_user_risk_current_cases')), taken by every completion that
// publishes a current set before it reads or writes a case, so two such completions never both
// leave their sets current), then case rows. Failure messages are cut to 500 bytes at a character
// boundary. The case list runs on both dialects (json_each, json_extract on SQLite).
//
// Lock order: no account-deletion fence keys. Every writer takes what it locks in this order and
// skips what it does not need: the schema set-up's advisory lock (only the set-up takes it); a scan
// task's row (FOR UPDATE: the run's owner checks, a completion, the fail, cancel and stop); the
// automation policy row (FOR UPDATE: the scheduler's submission, an evaluation, an automatic
// authorisation); the user's users row (FOR UPDATE: the block commit and the unblock); the
// current-cases advisory lock (a completion that publishes a current set, before any case row);
// case rows (FOR UPDATE, previous rows by ticket key in ascending order; a scan takeover
// deletes its own cases after its scan row); then the account action rows (FOR UPDATE or a
// compare-and-set on the token; claims and the notice reader SKIP LOCKED), the appeal, the scan
// row's update and the task row's final update, and the inserted rows. The per-writer details are
// in tasks.h, task_scans.h, owner.h, actions.h, automation.h and sanctions.h.
//
// sweep plan: exempt Scan, a column value reader, no read
// sweep plan: exempt ScanIDList, a column value reader, no read
// sweep plan: exempt ScanCodeList, a column value reader, no read
// sweep replay: exempt EnsureUserRiskTables, a schema set-up: no key to replay
// sweep replay: exempt EnsureSignupRiskInterceptStateTable, a schema set-up: no key to replay
// sweep replay: exempt UpsertSignupRiskInterceptState, a later state replaces the row
// sweep replay: exempt UpsertUserRiskAllowlist, a create-or-replace
// sweep plan: exempt ListRiskAccountActions, its page carries the count of every action (the
// count reads every row)
// sweep plan: exempt ListRiskAutoEvaluations, its page carries the count of every evaluation (the
// count reads every row)
// sweep plan: exempt ListRiskSanctions, its page carries the count of every match of the user and
// scope (the count reads every match)
// sweep plan: exempt ListUserRiskAllowlist, its page carries the count of every entry (the count
// reads every row)
// sweep plan: exempt ListUserRiskScanTasks, its page carries the count of every task (the count
// reads every row)
// sweep plan: exempt ListUserRiskScans, its page carries the count of every scan (the count reads
// every row)
// sweep paging: exempt ListPendingUserRiskScanTasks, at most one task is queued or running (the
// unique active key), no page
// sweep paging: exempt ListRiskAutomationCandidates, a work list without cursor or offset: each
// evaluation takes its case off the list, which is read again from the top
//
// Benchmark: bench/user_risk_cases_bench (what it measures and its figures: bench/README.md).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelnor/base/error.h"
#include "zelnor/base/json/record.h"
#include "zelnor/base/json/value.h"
#include "zelnor/base/time.h"
#include "zelnor/database/column_types.h"
#include "zelnor/orm/column.h"
#include "zelnor/orm/schema.h"
#include "zelnor/orm/value.h"

namespace zelnor::database {

// ---- vocabulary

using UserRiskScanStatus = std::string;
inline constexpr std::string_view kUserRiskScanRunning = "running";
inline constexpr std::string_view kUserRiskScanSucceeded = "succeeded";
inline constexpr std::string_view kUserRiskScanFailed = "failed";

// A scan's publication: empty while it runs or after it failed.
inline constexpr std::string_view kUserRiskPublicationCurrent = "current";
inline constexpr std::string_view kUserRiskPublicationSnapshot = "snapshot";

using UserRiskCaseStatus = std::string;
inline constexpr std::string_view kUserRiskCasePending = "pending";
inline constexpr std::string_view kUserRiskCaseConfirmed = "confirmed";
inline constexpr std::string_view kUserRiskCaseDismissed = "dismissed";

using UserRiskSeverity = std::string;
inline constexpr std::string_view kUserRiskSeverityMedium = "medium";
inline constexpr std::string_view kUserRiskSeverityHigh = "high";

using UserRiskSubjectType = std::string;
inline constexpr std::string_view kUserRiskSubjectUser = "user";
inline constexpr std::string_view kUserRiskSubjectFarm = "farm";

using UserRiskAllowlistEntityType = std::string;
inline constexpr std::string_view kUserRiskEntityUser = "user";
inline constexpr std::string_view kUserRiskEntityDevice = "device";
inline constexpr std::string_view kUserRiskEntityIP = "ip";
inline constexpr std::string_view kUserRiskEntityCIDR = "cidr";

inline constexpr std::string_view kUserRiskReviewManual = "manual";
inline constexpr std::string_view kUserRiskReviewAutomatic = "automatic";

using UserRiskScanTaskMode = std::string;
inline constexpr std::string_view kUserRiskScanTaskFull = "full";
inline constexpr std::string_view kUserRiskScanTaskRegistration = "registration";

using UserRiskScanTaskStatus = std::string;
inline constexpr std::string_view kUserRiskScanTaskQueued = "queued";
inline constexpr std::string_view kUserRiskScanTaskRunning = "running";
inline constexpr std::string_view kUserRiskScanTaskSucceeded = "succeeded";
inline constexpr std::string_view kUserRiskScanTaskFailed = "failed";
inline constexpr std::string_view kUserRiskScanTaskCancelled = "cancelled";
// The active key of every queued or running task: at most one task is active.
inline constexpr std::string_view kUserRiskScanTaskActiveKey = "zelnor";

// ---- JSON column types

// The error of a user risk JSON column read from a value of another kind: "scan user risk JSON
// from %T" (the Go type name of the value's kind).
Error UserRiskJSONWrongKind(orm::Value::Kind kind);

// A JSON object in a jsonb column (a JSONColumn). Writing: the members as compact JSON with sorted
// keys; an empty map writes "{}". Reading: NULL gives the empty map; text or bytes are decoded as
// JSON into the map (blank text and another JSON kind fail with the decoder's error); a value of
// another kind fails with "scan user risk JSON from %T".
struct UserRiskJSONMapReads : JSONReadPolicy {
  using Holder = JSONFields<std::map<std::string, json::Value>>;
  static constexpr JSONShape kShape = JSONShape::kAnyValue;
  static Error WrongKind(orm::Value::Kind kind) { return UserRiskJSONWrongKind(kind); }
  static std::string GoType() { return "database.UserRiskJSONMap"; }
};
using UserRiskJSONMap = JSONColumn<UserRiskJSONMapReads>;

// A JSON array in a jsonb column (a JSONColumn). nullopt is the absent list, written as NULL (so a
// NOT NULL column refuses it) and read back from NULL and from the JSON null; other text is decoded
// as the decoder does, a value of another kind failing as UserRiskJSONMap's.
template <class T>
struct UserRiskJSONListReads : JSONReadPolicy {
  using Holder = JSONItems<std::optional<std::vector<T>>>;
  static constexpr JSONNullReads kNull = JSONNullReads::kAbsent;
  static constexpr JSONShape kShape = JSONShape::kAnyValue;
  static constexpr const char* kAbsentWrites = nullptr;
  static Error WrongKind(orm::Value::Kind kind) { return UserRiskJSONWrongKind(kind); }
  static std::string GoType() { return json::Codec<std::vector<T>>::GoType(); }
};
template <class T>
using UserRiskJSONList = JSONColumn<UserRiskJSONListReads<T>>;
using UserRiskIDList = UserRiskJSONList<int64_t>;
using UserRiskCodeList = UserRiskJSONList<std::string>;

// Caller text (a reason, a note, a message) that is not valid UTF-8 or holds a NUL byte: a writer
// refuses it with this error before it sends any statement; the sanctions' writers refuse it as
// any other bad input of theirs, with ErrRiskActionStopped.
const Error& ErrUserRiskInvalidText();

// ---- evidence documents (written by the host's scanner, never interpreted here)

struct UserRiskAccountEvidence {
  int64_t UserID = 0;
  std::vector<std::string> Roles;
  std::string Email;
  std::string Name;
  std::optional<Time> AccountCreatedAt;
  bool EmailVerified = false;
  int64_t SignupRewardGrantedCent = 0;
  int64_t SignupRewardConsumedCent = 0;
  int64_t ConsumedCreditCent = 0;
  int64_t ConsumptionTransactionCount = 0;
  int64_t PurchasedCreditCent = 0;
  std::optional<int64_t> CurrentCreditBalanceCent;
  bool HadActiveSubscription = false;
  std::string CurrentPlanType;
  std::string CurrentPlanLevel;
  std::string CurrentSubscriptionStatus;

  static const json::Record<UserRiskAccountEvidence>& JsonRecord();
  friend bool operator==(const UserRiskAccountEvidence&, const UserRiskAccountEvidence&) = default;
};

struct UserRiskAssociationEvidence {
  std::string Kind;
  std::string Value;
  std::string Reference;
  int64_t LinkedAccountCount = 0;
  std::vector<int64_t> LinkedUserIDs;
  std::vector<int64_t> RiskUserIDs;
  int64_t SharedTitleCount = 0;
  int64_t SharedMaterialCount = 0;

  static const json::Record<UserRiskAssociationEvidence>& JsonRecord();
  friend bool operator==(const UserRiskAssociationEvidence&,
                         const UserRiskAssociationEvidence&) = default;
};

// Also a query row (columns user_id ... user_email); the e-mail address never goes into JSON.
struct UserRiskProjectEvidence {
  int64_t UserID = 0;
  std::string ProjectID;
  std::string ProjectType;
  std::string WorkspaceID;
  std::string Status;
  std::string Environment;
  Time OccurredAt;
  int64_t ProjectsPerMinute = 0;
  std::string UserEmail;

  static const json::Record<UserRiskProjectEvidence>& JsonRecord();
  static const orm::Schema& OrmSchema();
  friend bool operator==(const UserRiskProjectEvidence&, const UserRiskProjectEvidence&) = default;
};

// The evidence document of a case; every list is left out when empty ("{}" when all are).
struct UserRiskEvidence {
  std::vector<UserRiskAccountEvidence> Accounts;
  std::vector<UserRiskAssociationEvidence> Associations;
  std::vector<UserRiskProjectEvidence> Projects;

  bool empty() const { return Accounts.empty() && Associations.empty() && Projects.empty(); }
  static const json::Record<UserRiskEvidence>& JsonRecord();
  friend bool operator==(const UserRiskEvidence&, const UserRiskEvidence&) = default;
};

// ---- tables

// One evaluation of one window under one rule version (user_risk_scans).
struct UserRiskScanPO {
  std::string ScanID;
  Time WindowStart;
  Time WindowEnd;
  std::string RuleVersion;
  std::string TaskID;          // '' for a scan claimed directly
  std::string ExecutionToken;  // the owning task run's token; never in JSON
  UserRiskScanStatus Status;
  std::string Publication;  // '', "current" or "snapshot"
  int64_t CandidateCount = 0;
  int64_t HighConfidenceCount = 0;
  std::string ErrorMessage;
  Time StartedAt;  // the time of the current claim, which identifies it
  std::optional<Time> FinishedAt;
  Time CreatedAt;
  Time UpdatedAt;

  static constexpr std::string_view TableName() { return "user_risk_scans"; }
  static const orm::Schema& OrmSchema();
  static const json::Record<UserRiskScanPO>& JsonRecord();
};

// One finding about one subject (user_risk_cases).
struct UserRiskCasePO {
  std::string CaseID;
  std::optional<std::string> TicketKey;  // never in JSON
  std::string ScanID;
  int64_t UserID = 0;
  UserRiskSubjectType SubjectType;
  std::string SubjectID;
  UserRiskIDList UserIDs;  // NULL when absent
  std::string RuleID;
  std::string RuleVersion;
  UserRiskSeverity Severity;
  UserRiskCaseStatus Status;
  double Score = 0;
  UserRiskCodeList ReasonCodes;  // required
  UserRiskJSONMap Metrics;
  UserRiskEvidence Evidence;
  std::optional<int64_t> ReviewerUserID;
  std::string ReviewNote;
  std::string ReviewSource;  // '', "manual" or "automatic"
  std::optional<Time> ReviewedAt;
  bool IsCurrent = false;
  std::optional<Time> FirstSeenAt;
  std::optional<Time> LastSeenAt;
  Time CreatedAt;
  Time UpdatedAt;  // also the case's version

  // Fills a missing subject: type "user", id "USER-<user id>" and user ids [user id] (the last two
  // only for a user id above 0).
  void NormalizeSubject();

  static constexpr std::string_view TableName() { return "user_risk_cases"; }
  static const orm::Schema& OrmSchema();
  static const json::Record<UserRiskCasePO>& JsonRecord();
};
// NormalizeSubject of an optional record: nothing for none.
void NormalizeSubject(UserRiskCasePO* c);

// What the rules decided for one request and action (user_risk_decisions).
struct UserRiskDecisionPO {
  std::string DecisionID;
  std::string RequestID;
  int64_t UserID = 0;
  std::string Action;
  std::string Decision;  // "observe" or "throttle"
  bool Shadow = true;    // stored as given (the column default stays true)
  bool Degraded = false;
  std::string RuleVersion;
  UserRiskCodeList ReasonCodes;  // required
  UserRiskJSONMap Counters;
  Time CreatedAt;

  static constexpr std::string_view TableName() { return "user_risk_decisions"; }
  static const orm::Schema& OrmSchema();
  static const json::Record<UserRiskDecisionPO>& JsonRecord();
};

// An exemption of one entity (user_risk_entity_allowlist).
struct UserRiskEntityAllowlistPO {
  std::string AllowlistID;
  UserRiskAllowlistEntityType EntityType;
  std::string EntityValue;        // stored trimmed
  std::string Reason;             // stored trimmed
  std::optional<Time> ExpiresAt;  // none: never expires
  int64_t CreatedByUserID = 0;
  Time CreatedAt;
  Time UpdatedAt;

  static constexpr std::string_view TableName() { return "user_risk_entity_allowlist"; }
  static const orm::Schema& OrmSchema();
  static const json::Record<UserRiskEntityAllowlistPO>& JsonRecord();
};

// A user's appeal against one account action (user_risk_appeals).
struct UserRiskAppealPO {
  std::string ID;
  std::string ActionID;
  int64_t UserID = 0;
  std::string Message;
  std::string Status;  // "open" or "approved"
  Time CreatedAt;
  Time UpdatedAt;

  static constexpr std::string_view TableName() { return "user_risk_appeals"; }
  static const orm::Schema& OrmSchema();
  static const json::Record<UserRiskAppealPO>& JsonRecord();
};

// One request to run a scan over a window (user_risk_scan_tasks); at most one is active.
struct UserRiskScanTaskPO {
  std::string TaskID;
  std::string IdempotencyKey;  // never in JSON
  std::string RequestHash;     // never in JSON
  UserRiskScanTaskMode Mode;
  std::optional<Time> RegisteredStart;
  std::optional<Time> RegisteredEnd;
  Time WindowStart;
  Time WindowEnd;
  std::string RuleVersion;
  UserRiskScanTaskStatus Status;
  std::optional<std::string> ActiveKey;  // "zelnor" while active; never in JSON
  std::string Phase;
  UserRiskJSONMap Progress;
  std::optional<std::string> ScanID;
  int64_t RequestedBy = 0;
  std::string ErrorMessage;
  bool CancelRequested = false;
  std::string ExecutionToken;  // never in JSON
  std::optional<Time> LeaseExpiresAt;
  std::optional<Time> HeartbeatAt;
  std::string WorkflowID;  // never in JSON
  std::string RunID;       // never in JSON
  std::optional<Time> DispatchedAt;
  std::optional<Time> StartedAt;
  std::optional<Time> FinishedAt;
  Time CreatedAt;
  Time UpdatedAt;

  static constexpr std::string_view TableName() { return "user_risk_scan_tasks"; }
  static const orm::Schema& OrmSchema();
  static const json::Record<UserRiskScanTaskPO>& JsonRecord();
};

// One sanction against one user (user_risk_account_actions).
struct UserRiskAccountActionPO {
  std::string Scope;  // "zelnor" or "global"; '' is stored as 'global'
  std::optional<Time> UnblockedAt;
  std::string UnblockReason;
  int64_t UnblockedBy = 0;
  std::string UnblockStatus;
  std::optional<Time> NotifiedAt;
  std::optional<Time> NotificationRetryAt;  // never in JSON
  std::string ActionID;
  int64_t UserID = 0;
  std::optional<std::string> ActiveKey;  // never in JSON; NULL once released
  std::optional<std::string>
      TargetKey;  // never in JSON; NULL before authorisation and once released
  std::string GlobalUID;
  std::string CaseID;
  std::string ScanID;
  int64_t Revision = 0;
  std::string Source;  // "automatic" or "manual"
  int64_t OperatorUserID = 0;
  std::string Status;
  std::string Reason;
  std::string Note;
  std::string ResultCode;
  std::string ExecutionToken;      // never in JSON
  std::optional<Time> LeaseUntil;  // never in JSON
  Time CreatedAt;
  Time UpdatedAt;

  static constexpr std::string_view TableName() { return "user_risk_account_actions"; }
  static const orm::Schema& OrmSchema();
  static const json::Record<UserRiskAccountActionPO>& JsonRecord();
};

// The automation policy (user_risk_automation_policy): one row, id "internal".
struct UserRiskAutomationPolicyPO {
  std::string ID;  // never in JSON
  int64_t Revision = 0;
  std::string Mode;  // "off", "observe" or "enforce"
  int64_t MinimumScore = 0;
  bool ScanEnabled = false;
  int64_t ScanIntervalHours = 0;
  std::string PolicyVersion;
  int64_t UpdatedBy = 0;
  std::string Reason;
  Time UpdatedAt;

  static constexpr std::string_view TableName() { return "user_risk_automation_policy"; }
  static const orm::Schema& OrmSchema();
  static const json::Record<UserRiskAutomationPolicyPO>& JsonRecord();
  friend bool operator==(const UserRiskAutomationPolicyPO&,
                         const UserRiskAutomationPolicyPO&) = default;
};

// One accepted change of the policy (user_risk_automation_policy_audits).
struct UserRiskAutomationPolicyAuditPO {
  std::string ID;
  UserRiskAutomationPolicyPO Policy;  // its JSON form
  Time CreatedAt;

  static constexpr std::string_view TableName() { return "user_risk_automation_policy_audits"; }
  static const orm::Schema& OrmSchema();
  static const json::Record<UserRiskAutomationPolicyAuditPO>& JsonRecord();
};

// One evaluation of a case, scan and policy revision (user_risk_auto_evaluations).
struct UserRiskAutoEvaluationPO {
  std::string ID;
  std::string CaseID;
  std::string ScanID;
  int64_t Revision = 0;
  std::string Mode;
  std::string Reason;
  UserRiskIDList UserIDs;  // required
  Time CreatedAt;

  static constexpr std::string_view TableName() { return "user_risk_auto_evaluations"; }
  static const orm::Schema& OrmSchema();
  static const json::Record<UserRiskAutoEvaluationPO>& JsonRecord();
};

// The sign-up intercept state of one user (signup_risk_intercept_states). "safe" is final; a
// "risk_marked" state carries the end of its marker. No JSON form.
struct SignupRiskInterceptStatePO {
  int64_t UserID = 0;  // always given by the caller
  std::string State;
  bool Restricted = false;
  std::string SubscriptionStatus;
  std::string PlanType;
  int64_t PlanLevel = 0;
  std::string Reason;
  Time MarkerExpiresAt;
  Time CreatedAt;
  Time UpdatedAt;

  static constexpr std::string_view TableName() { return "signup_risk_intercept_states"; }
  static const orm::Schema& OrmSchema();
};

// Declarations that exist only to name and create the foreign key fk_user_risk_cases_scan; no data
// goes through them.
struct userRiskScanConstraintPO {
  std::string ScanID;
  static constexpr std::string_view TableName() { return "user_risk_scans"; }
  static const orm::Schema& OrmSchema();
};
struct userRiskCaseConstraintPO {
  std::string ScanID;
  static constexpr std::string_view TableName() { return "user_risk_cases"; }
  static const orm::Schema& OrmSchema();
};

inline constexpr std::string_view kUserRiskCaseScanForeignKey = "fk_user_risk_cases_scan";

}  // namespace zelnor::database

namespace zelnor::orm {

template <>
struct ColumnType<database::UserRiskEvidence> {
  static constexpr SqlKind kKind = SqlKind::kJson;
  static Value Bind(const database::UserRiskEvidence& v);
  static Status Scan(Value v, database::UserRiskEvidence* out);
  static bool IsZero(const database::UserRiskEvidence& v) { return v.empty(); }
};

template <>
struct ColumnType<database::UserRiskAutomationPolicyPO> {
  static constexpr SqlKind kKind = SqlKind::kJson;
  static Value Bind(const database::UserRiskAutomationPolicyPO& v);
  static Status Scan(Value v, database::UserRiskAutomationPolicyPO* out);
  static bool IsZero(const database::UserRiskAutomationPolicyPO&) { return false; }
};

}  // namespace zelnor::orm
