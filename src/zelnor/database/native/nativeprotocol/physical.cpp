/*
 * Gives an observed session id a role by trying a fixed series of checks: the conversation's fork
 * metadata, a confirmed pause of the bound task, equality with the invocation's session, other
 * runs' rows, pauses of earlier finished tasks, and last the host's lookups. The first check that
 * answers wins, so their order is part of the result. The classify and acknowledge entry points
 * share withClassifiedPhysical, which runs the series inside the routed transaction and passes the
 * role to a callback; one callback keeps the role, the other moves the stream cursor. An error in
 * a check ends the series and does not count as "no answer".
 */
#include "zelnor/database/native/nativeprotocol/physical.h"

#include <optional>
#include <string>
#include <tuple>

#include "zelnor/base/json/reader.h"
#include "zelnor/base/strings.h"
#include "zelnor/base/time.h"
#include "zelnor/database/caller_id.h"
#include "zelnor/database/conversations/agent/records.h"
#include "zelnor/database/id_lists.h"
#include "zelnor/database/native/nativeprotocol/cursor_ack.h"
#include "zelnor/database/native/nativeprotocol/cursor_ack_internal.h"
#include "zelnor/database/native/nativeprotocol/physical_internal.h"
#include "zelnor/nativeprotocol/cursors.h"
#include "zelnor/nativeprotocol/errors.h"
#include "zelnor/nativeprotocol/lanes.h"
#include "zelnor/nativeprotocol/runtime_json.h"
#include "zelnor/nativeprotocol/start_contract.h"
#include "zelnor/nativeprotocol/store.h"
#include "zelnor/orm/column.h"
#include "zelnor/orm/errors.h"

