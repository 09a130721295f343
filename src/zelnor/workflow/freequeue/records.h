// The five free-generation tables: tickets (admissions, embedding the policy package's Ticket),
// pools, run budgets, grants and evidence checks. Each record is the one definition of its table.
//
// sweep plan: exempt Scan, a column value reader, no read
// sweep replay: exempt EnsureCanvasFreeGenerationSchema, a schema set-up: no key to replay
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "zelnor/base/time.h"
#include "zelnor/orm/column.h"
#include "zelnor/orm/schema.h"
#include "zelnor/workflow/freegeneration/policy.h"

namespace zelnor::orm {

// Raw JSON bytes of the policy package in a jsonb column (empty is NULL).
template <>
struct ColumnType<workflow::freegeneration::RawJSON> {
  static constexpr SqlKind kKind = SqlKind::kJson;
  static Value Bind(const workflow::freegeneration::RawJSON& v) {
    return v.empty() ? Value::Null() : Value::Json(v.bytes);
  }
  static Status Scan(Value v, workflow::freegeneration::RawJSON* out) {
    Json j;
    if (Status s = column_internal::ScanJson(std::move(v), &j); !s) return Fail(s.error());
    out->bytes = std::move(j.text);
    return Ok();
  }
  static bool IsZero(const workflow::freegeneration::RawJSON& v) { return v.empty(); }
};

}  // namespace zelnor::orm

namespace zelnor::workflow::freegeneration {
// The ticket's columns, embedded in place in the ticket table (which declares their indexes: an
// embedded record contributes columns only).
const orm::Schema& OrmSchema(const Ticket*);
}  // namespace zelnor::workflow::freegeneration

namespace zelnor::workflow {

inline constexpr std::string_view kFreePoolAbility = "ability";
inline constexpr std::string_view kFreePoolWorkspace = "workspace";
inline constexpr std::string_view kFreeUsagePending = "pending";

// One row of canvas_free_generation_admissions: a ticket with its usage and history accounting.
struct CanvasFreeAdmissionPO {
  std::optional<int64_t> FreeUsageCreditCent;
  std::string FreeUsageStatus;
  std::optional<Time> FreeUsageCompletedAt;
  int64_t Sequence = 0;  // id: admission order
  freegeneration::Ticket Ticket;
  int64_t ReservationLeaseSeconds = 0;
  int64_t HistoryReserved = 0;
  int64_t HistoryConsumed = 0;
  int64_t LastCheckOrdinal = 0;
  Time CreatedAt;
  Time UpdatedAt;

  static std::string TableName() { return "canvas_free_generation_admissions"; }
  static const orm::Schema& OrmSchema();
};

// One pool: per execution scope, "ability" with the ability key or "workspace" with the Ostrande
// workspace.
struct CanvasFreePoolPO {
  std::string ExecutionScope;
  std::string PoolType;
  std::string PoolKey;
  int64_t WaitingCount = 0;
  int64_t InUseCount = 0;
  int64_t WaitingLimit = 0;
  int64_t InUseLimit = 0;
  int64_t ConfigRevision = 0;
  std::string ConfigHash;
  std::optional<Time> ScanEligibleAt;
  int64_t ScanID = 0;
  int64_t ScanRoundEndID = 0;
  Time UpdatedAt;

  static std::string TableName() { return "canvas_free_generation_pools"; }
  static const orm::Schema& OrmSchema();
};

// The history-event budget of one workflow run.
struct CanvasFreeRunBudgetPO {
  std::string WorkflowRunID;
  int64_t ReservedEvents = 0;
  int64_t ObservedEvents = 0;
  int64_t Limit = 0;  // event_limit
  Time UpdatedAt;

  static std::string TableName() { return "canvas_free_generation_run_budgets"; }
  static const orm::Schema& OrmSchema();
};

// One grant per campaign and workspace.
struct CanvasFreeGrantPO {
  std::string ID;
  std::string CampaignID;
  std::string WorkspaceID;
  std::string SourceType;
  std::string SourceID;
  Time PaidAt;  // the zero instant for a service period paid at no known time
  Time StartsAt;
  Time ExpiresAt;
  int64_t ConfigRevision = 0;
  std::string RuleHash;
  freegeneration::RawJSON RuleSnapshot;
  Time CreatedAt;

  static std::string TableName() { return "canvas_free_generation_grants"; }
  static const orm::Schema& OrmSchema();
};

inline constexpr std::string_view kEvidenceUnavailable = "unavailable";
inline constexpr std::string_view kEvidenceChecking = "checking";
inline constexpr std::string_view kEvidenceComplete = "complete";

// One purchase-evidence check per campaign, workspace and rule hash, held under a lease.
struct CanvasFreeEvidencePO {
  int64_t ID = 0;
  std::string CampaignID;
  std::string WorkspaceID;
  std::string RuleHash;
  std::string Status;
  int64_t LeaseVersion = 0;
  Time LeaseUntil;  // the zero instant when no lease is held
  Time RetryAt;
  int64_t NextPage = 1;
  int64_t ExpectedTotal = -1;
  freegeneration::RawJSON Candidates;
  std::string DiagnosticCode;
  Time CreatedAt;
  Time UpdatedAt;

  static std::string TableName() { return "canvas_free_generation_evidence_checks"; }
  static const orm::Schema& OrmSchema();
};

}  // namespace zelnor::workflow
