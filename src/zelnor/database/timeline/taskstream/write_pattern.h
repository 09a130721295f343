// The one routine by which the runtime's stream writes a task's timeline: assistant text,
// reasoning, semantic activities and tool calls all go through WriteAgentPlatformTimeline.
//
//   Result<AgentPlatformTimelineWriteOutcome> out = WriteAgentPlatformTimeline(
//       db, ctx,
//       {.TaskID = taskID, .RunID = runID, .Engine = "agent_platform",
//        .SourceEventID = sourceEventID, .OccurredAt = at,
//        .Skip = [](const AgentPlatformTaskPO& task) { return task.Status == "completed"; }},
//       [&](AgentPlatformTimelineWrite& w) -> Status {
//         // w.Task and w.Run are locked; lock activities (activity_seq ASC) and then their
//         // messages through w.DB, change them in memory and hand them over:
//         w.ChangedActivities.push_back(sealed);
//         w.NewActivity(activity);  // numbers it and makes it the write's own activity
//         if (Status st = w.Snapshot(activity, sourceEventID, buildSnapshot); !st) return st;
//         return Ok();
//       });
//
// Steps, in one transaction on the handle's session (a savepoint inside a caller's transaction, or
// that transaction itself on a handle made with WithoutNestedTransactions):
//   1. the replay probe without a lock (an event of the task with the engine and source event id):
//      found, the write is ignored and nothing is opened;
//   2. the task row FOR UPDATE ("task_id = ?"; missing: the ORM's record-not-found error);
//   3. the probe again under the lock, which decides; then Skip on the locked task;
//   4. the run row FOR UPDATE ("run_id = ? AND task_id = ?"; missing: record-not-found);
//   5. the body: it locks the activities it changes in activity_seq order, then their messages,
//      numbers new activities and events on w.Task (builders run after each number is taken, on
//      the rows as they then stand) and may set Ignore;
//   6. the writes, in this order: changed activities and their messages (whole-row saves), the
//      write's own activity and message (insert when new, whole-row save otherwise), WriteOther,
//      one update of the task's counters and updated_at (= OccurredAt), the events in sequence
//      order.
// The task's status and revision are never written, unless the body sets SaveTask. Any error
// rolls the transaction back: no row, number or event of the write remains. NoReplayProbe and
// NoRunLock leave steps 1 and 3 (the probes) and step 4 out.
//
// Every operation that applies a runtime frame (assistant text, reasoning, semantic activities,
// tool calls) goes through this routine, and a frame never writes the task's status or revision.
// Content checkpoints (WithAgentPlatformContentCheckpoint) check the batch before any statement,
// lock task then run, hand the frames beyond the run's cursor to a callback on the transaction
// without a savepoint, lock the conversation last and only move cursors forward. frames_bench
// compares the routine with the same statements over raw libpq.
//
// Options of the routine: NoReplayProbe for writes whose replay key is something else (tool-call
// receipts, a continuation's idempotency key, a steer); NoRunLock for writes that name no run
// (reasoning, steers); the body's LeaveTask (tool-call frames write no event and leave the task row
// alone) and SaveTask (a continuation changes the task itself and saves the whole row). On a handle
// bound to a caller's transaction each call is a savepoint, so a loop of calls rolls back only the
// failing one. Semantic activities are keyed by (task, source type, source id) with a UUIDv5 id, so
// a replayed or concurrent start lands on one row; text cut to a byte limit is cut at a whole UTF-8
// sequence (agentPlatformCutUTF8), since PostgreSQL refuses invalid UTF-8.
//
// Lock order: no account-deletion fence keys and no advisory locks. Every write of the family goes
// through WriteAgentPlatformTimeline: the task row, then its run (left out with NoRunLock), then
// the activities the body changes in activity_seq order (LockAgentPlatformActivities), then their
// messages (LockAgentPlatformTimelineMessage), the tool-call state and the conversation last.
//
// sweep lockorder: group timeline/taskfinalize, whose LockOrderSweep runs a semantic activity
// against the finalisation, the cancel follow-ups and the termination of one task.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/base/time.h"
#include "zelnor/database/conversations/agent/records.h"
#include "zelnor/database/database.h"
#include "zelnor/database/timeline/tasks/records.h"
#include "zelnor/database/timeline/tasks/timeline.h"

