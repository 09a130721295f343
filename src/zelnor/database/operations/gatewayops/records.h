// The row records of the model gateway's operations tables on the operations database: one record
// per request the gateway carried to a provider, the error-rule candidates grown from unmatched
// failures, the published rule sets and the backfill runs that bring historical requests in.
//
// In all four tables no column but the key is NOT NULL and none has a database default: the store
// writes every column on insert, so rows hold empty texts and zeros rather than NULL, except the
// optional times. JSON names equal the column names; a field is left out of the JSON form when
// empty unless its declaration says it is always written.
//
// The gateway operations store, on OperationsDatabase. Request records merge stage by stage in one
// INSERT ... ON CONFLICT (request_id) DO UPDATE whose SET is a CASE per column over EXCLUDED and
// the stored value; the historical insert is CreateInBatches of 200 with DO NOTHING (more than one
// batch: one transaction). MIN and MAX over time columns are read through
// gatewayOperationsAggregateTime (aggregate_time.h: a time, or the text SQLite returns). Candidate
// claims are one compare-and-set on status and claim start with the caller's times; caller maps go
// through the session's checked Updates, and may not name the candidate's id, fingerprint or
// created_at. A rule-set publication takes
// pg_advisory_xact_lock(20080734476453203) first, then the active rows its archiving UPDATE locks,
// then inserts; backfill runs are claimed by insert or by taking over a "failed" run, without a
// lease. bench/gateway_ops_bench compares request upserts and the historical insert with raw libpq.
//
// Lock order: no account-deletion fence keys and no row of another family. A rule-set publication
// takes the publication advisory lock first, then the active rule-set rows (its archiving UPDATE),
// then inserts; every other write is one statement on one row (a request merge, a candidate claim
// or update, a backfill claim, take-over or finish) or a batch insert without a conflict update.
// The schema set-up runs in one transaction.
//
// sweep plan: exempt Scan, a column value reader, no read
// sweep replay: exempt EnsureGatewayOperationsTables, a schema set-up: no key to replay
// sweep replay: exempt GatewayRequestRecordByRequestID, a read by request id, no write
// sweep replay: exempt UpsertGatewayRequestRecord, a merge: each stage changes the row
// sweep replay: exempt UpsertGatewayRuleCandidate, each sighting refreshes the row
// sweep paging: exempt ListGatewayRuleSets, the newest N, no page
// sweep paging: exempt ListGatewayRuleCandidatesForAnalysis, the due batch, no page
// sweep paging: exempt ListUnmatchedGatewayErrorSamples, the top N groups, no page
// sweep plan: exempt ListUnmatchedGatewayErrorSamples, an aggregate over its window
// sweep lockorder: none, only publications take two locks, queued on one
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "zelnor/base/error.h"
#include "zelnor/base/json/record.h"
#include "zelnor/base/time.h"
#include "zelnor/database/operations/gatewayops/aggregate_time.h"
#include "zelnor/orm/args.h"
#include "zelnor/orm/schema.h"

namespace zelnor::database {

// The values of the request and candidate columns the store itself compares; every other value is
// the caller's.
inline constexpr std::string_view kGatewayRequestStatusFailed = "failed";
inline constexpr std::string_view kGatewaySurfaceWorkflowCanvas = "workflow_canvas";
inline constexpr std::string_view kGatewayPhaseHistoricalBackfill = "historical_backfill";
inline constexpr std::string_view kGatewayEnvironmentProd = "prod";
inline constexpr std::string_view kGatewayCandidatePending = "pending";
inline constexpr std::string_view kGatewayCandidateAnalyzing = "analyzing";
inline constexpr std::string_view kGatewayCandidateCovered = "covered";
inline constexpr std::string_view kGatewayRuleSetActive = "active";
inline constexpr std::string_view kGatewayRuleSetArchived = "archived";
inline constexpr std::string_view kGatewayBackfillRunning = "running";
inline constexpr std::string_view kGatewayBackfillFailed = "failed";

// One request that the model gateway carried to an AI provider (table gateway_request_records),
// keyed for upserts by RequestID.
struct GatewayRequestRecordPO {
  int64_t ID = 0;
  std::string RequestID;
  std::string ProjectID;
  std::string ThreadID;
  std::string UserID;  // the user id as text
  std::string Environment;
  std::string Surface;
  std::string Mode;
  std::string Phase;
  std::string Capability;
  std::string Model;
  std::string AbilityKey;
  std::string Provider;
  std::string Status;
  std::string ProviderTaskID;
  int64_t ErrorCode = 0;
  std::string ErrorClass;
  std::string ErrorMessage;
  std::string ErrorFingerprint;
  std::string OptionsJSON;  // the request's options as JSON text
  int64_t RetryCount = 0;
  int64_t PollCount = 0;
  std::string MatchedRuleID;  // empty when no rule matched
  int64_t MatchedRuleRevision = 0;
  std::string MessageSource;  // where the message shown came from
  std::string MessageRuleID;
  int64_t MessageRuleRevision = 0;
  int64_t SubmitDurationMS = 0;
  int64_t TotalDurationMS = 0;
  Time CreatedAt;
  std::optional<Time> CompletedAt;  // NULL while the request runs
  Time UpdatedAt;

