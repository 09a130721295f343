/*
 * Maps the free-generation records to their tables: column names, SQL types, keys, indexes,
 * defaults and checks. The ticket's columns are declared once and embedded into the admission
 * table, while the other four tables stand alone. A Column call renames the field declared just
 * before it, so its position in the chain matters. Defaults, checks and the index column lists are
 * SQL text using column names, not member names, so renaming a column means changing those strings
 * too.
 */
#include "zelnor/workflow/freequeue/records.h"

namespace zelnor::workflow::freegeneration {

// A free function, because Ticket belongs to the policy package and does not carry its own schema.
// The unused pointer only selects the overload by type. No table name is given, since the columns
// land in the table of the embedding record.
const orm::Schema& OrmSchema(const Ticket*) {
  using R = Ticket;
  using orm::NotNull;
  using orm::Size;
  // The static reference is set on the first call, once even when threads race, and later calls
  // return the same object. It is never deleted, so references to it stay valid while other
  // statics are destroyed at exit. The other schemas here do the same. Renaming ID to ticket_id
  // matters as well: the admission table uses "id" for its own row number.
  static const orm::Schema& schema = *new orm::Schema(
      orm::Declare<R>()
          .Field("UTCUsageDay", &R::UTCUsageDay)
          .Column("utc_usage_day")
          .Field("DailyUsageSequence", &R::DailyUsageSequence)
          .Field("ID", &R::ID, Size(96), NotNull)
          .Column("ticket_id")
          .Field("NodeRunID", &R::NodeRunID, Size(96), NotNull)
          .Field("WorkflowRunID", &R::WorkflowRunID, orm::SqlType("text"))
          .Field("ProjectID", &R::ProjectID, orm::SqlType("text"))
          .Field("CanvasID", &R::CanvasID, orm::SqlType("text"))
          .Field("LocalWorkspaceID", &R::LocalWorkspaceID, orm::SqlType("text"))
          .Field("WorkspaceID", &R::WorkspaceID, Size(255), NotNull)
          .Column("ostrande_workspace_id")
          .Field("ActorUserID", &R::ActorUserID)
          .Field("OwnerUserIDAtAdmission", &R::OwnerUserIDAtAdmission)
          .Field("GrantID", &R::GrantID, orm::SqlType("text"))
          .Field("CampaignID", &R::CampaignID, orm::SqlType("text"))
          .Field("AbilityKey", &R::AbilityKey, orm::SqlType("text"))
          .Field("MediaType", &R::MediaType, orm::SqlType("text"))
          .Field("ExecutionScope", &R::ExecutionScope, orm::SqlType("text"))
          .Field("OwnerTaskQueue", &R::OwnerTaskQueue, orm::SqlType("text"))
          .Field("GatewayEnvironment", &R::GatewayEnvironment, orm::SqlType("text"))
          .Field("InputHash", &R::InputHash, orm::SqlType("text"))
          .Field("State", &R::State, Size(32), NotNull)
          .Column("status")
          .Field("EnqueuedAt", &R::EnqueuedAt)
          .Field("EligibleAt", &R::EligibleAt)
          .Field("QueueDeadlineAt", &R::QueueDeadlineAt)
          .Field("ReservedUntil", &R::ReservedUntil)
          .Field("SubmitIntentAt", &R::SubmitIntentAt)
          .Field("GenerationStartedAt", &R::GenerationStartedAt)
          .Field("GenerationDeadlineAt", &R::GenerationDeadlineAt)
          .Field("ProviderTerminalAt", &R::ProviderTerminalAt)
          .Field("ReleasedAt", &R::ReleasedAt)
          .Field("NextCheckAt", &R::NextCheckAt)
          .Field("AllocationEpoch", &R::AllocationEpoch)
          .Field("SlotHeld", &R::SlotHeld)
          .Field("ProviderJobID", &R::ProviderJobID, orm::SqlType("text"))
          .Field("ProviderTaskID", &R::ProviderTaskID, orm::SqlType("text"))
          .Field("CancelRequested", &R::CancelRequested)
          .Field("FrozenInput", &R::FrozenInput)
          .Field("ExecutionPlan", &R::ExecutionPlan)
          .Field("RuleSnapshot", &R::RuleSnapshot)
          .Field("ConfigRevision", &R::ConfigRevision)
          .Field("ConfigHash", &R::ConfigHash, orm::SqlType("text"))
          .Field("AdmissionCheckIntervalSeconds", &R::AdmissionCheckIntervalSeconds)
          .Field("DispatchScanBatchSize", &R::DispatchScanBatchSize)
          .Field("HistoryEventsPerCheck", &R::HistoryEventsPerCheck)
          .Field("ReconcileVersion", &R::ReconcileVersion)
          .Build());
  return schema;
}

}  // namespace zelnor::workflow::freegeneration