namespace zelnor::database {

// The source engine of the runtime's stream events.
inline constexpr std::string_view kAgentPlatformSourceEngine = "agent_platform";

struct AgentPlatformTimelineWriteSpec {
  std::string TaskID;
  std::string RunID;
  std::string Engine;         // the events' source engine; also the replay key's engine
  std::string SourceEventID;  // the replay key
  Time OccurredAt;            // stamps every row written; zero: the session's now
  // Leaves the run lock out, for writes that name no run of their own (Run stays empty).
  bool NoRunLock = false;
  // Called on the locked task after the second probe, before the run is locked: true ends the
  // write as ignored with nothing written; an error is returned and rolls the write back.
  std::function<Result<bool>(const AgentPlatformTaskPO&)> Skip;
  // Leaves both replay probes out, for writes that keep receipts of their own.
  bool NoReplayProbe = false;
};

// What the body sees and fills.
struct AgentPlatformTimelineWrite {
  Database DB;  // bound to the write's transaction
  const Context* Ctx = nullptr;
  AgentPlatformTaskPO Task;  // locked; its counters move as activities and events are numbered
  AgentPlatformRunPO Run;    // locked
  std::string Engine;
  std::string SourceEventID;
  Time OccurredAt;  // never zero here

  // Rows to write, in the order they are written.
  std::vector<AgentPlatformActivityPO> ChangedActivities;  // existing rows, activity_seq order
  std::vector<AgentPlatformMessagePO> ChangedMessages;     // their messages
  std::optional<AgentPlatformActivityPO> Activity;         // the write's own activity
  bool InsertActivity = false;                             // new (insert) or existing (save)
  std::optional<AgentPlatformMessagePO> Message;           // the write's own message
  bool InsertMessage = false;
  // Further rows of the operation (tool-call state, ...), written after its own activity and
  // message and before the task's counters.
  std::function<Status(const Database& db, const Context& ctx)> WriteOther;
  // Set by a body that writes no timeline row (tool-call frames): the task row is left as it is.
  bool LeaveTask = false;
  std::vector<AgentPlatformActivityEventPO> Events;  // in sequence order
  // Set by the body: nothing is written and the outcome is ignored.
  bool Ignore = false;
  // Set by a body that changes the task itself (reported by a "task.updated" event): the whole
  // task row is saved in place of the update of its counters.
  bool SaveTask = false;

  // Numbers a new activity of the task and makes it the write's own activity (inserted).
  void NewActivity(AgentPlatformActivityPO activity);
  // Numbers the next event and appends it: an "activity.snapshot" of the activity with the task as
  // it stands, an "activity.delta" carrying the appended text, or a "task.updated". The event's
  // engine is the write's, its time OccurredAt; a builder error is returned unchanged.
  Status Snapshot(const AgentPlatformActivityPO& activity, std::string sourceEventID,
                  const AgentPlatformActivitySnapshotBuilder& build);
  Status Delta(const AgentPlatformActivityPO& activity, const std::string& appended,
               std::string sourceEventID, const AgentPlatformActivityDeltaBuilder& build);
  Status TaskUpdated(std::string sourceEventID, const AgentPlatformTaskBuilder& build);
};

struct AgentPlatformTimelineWriteOutcome {
  bool Ignored = false;      // a replay, Skip or the body's Ignore: nothing was written
  AgentPlatformTaskPO Task;  // as written (empty when ignored)
  AgentPlatformRunPO Run;    // as locked (empty when ignored)
  std::optional<AgentPlatformActivityPO> Activity;  // the write's own activity as written
  std::optional<AgentPlatformMessagePO> Message;
  std::vector<AgentPlatformActivityEventPO> Events;
};

using AgentPlatformTimelineBody = std::function<Status(AgentPlatformTimelineWrite& w)>;

Result<AgentPlatformTimelineWriteOutcome> WriteAgentPlatformTimeline(
    const Database& db, const Context& ctx, const AgentPlatformTimelineWriteSpec& spec,
    const AgentPlatformTimelineBody& body);

// Locks rows of agent_platform_activities with the condition FOR UPDATE in activity_seq order
// ("ASC", or "DESC" when newestFirst), at most limit rows (negative: all).
template <class... A>
Result<std::vector<AgentPlatformActivityPO>> LockAgentPlatformActivities(
    const Database& db, const Context& ctx, bool newestFirst, int64_t limit, std::string condition,
    const A&... args) {
  return db.DB.Model<AgentPlatformActivityPO>()
      .Where(std::move(condition), args...)
      .Order(newestFirst ? "activity_seq DESC" : "activity_seq ASC")
      .Limit(limit)
      .ForUpdate()
      .All(ctx);
}

// Locks a message FOR UPDATE by "thread_id = ? AND message_id = ? AND run_id = ?"; a missing
// message is the ORM's record-not-found error.
Result<AgentPlatformMessagePO> LockAgentPlatformTimelineMessage(const Database& db,
                                                                const Context& ctx,
                                                                std::string_view threadID,
                                                                std::string_view messageID,
                                                                std::string_view runID);

}  // namespace zelnor::database
