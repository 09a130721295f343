/*
 * Runs a caller's body against a locked task and stores what the body collected. The unit of work
 * is AgentPlatformTimelineWrite: its methods take numbers from the in-memory Task and queue
 * events, and the rows it holds reach the database only once the body has succeeded. Early exits
 * return an empty, ignored outcome, while errors pass out through the transaction callback.
 * Because numbers come from the task row, they are taken only after that row is locked.
 */
#include "zelnor/database/timeline/taskstream/write_pattern.h"

#include <utility>

#include "zelnor/base/strconv.h"
#include "zelnor/database/timeline/taskstream/write_pattern_internal.h"
#include "zelnor/orm/session.h"

namespace zelnor::database {

namespace {

// Engine and time come from the write, so the events of one write share both and differ in their
// event id; RunID is left empty.
AgentPlatformEventSource writePatternSource(const AgentPlatformTimelineWrite& w,
                                            std::string sourceEventID) {
  return AgentPlatformEventSource{.Engine = w.Engine,
                                  .EventID = std::move(sourceEventID),
                                  .OccurredAt = w.OccurredAt,
                                  .RunID = {}};
}

Result<bool> writePatternReplayed(const Database& db, const Context& ctx,
                                  const AgentPlatformTimelineWriteSpec& spec) {
  // Answering "not a replay" here lets both call sites probe unconditionally.
  if (spec.NoReplayProbe) return false;
  Result<std::optional<AgentPlatformActivityEventPO>> found =
      FindAgentPlatformActivityEventBySource(db, ctx, spec.TaskID, spec.Engine, spec.SourceEventID);
  // This tests the Result, so a failed lookup is an error; the optional inside it tells whether an
  // event exists.
  if (!found) return Fail(found.error());
  return found->has_value();
}

Status writePatternWrite(const Database& db, const Context& ctx, AgentPlatformTimelineWrite& w) {
  for (AgentPlatformActivityPO& activity : w.ChangedActivities) {
    if (Status st = db.DB.Save(ctx, &activity); !st) return Fail(st.error());
  }
  for (AgentPlatformMessagePO& message : w.ChangedMessages) {
    if (Status st = db.DB.Save(ctx, &message); !st) return Fail(st.error());
  }
  if (w.Activity) {
    // The pointer leads to the row inside the optional, the same object that is later moved into
    // the outcome.
    Status st = w.InsertActivity ? db.DB.Create(ctx, &*w.Activity) : db.DB.Save(ctx, &*w.Activity);
    if (!st) return Fail(st.error());
  }
  if (w.Message) {
    Status st = w.InsertMessage ? db.DB.Create(ctx, &*w.Message) : db.DB.Save(ctx, &*w.Message);
    if (!st) return Fail(st.error());
  }
  // WriteOther receives the transaction's handle, so its rows are rolled back together with the
  // rest.
  if (w.WriteOther) {
    if (Status st = w.WriteOther(db, ctx); !st) return Fail(st.error());
  }
  // This returns before the events are inserted as well, so a body that sets LeaveTask must not
  // number activities or events: the moved counters and the queued events would not be stored.
  if (w.LeaveTask) return Ok();
  // Set ahead of the branch so that both ways of storing the task carry the new time.
  w.Task.UpdatedAt = w.OccurredAt;
  // The whole-row save already includes the counters, which leaves only the events to insert.
  if (w.SaveTask) {
    if (Status st = db.DB.Save(ctx, &w.Task); !st) return Fail(st.error());
    return InsertAgentPlatformActivityEvents(db, ctx, w.Events);
  }
  return WriteAgentPlatformTimelineEvents(db, ctx, w.Task, w.Events, w.OccurredAt);
}

}  // namespace

// The number is written to the parameter, which is a copy, so the caller's own variable stays
// unnumbered and a following Snapshot should be given *w.Activity. A second call in one body
// replaces the first activity after taking another number.
void AgentPlatformTimelineWrite::NewActivity(AgentPlatformActivityPO activity) {
  NumberAgentPlatformActivity(Task, activity);
  Activity = std::move(activity);
  InsertActivity = true;
}

// The event is built at once from the activity as passed, so change the activity before calling.
// On a builder error no event is queued, and the body should return that error so that the number
// already taken is dropped.
Status AgentPlatformTimelineWrite::Snapshot(const AgentPlatformActivityPO& activity,
                                            std::string sourceEventID,
                                            const AgentPlatformActivitySnapshotBuilder& build) {
  Result<AgentPlatformActivityEventPO> ev = NextAgentPlatformActivitySnapshotEvent(
      Task, activity, writePatternSource(*this, std::move(sourceEventID)), build);
  if (!ev) return Fail(ev.error());
  Events.push_back(std::move(*ev));
  return Ok();
}

Status AgentPlatformTimelineWrite::Delta(const AgentPlatformActivityPO& activity,
                                         const std::string& appended, std::string sourceEventID,
                                         const AgentPlatformActivityDeltaBuilder& build) {
  Result<AgentPlatformActivityEventPO> ev = NextAgentPlatformActivityDeltaEvent(
      Task, activity, appended, writePatternSource(*this, std::move(sourceEventID)), build);
  if (!ev) return Fail(ev.error());
  Events.push_back(std::move(*ev));
  return Ok();
}

Status AgentPlatformTimelineWrite::TaskUpdated(std::string sourceEventID,
                                               const AgentPlatformTaskBuilder& build) {
  Result<AgentPlatformActivityEventPO> ev = NextAgentPlatformTaskUpdatedEvent(
      Task, writePatternSource(*this, std::move(sourceEventID)), build);
  if (!ev) return Fail(ev.error());
  Events.push_back(std::move(*ev));
  return Ok();
}

Result<AgentPlatformTimelineWriteOutcome> WriteAgentPlatformTimeline(
    const Database& db, const Context& ctx, const AgentPlatformTimelineWriteSpec& spec,
    const AgentPlatformTimelineBody& body) {
  AgentPlatformTimelineWriteOutcome out;
  // Shared result of every ignored path: the flag is set and the rows stay empty. A completed
  // write fills a separate object below.
  out.Ignored = true;
  // A cheap early answer for plain replays. It cannot decide alone, since another writer may store
  // the same event between this probe and the task lock.
  Result<bool> replayed = writePatternReplayed(db, ctx, spec);
  if (!replayed) return Fail(replayed.error());
  if (*replayed) return out;

  // A default Time means none was given. The choice is made once, before the transaction, so all
  // rows of the write agree.
  const Time at = spec.OccurredAt == Time{} ? db.DB.Now() : spec.OccurredAt;
  using Outcome = AgentPlatformTimelineWriteOutcome;
  return db.DB.Transaction<Outcome>(ctx, [&](orm::Session& tx) -> Result<Outcome> {
    AgentPlatformTimelineWrite w;
    w.DB = db.WithTx(tx);
    w.Ctx = &ctx;
    w.Engine = spec.Engine;
    w.SourceEventID = spec.SourceEventID;
    w.OccurredAt = at;
    Result<AgentPlatformTaskPO> task = LockAgentPlatformTask(w.DB, ctx, spec.TaskID);
    if (!task) return Fail(task.error());
    // Two deliveries of one event can both pass the first probe. The later one waits at the task
    // lock, and by the time it gets here the earlier one has finished and its event can be found.
    Result<bool> again = writePatternReplayed(w.DB, ctx, spec);
    if (!again) return Fail(again.error());
    if (*again) return out;
    if (spec.Skip) {
      Result<bool> skip = spec.Skip(*task);
      if (!skip) return Fail(skip.error());
      if (*skip) return out;
    }
    // Moved only after Skip, which still reads the locked row.
    w.Task = std::move(*task);
    if (!spec.NoRunLock) {
      // Matching both ids makes a run that belongs to another task an error instead of pairing it
      // with this one.
      Status locked = w.DB.DB.Model<AgentPlatformRunPO>()
                          .Where("run_id = ? AND task_id = ?", spec.RunID, spec.TaskID)
                          .ForUpdate()
                          .First(ctx, &w.Run);
      if (!locked) return Fail(locked.error());
    }
    // An error wins over Ignore. With Ignore, the numbers taken so far lived only in w.Task and
    // vanish with it.
    if (Status done = body(w); !done) return Fail(done.error());
    if (w.Ignore) return out;
    if (Status written = writePatternWrite(w.DB, ctx, w); !written) return Fail(written.error());
    Outcome written;
    written.Ignored = false;
    written.Task = std::move(w.Task);
    written.Run = std::move(w.Run);
    written.Activity = std::move(w.Activity);
    written.Message = std::move(w.Message);
    written.Events = std::move(w.Events);
    return written;
  });
}

Result<AgentPlatformMessagePO> LockAgentPlatformTimelineMessage(const Database& db,
                                                                const Context& ctx,
                                                                std::string_view threadID,
                                                                std::string_view messageID,
                                                                std::string_view runID) {
  AgentPlatformMessagePO message;
  Status st = db.DB.Model<AgentPlatformMessagePO>()
                  .Where("thread_id = ? AND message_id = ? AND run_id = ?", std::string(threadID),
                         std::string(messageID), std::string(runID))
                  .ForUpdate()
                  .First(ctx, &message);
  if (!st) return Fail(st.error());
  return message;
}

bool agentPlatformStreamTextStorable(std::string_view text) { return StorableText(text); }

}  // namespace zelnor::database