namespace zelnor::workflow {

using orm::AutoIncrement;
using orm::Default;
using orm::Index;
using orm::NotNull;
using orm::PrimaryKey;
using orm::Size;
using orm::UniqueIndex;

// Besides the row number, three unique indexes guard a ticket: its ticket id, its node run, and
// its place in the daily sequence. One node run can therefore have at most one ticket row, even if
// two admissions race.
const orm::Schema& CanvasFreeAdmissionPO::OrmSchema() {
  using R = CanvasFreeAdmissionPO;
  // The daily index covers scope, campaign, actor, day and sequence together, so number 2 may
  // exist once per actor and day but again on the next day. Day and sequence are optional, and
  // rows where they are NULL do not collide. The inner quotes in "'pending'" are needed because
  // the default is SQL text; its value must stay equal to kFreeUsagePending. The credit check lets
  // NULL through, so an amount not yet known can be stored, but a negative one cannot.
  static const orm::Schema& schema = *new orm::Schema(
      orm::Declare<R>(TableName())
          .Field("FreeUsageCreditCent", &R::FreeUsageCreditCent)
          .Field("FreeUsageStatus", &R::FreeUsageStatus, Size(24), NotNull, Default("'pending'"))
          .Field("FreeUsageCompletedAt", &R::FreeUsageCompletedAt)
          .Field("Sequence", &R::Sequence, PrimaryKey, AutoIncrement)
          .Column("id")
          .Embed(&R::Ticket)
          .Field("ReservationLeaseSeconds", &R::ReservationLeaseSeconds, NotNull)
          .Field("HistoryReserved", &R::HistoryReserved, NotNull)
          .Field("HistoryConsumed", &R::HistoryConsumed, NotNull, Default("0"))
          .Field("LastCheckOrdinal", &R::LastCheckOrdinal, NotNull, Default("0"))
          .Field("CreatedAt", &R::CreatedAt)
          .Field("UpdatedAt", &R::UpdatedAt)
          .AddIndex(orm::IndexDef{"idx_canvas_free_daily_sequence",
                                  {"execution_scope", "campaign_id", "actor_user_id",
                                   "utc_usage_day", "daily_usage_sequence"},
                                  true})
          .AddIndex(
              orm::IndexDef{"idx_canvas_free_generation_admissions_ticket_id", {"ticket_id"}, true})
          .AddIndex(orm::IndexDef{
              "idx_canvas_free_generation_admissions_node_run_id", {"node_run_id"}, true})
          .Check("canvas_free_usage_nonnegative",
                 "free_usage_credit_cent IS NULL OR free_usage_credit_cent >= 0")
          .Build());
  return schema;
}

// The key is scope, type and key together, so an ability and a workspace with the same key text
// get separate rows, and so does the same ability in another scope.
const orm::Schema& CanvasFreePoolPO::OrmSchema() {
  using R = CanvasFreePoolPO;
  // The checks keep both counters from going negative, but nothing here compares a counter with
  // its limit. That leaves room for a newer configuration to lower a limit under the current
  // count: with 60 waiting and the limit cut from 100 to 50, the row is still valid. Limits,
  // revision and hash have no default, so an insert must supply them.
  static const orm::Schema& schema = *new orm::Schema(
      orm::Declare<R>(TableName())
          .Field("ExecutionScope", &R::ExecutionScope, Size(128), PrimaryKey)
          .Field("PoolType", &R::PoolType, Size(16), PrimaryKey)
          .Field("PoolKey", &R::PoolKey, Size(255), PrimaryKey)
          .Field("WaitingCount", &R::WaitingCount, NotNull, Default("0"))
          .Field("InUseCount", &R::InUseCount, NotNull, Default("0"))
          .Field("WaitingLimit", &R::WaitingLimit, NotNull)
          .Field("InUseLimit", &R::InUseLimit, NotNull)
          .Field("ConfigRevision", &R::ConfigRevision, NotNull)
          .Field("ConfigHash", &R::ConfigHash, Size(64), NotNull)
          .Field("ScanEligibleAt", &R::ScanEligibleAt)
          .Field("ScanID", &R::ScanID, NotNull, Default("0"))
          .Field("ScanRoundEndID", &R::ScanRoundEndID, NotNull, Default("0"))
          .Field("UpdatedAt", &R::UpdatedAt)
          .Check("chk_canvas_free_generation_pools_waiting_count", "waiting_count >= 0")
          .Check("chk_canvas_free_generation_pools_in_use_count", "in_use_count >= 0")
          .Build());
  return schema;
}

// One row per workflow run. Limit is stored as event_limit, since LIMIT is an SQL keyword and
// would need quoting in handwritten statements.
const orm::Schema& CanvasFreeRunBudgetPO::OrmSchema() {
  using R = CanvasFreeRunBudgetPO;
  // The table only rejects negative counts. That reserved and observed events together stay within
  // the limit, for example 60 + 30 + 10 against 100, has to be tested by the code that reserves.
  static const orm::Schema& schema = *new orm::Schema(
      orm::Declare<R>(TableName())
          .Field("WorkflowRunID", &R::WorkflowRunID, Size(64), PrimaryKey)
          .Field("ReservedEvents", &R::ReservedEvents, NotNull, Default("0"))
          .Field("ObservedEvents", &R::ObservedEvents, NotNull, Default("0"))
          .Field("Limit", &R::Limit, NotNull)
          .Column("event_limit")
          .Field("UpdatedAt", &R::UpdatedAt)
          .Check("chk_canvas_free_generation_run_budgets_reserved_events", "reserved_events >= 0")
          .Check("chk_canvas_free_generation_run_budgets_observed_events", "observed_events >= 0")
          .Build());
  return schema;
}

// The unique index on campaign and workspace allows one grant per pair, so a second purchase with
// another source id cannot add a second row. The number given with an index name is the column's
// position in it, and WorkspaceID takes part in two indexes: second in the owner index, first in
// the expiry index.
const orm::Schema& CanvasFreeGrantPO::OrmSchema() {
  using R = CanvasFreeGrantPO;
  static const orm::Schema& schema = *new orm::Schema(
      orm::Declare<R>(TableName())
          .Field("ID", &R::ID, Size(96), PrimaryKey)
          .Column("grant_id")
          .Field("CampaignID", &R::CampaignID, Size(128), NotNull,
                 UniqueIndex("idx_canvas_free_grant_owner", 1))
          .Field("WorkspaceID", &R::WorkspaceID, Size(255), NotNull,
                 UniqueIndex("idx_canvas_free_grant_owner", 2),
                 Index("idx_canvas_free_grant_expiry", 1))
          .Column("ostrande_workspace_id")
          .Field("SourceType", &R::SourceType, Size(64), NotNull)
          .Field("SourceID", &R::SourceID, Size(128), NotNull)
          .Field("PaidAt", &R::PaidAt, NotNull)
          .Field("StartsAt", &R::StartsAt, NotNull)
          .Field("ExpiresAt", &R::ExpiresAt, NotNull, Index("idx_canvas_free_grant_expiry", 2))
          .Field("ConfigRevision", &R::ConfigRevision, NotNull)
          .Field("RuleHash", &R::RuleHash, Size(64), NotNull)
          .Field("RuleSnapshot", &R::RuleSnapshot)
          .Field("CreatedAt", &R::CreatedAt)
          .Build());
  return schema;
}

// The rule hash is part of the unique index, so a changed rule gets a fresh check for the same
// campaign and workspace and leaves the old row in place.
const orm::Schema& CanvasFreeEvidencePO::OrmSchema() {
  using R = CanvasFreeEvidencePO;
  // The defaults for the lease version (0), next page (1) and expected total (-1) repeat the
  // member initialisers in the record, so the two places must change together. A total of -1
  // cannot be a real count, which leaves 0 free to mean that there are no entries. The retry index
  // puts status before retry time, which suits a search for one status ordered by when it is due.
  static const orm::Schema& schema = *new orm::Schema(
      orm::Declare<R>(TableName())
          .Field("ID", &R::ID, PrimaryKey, AutoIncrement)
          .Field("CampaignID", &R::CampaignID, Size(128), NotNull,
                 UniqueIndex("idx_canvas_free_evidence_owner", 1))
          .Field("WorkspaceID", &R::WorkspaceID, Size(255), NotNull,
                 UniqueIndex("idx_canvas_free_evidence_owner", 2))
          .Column("ostrande_workspace_id")
          .Field("RuleHash", &R::RuleHash, Size(64), NotNull,
                 UniqueIndex("idx_canvas_free_evidence_owner", 3))
          .Field("Status", &R::Status, Size(32), NotNull,
                 Index("idx_canvas_free_evidence_retry", 1))
          .Field("LeaseVersion", &R::LeaseVersion, NotNull, Default("0"))
          .Field("LeaseUntil", &R::LeaseUntil)
          .Field("RetryAt", &R::RetryAt, Index("idx_canvas_free_evidence_retry", 2))
          .Field("NextPage", &R::NextPage, NotNull, Default("1"))
          .Field("ExpectedTotal", &R::ExpectedTotal, NotNull, Default("-1"))
          .Field("Candidates", &R::Candidates)
          .Field("DiagnosticCode", &R::DiagnosticCode, Size(96))
          .Field("CreatedAt", &R::CreatedAt)
          .Field("UpdatedAt", &R::UpdatedAt)
          .Build());
  return schema;
}

}  // namespace zelnor::workflow
