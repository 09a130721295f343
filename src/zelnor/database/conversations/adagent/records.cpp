/*
 * Maps three ad agent records onto their columns, keys and indexes, and holds two SQL scripts that
 * build schedule indexes on an existing table. Each OrmSchema call returns one process-wide
 * schema, built from its field list on first use and then shared by reference. The due and pending
 * indexes are described twice, in the SQL and in the field list, so a change to either has to be
 * made in both places. The two workspace listing indexes exist in the SQL alone.
 */
#include "zelnor/database/conversations/adagent/records.h"

#include <string>

namespace zelnor::database {

// Each DROP comes before its CREATE because a plain CREATE INDEX fails when the name is taken,
// while IF NOT EXISTS would keep an index of the old shape. With runtime_scope and enabled fixed
// by equality, entries follow (next_run_at, id): schedules a and b both due at 09:00 come out as
// a, b with no sort.
const std::string_view kAdAgentScheduleDueIndexesSQL =
    R"sql(-- The runner's due listing: each branch reads its due schedules in (due time, id) order.
DROP INDEX IF EXISTS idx_ad_agent_schedule_due;
CREATE INDEX idx_ad_agent_schedule_due
  ON ad_agent_schedules (runtime_scope, enabled, next_run_at, id);
DROP INDEX IF EXISTS idx_ad_agent_schedule_pending;
CREATE INDEX idx_ad_agent_schedule_pending
  ON ad_agent_schedules (runtime_scope, pending_at, id) WHERE pending_at IS NOT NULL;
)sql";

// IF NOT EXISTS compares the name and not the columns, so a changed column list needs a DROP or a
// new name to take effect. A query can use a partial index when its own conditions imply the
// index's WHERE, so the listing must keep the same tests. The legacy index counts NULL and ''
// alike as no public id. A live row with a NULL public id is in both indexes; one with a public id
// is in the public index alone.
const std::string_view kAdAgentScheduleWorkspacePageIndexesSQL =
    R"sql(-- The workspace listing: each branch reads its rows in (project_id, id) order.
CREATE INDEX IF NOT EXISTS idx_ad_agent_schedule_workspace_public
  ON ad_agent_schedules (user_id, runtime_scope, ostrande_workspace_id, project_id, id)
  WHERE deleted_at IS NULL;
CREATE INDEX IF NOT EXISTS idx_ad_agent_schedule_workspace_legacy
  ON ad_agent_schedules (user_id, runtime_scope, workspace_id, project_id, id)
  WHERE deleted_at IS NULL AND (ostrande_workspace_id IS NULL OR ostrande_workspace_id = '');
)sql";

// The number given to Index and UniqueIndex is the column's place in that index, whatever the
// order of the fields here: RuntimeScope 1, Enabled 2, NextRunAt 3 and ID 4 make (runtime_scope,
// enabled, next_run_at, id). The unique request index lets one RequestID recur in another thread
// but not twice in the same scope, user, project and thread. It leaves out deleted_at, so a
// soft-deleted schedule still holds its request id.
const orm::Schema& AdAgentSchedulePO::OrmSchema() {
  using R = AdAgentSchedulePO;
  // The schema is allocated and never deleted, so a reference to it stays valid even during static
  // destruction at exit. C++ runs the initialiser once, also when several threads make the first
  // call together.
  static const orm::Schema& schema = *new orm::Schema(
      orm::Declare<R>(std::string(TableName()))
          // The id ends the due index: the due listing's ties on next_run_at are read in id
          // order from the index, not gathered and sorted.
          .Field("ID", &R::ID, orm::PrimaryKey, orm::Size(36),
                 orm::Index("idx_ad_agent_schedule_due", 4))
          .Field("UserID", &R::UserID, orm::NotNull,
                 orm::UniqueIndex("idx_ad_agent_schedule_request", 2),
                 orm::Index("idx_ad_agent_schedule_owner", 1))
          .Field("WorkspaceID", &R::WorkspaceID, orm::Size(255), orm::NotNull)
          .Field("OstrandeWorkspaceID", &R::OstrandeWorkspaceID, orm::Size(255))
          .Field("ProjectID", &R::ProjectID, orm::Size(255), orm::NotNull,
                 orm::UniqueIndex("idx_ad_agent_schedule_request", 3),
                 orm::Index("idx_ad_agent_schedule_owner", 2))
          .Field("ThreadID", &R::ThreadID, orm::Size(255), orm::NotNull,
                 orm::UniqueIndex("idx_ad_agent_schedule_request", 4))
          .Field("RuntimeScope", &R::RuntimeScope, orm::Size(255), orm::NotNull,
                 orm::UniqueIndex("idx_ad_agent_schedule_request", 1),
                 orm::Index("idx_ad_agent_schedule_due", 1),
                 orm::Index("idx_ad_agent_schedule_lease", 1))
          .Field("Name", &R::Name, orm::Size(255), orm::NotNull)
          .Field("Prompt", &R::Prompt, orm::SqlType("text"), orm::NotNull)
          .Field("TargetConfigJSON", &R::TargetConfigJSON, orm::ColumnName("target_config_json"),
                 orm::NotNull)
          .Field("ScheduleConfigJSON", &R::ScheduleConfigJSON,
                 orm::ColumnName("schedule_config_json"), orm::NotNull)
          .Field("RoutingJSON", &R::RoutingJSON, orm::ColumnName("routing_json"), orm::NotNull)
          .Field("TextModel", &R::TextModel, orm::Size(255), orm::NotNull)
          .Field("RequestID", &R::RequestID, orm::Size(128), orm::NotNull,
                 orm::UniqueIndex("idx_ad_agent_schedule_request", 5))
          .Field("RequestHash", &R::RequestHash, orm::Size(128), orm::NotNull)
          .Field("Revision", &R::Revision, orm::NotNull, orm::Default("1"), orm::InsertZero)
          .Field("Enabled", &R::Enabled, orm::NotNull, orm::Index("idx_ad_agent_schedule_due", 2))
          .Field("NextRunAt", &R::NextRunAt, orm::Index("idx_ad_agent_schedule_due", 3))
          .Field("PendingAt", &R::PendingAt)
          .Field("PendingRunID", &R::PendingRunID, orm::Size(128), orm::NotNull, orm::Default("''"),
                 orm::InsertZero)
          .Field("LastRunID", &R::LastRunID, orm::Size(128), orm::NotNull, orm::Default("''"),
                 orm::InsertZero)
          .Field("LastTaskID", &R::LastTaskID, orm::Size(128), orm::NotNull, orm::Default("''"),
                 orm::InsertZero)
          .Field("LastStatus", &R::LastStatus, orm::Size(64), orm::NotNull, orm::Default("''"),
                 orm::InsertZero)
          .Field("LastErrorCode", &R::LastErrorCode, orm::Size(128), orm::NotNull,
                 orm::Default("''"), orm::InsertZero)
          .Field("LastFireAt", &R::LastFireAt)
          .Field("LeaseToken", &R::LeaseToken, orm::Size(36), orm::NotNull, orm::Default("''"),
                 orm::InsertZero)
          .Field("LeaseUntil", &R::LeaseUntil, orm::Index("idx_ad_agent_schedule_lease", 2))
          .Field("CreatedAt", &R::CreatedAt, orm::NotNull)
          .Field("UpdatedAt", &R::UpdatedAt, orm::NotNull)
          .Field("DeletedAt", &R::DeletedAt, orm::Index("idx_ad_agent_schedule_owner", 3))
          // The runner's pending firings in due order: the due index serves the schedules
          // without one.
          .AddIndex({.name = "idx_ad_agent_schedule_pending",
                     .columns = {"runtime_scope", "pending_at", "id"},
                     .where = "pending_at IS NOT NULL"})
          .Build());
  return schema;
}