namespace zelnor::database {

namespace {

using nativeprotocol::ErrConflict;
using nativeprotocol::ErrInvalid;

// The statuses of a finished task or run.
const std::vector<std::string>& physicalTerminalStatuses() {
  // The vector is allocated once and never destroyed, so the reference stays valid even for code
  // that runs during static destruction.
  static const std::vector<std::string>& statuses =
      *new std::vector<std::string>{"completed", "failed", "canceled"};
  return statuses;
}

// One candidate of an earlier native task: bindings.task_id, runs.run_id, runs.platform_preset_id,
// task and run status, task and run finish times, the binding payload, the run's context.
using HistoricalRow = std::tuple<std::string, std::string, std::string, std::string, std::string,
                                 std::optional<Time>, std::optional<Time>, orm::Json, orm::Json>;

// The selected columns must keep the order of HistoricalRow, because the scan fills the tuple by
// position. The inner join on bindings leaves out tasks without a native binding, and the last two
// conditions keep only tasks whose root run is still their current run.
constexpr std::string_view kHistoricalPauseQuery =
    "SELECT bindings.task_id, runs.run_id, runs.platform_preset_id, tasks.status AS task_status, "
    "runs.status AS run_status, tasks.finished_at AS task_finished_at, "
    "runs.finished_at AS run_finished_at, bindings.payload_json, runs.continuation_context_json "
    "FROM agent_platform_runs AS runs "
    "JOIN agent_platform_tasks AS tasks ON tasks.task_id = runs.task_id "
    "JOIN agent_platform_native_protocol_bindings AS bindings ON bindings.task_id = tasks.task_id "
    "WHERE runs.run_id <> ? AND runs.task_id <> ? AND runs.conversation_id = ? AND "
    "runs.project_id = ? AND runs.thread_id = ? AND runs.platform_conversation_id = ? AND "
    "tasks.user_id = ? AND tasks.experience_version = 2 AND runs.run_scope = ? AND "
    "? AND ? AND tasks.finished_at IS NOT NULL AND "
    "runs.finished_at IS NOT NULL AND tasks.project_id = runs.project_id AND "
    "tasks.thread_id = runs.thread_id AND tasks.conversation_id = runs.conversation_id AND "
    "tasks.root_run_id = runs.run_id AND tasks.current_run_id = runs.run_id";

// Whether the earlier binding, decoded from a candidate row, stands for the same pause history as
// the current binding.
Result<bool> historicalBindingQualifies(const nativeprotocol::NativeProtocolBinding& current,
                                        const HistoricalRow& row,
                                        nativeprotocol::NativeProtocolBinding* earlier) {
  // These names follow the tuple's positions. Five of the members are plain strings, so swapping
  // two of them would still compile and would compare the wrong columns.
  const auto& [taskID, runID, presetID, taskStatus, runStatus, taskFinished, runFinished, payload,
               context] = row;
  // Status and finish times are checked again on the decoded row, so this function does not depend
  // on the query's filters. An unfinished row is a plain no, not an error.
  if (!nativeProtocolFinishedStatus(TrimSpace(taskStatus)) ||
      !nativeProtocolFinishedStatus(TrimSpace(runStatus)) || !taskFinished.has_value() ||
      !runFinished.has_value()) {
    return false;
  }
  // A payload that cannot be decoded stops the whole search with its error, whereas a mere
  // mismatch further down only rules out this row. The earlier binding is filled even when the
  // answer turns out to be false, so a caller may use it only after true.
  if (Status st = json::Unmarshal(payload.text, earlier); !st) return Fail(st.error());
  Result<std::optional<nativeprotocol::NativeProtocolStartContract>> contract =
      nativeprotocol::NativeProtocolAcceptedStartContract(context.text, context.text);
  if (!contract) return Fail(contract.error());
  // A run whose context holds no accepted start contract has nothing to check its binding against,
  // so the row cannot qualify.
  if (!contract->has_value()) return false;
  const nativeprotocol::NativeProtocolStartContract& c = **contract;
  const nativeprotocol::NativeProtocolBinding& e = *earlier;
  // The stored binding must agree with what the run was started with. If the start lists fewer
  // allowed tools than the binding, for instance, the row is out even though the binding itself
  // matches the current one.
  if (e.Protocol != c.Protocol || e.BackendLane != c.BackendLane || e.APBaseURL != c.APBaseURL ||
      e.APTenantID != c.APTenantID || e.APPresetID != c.APPresetID ||
      e.AllowedTools != c.AllowedTools) {
    return false;
  }
  // The payload's own ids must match the row it was joined to, and the rest must match the current
  // binding. The preset is compared with the earlier run's column only, so an earlier task with
  // another preset than the current one can still qualify. Lanes need not be equal, only share
  // history.
  return e.valid() && e.TaskID == taskID && e.RunID == runID && e.APPresetID == presetID &&
         e.ProjectID == current.ProjectID && e.ThreadID == current.ThreadID &&
         e.ConversationID == current.ConversationID && e.UserID == current.UserID &&
         e.APConversationID == current.APConversationID && e.APBaseURL == current.APBaseURL &&
         e.APTenantID == current.APTenantID && e.Protocol == current.Protocol &&
         nativeprotocol::BackendScopesShareHistory(e.BackendLane, current.BackendLane);
}

}  // namespace

// Blank ids are answered before any statement is sent. The row must match all four of
// conversation, project, thread and runtime conversation, so a conversation id that belongs to
// another project or thread gives false.
Result<bool> isAgentPlatformConversationForkBootstrapSession(
    const Context& ctx, const orm::Session& tx, std::string_view conversationID,
    std::string_view projectID, std::string_view threadID, std::string_view apConversationID,
    std::string_view observedSessionID) {
  const std::string_view observed = TrimSpace(observedSessionID);
  if (observed.empty() || BlankID(conversationID)) return false;
  AgentPlatformConversationPO conv;
  if (Status st = tx.Model<AgentPlatformConversationPO>()
                      .Where("id = ? AND project_id = ? AND thread_id = ? AND "
                             "platform_conversation_id = ?",
                             std::string(conversationID), std::string(projectID),
                             std::string(threadID), std::string(apConversationID))
                      .First(ctx, &conv);
      !st) {
    // Only a missing row means "not a fork session"; other database errors go to the caller, who
    // would otherwise take a failed read for a no.
    if (st.error().Is(orm::ErrRecordNotFound)) return false;
    return Fail(st.error());
  }
  // Empty text is not valid JSON and would fail to parse, so a conversation without metadata is
  // answered here as having no bootstrap session.
  if (conv.MetadataJSON.text.empty()) return false;
  Result<json::Value> metadata = json::Parse(conv.MetadataJSON.text);
  if (!metadata) return Fail(metadata.error());
  if (!metadata->IsObject()) {
    return Fail(
        Errorf("%w: metadata of conversation %s is not a JSON object", ErrInvalid, conv.ID));
  }
  const json::Value* fork = metadata->Find("fork_bootstrap_session_id");
  // A missing member and one of another type are both a no: with the number 7 stored, the observed
  // id "7" does not match.
  if (fork == nullptr || !fork->IsString()) return false;
  const std::string_view bootstrap = TrimSpace(fork->AsString());
  // Both sides have been trimmed, so a stored " ap-fork" equals an observed "ap-fork ".
  return !bootstrap.empty() && bootstrap == observed;
}

Result<bool> IsAgentPlatformConversationForkBootstrapSession(const Database& db, const Context& ctx,
                                                             std::string_view conversationID,
                                                             std::string_view projectID,
                                                             std::string_view threadID,
                                                             std::string_view apConversationID,
                                                             std::string_view observedSessionID) {
  return isAgentPlatformConversationForkBootstrapSession(
      ctx, db.DB, conversationID, projectID, threadID, apConversationID, observedSessionID);
}

// Loads the candidate rows with one query, then reads pauses only for those that qualify and stops
// at the first hit. The query sets no order, which is enough because the answer is only whether
// such a pause exists.
Result<bool> hasHistoricalNativeProtocolPause(const Context& ctx, const orm::Session& tx,
                                              const nativeprotocol::NativeProtocolBinding& binding,
                                              std::string_view observedSessionID) {
  std::vector<HistoricalRow> rows;
  // Arguments fill the placeholders by position: eight values for the comparisons, then the two
  // IDIn conditions for the bare "? AND ?" that limit the task and run statuses. A condition added
  // to the query needs its argument at the same place here.
  if (Status st = tx.Scan(ctx, &rows, kHistoricalPauseQuery, binding.RunID, binding.TaskID,
                          binding.ConversationID, binding.ProjectID, binding.ThreadID,
                          binding.APConversationID, binding.UserID, std::string("task"),
                          IDIn(tx, "tasks.status", physicalTerminalStatuses()),
                          IDIn(tx, "runs.status", physicalTerminalStatuses()));
      !st) {
    return Fail(st.error());
  }
  const nativeprotocol::Store store = nativeprotocol::NewStore(tx);
  for (const HistoricalRow& row : rows) {
    // A fresh binding for each row keeps fields of the previous payload from surviving in one that
    // lacks them.
    nativeprotocol::NativeProtocolBinding earlier;
    Result<bool> qualifies = historicalBindingQualifies(binding, row, &earlier);
    if (!qualifies) return Fail(qualifies.error());
    if (!*qualifies) continue;
    // The pause is looked up in the earlier task's scope, not the current one's; the current scope
    // has already been tried by classifyNativeProtocolPhysical.
    Result<std::optional<nativeprotocol::APPause>> pause = store.ReadPause(
        ctx, earlier.Scope(),
        nativeprotocol::Session{earlier.APConversationID, std::string(observedSessionID)});
    if (!pause) return Fail(pause.error());
    if (pause->has_value()) return true;
  }
  return false;
}

// The order settles sessions that fit several rules: the invocation's own session becomes
// "boundary" once it is paused, and "historical" if it is also the fork's bootstrap session.
// Moving a check changes such answers.
Result<NativeProtocolPhysicalRole> classifyNativeProtocolPhysical(
    const Context& ctx, const orm::Session& tx,
    const nativeprotocol::NativeProtocolBinding& binding, std::string_view currentSessionID,
    std::string_view observedSessionID, const std::vector<NativeProtocolSessionLookup>& lookups) {
  if (!nativeprotocol::ValidWireID(observedSessionID)) {
    return Fail(Errorf("%w: observed session id", ErrInvalid));
  }
  Result<bool> fork = isAgentPlatformConversationForkBootstrapSession(
      ctx, tx, binding.ConversationID, binding.ProjectID, binding.ThreadID,
      binding.APConversationID, observedSessionID);
  if (!fork) return Fail(fork.error());
  if (*fork) return NativeProtocolPhysicalRole(kNativePhysicalHistorical);
  Result<std::optional<nativeprotocol::APPause>> pause = nativeprotocol::NewStore(tx).ReadPause(
      ctx, binding.Scope(),
      nativeprotocol::Session{binding.APConversationID, std::string(observedSessionID)});
  if (!pause) return Fail(pause.error());
  if (pause->has_value()) return NativeProtocolPhysicalRole(kNativePhysicalBoundary);
  // Plain equality is enough here, since ValidWireID has already refused padded ids.
  if (observedSessionID == currentSessionID) {
    return NativeProtocolPhysicalRole(kNativePhysicalCurrent);
  }
  // Any other run of the same conversation recorded on this session makes it past, whatever that
  // run's status. The bound run is left out, because its own row is no evidence of an earlier one.
  Result<int64_t> otherRuns =
      tx.Model<AgentPlatformRunPO>()
          .Where(
              "run_id <> ? AND conversation_id = ? AND project_id = ? AND thread_id = ? AND "
              "platform_conversation_id = ? AND platform_session_id = ?",
              binding.RunID, binding.ConversationID, binding.ProjectID, binding.ThreadID,
              binding.APConversationID, std::string(observedSessionID))
          .Count(ctx);
  if (!otherRuns) return Fail(otherRuns.error());
  if (*otherRuns > 0) return NativeProtocolPhysicalRole(kNativePhysicalHistorical);
  // A run row names a single session, so a session on which an earlier task paused before moving
  // on to another one is missed by the count above and found only through its pause.
  Result<bool> historical = hasHistoricalNativeProtocolPause(ctx, tx, binding, observedSessionID);
  if (!historical) return Fail(historical.error());
  if (*historical) return NativeProtocolPhysicalRole(kNativePhysicalHistorical);
  for (const NativeProtocolSessionLookup& lookup : lookups) {
    // Calling an empty std::function throws, so empty entries are passed over.
    if (!lookup) continue;
    Result<NativeProtocolSessionLookupResult> found = lookup(tx, binding, observedSessionID);
    if (!found) return Fail(found.error());
    if (!found->Found) continue;
    // A host may report only these two roles. "current" is decided solely by the id comparison
    // above, so a lookup that claims it ends in the conflict below.
    if (found->Role == kNativePhysicalHistorical || found->Role == kNativePhysicalBoundary) {
      return found->Role;
    }
    // The first lookup that knows the session has the last word: later ones are not asked even
    // when its role is refused.
    break;
  }
  return Fail(Errorf("%w: session %s plays no known role for task %s", ErrConflict,
                     std::string(observedSessionID), binding.TaskID));
}

namespace {

// Routes the invocation, classifies the observed session in its transaction and hands the role
// on to then (when given). The observed id is checked before any statement.
Status withClassifiedPhysical(
    const Database& db, const Context& ctx, const nativeprotocol::NativeProtocolRoute& route,
    const NativeProtocolInvocation& invocation, std::string_view observedSessionID,
    const std::vector<NativeProtocolSessionLookup>& lookups,
    const std::function<Status(orm::Session&, const nativeprotocol::NativeProtocolBinding&,
                               NativeProtocolPhysicalRole)>& then) {
  if (!nativeprotocol::ValidWireID(observedSessionID)) {
    return Fail(Errorf("%w: observed session id", ErrInvalid));
  }
  Result<nativeprotocol::NativeProtocolBinding> routed = WithNativeProtocolInvocation(
      db, ctx, route, invocation,
      [&](orm::Session& tx, const nativeprotocol::NativeProtocolBinding& binding) -> Status {
        Result<NativeProtocolPhysicalRole> role = classifyNativeProtocolPhysical(
            ctx, tx, binding, invocation.APSessionID, observedSessionID, lookups);
        // Returning here keeps the callback from running for a session without a role, so such a
        // session never reaches the cursor.
        if (!role) return Fail(role.error());
        return then(tx, binding, std::move(*role));
      });
  if (!routed) return Fail(routed.error());
  return Ok();
}

}  // namespace

Result<NativeProtocolPhysicalRole> ClassifyNativeProtocolPhysical(
    const Database& db, const Context& ctx, const nativeprotocol::NativeProtocolRoute& route,
    const NativeProtocolInvocation& invocation, std::string_view observedSessionID,
    const std::vector<NativeProtocolSessionLookup>& lookups) {
  NativeProtocolPhysicalRole out;
  Status st =
      withClassifiedPhysical(db, ctx, route, invocation, observedSessionID, lookups,
                             [&](orm::Session&, const nativeprotocol::NativeProtocolBinding&,
                                 NativeProtocolPhysicalRole role) -> Status {
                               out = std::move(role);
                               return Ok();
                             });
  // The callback may have set the role before the routing call failed, so the status is checked
  // before the role is returned.
  if (!st) return Fail(st.error());
  return out;
}

Result<std::string> AcknowledgeNativeProtocolPhysical(
    const Database& db, const Context& ctx, const nativeprotocol::NativeProtocolRoute& route,
    const NativeProtocolInvocation& invocation, std::string_view observedSessionID,
    std::string_view cursor, const std::vector<NativeProtocolSessionLookup>& lookups) {
  // The cursor is parsed before the transaction is opened, only to refuse a malformed one early;
  // the original text is what goes on to the acknowledgement.
  if (Result<nativeprotocol::NativeStreamID> parsed = nativeprotocol::ParseNativeStreamID(cursor);
      !parsed) {
    return Fail(parsed.error());
  }
  std::string accepted;
  Status st = withClassifiedPhysical(
      db, ctx, route, invocation, observedSessionID, lookups,
      [&](orm::Session& tx, const nativeprotocol::NativeProtocolBinding& binding,
          NativeProtocolPhysicalRole) -> Status {
        // The role is ignored because having any role is enough. The result is the run's stored
        // cursor, which can be later than the one passed in: with 10-0 stored, acknowledging 9-5
        // returns 10-0.
        Result<std::string> c = acknowledgeNativeProtocolCursor(ctx, tx, binding, cursor);
        if (!c) return Fail(c.error());
        accepted = std::move(*c);
        return Ok();
      });
  if (!st) return Fail(st.error());
  return accepted;
}

}  // namespace zelnor::database
