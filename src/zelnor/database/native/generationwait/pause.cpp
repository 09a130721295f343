/*
 * Changes the status of a run that is paused on a generation wait, and answers two lookups about
 * such runs. The writers share one shape: inside a transaction they lock the run, compare the
 * locked row with what the caller expects, and only then update it, so the checks still hold when
 * the write happens. A pause conflict takes two calls, one that marks the run and a later one that
 * ends it with a terminal map. The lookups run outside a transaction and take no lock, so their
 * answer may be outdated when the caller acts on it.
 */
#include "zelnor/database/native/generationwait/pause.h"

#include <string>
#include <unordered_set>

#include "zelnor/base/strings.h"
#include "zelnor/database/errors.h"
#include "zelnor/database/id_lists.h"
#include "zelnor/database/native/generationwait/waits_internal.h"
#include "zelnor/orm/errors.h"
#include "zelnor/orm/session.h"

namespace zelnor::database {
namespace {

// The statuses a cancellation may start from. "canceling" is left out, so a second claim on the
// same run comes back unclaimed. The vector is allocated once and never freed, which keeps it
// usable during static destruction at exit.
const std::vector<std::string>& pauseClaimableStatuses() {
  static const std::vector<std::string>& statuses =
      *new std::vector<std::string>{"created", "running", "awaiting_tool_results"};
  return statuses;
}

// The claimable statuses plus "canceling": a run whose cancellation is still under way keeps
// counting as its thread's active run.
const std::vector<std::string>& pauseOperationalStatuses() {
  static const std::vector<std::string>& statuses =
      *new std::vector<std::string>{"created", "running", "canceling", "awaiting_tool_results"};
  return statuses;
}

const std::vector<std::string>& pauseAcceptedChildStatuses() {
  static const std::vector<std::string>& statuses = *new std::vector<std::string>{
      std::string(kGenerationWaitSending), std::string(kGenerationWaitConsumed),
      std::string(kGenerationWaitUnknown)};
  return statuses;
}

// The deliveries of the session that were posted or handed to a child.
Result<int64_t> pauseDispatchedCount(const orm::Session& tx, const Context& ctx,
                                     std::string_view runID, std::string_view sessionID) {
  // Either sign is enough: a delivery with a first post time counts even while no child session is
  // recorded for it.
  return tx.Model<AgentGenerationWaitDelivery>()
      .Where(
          "run_id = ? AND ap_session_id = ? AND (first_post_at IS NOT NULL OR "
          "child_session_id <> '')",
          runID, sessionID)
      .Count(ctx);
}

// Nothing dispatched on the session, else a conflict.
Status pauseNothingDispatched(const orm::Session& tx, const Context& ctx, std::string_view runID,
                              std::string_view sessionID) {
  // The count is a plain read, so callers lock the run first; dispatching operations take the same
  // lock, and none can commit between this count and the caller's update.
  Result<int64_t> n = pauseDispatchedCount(tx, ctx, runID, sessionID);
  if (!n) return Fail(n.error());
  if (*n != 0) return ErrGenerationWaitConflict;
  return Ok();
}

// The run columns a terminal map never writes: those that say whose run it is (its task, thread,
// conversation, project, parent and client id) and which runtime session it is paused on, which the
// pause conflict's own guards compare.
bool pauseFixedRunColumn(std::string_view column) {
  for (std::string_view fixed :
       {"task_id", "conversation_id", "project_id", "thread_id", "parent_run_id", "client_run_id",
        "platform_conversation_id", "platform_session_id"}) {
    if (column == fixed) return true;
  }
  return false;
}

// The terminal map's keys: declared columns of the run outside its primary key and the fixed
// columns, each once (the session's Updates checks the first, here before the transaction starts).
Status pauseCheckTerminalColumns(const orm::ColumnMap& terminal) {
  const orm::Schema& schema = AgentPlatformRunPO::OrmSchema();
  std::unordered_set<std::string_view> seen;
  for (const auto& [column, value] : terminal.items()) {
    const orm::FieldDef* field = schema.FindColumn(column);
    if (field == nullptr) {
      return Errorf("%w: %q is not a column of %q", orm::ErrInvalidColumn, column, schema.table());
    }
    if (field->primary_key) {
      return Errorf("%w: %q is the primary key of %q", orm::ErrInvalidColumn, column,
                    schema.table());
    }
    if (pauseFixedRunColumn(field->column)) {
      return Errorf("%w: %q is not written by a terminal update", orm::ErrInvalidColumn, column);
    }
    // Refusing a repeated key also means that the "status" checked later by pauseTerminalStatus,
    // which stops at the first match, is the only one in the map.
    if (!seen.insert(column).second) {
      return Errorf("%w: %q is named twice", orm::ErrInvalidColumn, column);
    }
  }
  return Ok();
}

// The text of the map's "status" entry, or none when it is missing or not a text.
std::optional<std::string> pauseTerminalStatus(const orm::ColumnMap& terminal) {
  for (const auto& [column, value] : terminal.items()) {
    if (column != "status") continue;
    // An argument that is not a plain text value cannot be compared with the required status, so
    // it yields none and the caller answers with a conflict.
    if (value.kind() != orm::Arg::Kind::kValue || value.value().kind() != orm::Value::Kind::kText) {
      return std::nullopt;
    }
    return value.value().text();
  }
  return std::nullopt;
}

}  // namespace

Status SetAgentGenerationWaitBlenderOwner(const Database& db, const Context& ctx,
                                          const AgentGenerationWaitDelivery& delivery,
                                          bool active) {
  return db.DB.Transaction(ctx, [&](orm::Session& tx) -> Status {
    // One clock reading serves both the lease check on the delivery row and updated_at.
    const Time now = generationWaitNow(tx);
    Result<AgentPlatformRunPO> run = lockGenerationWaitRun(tx, ctx, delivery.RunID);
    if (!run) return Fail(run.error());
    if (Status fence = generationWaitFence(tx, ctx, delivery); !fence) return Fail(fence.error());
    // The delivery row after the run: a claim committed since the fence is seen here, and one
    // arriving later waits for this transaction.
    Result<AgentGenerationWaitDelivery> row = lockGenerationWaitDelivery(tx, ctx, delivery, now);
    if (!row) return Fail(row.error());
    // The status the run must be leaving, so the call is not idempotent: after a successful
    // takeover the run is "running", and a second takeover expects "awaiting_tool_results" and
    // gets a conflict.
    const std::string_view from = active ? "awaiting_tool_results" : "running";
    if (!run->TaskID.empty() || run->Status != from ||
        run->PlatformSessionID != delivery.APSessionID ||
        run->ErrorCode == kGenerationWaitPauseConflict) {
      return ErrGenerationWaitConflict;
    }
    if (Status none = pauseNothingDispatched(tx, ctx, delivery.RunID, delivery.APSessionID);
        !none) {
      return Fail(none.error());
    }
    orm::ColumnMap set;
    if (active) {
      set = {{"status", "running"}, {"platform_status", ""}, {"updated_at", now}};
    } else {
      set = {{"status", "awaiting_tool_results"},
             {"platform_status", "awaiting_tool_results"},
             {"updated_at", now}};
    }
    // The run id alone is enough in the condition, because the status was compared on the row this
    // transaction holds locked.
    Result<int64_t> n =
        tx.Model<AgentPlatformRunPO>().Where("run_id = ?", run->RunID).UpdateColumns(ctx, set);
    if (!n) return Fail(n.error());
    return Ok();
  });
}

Result<bool> UpdateAgentGenerationWaitPauseConflict(const Database& db, const Context& ctx,
                                                    const AgentPlatformRunPO& expected,
                                                    const std::optional<orm::ColumnMap>& terminal) {
  if (terminal) {
    // Checked before the transaction opens, so a bad map is refused without waiting for the run's
    // lock.
    if (Status checked = pauseCheckTerminalColumns(*terminal); !checked) {
      return Fail(checked.error());
    }
  }
  return db.DB.Transaction<bool>(ctx, [&](orm::Session& tx) -> Result<bool> {
    const Time now = generationWaitNow(tx);
    Result<AgentPlatformRunPO> run = lockGenerationWaitRun(tx, ctx, expected.RunID);
    if (!run) return Fail(run.error());
    // The expected copy may be old: its session, conversation and context are compared, but its
    // status is not. The decisions below use the status of the locked row.
    if (!run->TaskID.empty() || run->PlatformSessionID != expected.PlatformSessionID ||
        run->PlatformConversationID != expected.PlatformConversationID) {
      return Fail(ErrGenerationWaitConflict);
    }
    if (Status fence =
            generationWaitContextFence(tx, ctx, run->RunID, expected.ContinuationContextJSON);
        !fence) {
      return Fail(fence.error());
    }
    const bool marked = run->ErrorCode == kGenerationWaitPauseConflict;
    const bool canceling = run->Status == "canceling";
    // A "canceling" run passes only when it already carries the mark, so a cancellation that began
    // without a pause conflict is left alone. A run already ended as "failed" or "canceled" is
    // refused here, which makes a repeated terminal call a conflict.
    if (!(run->Status == "running" || run->Status == "awaiting_tool_results" ||
          (canceling && marked))) {
      return Fail(ErrGenerationWaitConflict);
    }
    if (Status none = pauseNothingDispatched(tx, ctx, run->RunID, run->PlatformSessionID); !none) {
      return Fail(none.error());
    }
    orm::ColumnMap set;
    if (!terminal) {
      // Only a marked run gets here as "canceling", so there is nothing left to write.
      if (canceling) {
        return true;
      }
      set.Set("error_code", kGenerationWaitPauseConflict);
    } else {
      std::optional<std::string> status = pauseTerminalStatus(*terminal);
      // The mark must come from an earlier call. For a marked "running" run, a map with "failed"
      // passes and one with "canceled" is a conflict; for a marked "canceling" run it is the
      // reverse.
      if (!status || *status != (canceling ? "canceled" : "failed") || !marked) {
        return Fail(ErrGenerationWaitConflict);
      }
      set = *terminal;
    }
    // Set after the terminal map is copied in, since that assignment replaces the whole set.
    set.Set("updated_at", now);
    Result<int64_t> n = tx.Model<AgentPlatformRunPO>()
                            .Where("run_id = ? AND status = ?", run->RunID, run->Status)
                            .UpdateColumns(ctx, set);
    if (!n) return Fail(n.error());
    // False means that no row matched the run id and status, which is reported as a result and not
    // as an error.
    return *n == 1;
  });
}

// Unlike the pause operations above, this claim looks neither at the run's task nor at dispatched
// deliveries, so a run already handed to a child can still be claimed.
Result<AgentGenerationWaitCancellation> ClaimAgentGenerationWaitCancellation(
    const Database& db, const Context& ctx, std::string_view runID,
    const std::vector<orm::Json>& expectedContexts) {
  return db.DB.Transaction<AgentGenerationWaitCancellation>(
      ctx, [&](orm::Session& tx) -> Result<AgentGenerationWaitCancellation> {
        AgentGenerationWaitCancellation out;
        Result<AgentPlatformRunPO> run = lockGenerationWaitRun(tx, ctx, runID);
        if (!run) return Fail(run.error());
        // Without an expected context the fence is skipped and the status alone decides.
        if (!expectedContexts.empty()) {
          if (Status fence = generationWaitContextFence(tx, ctx, runID, expectedContexts.front());
              !fence) {
            return Fail(fence.error());
          }
        }
        // Moved out before the update, so a successful claim on a running run returns Claimed true
        // with Run.Status still "running", while the row says "canceling". The caller can thus
        // tell what was interrupted.
        out.Run = std::move(*run);
        bool claimable = false;
        for (const std::string& s : pauseClaimableStatuses()) claimable |= out.Run.Status == s;
        if (!claimable) return out;
        Result<int64_t> n = tx.Model<AgentPlatformRunPO>()
                                .Where("run_id = ? AND status = ? AND platform_session_id = ?",
                                       out.Run.RunID, out.Run.Status, out.Run.PlatformSessionID)
                                .Updates(ctx, {{"status", "canceling"}});
        if (!n) return Fail(n.error());
        out.Claimed = *n == 1;
        return out;
      });
}

Result<std::optional<AgentPlatformRunPO>> GetOperationalActiveAgentPlatformRunByThreadID(
    const Database& db, const Context& ctx, std::string_view threadID) {
  // A blank id names no thread (not the runs stored without one).
  if (IsBlank(threadID)) return std::optional<AgentPlatformRunPO>();
  AgentPlatformRunPO run;
  Status st =
      db.DB.Model<AgentPlatformRunPO>()
          .Where("thread_id = ? AND ?", threadID, IDIn(db.DB, "status", pauseOperationalStatuses()))
          .Order("created_at DESC")
          .Order("run_id")
          .Take(ctx, &run);
  if (!st) {
    // Finding no row is an ordinary answer here; other database errors are passed on.
    if (st.error().Is(orm::ErrRecordNotFound)) return std::optional<AgentPlatformRunPO>();
    return Fail(st.error());
  }
  return std::optional<AgentPlatformRunPO>(std::move(run));
}

// Narrower than the dispatched count above: a delivery that was posted but has no child session
// blocks pause handling, yet does not make this true. A child session on a delivery in a status
// outside the list does not either.
Result<bool> HasAcceptedAgentGenerationWaitChild(const Database& db, const Context& ctx,
                                                 std::string_view runID,
                                                 std::string_view parentSessionID) {
  Result<int64_t> n = db.DB.Model<AgentGenerationWaitDelivery>()
                          .Where(
                              "run_id = ? AND ap_session_id = ? AND child_session_id <> ? AND "
                              "?",
                              runID, parentSessionID, std::string(),
                              IDIn(db.DB, "status", pauseAcceptedChildStatuses()))
                          .Count(ctx);
  if (!n) return Fail(n.error());
  return *n > 0;
}

}  // namespace zelnor::database
