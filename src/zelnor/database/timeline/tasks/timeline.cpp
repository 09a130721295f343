/*
 * Numbers a task's activities and events on an in-memory task record, then stores the counters and
 * event rows. Each kind of event takes the same path: refuse a missing builder, take the number,
 * fill the row, run the builder, and undo the number if it fails. The task record is the state
 * shared between these steps, and nothing reaches the database until the write functions at the
 * end. The lock, the numbering and the writes therefore belong in one transaction.
 */
#include "zelnor/database/timeline/tasks/timeline.h"

#include <utility>

#include "zelnor/base/ids.h"
#include "zelnor/base/strconv.h"
#include "zelnor/database/caller_id.h"
#include "zelnor/orm/args.h"
#include "zelnor/orm/errors.h"
#include "zelnor/orm/session.h"

namespace zelnor::database {

namespace {

// Allocated once and deliberately not freed, so the reference stays valid even while static
// objects are being destroyed at exit.
const Error& timelineMissingBuilder() {
  static const Error& err = *new Error(Errorf("agent platform event payload builder is missing"));
  return err;
}

// Takes the next event number of the task and fills what every event row holds.
AgentPlatformActivityEventPO timelineNumberEvent(AgentPlatformTaskPO& task,
                                                 const AgentPlatformEventSource& source) {
  // Despite its name, the field holds the last number used: at 4, this event gets 5 and both
  // counters become 5. They advance before the builder runs, so the builder sees the new values.
  const int64_t n = task.NextEventSeq + 1;
  task.NextEventSeq = n;
  task.LastEventSeq = n;
  AgentPlatformActivityEventPO ev;
  // Random on each call, so it cannot reveal a replay; the source engine and event id do that.
  ev.EventID = "evt_" + NewUUIDv4();
  ev.TaskID = task.TaskID;
  ev.TaskEventSeq = n;
  ev.SourceEngine = source.Engine;
  ev.SourceEventID = source.EventID;
  ev.PublishAttempts = 0;
  ev.CreatedAt = source.OccurredAt;
  return ev;
}

// Runs the builder on the numbered task; on its error the counters go back to where they were.
template <class Build>
Result<AgentPlatformActivityEventPO> timelineBuild(AgentPlatformTaskPO& task,
                                                   AgentPlatformActivityEventPO ev, Build&& build) {
  Result<std::string> payload = build();
  if (!payload) {
    // Undoes exactly one event: number 5 puts both counters back to 4. This relies on the two
    // moving in step and on no other event being numbered in between. The activity counter is left
    // as it is.
    task.NextEventSeq = ev.TaskEventSeq - 1;
    task.LastEventSeq = ev.TaskEventSeq - 1;
    return Fail(payload.error());
  }
  ev.SafePayloadJSON = orm::Json(std::move(*payload));
  return ev;
}

AgentPlatformActivityEventPO timelineActivityEvent(AgentPlatformTaskPO& task,
                                                   const AgentPlatformActivityPO& activity,
                                                   const AgentPlatformEventSource& source,
                                                   std::string_view type) {
  AgentPlatformActivityEventPO ev = timelineNumberEvent(task, source);
  // A run named by the source wins: source "r2" over activity "r1" gives "r2", and an empty source
  // run gives "r1".
  ev.RunID = source.RunID.empty() ? activity.RunID : source.RunID;
  ev.ActivityID = activity.ActivityID;
  ev.EventType = std::string(type);
  // Copied now, so the caller must have raised the activity's revision before asking for the
  // event.
  ev.ActivityRevision = activity.Revision;
  ev.PayloadProtocol = std::string(kAgentPlatformActivityPayloadProtocol);
  return ev;
}

}  // namespace

Result<AgentPlatformTaskPO> LockAgentPlatformTask(const Database& db, const Context& ctx,
                                                  std::string_view taskID) {
  // A row lock lasts until its transaction ends. Outside one it would be gone when the statement
  // finished, and two writers could take the same numbers.
  if (!db.DB.InTransaction()) {
    return Fail(Errorf("%w: the task lock needs a transaction", orm::ErrInvalidTransaction));
  }
  AgentPlatformTaskPO task;
  Status st = db.DB.Model<AgentPlatformTaskPO>()
                  .Where("task_id = ?", std::string(taskID))
                  .ForUpdate()
                  .First(ctx, &task);
  if (!st) return Fail(st.error());
  return task;
}

Result<std::optional<AgentPlatformActivityEventPO>> FindAgentPlatformActivityEventBySource(
    const Database& db, const Context& ctx, std::string_view taskID, std::string_view engine,
    std::string_view sourceEventID) {
  // A blank source event id is no replay key: events written without one (a reasoning chunk that
  // came without a key) are not replays of each other, so it finds none, and neither does a blank
  // task id.
  // Nor is a key no row can hold (a NUL byte or invalid UTF-8): it finds none without a statement.
  auto storable = [](std::string_view s) { return StorableText(s); };
  // PostgreSQL refuses text with a NUL byte or invalid UTF-8, so sending it would give an error
  // where the answer is simply "not found". The engine is checked for that alone, not for being
  // blank.
  if (BlankID(taskID) || BlankID(sourceEventID) || !storable(taskID) || !storable(engine) ||
      !storable(sourceEventID)) {
    return std::optional<AgentPlatformActivityEventPO>();
  }
  // The unique index on these three columns allows one match at most. All gives an empty list when
  // there is none, where First would give a record-not-found error.
  ZELNOR_ASSIGN_OR_RETURN(
      std::vector<AgentPlatformActivityEventPO> found,
      db.DB.Model<AgentPlatformActivityEventPO>()
          .Where("task_id = ? AND source_engine = ? AND source_event_id = ?", std::string(taskID),
                 std::string(engine), std::string(sourceEventID))
          .Limit(1)
          .All(ctx));
  if (found.empty()) return std::optional<AgentPlatformActivityEventPO>();
  return std::optional<AgentPlatformActivityEventPO>(std::move(found.front()));
}

void NumberAgentPlatformActivity(AgentPlatformTaskPO& task, AgentPlatformActivityPO& activity) {
  // This changes memory alone. If the counter is not written back in the same transaction, the
  // next change takes the same number and the unique index on task and activity number rejects it.
  task.NextActivitySeq += 1;
  activity.ActivitySeq = task.NextActivitySeq;
}

Result<AgentPlatformActivityEventPO> NextAgentPlatformActivitySnapshotEvent(
    AgentPlatformTaskPO& task, const AgentPlatformActivityPO& activity,
    const AgentPlatformEventSource& source, const AgentPlatformActivitySnapshotBuilder& build) {
  // Checked before numbering, because this return does not pass through timelineBuild and would
  // leave the counters advanced.
  if (!build) return Fail(timelineMissingBuilder());
  AgentPlatformActivityEventPO ev =
      timelineActivityEvent(task, activity, source, kAgentPlatformEventActivitySnapshot);
  // The lambda holds references, which is fine because timelineBuild calls it before returning.
  return timelineBuild(task, std::move(ev), [&] { return build(task, activity); });
}

Result<AgentPlatformActivityEventPO> NextAgentPlatformActivityDeltaEvent(
    AgentPlatformTaskPO& task, const AgentPlatformActivityPO& activity, const std::string& appended,
    const AgentPlatformEventSource& source, const AgentPlatformActivityDeltaBuilder& build) {
  if (!build) return Fail(timelineMissingBuilder());
  AgentPlatformActivityEventPO ev =
      timelineActivityEvent(task, activity, source, kAgentPlatformEventActivityDelta);
  // Unlike the snapshot builder, this one is not given the task, just the activity and the
  // appended text.
  return timelineBuild(task, std::move(ev), [&] { return build(activity, appended); });
}

Result<AgentPlatformActivityEventPO> NextAgentPlatformTaskUpdatedEvent(
    AgentPlatformTaskPO& task, const AgentPlatformEventSource& source,
    const AgentPlatformTaskBuilder& build) {
  if (!build) return Fail(timelineMissingBuilder());
  // Numbers the event directly, not through timelineActivityEvent, so the activity id and revision
  // stay unset.
  AgentPlatformActivityEventPO ev = timelineNumberEvent(task, source);
  ev.RunID = source.RunID.empty() ? task.CurrentRunID : source.RunID;
  ev.EventType = std::string(kAgentPlatformEventTaskUpdated);
  ev.PayloadProtocol = std::string(kAgentPlatformTaskPayloadProtocol);
  return timelineBuild(task, std::move(ev), [&] { return build(task); });
}

Status WriteAgentPlatformTimelineEvents(const Database& db, const Context& ctx,
                                        const AgentPlatformTaskPO& task,
                                        std::vector<AgentPlatformActivityEventPO> events,
                                        Time updatedAt) {
  // Other task fields changed in memory are not stored by this update. It runs even without
  // events, so a newly taken activity number is still saved.
  orm::ColumnMap counters{{"next_activity_seq", task.NextActivitySeq},
                          {"next_event_seq", task.NextEventSeq},
                          {"last_event_seq", task.LastEventSeq}};
  if (!updatedAt.IsZero()) counters.Set("updated_at", updatedAt);
  Result<int64_t> n =
      db.DB.Model<AgentPlatformTaskPO>().Where("task_id = ?", task.TaskID).Updates(ctx, counters);
  if (!n) return Fail(n.error());
  // If this insert fails, the counters have already been updated, so the caller must return the
  // error for the transaction to roll both back.
  return InsertAgentPlatformActivityEvents(db, ctx, std::move(events));
}

Status InsertAgentPlatformActivityEvents(const Database& db, const Context& ctx,
                                         std::vector<AgentPlatformActivityEventPO> events) {
  // Must come before the batch size is taken, which would otherwise be zero.
  if (events.empty()) return Ok();
  // The batch is as large as the list, so three events go out in one insert of three rows.
  const size_t batch = events.size();
  Result<int64_t> n =
      db.DB.Model<AgentPlatformActivityEventPO>().CreateInBatches(ctx, &events, batch);
  if (!n) return Fail(n.error());
  return Ok();
}

}  // namespace zelnor::database
