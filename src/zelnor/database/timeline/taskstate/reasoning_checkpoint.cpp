/*
 * Runs one batch of reasoning frames inside a callback of the content checkpoint, which supplies
 * the transaction, the run and the pending frames. The callback looks up the task's first
 * reasoning activity and picks one of two writers by whether that activity is sealed. The written
 * event, if there is one, leaves through a captured optional, while the cursor is the checkpoint's
 * own return value.
 */
#include "zelnor/database/timeline/taskstate/reasoning_checkpoint.h"

#include <utility>

#include "zelnor/database/timeline/taskstate/reads.h"
#include "zelnor/database/timeline/taskstream/reasoning.h"
#include "zelnor/orm/errors.h"

namespace zelnor::database {

Result<AgentPlatformReasoningCheckpointResult> ApplyAgentPlatformReasoningCheckpoint(
    const Database& db, const Context& ctx, AgentPlatformReasoningCheckpoint checkpoint,
    const AgentPlatformActivitySnapshotBuilder& buildSnapshotPayload,
    const AgentPlatformActivityDeltaBuilder& buildDeltaPayload) {
  if (!buildSnapshotPayload || !buildDeltaPayload) {
    return Fail(Error::New("reasoning checkpoint payload builders are required"));
  }
  if (checkpoint.OccurredAt.IsZero()) checkpoint.OccurredAt = db.DB.Now().UTC();
  // These are copied out first because Run and Frames are moved from the checkpoint below, and the
  // callback still needs the type, flags and time.
  const std::string eventType = checkpoint.EventType;
  const bool start = checkpoint.Start;
  const bool seal = checkpoint.Seal;
  const Time at = checkpoint.OccurredAt;

  std::optional<AgentPlatformActivityEventPO> event;
  Result<std::string> cursor = WithAgentPlatformContentCheckpoint(
      db, ctx,
      agentPlatformContentCheckpoint{.Run = std::move(checkpoint.Run),
                                     .EventType = eventType,
                                     .Frames = std::move(checkpoint.Frames),
                                     .Boundary = start || seal,
                                     .OccurredAt = at},
      [&](const Database& tx, const AgentPlatformRunPO& run,
          const std::vector<AgentPlatformContentFrame>& pending) -> Status {
        // Clears what an earlier call of the callback may have left, so the result can only carry
        // the event of the latest one.
        event.reset();
        Result<std::optional<AgentPlatformActivityPO>> first =
            GetFirstAgentPlatformReasoningActivity(tx, ctx, run.TaskID);
        if (!first) return Fail(first.error());
        if (!first->has_value()) return orm::ErrRecordNotFound;
        if (!(*first)->ContentSealedAt) {
          Result<std::vector<AgentPlatformContentFrame>> left =
              UnappliedAgentPlatformContentFrames(tx, ctx, run, eventType, pending);
          if (!left) return Fail(left.error());
          // Having no frames left to apply is a success: the caller gets a cursor and no event.
          if (left->empty()) return Ok();
          std::string text;
          for (const AgentPlatformContentFrame& frame : *left) text += frame.Text;
          // One write covers the joined text, and its receipt comes from the last frame joined:
          // frames 2-0, 2-1 and 3-0 of run-t1 give run-t1:3-0 followed by the event type.
          Result<ApplyAgentPlatformFirstReasoningResult> applied = ApplyAgentPlatformFirstReasoning(
              tx, ctx, run.TaskID, run.RunID,
              AgentPlatformContentFrameReceipt(run.RunID, left->back().Cursor, eventType), text,
              seal, at, buildSnapshotPayload, buildDeltaPayload);
          if (!applied) return Fail(applied.error());
          event = std::move(applied->Event);
          return Ok();
        }
        // Plain text after the seal is dropped but still succeeds, so the cursor can pass it.
        if (!start && !seal) return Ok();
        // The frame text is not passed on here. The receipt needs pending to hold at least one
        // frame.
        Result<ApplyAgentPlatformReasoningStatusSignalResult> signaled =
            ApplyAgentPlatformReasoningStatusSignal(
                tx, ctx, run.TaskID, run.RunID,
                AgentPlatformContentFrameReceipt(run.RunID, pending.back().Cursor, eventType),
                start, seal, at, buildSnapshotPayload);
        if (!signaled) return Fail(signaled.error());
        event = std::move(signaled->Event);
        return Ok();
      });
  if (!cursor) return Fail(cursor.error());
  return AgentPlatformReasoningCheckpointResult{.Event = std::move(event),
                                                .Cursor = std::move(*cursor)};
}

}  // namespace zelnor::database
