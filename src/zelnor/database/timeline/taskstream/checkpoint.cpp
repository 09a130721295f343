/*
 * Applies a batch of stream frames and moves the stored cursors of the run and its conversation in
 * one transaction, so the content and the cursors cannot drift apart. The batch is validated
 * before the database is touched; then the task and run are locked and compared with what the
 * caller expects. Frames at or before the run's cursor are dropped, and the rest go to the
 * caller's callback. A separate lookup tells which frames have already left an event, using
 * receipt ids built from run, cursor and event type.
 */
#include "zelnor/database/timeline/taskstream/checkpoint.h"

#include <optional>
#include <unordered_set>
#include <utility>

#include "zelnor/database/errors.h"
#include "zelnor/database/id_lists.h"
#include "zelnor/database/timeline/tasks/records.h"
#include "zelnor/database/timeline/tasks/timeline.h"
#include "zelnor/database/timeline/taskstream/write_pattern.h"
#include "zelnor/nativeprotocol/cursors.h"
#include "zelnor/orm/args.h"
#include "zelnor/orm/session.h"

namespace zelnor::database {

namespace {

// Covers the checks that need no database. A boundary batch must hold exactly one frame. Cursors
// must parse and rise strictly, so a repeated cursor refuses the whole batch; the code below
// relies on this order when it takes the last frame as the newest.
Status checkpointValidate(const agentPlatformContentCheckpoint& cp) {
  const size_t n = cp.Frames.size();
  if (cp.Run.TaskID.empty() || cp.Run.RunID.empty() || cp.EventType.empty() || n == 0 ||
      n > kAgentPlatformContentCheckpointMaxFrames || (cp.Boundary && n != 1)) {
    return Errorf("invalid content checkpoint");
  }
  std::optional<nativeprotocol::NativeStreamID> previous;
  size_t bytes = 0;
  for (const AgentPlatformContentFrame& frame : cp.Frames) {
    Result<nativeprotocol::NativeStreamID> id = nativeprotocol::ParseNativeStreamID(frame.Cursor);
    if (!id || (previous && !(*previous < *id))) {
      return Errorf("invalid content checkpoint cursor order");
    }
    previous = *id;
    bytes += frame.Text.size();
  }
  // The byte limit applies to batches of two or more frames. A single frame passes whatever its
  // size, as there is nothing to split off.
  if (n > 1 && bytes > kAgentPlatformContentCheckpointMaxBytes) {
    return Errorf("content checkpoint exceeds byte limit");
  }
  return Ok();
}

// The stored rows still carry the batch's stream.
bool checkpointMatches(const AgentPlatformTaskPO& task, const AgentPlatformRunPO& run,
                       const AgentPlatformRunPO& expected) {
  // The first comparisons hold the stored task and run against each other, the later ones hold the
  // stored run against the caller's copy. A task that has moved on to another run fails here, and
  // so does a run whose platform session has changed since the caller read it.
  return task.CurrentRunID == run.RunID && task.ExperienceVersion == 2 &&
         run.TaskID == task.TaskID && run.ConversationID == task.ConversationID &&
         run.ProjectID == task.ProjectID && run.ThreadID == task.ThreadID &&
         run.ConversationID == expected.ConversationID && run.ProjectID == expected.ProjectID &&
         run.ThreadID == expected.ThreadID &&
         run.PlatformConversationID == expected.PlatformConversationID &&
         run.PlatformSessionID == expected.PlatformSessionID;
}

// A recorded cancel request is enough to refuse the batch, even while the status still says
// running. A task that waits for the user still takes content.
bool checkpointWritable(const AgentPlatformTaskPO& task, const AgentPlatformRunPO& run) {
  return task.CancelRequestID.empty() && !task.CancelRequestedAt && !task.FinishedAt &&
         (task.Status == "running" || task.Status == "waiting_user") && !run.FinishedAt &&
         (run.Status == "created" || run.Status == "running");
}

}  // namespace

// Run r1, cursor 1-0 and event type x give r1:1-0:x; the 2 in the reservation is for the colons.
// The lookup below compares this string with stored source event ids, so a change of format would
// make applied frames look new.
std::string AgentPlatformContentFrameReceipt(std::string_view runID, std::string_view cursor,
                                             std::string_view eventType) {
  std::string id;
  id.reserve(runID.size() + cursor.size() + eventType.size() + 2);
  id.append(runID).append(":").append(cursor).append(":").append(eventType);
  return id;
}

// Returns the run's cursor as it stands after the call: that of the last new frame, or the stored
// one if there was nothing new. An error from the callback or a later step is returned from the
// transaction body, so the callback's writes are not kept without the cursor.
Result<std::string> WithAgentPlatformContentCheckpoint(
    const Database& db, const Context& ctx, agentPlatformContentCheckpoint cp,
    const AgentPlatformContentCheckpointApply& apply) {
  if (Status st = checkpointValidate(cp); !st) return Fail(st.error());
  if (cp.OccurredAt == Time{}) cp.OccurredAt = db.DB.Now();

  return db.DB.Transaction<std::string>(ctx, [&](orm::Session& tx) -> Result<std::string> {
    const Database inTx = db.WithTx(tx);
    // The task is locked before the run, the same order as in the assistant text writes.
    Result<AgentPlatformTaskPO> task = LockAgentPlatformTask(inTx, ctx, cp.Run.TaskID);
    if (!task) return Fail(task.error());
    AgentPlatformRunPO run;
    Status locked = tx.Model<AgentPlatformRunPO>()
                        .Where("run_id = ?", cp.Run.RunID)
                        .ForUpdate()
                        .First(ctx, &run);
    if (!locked) return Fail(locked.error());
    if (!checkpointMatches(*task, run, cp.Run)) return Fail(ErrAgentPlatformFinalizeConflict);
    if (!checkpointWritable(*task, run)) {
      // Both errors are wrapped, so a caller that tests for the conflict treats this like a
      // mismatch, and one that needs the reason can still find it.
      return Fail(
          Errorf("%w: %w", ErrAgentPlatformFinalizeConflict, ErrAgentPlatformSnapshotNotWritable));
    }

    std::vector<AgentPlatformContentFrame> pending;
    std::optional<nativeprotocol::NativeStreamID> stored;
    if (!run.LastPlatformSSEID.empty()) {
      Result<nativeprotocol::NativeStreamID> id =
          nativeprotocol::ParseNativeStreamID(run.LastPlatformSSEID);
      if (!id) return Fail(id.error());
      stored = *id;
    }
    // With 1-0 stored, a batch of 1-0 and 2-0 keeps only 2-0; with no stored cursor all frames are
    // new. The run lock keeps the stored cursor from moving during the comparison. Kept frames are
    // moved out of the batch, so use pending from here on.
    for (AgentPlatformContentFrame& frame : cp.Frames) {
      Result<nativeprotocol::NativeStreamID> id = nativeprotocol::ParseNativeStreamID(frame.Cursor);
      if (!id) return Fail(id.error());
      if (!stored || *stored < *id) pending.push_back(std::move(frame));
    }
    // A batch with nothing new is a success: the callback is not called and no row is written.
    if (pending.empty()) return run.LastPlatformSSEID;

    // Transactions that the callback opens on this session join the current one, so its writes
    // stand or fall together with the cursors.
    const Database joined = db.WithTx(tx.WithoutNestedTransactions());
    // The callback gets a copy of the run, so it cannot alter the locked row that the steps below
    // still read.
    if (Status done = apply(joined, AgentPlatformRunPO(run), pending); !done) {
      return Fail(done.error());
    }

    // The conversation is locked last, after the task, the run and whatever the callback locks.
    // Another writer that needs these rows should keep to that order.
    AgentPlatformConversationPO conversation;
    locked = tx.Model<AgentPlatformConversationPO>()
                 .Where("id = ?", run.ConversationID)
                 .ForUpdate()
                 .First(ctx, &conversation);
    if (!locked) return Fail(locked.error());
    if (conversation.ThreadID != run.ThreadID ||
        conversation.PlatformConversationID != run.PlatformConversationID) {
      return Fail(ErrAgentPlatformFinalizeConflict);
    }

    const std::string& last = pending.back().Cursor;
    Result<int64_t> n = tx.Model<AgentPlatformRunPO>()
                            .Where("run_id = ?", run.RunID)
                            .Updates(ctx, orm::ColumnMap{{"last_platform_sse_id", last},
                                                         {"updated_at", cp.OccurredAt}});
    if (!n) return Fail(n.error());
    // The run's cursor is known to move forward here, but the conversation's may already be
    // further on. In that case it is kept and its row is not written.
    Result<std::string> later =
        nativeprotocol::LaterNativeProtocolCursor(conversation.LastPlatformSSEID, last);
    if (!later) return Fail(later.error());
    if (*later != conversation.LastPlatformSSEID) {
      n = tx.Model<AgentPlatformConversationPO>()
              .Where("id = ?", conversation.ID)
              .Updates(ctx, orm::ColumnMap{{"last_platform_sse_id", *later},
                                           {"updated_at", cp.OccurredAt}});
      if (!n) return Fail(n.error());
    }
    return last;
  });
}

// Finds the receipts of all frames with one query and returns the frames without an event, in
// their given order. It takes no lock, so the answer lasts only as long as the caller keeps other
// writers out.
Result<std::vector<AgentPlatformContentFrame>> UnappliedAgentPlatformContentFrames(
    const Database& db, const Context& ctx, const AgentPlatformRunPO& run,
    std::string_view eventType, const std::vector<AgentPlatformContentFrame>& frames) {
  std::vector<std::string> receipts;
  receipts.reserve(frames.size());
  for (const AgentPlatformContentFrame& frame : frames) {
    receipts.push_back(AgentPlatformContentFrameReceipt(run.RunID, frame.Cursor, eventType));
  }
  std::vector<AgentPlatformContentFrame> left;
  if (receipts.empty()) return left;
  Result<std::vector<std::string>> found =
      db.DB.Model<AgentPlatformActivityEventPO>()
          .Where("task_id = ? AND source_engine = ? AND ?", run.TaskID,
                 std::string(kAgentPlatformSourceEngine), IDIn(db.DB, "source_event_id", receipts))
          .Pluck<std::string>(ctx, "source_event_id");
  if (!found) return Fail(found.error());
  const std::unordered_set<std::string> applied(found->begin(), found->end());
  // Receipts were built in the order of the frames, so one index serves both lists.
  for (size_t i = 0; i < frames.size(); ++i) {
    if (!applied.contains(receipts[i])) left.push_back(frames[i]);
  }
  return left;
}

}  // namespace zelnor::database
