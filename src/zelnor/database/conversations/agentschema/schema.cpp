/*
 * Builds the agent tables from their records and then applies the DDL kept here as lists of text
 * pieces. One list is for every dialect, one for PostgreSQL and one for SQLite, and a small
 * joining function turns an entry into the text that is sent. The order matters: the indexes need
 * their tables, and the SQLite list needs the native generation tables that only the SQLite
 * migration creates here. The lists are built on first use and shared by all later calls.
 */
#include "zelnor/database/conversations/agentschema/schema.h"

#include <array>

#include "zelnor/base/context.h"
#include "zelnor/database/conversations/agent/records.h"
#include "zelnor/database/conversations/agentschema/schema_internal.h"
#include "zelnor/database/native/generation/records.h"
#include "zelnor/database/timeline/tasks/records.h"
#include "zelnor/orm/schema.h"

namespace zelnor::database {
namespace {

// The task table's column of the native generation batch holding the task, with its index: the
// task record leaves it out of its migration, and on SQLite this record adds it.
struct agentPlatformTaskNativeHITLTestSchema {
  // Names the key of the existing task table. The record maps only this column and the batch
  // column, so it is no substitute for the full task record.
  std::string TaskID;
  std::string ActiveNativeHITLBatchID;

  // Takes the table name from the task record, so both describe one table. The schema is built on
  // the first call and deliberately lives on the heap without being freed, which keeps the
  // returned reference valid until the process ends.
  static const orm::Schema& OrmSchema() {
    using R = agentPlatformTaskNativeHITLTestSchema;
    static const orm::Schema& schema =
        *new orm::Schema(orm::Declare<R>(std::string(TableOf<AgentPlatformTaskPO>::kTable))
                             .Field("TaskID", &R::TaskID, orm::PrimaryKey)
                             .Field("ActiveNativeHITLBatchID", &R::ActiveNativeHITLBatchID,
                                    orm::ColumnName("active_native_hitl_batch_id"), orm::Index())
                             .Build());
    return schema;
  }
};

// The indentation is part of the text sent. schema_test.cpp compares the statements character by
// character, so changing a tab here fails it.
constexpr std::string_view kAgentSchemaIndent = "\n\t\t\t";
constexpr std::string_view kAgentSchemaSQLiteIndent = "\n\t\t\t\t";

}  // namespace

// The order carries meaning. The logical-node index is dropped before it is created, because IF
// NOT EXISTS would keep an index of that name even if its definition differed. The partial unique
// indexes enforce rules on some rows only: a task may have many batches but one that is pending or
// partially approved, and many rows may hold an empty activity_id while a filled one must be
// unique. Creating such an index fails if existing rows already break its rule.
std::span<const AgentPlatformSchemaStatement> AgentPlatformSchemaStatements() {
  // The size must match the number of entries. A larger number would still compile and leave empty
  // entries at the end, each sent as an empty statement.
  static const std::array<AgentPlatformSchemaStatement,
                          14>& kStatements = *new std::array<AgentPlatformSchemaStatement, 14>{{
      {"DROP INDEX IF EXISTS idx_agent_platform_generation_approvals_logical_node_spec"},
      {"CREATE INDEX IF NOT EXISTS idx_agent_platform_generation_approvals_logical_node_spec",
       "ON agent_platform_generation_approvals(task_id, node_id, spec_hash)"},
      {"DROP INDEX IF EXISTS idx_agent_platform_generation_approvals_one_active_task"},
      {"CREATE UNIQUE INDEX IF NOT EXISTS "
       "idx_agent_platform_generation_approval_batches_one_active_task",
       "ON agent_platform_generation_approval_batches(task_id) WHERE status IN "
       "('pending','partially_approved')"},
      {"CREATE UNIQUE INDEX IF NOT EXISTS idx_agent_platform_generation_approval_batches_activity",
       "ON agent_platform_generation_approval_batches(activity_id) WHERE activity_id <> ''"},
      {"CREATE UNIQUE INDEX IF NOT EXISTS idx_agent_platform_generation_approvals_batch_member",
       "ON agent_platform_generation_approvals(batch_id, node_id, spec_hash) WHERE batch_id <> ''"},
      {"CREATE UNIQUE INDEX IF NOT EXISTS "
       "idx_agent_platform_generation_approvals_activity_nonempty",
       "ON agent_platform_generation_approvals(activity_id) WHERE activity_id <> ''"},
      {"CREATE UNIQUE INDEX IF NOT EXISTS idx_agent_platform_questions_asked_tool",
       "ON agent_platform_questions(asked_run_id, tool_call_id)"},
      {"CREATE UNIQUE INDEX IF NOT EXISTS idx_agent_platform_questions_one_active_task",
       "ON agent_platform_questions(task_id) WHERE status = 'awaiting_user'"},
      {"CREATE UNIQUE INDEX IF NOT EXISTS idx_agent_platform_questions_client_answer",
       "ON agent_platform_questions(client_answer_id)",
       "WHERE client_answer_id IS NOT NULL AND client_answer_id <> ''"},
      {"CREATE INDEX IF NOT EXISTS idx_agent_platform_task_commands_pending",
       "ON agent_platform_task_commands(next_attempt_at, created_at)",
       "WHERE status IN ('pending', 'processing')"},
      {"CREATE INDEX IF NOT EXISTS idx_agent_platform_task_commands_non_succeeded",
       "ON agent_platform_task_commands(command_type, COALESCE(next_attempt_at, updated_at) ASC, "
       "command_id ASC)",
       "WHERE status IN ('pending', 'processing', 'failed')"},
      {"CREATE INDEX IF NOT EXISTS idx_agent_platform_queued_runs_thread_pending",
       "ON agent_platform_queued_runs(thread_id, sort_order ASC, created_at ASC)",
       "WHERE status IN ('pending', 'starting')"},
      {"CREATE INDEX IF NOT EXISTS idx_agent_platform_runs_active_updated",
       "ON agent_platform_runs(updated_at, run_id)",
       "WHERE status IN ('created', 'running', 'canceling')"},
  }};
  return kStatements;
}

// IF NOT EXISTS looks at the name alone, so a changed expression would not reach a database that
// already has this object. The planner gets figures from it only once the table has been analyzed.
std::span<const AgentPlatformSchemaStatement> agentPlatformPostgresSchemaStatements() {
  // The share of runs without a native start, which the recovery scan's legacy owner asks for:
  // without it the planner guesses a tiny share, and a page sorts every later active run instead
  // of walking the active runs' index.
  static const std::array<AgentPlatformSchemaStatement, 1>& kStatements =
      *new std::array<AgentPlatformSchemaStatement, 1>{{
          {"CREATE STATISTICS IF NOT EXISTS stat_agent_platform_runs_native_start",
           "ON (continuation_context_json -> 'native_protocol_start')", "FROM agent_platform_runs"},
      }};
  return kStatements;
}

// All five are partial unique indexes on the native generation batches. The first allows one batch
// per task in the five listed statuses, so a batch leaving them frees its task. The others skip
// empty strings: two batches with an empty authorization_id can coexist, two with the same filled
// one cannot.
std::span<const AgentPlatformSchemaStatement> agentPlatformSQLiteSchemaStatements() {
  static const std::array<AgentPlatformSchemaStatement,
                          5>& kStatements = *new std::array<AgentPlatformSchemaStatement, 5>{{
      {"CREATE UNIQUE INDEX IF NOT EXISTS idx_agent_platform_native_generation_one_active_task",
       "ON agent_platform_native_generation_batches(task_id)",
       "WHERE status IN ('prepared', 'pending', 'submitting', 'approved', 'executing')"},
      {"CREATE UNIQUE INDEX IF NOT EXISTS idx_agent_platform_native_generation_authorize_tool",
       "ON agent_platform_native_generation_batches(platform_conversation_id, "
       "authorize_tool_call_id)",
       "WHERE authorize_tool_call_id <> ''"},
      {"CREATE UNIQUE INDEX IF NOT EXISTS idx_agent_platform_native_generation_execute_tool",
       "ON agent_platform_native_generation_batches(platform_conversation_id, "
       "execute_tool_call_id)",
       "WHERE execute_tool_call_id <> ''"},
      {"CREATE UNIQUE INDEX IF NOT EXISTS idx_agent_platform_native_generation_workflow_client_run",
       "ON agent_platform_native_generation_batches(workflow_client_run_id)",
       "WHERE workflow_client_run_id <> ''"},
      {"CREATE UNIQUE INDEX IF NOT EXISTS idx_agent_platform_native_generation_authorization",
       "ON agent_platform_native_generation_batches(authorization_id)",
       "WHERE authorization_id <> ''"},
  }};
  return kStatements;
}

// Puts the indent between pieces, never before the first or after the last: "A", "B" and "C" give
// A, indent, B, indent, C. A single piece, such as a DROP, comes out unchanged, and no pieces give
// an empty text. The separator is needed, since the pieces carry no space at their ends.
std::string AgentPlatformSchemaStatementText(const AgentPlatformSchemaStatement& pieces,
                                             std::string_view indent) {
  std::string text;
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) text += indent;
    text += pieces[i];
  }
  return text;
}

