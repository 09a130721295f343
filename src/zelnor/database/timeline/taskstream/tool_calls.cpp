/*
 * Folds the frames of a tool call into one state row per run and call, and keeps a receipt per
 * frame so that a repeated delivery changes nothing. A frame is normalised and validated first,
 * then a callback inside the timeline writer decides whether it is ignored, a duplicate or new.
 * For a new frame the callback only prepares the state and hands over WriteOther, which stores the
 * state and then the receipt. The getter reads the same row without a lock and trims its keys the
 * same way, so both sides agree on the key.
 */
#include "zelnor/database/timeline/taskstream/tool_calls.h"

#include <utility>

#include "zelnor/base/strings.h"
#include "zelnor/database/timeline/taskstream/write_pattern.h"
#include "zelnor/orm/errors.h"
#include "zelnor/orm/session.h"

namespace zelnor::database {

namespace {

// Gives every refusal the same prefix, so callers can recognise this writer's own errors by the
// start of the text.
Error toolFrameError(std::string_view reason) {
  return Errorf("apply agent platform tool frame: %s", std::string(reason));
}

// Changes the input in place, and the cleaned values are what later serve as keys: " run-1 " and
// "run-1" reach the same rows. An empty tool name is allowed.
Status toolFrameValidate(ApplyAgentPlatformToolCallFrameInput& in) {
  for (std::string* field :
       {&in.TaskID, &in.RunID, &in.ToolCallID, &in.SourceEventID, &in.ToolName}) {
    *field = std::string(TrimSpace(*field));
  }
  in.EventType = ToUpper(TrimSpace(in.EventType));
  // Tested after trimming, so an identifier made only of spaces is refused too.
  if (in.TaskID.empty() || in.RunID.empty() || in.ToolCallID.empty() || in.SourceEventID.empty()) {
    return toolFrameError("task, run, tool call and source event identity are required");
  }
  if (in.EventType != "TOOL_CALL_START" && in.EventType != "TOOL_CALL_ARGS" &&
      in.EventType != "TOOL_CALL_END" && in.EventType != "TOOL_CALL_RESULT") {
    return toolFrameError("unsupported event type");
  }
  return Ok();
}

// Reads the receipt of the frame; none when absent.
Result<std::optional<AgentPlatformToolCallFramePO>> toolFrameReceipt(
    const Database& db, const Context& ctx, const ApplyAgentPlatformToolCallFrameInput& in) {
  // Looks up by run and source event, not by tool call, so an event id reused for another call is
  // found and can be refused.
  return db.DB.Model<AgentPlatformToolCallFramePO>()
      .Where("run_id = ? AND source_event_id = ?", in.RunID, in.SourceEventID)
      .FirstOrNone(ctx);
}

// With lock set, an existing row is locked for update, which needs a surrounding transaction to
// have a lasting effect. A missing row leaves nothing to lock.
Result<std::optional<AgentPlatformToolCallStatePO>> toolFrameState(const Database& db,
                                                                   const Context& ctx,
                                                                   const std::string& runID,
                                                                   const std::string& toolCallID,
                                                                   bool lock) {
  return lock ? db.DB.Model<AgentPlatformToolCallStatePO>()
                    .Where("run_id = ? AND tool_call_id = ?", runID, toolCallID)
                    .ForUpdate()
                    .FirstOrNone(ctx)
              : db.DB.Model<AgentPlatformToolCallStatePO>()
                    .Where("run_id = ? AND tool_call_id = ?", runID, toolCallID)
                    .FirstOrNone(ctx);
}

// s cut to at most limit bytes at the end of its last complete UTF-8 sequence (bytes that are
// not valid UTF-8 before the cut count as single bytes): base's CutUTF8.
std::string_view agentPlatformCutUTF8(std::string_view s, size_t limit) {
  // With a limit of 2, "aé" is cut to "a", since the two bytes of é would end at 3.
  return CutUTF8(s, limit);
}

}  // namespace

// The callback fills result by reference. The input is a private copy that both the callback and
// WriteOther refer to, so both must run before this function returns.
Result<ApplyAgentPlatformToolCallFrameResult> ApplyAgentPlatformToolCallFrame(
    const Database& db, const Context& ctx, ApplyAgentPlatformToolCallFrameInput input) {
  if (Status st = toolFrameValidate(input); !st) return Fail(st.error());
  // Filled in before the spec is built, because the spec and the receipt both take this time.
  if (input.OccurredAt == Time{}) input.OccurredAt = db.DB.Now();

  ApplyAgentPlatformToolCallFrameResult result;
  Result<AgentPlatformTimelineWriteOutcome> out = WriteAgentPlatformTimeline(
      db, ctx,
      AgentPlatformTimelineWriteSpec{.TaskID = input.TaskID,
                                     .RunID = input.RunID,
                                     .Engine = std::string(kAgentPlatformSourceEngine),
                                     .SourceEventID = input.SourceEventID,
                                     .OccurredAt = input.OccurredAt,
                                     .Skip = {},
                                     .NoReplayProbe = true},
      [&](AgentPlatformTimelineWrite& w) -> Status {
        const std::string& status = w.Task.Status;
        // Comes before the duplicate check, so a replay that arrives after the task has ended is
        // reported as Ignored, with no state, and not as Duplicate.
        if (w.Task.CurrentRunID != input.RunID || status == "failed" || status == "canceled" ||
            status == "completed") {
          result.Ignored = true;
          w.Ignore = true;
          return Ok();
        }
        // The state is read and locked before the receipt, so another writer of the same existing
        // call has to wait here before it looks for its receipt.
        Result<std::optional<AgentPlatformToolCallStatePO>> stored =
            toolFrameState(w.DB, ctx, input.RunID, input.ToolCallID, true);
        if (!stored) return Fail(stored.error());
        Result<std::optional<AgentPlatformToolCallFramePO>> receipt =
            toolFrameReceipt(w.DB, ctx, input);
        if (!receipt) return Fail(receipt.error());
        if (*receipt) {
          const AgentPlatformToolCallFramePO& r = **receipt;
          // A replay must match in task, call and event type. The receipt does not keep the delta,
          // so that is not compared.
          if (r.TaskID != input.TaskID || r.ToolCallID != input.ToolCallID ||
              r.EventType != input.EventType) {
            return toolFrameError("source event ownership mismatch");
          }
          // A duplicate returns the state as stored and writes neither table.
          result.Duplicate = true;
          result.State = std::move(*stored);
          w.Ignore = true;
          return Ok();
        }
        // Remembered for WriteOther, which has to choose between creating and saving the row.
        const bool insert = !stored->has_value();
        AgentPlatformToolCallStatePO state;
        if (insert) {
          state.RunID = input.RunID;
          state.ToolCallID = input.ToolCallID;
          state.TaskID = input.TaskID;
          state.Status = "running";
          state.CreatedAt = w.OccurredAt;
          state.UpdatedAt = w.OccurredAt;
        } else {
          state = std::move(**stored);
        }
        // The row is found by run and call alone, so its task has to be checked separately. A row
        // just built above passes by construction.
        if (state.TaskID != input.TaskID) {
          return toolFrameError("persisted state ownership mismatch");
        }
        // The first name that is not empty stays. Later frames may leave it out and are still
        // handled under the stored name.
        if (!input.ToolName.empty() && state.ToolName.empty()) state.ToolName = input.ToolName;
        const bool argsFrame =
            input.EventType == "TOOL_CALL_START" || input.EventType == "TOOL_CALL_ARGS";
        // Tests the stored name, ignoring case, so an argument frame without a name still counts
        // as view. A start with "a" and a fragment "b" give "ab"; the limit applies to the joined
        // text, and what lies beyond it is dropped.
        if (argsFrame && EqualFold(state.ToolName, "view")) {
          // Cut at a whole UTF-8 sequence: a text column refuses a split character.
          state.ArgsAccumulator = std::string(agentPlatformCutUTF8(
              state.ArgsAccumulator + input.Delta, kAgentPlatformToolCallArgsLimit));
          state.Status = "running";
        } else if (input.EventType == "TOOL_CALL_END") {
          state.Status = "arguments_complete";
        } else {
          state.Status = "completed";
        }
        state.LastSourceEventID = input.SourceEventID;
        state.UpdatedAt = w.OccurredAt;
        // Copied before the state is moved into the lambda below; the other order would return an
        // emptied state.
        result.State = state;
        w.LeaveTask = true;
        // Owns the state, since the local one ends with this callback, and is mutable because the
        // database calls take a pointer to a row they may change.
        w.WriteOther = [state = std::move(state), insert, &input](
                           const Database& tx, const Context& c) mutable -> Status {
          Status st = insert ? tx.DB.Create(c, &state) : tx.DB.Save(c, &state);
          if (!st) return Fail(st.error());
          // The receipt goes through the same tx as the state, and a failure of either is returned
          // as the failure of the write.
          AgentPlatformToolCallFramePO frame;
          frame.RunID = input.RunID;
          frame.SourceEventID = input.SourceEventID;
          frame.TaskID = input.TaskID;
          frame.ToolCallID = input.ToolCallID;
          frame.EventType = input.EventType;
          frame.CreatedAt = input.OccurredAt;
          if (Status created = tx.DB.Create(c, &frame); !created) return Fail(created.error());
          return Ok();
        };
        return Ok();
      });
  // On an error the result is dropped, even if the callback had already filled it.
  if (!out) return Fail(out.error());
  return result;
}

// No row is an empty optional, not an error, so callers can tell an unknown call from a failed
// read.
Result<std::optional<AgentPlatformToolCallStatePO>> GetAgentPlatformToolCallState(
    const Database& db, const Context& ctx, std::string_view runID, std::string_view toolCallID) {
  Result<std::optional<AgentPlatformToolCallStatePO>> state = toolFrameState(
      db, ctx, std::string(TrimSpace(runID)), std::string(TrimSpace(toolCallID)), false);
  if (!state) return Fail(state.error());
  return std::move(*state);
}

}  // namespace zelnor::database
