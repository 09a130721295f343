// The runs of agent conversations (agent_platform_runs): look-ups, creation under the
// account-deletion guard, plain and compare-and-set updates, the start and terminal transitions,
// the language-model charge and the one workflow agent result a run may accept.
//
//   Status st = CreateAgentPlatformRun(db, ctx, &run);
//   Result<bool> started = FinalizeAgentPlatformRunStart(
//       db, ctx, conv.ID, run.RunID, {"created"}, "", {{"status", "running"},
//       {"platform_session_id", "s-1"}}, {{"last_run_id", run.RunID}});
//   Result<WorkflowAgentResultAcceptance> r =
//       AcceptWorkflowAgentResultSubmission(db, ctx, run.RunID, "tool_result", payload);
//
// Every operation runs on the handle's session bound to ctx (inside the caller's transaction when
// the handle is bound to one; its own transactions then nest as savepoints). Look-ups give nullopt
// for a missing row. Compare-and-set operations answer true when exactly one row changed, and
// false without an error when their arguments are incomplete (sending nothing) or the row does not
// match. Caller maps are column name -> value; a key that is not a column of the table, or is its
// primary key, fails with orm::ErrInvalidColumn before any statement and nothing is written. "Now"
// is the session clock's time. Database errors are returned as the session reports them.
//
// Run statuses: "created", "running", "awaiting_tool_results", "canceling", "completed", "failed",
// "canceled". Active means created, running or canceling.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/database/conversations/agent/records.h"
#include "zelnor/database/database.h"
#include "zelnor/orm/args.h"