Status EnsureAgentPlatformTables(const Database& db) {
  const Context ctx = Context::Background();
  // Comes first because every index statement below names one of these tables.
  Status migrated = db.DB.AutoMigrate<
      AgentPlatformConversationPO, AgentPlatformRunPO, AgentPlatformToolCallStatePO,
      AgentPlatformToolCallFramePO, AgentPlatformMessagePO, WorkflowAgentNodeOutputVersionPO,
      WorkflowAgentNodeFollowupRequestPO, AgentPlatformMessageFeedbackPO, AgentPlatformTaskPO,
      AgentPlatformActivityPO, AgentPlatformActivityEventPO, AgentPlatformQuestionPO,
      AgentPlatformGenerationApprovalBatchPO, AgentPlatformGenerationApprovalBatchDecisionPO,
      AgentPlatformGenerationApprovalPO, AgentPlatformGenerationApprovalSessionModePO,
      AgentPlatformGenerationApprovalSessionModeCommandPO, AgentPlatformTaskCommandPO,
      AgentPlatformQueuedRunPO>(ctx);
  if (!migrated) return Fail(migrated.error());
  // Runs after the task record has been migrated, so that the batch column is added to that table,
  // and before the SQLite statements, whose indexes are all on the native generation batches.
  if (db.DB.Dialect() == orm::kSqlite) {
    Status extra = db.DB.AutoMigrate<agentPlatformTaskNativeHITLTestSchema,
                                     AgentPlatformNativeGenerationBatchPO,
                                     AgentPlatformNativeGenerationMemberPO>(ctx);
    if (!extra) return Fail(extra.error());
  }
  for (const AgentPlatformSchemaStatement& statement : AgentPlatformSchemaStatements()) {
    // Each statement is its own Exec. The returned number is ignored; only success matters for
    // DDL.
    Result<int64_t> n =
        db.DB.Exec(ctx, AgentPlatformSchemaStatementText(statement, kAgentSchemaIndent));
    if (!n) return Fail(n.error());
  }
  if (db.DB.Dialect() == orm::kPostgres) {
    for (const AgentPlatformSchemaStatement& statement : agentPlatformPostgresSchemaStatements()) {
      Result<int64_t> n =
          db.DB.Exec(ctx, AgentPlatformSchemaStatementText(statement, kAgentSchemaIndent));
      if (!n) return Fail(n.error());
    }
  }
  // A separate check from the one above, because the shared statements have to run between the
  // SQLite migration and the SQLite indexes.
  if (db.DB.Dialect() == orm::kSqlite) {
    for (const AgentPlatformSchemaStatement& statement : agentPlatformSQLiteSchemaStatements()) {
      Result<int64_t> n =
          db.DB.Exec(ctx, AgentPlatformSchemaStatementText(statement, kAgentSchemaSQLiteIndent));
      if (!n) return Fail(n.error());
    }
  }
  return Ok();
}

}  // namespace zelnor::database
