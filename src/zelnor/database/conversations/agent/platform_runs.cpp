/*
 * Reads and writes agent run rows. The look-ups return an empty optional when no row matches and
 * keep errors for failed queries. Most writes that depend on the run's present state put that
 * state in the WHERE clause and report through the affected row count whether they took effect, so
 * callers must read the bool as well as the error. Work that needs more than one statement, such
 * as binding a run and its conversation together or accepting a workflow result, runs in a
 * transaction.
 */
#include "zelnor/database/conversations/agent/platform_runs.h"

#include <string>
#include <utility>
#include <vector>

#include "zelnor/base/json/reader.h"
#include "zelnor/base/json/schema.h"
#include "zelnor/base/json/value.h"
#include "zelnor/base/strings.h"
#include "zelnor/database/accounts/accountdeletion/guard.h"
#include "zelnor/database/caller_id.h"
#include "zelnor/database/conversations/agent/continuation.h"
#include "zelnor/database/conversations/agent/continuation_internal.h"
#include "zelnor/database/conversations/agent/conversations.h"
#include "zelnor/database/id_lists.h"
#include "zelnor/database/publishing/templaterecords/state.h"
#include "zelnor/orm/errors.h"
#include "zelnor/orm/session.h"

namespace zelnor::database {
namespace {

// A run with this error code is closed to UpdateAgentPlatformRunTerminal unless its status is
// kRunCanceling.
constexpr std::string_view kRunDeferredPauseConflict = "deferred_pause_conflict";
constexpr std::string_view kRunCanceling = "canceling";

Result<std::optional<AgentPlatformRunPO>> runFirst(const Context& ctx,
                                                   const orm::Query<AgentPlatformRunPO>& q) {
  return q.FirstOrNone(ctx);
}

// The session id a start update binds: platform_session_id when it is non-blank text, trimmed.
std::string runBoundSession(const orm::ColumnMap& updates) {
  // Arguments that aren't plain text values are passed over, so they bind no session; the caller
  // then treats the update like one that names none.
  for (const auto& [column, arg] : updates.items()) {
    if (column != "platform_session_id" || arg.kind() != orm::Arg::Kind::kValue) continue;
    if (arg.value().kind() != orm::Value::Kind::kText) continue;
    return std::string(TrimSpace(arg.value().text()));
  }
  return std::string();
}

// A JSON value read with Go's rule for repeated keys (the last wins, as in jsonb).
std::optional<json::Value> runParseSubmission(std::string_view text) {
  // With this option {"a":1,"a":2} reads as {"a":2}, which matches what a jsonb column would have
  // kept of the same text.
  json::ReadOptions options;
  options.duplicates = json::Duplicates::kLastWins;
  Result<json::Value> v = json::Parse(text, options);
  if (!v) return std::nullopt;
  return std::move(*v);
}

// The trimmed source_result_hash of a submission object; empty when there is none.
std::string runSourceResultHash(const json::Value& v) {
  if (!v.IsObject()) return std::string();
  const json::Value* hash = v.Find("source_result_hash");
  if (hash == nullptr || !hash->IsString()) return std::string();
  return std::string(TrimSpace(hash->AsString()));
}

// Whether payload replays the stored submission: the same bytes once trimmed, the same JSON value
// (the column is jsonb, which the database renders anew), or the same non-empty
// source_result_hash.
bool runSameSubmission(std::string_view stored, std::string_view payload) {
  // The cheapest test comes first, and it also lets identical text match when it isn't valid JSON.
  // Past this point, text that doesn't parse on either side counts as different.
  if (TrimSpace(stored) == TrimSpace(payload)) return true;
  std::optional<json::Value> a = runParseSubmission(stored);
  std::optional<json::Value> b = runParseSubmission(payload);
  if (!a || !b) return false;
  if (json::JsonEqual(*a, *b)) return true;
  if (!a->IsObject() || !b->IsObject()) return false;
  const std::string hash = runSourceResultHash(*a);
  // Two objects without a hash both yield an empty string, so the emptiness check keeps them from
  // matching each other. With hash "h1" on both sides, the other fields may differ and it is still
  // a replay.
  return !hash.empty() && hash == runSourceResultHash(*b);
}

// The statuses in which a run can still take a result; in any other one
// AcceptWorkflowAgentResultSubmission rejects it.
bool runAcceptsWorkflowResult(std::string_view status) {
  status = TrimSpace(status);
  return status == "created" || status == "running" || status == "awaiting_tool_results";
}

}  // namespace

// ---- look-ups

Result<std::optional<AgentPlatformRunPO>> GetAgentPlatformRunByID(const Database& db,
                                                                  const Context& ctx,
                                                                  std::string_view runID) {
  if (BlankID(runID)) return std::optional<AgentPlatformRunPO>();
  return runFirst(ctx, db.DB.Model<AgentPlatformRunPO>().Where("run_id = ?", runID));
}

// Thread and client run id together are unique, so at most one row can match and no order is
// needed.
Result<std::optional<AgentPlatformRunPO>> GetAgentPlatformRunByClientRunID(
    const Database& db, const Context& ctx, std::string_view threadID,
    std::string_view clientRunID) {
  // A run started without a client run id stores it empty.
  if (BlankID(threadID) || BlankID(clientRunID)) return std::optional<AgentPlatformRunPO>();
  return runFirst(ctx, db.DB.Model<AgentPlatformRunPO>().Where(
                           "thread_id = ? AND client_run_id = ?", threadID, clientRunID));
}

// The same client run id may exist in several threads, since it is unique only within one. The
// newest run wins.
Result<std::optional<AgentPlatformRunPO>> GetAgentPlatformRunByClientRunIDAnyThread(
    const Database& db, const Context& ctx, std::string_view clientRunID) {
  // Every thread may hold one run with an empty client run id: a blank id names none of them.
  if (BlankID(clientRunID)) return std::optional<AgentPlatformRunPO>();
  return runFirst(ctx, db.DB.Model<AgentPlatformRunPO>()
                           .Where("client_run_id = ?", TrimSpace(clientRunID))
                           .Order("created_at DESC"));
}

// Tries the exact key of the node run first, then the older key built from the node id. For
// workflow run "w1", node run "n7" and node "gen" it looks for "workflow-agent:w1:n7", then for
// client run ids that begin with "wf:w1:gen:a". A failed first query ends the search instead of
// falling back.
Result<std::optional<AgentPlatformRunPO>> FindAgentPlatformRunByWorkflowNodeRun(
    const Database& db, const Context& ctx, std::string_view workflowRunID,
    std::string_view nodeRunID, std::string_view legacyNodeID) {
  if (workflowRunID.empty() || (nodeRunID.empty() && legacyNodeID.empty())) {
    return std::optional<AgentPlatformRunPO>();
  }
  if (!nodeRunID.empty()) {
    const std::string clientRunID =
        "workflow-agent:" + std::string(workflowRunID) + ":" + std::string(nodeRunID);
    Result<std::optional<AgentPlatformRunPO>> run =
        runFirst(ctx, db.DB.Model<AgentPlatformRunPO>()
                          .Where("client_run_id = ?", clientRunID)
                          .Order("created_at DESC"));
    if (!run) return Fail(run.error());
    if (run->has_value()) return run;
  }
  // The pattern leaves the end open, so "wf:w1:gen:a1" and "wf:w1:gen:a2" both match and the order
  // by created_at picks the later one. The ESCAPE clause names the backslash explicitly, as SQLite
  // has no default escape character.
  if (!legacyNodeID.empty()) {
    // The ids are escaped: node "gen_1" must not find the run of node "genX1".
    const std::string pattern = "wf:" + templateSearchLikeEscaper.Replace(workflowRunID) + ":" +
                                templateSearchLikeEscaper.Replace(legacyNodeID) + ":a%";
    Result<std::optional<AgentPlatformRunPO>> run =
        runFirst(ctx, db.DB.Model<AgentPlatformRunPO>()
                          .Where("client_run_id LIKE ? ESCAPE '\\'", pattern)
                          .Order("created_at DESC"));
    if (!run) return Fail(run.error());
    if (run->has_value()) return run;
  }
  return std::optional<AgentPlatformRunPO>();
}

// An empty node run id skips the exact look-up, so only the older "wf:" key is searched.
Result<std::optional<AgentPlatformRunPO>> FindAgentPlatformRunByWorkflowNode(
    const Database& db, const Context& ctx, std::string_view workflowRunID,
    std::string_view nodeID) {
  return FindAgentPlatformRunByWorkflowNodeRun(db, ctx, workflowRunID, "", nodeID);
}

// Active here means created, running or canceling; a run in awaiting_tool_results isn't returned.
// Where several match, the newest is taken.
Result<std::optional<AgentPlatformRunPO>> GetActiveAgentPlatformRunByThreadID(
    const Database& db, const Context& ctx, std::string_view threadID) {
  return runFirst(ctx, db.DB.Model<AgentPlatformRunPO>()
                           .Where("thread_id = ? AND ?", threadID,
                                  IDIn(db.DB, "status",
                                       std::vector<std::string>{"created", "running", "canceling"}))
                           .Order("created_at DESC"));
}

// ---- writes

Status CreateAgentPlatformRun(const Database& db, const Context& ctx, AgentPlatformRunPO* run) {
  if (run == nullptr) return Error::New("account deletion run is required");
  // With the guards off the run is inserted as it is, without looking at its conversation. With
  // them on, the conversation must exist and agree with the run on project and thread, because its
  // UserID is the account the guarded write is made for.
  if (!db.AccountDeletionGuardsEnabled()) return db.DB.Create(ctx, run);
  Result<std::optional<AgentPlatformConversationPO>> conv =
      GetAgentPlatformConversationByID(db, ctx, run->ConversationID);
  if (!conv) return Fail(conv.error());
  if (!conv->has_value() || (*conv)->ProjectID != run->ProjectID ||
      (*conv)->ThreadID != run->ThreadID) {
    return Error::New("account deletion run conversation scope unavailable");
  }
  // The insert has to use the tx passed in, not db, or it would run outside the guarded write.
  return WithAccountDeletionRunWrite(
      db, ctx, (*conv)->UserID, run->ProjectID,
      [&](const Database& tx) -> Status { return tx.DB.Create(ctx, run); });
}

// Unconditional update by run id. An empty map does nothing and leaves updated_at alone; a run id
// that matches no row still gives Ok, as the row count isn't looked at.
Status UpdateAgentPlatformRun(const Database& db, const Context& ctx, std::string_view runID,
                              const orm::ColumnMap& updates) {
  if (updates.empty()) return Ok();
  orm::ColumnMap set = updates;
  set.Set("updated_at", db.DB.Now());
  // A change to the continuation context takes its own path, and the whole set goes with it, so
  // the other columns and updated_at aren't written separately.
  if (set.Has("continuation_context_json")) {
    return updateAgentPlatformContinuation(db, ctx, runID, set);
  }
  Result<int64_t> n =
      db.DB.Model<AgentPlatformRunPO>().Where("run_id = ?", runID).Updates(ctx, set);
  if (!n) return Fail(n.error());
  return Ok();
}

// Moves a run to a new status only from one of the expected ones. False means that nothing was
// changed: a blank argument, an empty list, an unknown run or a status outside the list.
Result<bool> CompareAndSetAgentPlatformRunStatus(const Database& db, const Context& ctx,
                                                 std::string_view runID,
                                                 std::span<const std::string> expectedStatuses,
                                                 std::string_view status) {
  const std::string_view id = TrimSpace(runID);
  const std::string_view next = TrimSpace(status);
  if (id.empty() || next.empty() || expectedStatuses.empty()) return false;
  // The check and the write are one statement, so nothing can slip in between. If two callers move
  // a run from created to running and both expect only created, one gets true and the other false.
  Result<int64_t> n =
      db.DB.Model<AgentPlatformRunPO>()
          .Where("run_id = ? AND ?", id, IDIn(db.DB, "status", expectedStatuses))
          .UpdateColumns(ctx, orm::ColumnMap{{"status", next}, {"updated_at", db.DB.Now()}});
  if (!n) return Fail(n.error());
  return *n == 1;
}

// Binds a started run and its conversation in one transaction: either both rows are updated or
// neither is. False means that an update map was empty or the run no longer met the expected
// state; a conversation that can't be found is an error instead.
Result<bool> FinalizeAgentPlatformRunStart(const Database& db, const Context& ctx,
                                           std::string_view conversationID, std::string_view runID,
                                           std::span<const std::string> expectedStatuses,
                                           std::string_view expectedPlatformStatus,
                                           const orm::ColumnMap& runUpdates,
                                           const orm::ColumnMap& conversationUpdates) {
  if (runUpdates.empty() || conversationUpdates.empty()) return false;
  // Both maps are checked before the transaction opens, so a refused column is reported with
  // nothing written.
  if (Status st = checkAgentPlatformUpdateColumns(AgentPlatformRunPO::OrmSchema(), runUpdates);
      !st) {
    return Fail(st.error());
  }
  if (Status st = checkAgentPlatformUpdateColumns(AgentPlatformConversationPO::OrmSchema(),
                                                  conversationUpdates);
      !st) {
    return Fail(st.error());
  }
  // One time serves both rows, so their updated_at values agree.
  const Time now = db.DB.Now();
  orm::ColumnMap runSet = runUpdates;
  runSet.Set("updated_at", now);
  orm::ColumnMap convSet = conversationUpdates;
  convSet.Set("updated_at", now);

  const std::string runKey(TrimSpace(runID));
  const std::string convKey(TrimSpace(conversationID));
  const std::string session = runBoundSession(runSet);
  const std::string_view platformStatus = TrimSpace(expectedPlatformStatus);

  return db.DB.Transaction<bool>(ctx, [&](orm::Session& tx) -> Result<bool> {
    orm::Query<AgentPlatformRunPO> q = tx.Model<AgentPlatformRunPO>().Where("run_id = ?", runKey);
    // A run may be bound once, or again to the same session. Updates carrying "s1" match a run
    // with no session or with "s1", but not one holding "s2". Updates without a session match only
    // a run that is still unbound.
    if (!session.empty()) {
      q.Where(
          "(platform_session_id IS NULL OR platform_session_id = '' OR platform_session_id = ?)",
          session);
    } else {
      q.Where("(platform_session_id IS NULL OR platform_session_id = '')");
    }
    // An empty status list or a blank platform status adds no condition, so it means that any
    // value will do, not that none will.
    if (!expectedStatuses.empty()) q.Where("?", IDIn(tx, "status", expectedStatuses));
    if (!platformStatus.empty()) q.Where("platform_status = ?", platformStatus);
    Result<int64_t> runs = q.Updates(ctx, runSet);
    if (!runs) return Fail(runs.error());
    if (*runs != 1) return false;  // another session, status or platform status: nothing written
    Result<int64_t> convs =
        tx.Model<AgentPlatformConversationPO>().Where("id = ?", convKey).Updates(ctx, convSet);
    // Leaving with an error is what rolls the transaction back. Returning false here would commit
    // the run's update without its conversation.
    if (!convs) return Fail(convs.error());
    if (*convs != 1) return Fail(orm::ErrRecordNotFound);  // undoes the run's update
    return true;
  });
}

// Writes the closing columns of a run if it is still open to them, and tells by the bool whether
// it did. An empty update map gives false without a query.
Result<bool> UpdateAgentPlatformRunTerminal(const Database& db, const Context& ctx,
                                            std::string_view runID,
                                            std::span<const std::string> expectedStatuses,
                                            const orm::ColumnMap& updates) {
  if (updates.empty()) return false;
  orm::ColumnMap set = updates;
  set.Set("updated_at", db.DB.Now());
  // The NULL test is needed because NULL <> 'x' isn't true in SQL, and runs without an error code
  // would otherwise never match. A running run with the error code deferred_pause_conflict is left
  // alone; the same run in canceling can be closed.
  orm::Query<AgentPlatformRunPO> q =
      db.DB.Model<AgentPlatformRunPO>()
          .Where("run_id = ?", runID)
          .Where("(error_code <> ? OR error_code IS NULL OR status = ?)", kRunDeferredPauseConflict,
                 kRunCanceling);
  // This narrows the match further and doesn't replace the condition above: a run has to pass
  // both.
  if (!expectedStatuses.empty()) q.Where("?", IDIn(db.DB, "status", expectedStatuses));
  Result<int64_t> n = q.Updates(ctx, set);
  if (!n) return Fail(n.error());
  return *n == 1;
}

// Replaces the charged amount only if it is still the one the caller read. Going from 120 to 150
// succeeds while the row holds 120; if another charge has made it 130, the result is false and the
// caller has to read again before working out a new sum.
Result<bool> CompareAndSetAgentPlatformRunLLMCharged(const Database& db, const Context& ctx,
                                                     std::string_view runID, int64_t expectedCents,
                                                     int64_t newCents, std::string_view state) {
  const std::string_view id = TrimSpace(runID);
  if (id.empty() || expectedCents < 0 || newCents < 0) return false;
  orm::ColumnMap set{{"llm_charged_credit_cents", newCents}, {"updated_at", db.DB.Now()}};
  // A blank state keeps the stored billing state; the amount is still written.
  if (const std::string_view s = TrimSpace(state); !s.empty()) set.Set("llm_billing_state", s);
  Result<int64_t> n = db.DB.Model<AgentPlatformRunPO>()
                          .Where("run_id = ? AND llm_charged_credit_cents = ?", id, expectedCents)
                          .UpdateColumns(ctx, set);
  if (!n) return Fail(n.error());
  return *n == 1;
}

// Records billing state and evidence without comparing the old values. Blank parts are left as
// stored, and neither a blank id nor an unknown run is an error.
Status UpdateAgentPlatformRunLLMBilling(const Database& db, const Context& ctx,
                                        std::string_view runID, std::string_view state,
                                        std::string_view evidence) {
  const std::string_view id = TrimSpace(runID);
  if (id.empty()) return Ok();
  orm::ColumnMap set;
  if (const std::string_view s = TrimSpace(state); !s.empty()) set.Set("llm_billing_state", s);
  if (!evidence.empty()) set.Set("llm_billing_json", orm::Json(std::string(evidence)));
  // Tested before updated_at is added; afterwards the set could no longer be empty, and a call
  // with nothing to record would still touch the row.
  if (set.empty()) return Ok();
  set.Set("updated_at", db.DB.Now());
  Result<int64_t> n =
      db.DB.Model<AgentPlatformRunPO>().Where("run_id = ?", id).UpdateColumns(ctx, set);
  if (!n) return Fail(n.error());
  return Ok();
}

// Stores the first result submitted for a run and sorts out later ones. The outcome is "accepted"
// when the payload was stored, "idempotent" when it repeats the stored one, "conflict" when it
// differs, and "rejected" when the run can't take it. These are all successful results; an error
// means that the database work failed.
Result<WorkflowAgentResultAcceptance> AcceptWorkflowAgentResultSubmission(
    const Database& db, const Context& ctx, std::string_view runID, std::string_view expectedMode,
    std::string_view payload) {
  const std::string_view id = TrimSpace(runID);
  const std::string_view mode = TrimSpace(expectedMode);
  if (id.empty() || mode.empty() || payload.empty()) {
    return WorkflowAgentResultAcceptance{"rejected", std::nullopt};
  }
  return db.DB.Transaction<WorkflowAgentResultAcceptance>(
      ctx, [&](orm::Session& tx) -> Result<WorkflowAgentResultAcceptance> {
        // The row is read for update so that, where the database locks rows, two submissions at
        // once are handled in turn. The second then sees the first one's payload and becomes
        // idempotent or a conflict instead of overwriting it.
        ZELNOR_ASSIGN_OR_RETURN(
            std::optional<AgentPlatformRunPO> found,
            tx.Model<AgentPlatformRunPO>().Where("run_id = ?", id).ForUpdate().FirstOrNone(ctx));
        if (!found) return WorkflowAgentResultAcceptance{"rejected", std::nullopt};
        AgentPlatformRunPO run = std::move(*found);
        // Mode and status come before the replay check, so repeating a stored payload after the
        // run has left the accepting statuses gives "rejected", not "idempotent". The run is
        // handed back here, unlike in the rejections above, which have none to return.
        if (!run.WorkflowResultDeliveryMode.has_value() ||
            TrimSpace(*run.WorkflowResultDeliveryMode) != mode ||
            !runAcceptsWorkflowResult(run.Status)) {
          return WorkflowAgentResultAcceptance{"rejected", std::move(run)};
        }
        // A stored submission is never replaced, whichever way the comparison goes.
        if (!run.WorkflowResultSubmissionJSON.text.empty()) {
          std::string outcome = runSameSubmission(run.WorkflowResultSubmissionJSON.text, payload)
                                    ? "idempotent"
                                    : "conflict";
          return WorkflowAgentResultAcceptance{std::move(outcome), std::move(run)};
        }
        const Time now = tx.Now();
        Result<int64_t> n =
            tx.Model<AgentPlatformRunPO>()
                .Where("run_id = ?", id)
                .UpdateColumns(
                    ctx, orm::ColumnMap{
                             {"workflow_result_submission_json", orm::Json(std::string(payload))},
                             {"workflow_result_submitted_at", now},
                             {"updated_at", now},
                         });
        if (!n) return Fail(n.error());
        // The record in hand is brought in line with the row, using the same time, so the caller
        // gets the new state without a second read. Its JSON text is the payload as sent, which
        // may be spaced differently from what a later read returns.
        run.WorkflowResultSubmissionJSON = orm::Json(std::string(payload));
        run.WorkflowResultSubmittedAt = now;
        run.UpdatedAt = now;
        return WorkflowAgentResultAcceptance{"accepted", std::move(run)};
      });
}

}  // namespace zelnor::database