// Declared with no table name, key or index, since it receives selected columns of another store's
// table and describes no table of its own.
const orm::Schema& AdAgentScheduleHistoryRun::OrmSchema() {
  using R = AdAgentScheduleHistoryRun;
  static const orm::Schema& schema =
      *new orm::Schema(orm::Declare<R>()
                           .Field("RunID", &R::RunID)
                           .Field("ProjectID", &R::ProjectID)
                           .Field("ThreadID", &R::ThreadID)
                           .Field("ClientRunID", &R::ClientRunID)
                           .Field("ContinuationContextJSON", &R::ContinuationContextJSON,
                                  orm::ColumnName("continuation_context_json"))
                           .Build());
  return schema;
}

// The unique index over (task, request, version) keeps the choice of the highest version
// unambiguous: versions 1 and 2 of one request can coexist, a second version 2 is refused.
// DecisionsJSON, ReceiptJSON and ConfirmedAt lack NotNull, so a row can exist before it is decided
// and confirmed.
const orm::Schema& AdAgentGenerationRevisionPO::OrmSchema() {
  using R = AdAgentGenerationRevisionPO;
  // PostgreSQL's jsonb keeps the parsed value and not the text, so key order and spacing may
  // differ when a column is read back; compare values, not bytes.
  static const orm::Schema& schema =
      *new orm::Schema(orm::Declare<R>(std::string(TableName()))
                           .Field("ProposalID", &R::ProposalID, orm::PrimaryKey)
                           .Field("TaskID", &R::TaskID, orm::NotNull,
                                  orm::UniqueIndex("ad_generation_action_version", 1))
                           .Field("RequestID", &R::RequestID, orm::NotNull,
                                  orm::UniqueIndex("ad_generation_action_version", 2))
                           .Field("Version", &R::Version, orm::NotNull,
                                  orm::UniqueIndex("ad_generation_action_version", 3))
                           .Field("RunID", &R::RunID, orm::NotNull)
                           .Field("ParentSessionID", &R::ParentSessionID, orm::NotNull)
                           .Field("EffectiveRequestID", &R::EffectiveRequestID, orm::NotNull)
                           .Field("SourceJSON", &R::SourceJSON, orm::ColumnName("source_json"),
                                  orm::SqlType("jsonb"), orm::NotNull)
                           .Field("PayloadJSON", &R::PayloadJSON, orm::ColumnName("payload_json"),
                                  orm::SqlType("jsonb"), orm::NotNull)
                           .Field("DecisionsJSON", &R::DecisionsJSON,
                                  orm::ColumnName("decisions_json"), orm::SqlType("jsonb"))
                           .Field("ReceiptJSON", &R::ReceiptJSON, orm::ColumnName("receipt_json"),
                                  orm::SqlType("jsonb"))
                           .Field("CreatedAt", &R::CreatedAt, orm::NotNull)
                           .Field("ExpiresAt", &R::ExpiresAt, orm::NotNull)
                           .Field("ConfirmedAt", &R::ConfirmedAt)
                           .Build());
  return schema;
}

}  // namespace zelnor::database