namespace zelnor::database {

// ---- look-ups (first row wins; ties by run_id)

// The run with the id as given.
Result<std::optional<AgentPlatformRunPO>> GetAgentPlatformRunByID(const Database& db,
                                                                  const Context& ctx,
                                                                  std::string_view runID);
// The run of a thread with a client run id (both as given). Blank ids, here and in the other
// look-ups, answer none without a statement (runs without a client run id store it empty).
Result<std::optional<AgentPlatformRunPO>> GetAgentPlatformRunByClientRunID(
    const Database& db, const Context& ctx, std::string_view threadID,
    std::string_view clientRunID);
// The newest run, on any thread, with the client run id (trimmed).
Result<std::optional<AgentPlatformRunPO>> GetAgentPlatformRunByClientRunIDAnyThread(
    const Database& db, const Context& ctx, std::string_view clientRunID);
// The newest run of a workflow agent node run: the one with the client run id
// "workflow-agent:<workflowRunID>:<nodeRunID>" when nodeRunID is given, else (or when there is
// none) the newest whose client run id starts with "wf:<workflowRunID>:<legacyNodeID>:a" when
// legacyNodeID is given. The ids are matched literally ("_" and "%" are no wildcards). nullopt,
// without a statement, when workflowRunID is empty or both node ids are.
Result<std::optional<AgentPlatformRunPO>> FindAgentPlatformRunByWorkflowNodeRun(
    const Database& db, const Context& ctx, std::string_view workflowRunID,
    std::string_view nodeRunID, std::string_view legacyNodeID);
// The same with no node run id and legacyNodeID = nodeID.
Result<std::optional<AgentPlatformRunPO>> FindAgentPlatformRunByWorkflowNode(
    const Database& db, const Context& ctx, std::string_view workflowRunID,
    std::string_view nodeID);
// The newest active run (created, running or canceling) of a thread.
Result<std::optional<AgentPlatformRunPO>> GetActiveAgentPlatformRunByThreadID(
    const Database& db, const Context& ctx, std::string_view threadID);

// ---- writes

// Inserts the run. Guard off, as it is. Guard on, its conversation (by ConversationID) must exist
// with the run's project and thread ("account deletion run conversation scope unavailable"
// otherwise) and the insert runs inside WithAccountDeletionRunWrite with the conversation's user
// and the run's project. A null run fails with "account deletion run is required". Zero
// CreatedAt/UpdatedAt become now, also in *run.
Status CreateAgentPlatformRun(const Database& db, const Context& ctx, AgentPlatformRunPO* run);

// Writes the columns of updates, and updated_at = now, on the run "run_id = ?" (as given); no row
// is not an error, an empty map sends nothing. A map that names continuation_context_json goes to
// updateAgentPlatformContinuation (continuation_internal.h), which keeps the run's billing
// snapshot.
Status UpdateAgentPlatformRun(const Database& db, const Context& ctx, std::string_view runID,
                              const orm::ColumnMap& updates);

// Sets status (trimmed) and updated_at on the run (trimmed id) whose status is one of
// expectedStatuses.
Result<bool> CompareAndSetAgentPlatformRunStatus(const Database& db, const Context& ctx,
                                                 std::string_view runID,
                                                 std::span<const std::string> expectedStatuses,
                                                 std::string_view status);

// Records a run's start and the caller's conversation changes in one transaction. The run
// (trimmed id) takes runUpdates when its platform session is empty, or equal to the
// platform_session_id runUpdates binds, and, when given, its status is among expectedStatuses and
// its platform status equals expectedPlatformStatus (trimmed). false, with nothing written, when
// the run does not match. The conversation (trimmed id) then takes conversationUpdates; a missing
// one fails with orm::ErrRecordNotFound and the run keeps its values. Both maps get updated_at =
// now (one instant; the caller's maps are not changed). false, sending nothing, when either map is
// empty.
Result<bool> FinalizeAgentPlatformRunStart(const Database& db, const Context& ctx,
                                           std::string_view conversationID, std::string_view runID,
                                           std::span<const std::string> expectedStatuses,
                                           std::string_view expectedPlatformStatus,
                                           const orm::ColumnMap& runUpdates,
                                           const orm::ColumnMap& conversationUpdates);

// The terminal update: updates and updated_at on the run "run_id = ?" (as given) with, when
// given, its status among expectedStatuses, unless the run carries the error code
// "deferred_pause_conflict" and is not "canceling". false for an empty map.
Result<bool> UpdateAgentPlatformRunTerminal(const Database& db, const Context& ctx,
                                            std::string_view runID,
                                            std::span<const std::string> expectedStatuses,
                                            const orm::ColumnMap& updates);

// Sets llm_charged_credit_cents = newCents (and llm_billing_state = state when not blank) on the
// run (trimmed id) that has charged expectedCents so far. false for an empty id or a negative
// amount.
Result<bool> CompareAndSetAgentPlatformRunLLMCharged(const Database& db, const Context& ctx,
                                                     std::string_view runID, int64_t expectedCents,
                                                     int64_t newCents, std::string_view state);

// Writes llm_billing_state (when state is not blank) and llm_billing_json (when evidence has a
// byte), with updated_at, on the run (trimmed id). Nothing is written, not even updated_at, when
// neither is given or the id is blank; no row is not an error.
Status UpdateAgentPlatformRunLLMBilling(const Database& db, const Context& ctx,
                                        std::string_view runID, std::string_view state,
                                        std::string_view evidence);

// The outcome of a workflow agent result submission: "accepted", "idempotent", "conflict" or
// "rejected"; the run as it stands afterwards (nullopt for missing arguments or a missing run).
struct WorkflowAgentResultAcceptance {
  std::string Outcome;
  std::optional<AgentPlatformRunPO> Run;
};

// Accepts the one workflow result of a run, in one transaction under the run's row lock:
// "rejected" for blank arguments (no statement), a missing run, a delivery mode that is NULL or
// differs from expectedMode (trimmed), or a status other than created, running and
// awaiting_tool_results; "idempotent" when the run holds an equal submission (the same bytes
// trimmed, the same JSON value, or the same non-empty source_result_hash), "conflict" when it
// holds another; else the payload is stored with workflow_result_submitted_at = now: "accepted".
// A database error rolls back and is returned (no outcome).
Result<WorkflowAgentResultAcceptance> AcceptWorkflowAgentResultSubmission(
    const Database& db, const Context& ctx, std::string_view runID, std::string_view expectedMode,
    std::string_view payload);

}  // namespace zelnor::database