  static constexpr std::string_view TableName() { return "gateway_request_records"; }
  static const orm::Schema& OrmSchema();
  static const json::Record<GatewayRequestRecordPO>& JsonRecord();
};

// The index that the search for unmatched failures uses (surface, status, matched_rule_id,
// created_at, error_fingerprint).
inline constexpr std::string_view kGatewayRuleOrganizerScanIndex =
    "idx_gateway_rule_organizer_scan";

// A candidate error rule for one error fingerprint (table gateway_rule_candidates): "pending" until
// a worker claims it ("analyzing"), "covered" once a published rule covers it.
struct GatewayRuleCandidatePO {
  int64_t ID = 0;
  std::string Fingerprint;
  std::string AbilityKey;
  std::string Model;
  std::string Provider;
  std::string Phase;
  int64_t ErrorCode = 0;
  std::string ErrorClass;
  std::string SampleMessage;  // one error message of the group
  std::string OptionsJSON;
  int64_t OccurrenceCount = 0;  // failures counted in the last sample
  std::string Status;
  std::string DecisionReason;
  std::string ProposedRuleJSON;  // the proposed rule as JSON text
  double Confidence = 0;
  std::string Rationale;
  std::string LLMModel;  // the language model that analysed it
  std::string AnalysisError;
  std::optional<Time> AnalysisStartedAt;  // start of the current claim
  std::optional<Time> AnalyzedAt;
  int64_t ReviewedBy = 0;  // operator id
  std::string ReviewerName;
  std::optional<Time> ReviewedAt;
  int64_t PublishedRevision = 0;  // the rule-set revision that took the rule
  Time FirstSeenAt;
  Time LastSeenAt;
  Time CreatedAt;
  Time UpdatedAt;

  static constexpr std::string_view TableName() { return "gateway_rule_candidates"; }
  static const orm::Schema& OrmSchema();
  static const json::Record<GatewayRuleCandidatePO>& JsonRecord();
};

// One published rule set (table gateway_rule_sets): revisions 1, 2, 3 ... in order of publication,
// at most one "active", the others "archived".
struct GatewayRuleSetPO {
  int64_t ID = 0;  // written back into the record on insert
  int64_t Revision = 0;
  std::string Status;
  std::string RulesJSON;  // the rules as one JSON document, stored as given
  std::string Checksum;   // given by the publisher
  int64_t OperatorID = 0;
  std::string OperatorName;
  Time CreatedAt;  // time of publication

  static constexpr std::string_view TableName() { return "gateway_rule_sets"; }
  static const orm::Schema& OrmSchema();
  static const json::Record<GatewayRuleSetPO>& JsonRecord();
};

// One backfill job (table gateway_backfill_runs), claimed by one run at a time.
struct GatewayBackfillRunPO {
  std::string JobKey;
  std::string Status;
  Time Cutoff;  // the time up to which the run works
  int64_t Scanned = 0;
  int64_t Inserted = 0;
  int64_t Existing = 0;
  std::string ErrorMessage;         // message of the last finish
  Time StartedAt;                   // time of the last claim
  std::optional<Time> CompletedAt;  // time of the last finish; NULL while running

  static constexpr std::string_view TableName() { return "gateway_backfill_runs"; }
  static const orm::Schema& OrmSchema();
  static const json::Record<GatewayBackfillRunPO>& JsonRecord();
};

// One group of unmatched failures that share an error fingerprint (not a table).
struct UnmatchedGatewayErrorSample {
  std::string Fingerprint;
  std::string AbilityKey;
  std::string Model;
  std::string Provider;
  std::string Phase;
  int64_t ErrorCode = 0;
  std::string ErrorClass;
  std::string SampleMessage;
  std::string OptionsJSON;
  int64_t OccurrenceCount = 0;
  Time FirstSeenAt;
  Time LastSeenAt;
};

// The result row of the unmatched-failure query, under its column names; the two times are read
// whatever form the driver gives MIN and MAX in.
struct unmatchedGatewayErrorSampleRow {
  std::string Fingerprint;
  std::string AbilityKey;
  std::string Model;
  std::string Provider;
  std::string Phase;
  int64_t ErrorCode = 0;
  std::string ErrorClass;
  std::string SampleMessage;
  std::string OptionsJSON;
  int64_t OccurrenceCount = 0;
  gatewayOperationsAggregateTime FirstSeenAt;
  gatewayOperationsAggregateTime LastSeenAt;

  static const orm::Schema& OrmSchema();
  UnmatchedGatewayErrorSample Sample() const;
};

// A text of a request, candidate, rule set or run (a record's, a column map's or a message) that is
// not valid UTF-8 or holds a NUL byte: every writer refuses it with this error before it sends any
// statement.
const Error& ErrGatewayOpsInvalidText();

}  // namespace zelnor::database
