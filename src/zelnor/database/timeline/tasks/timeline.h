// The one way every writer of a task's timeline numbers its activities and events.
//
// A change of a task's timeline is one transaction that locks the task row first
// (LockAgentPlatformTask), changes the rows it reports in memory, then numbers each event on the
// locked task and has the caller's builder make its payload, and finally writes the changed rows,
// the task's counters and the events before it commits:
//
//   Status st = db.DB.Transaction(ctx, [&](orm::Session& tx) -> Status {
//     Database in_tx = db.WithTx(tx);
//     Result<AgentPlatformTaskPO> task = LockAgentPlatformTask(in_tx, ctx, taskID);
//     if (!task) return Fail(task.error());
//     NumberAgentPlatformActivity(*task, activity);
//     Result<AgentPlatformActivityEventPO> ev = NextAgentPlatformActivitySnapshotEvent(
//         *task, activity, {.Engine = "gateway", .EventID = id, .OccurredAt = at}, snapshot);
//     if (!ev) return Fail(ev.error());
//     ... insert the activity ...
//     return WriteAgentPlatformTimelineEvents(in_tx, ctx, *task, {*ev}, at);
//   });
//
// Numbers come only from the locked task row and the event is inserted in the same transaction,
// so a task's events are numbered 1, 2, 3 ... without gaps in commit order; a transaction that
// fails (a builder error, a failed insert) uses no number. Several events of one change take
// consecutive numbers in the order they are made. The builders receive copies of the rows as the
// change has made them so far, with the counters already advanced for the event being built; a
// builder's error is returned unchanged (and the task's counters are put back in memory). The
// payload bytes are stored as they are and never read.
//
// sweep plan: exempt NextAgentPlatformActivitySnapshotEvent, numbers an event on the locked task in
// memory, sends no statement
// sweep plan: exempt NextAgentPlatformActivityDeltaEvent, numbers an event in memory, no statement
// sweep plan: exempt NextAgentPlatformTaskUpdatedEvent, numbers an event in memory, no statement
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/base/time.h"
#include "zelnor/database/database.h"
#include "zelnor/database/timeline/tasks/records.h"

namespace zelnor::database {

// Event types and payload protocols of the outbox.
inline constexpr std::string_view kAgentPlatformEventActivitySnapshot = "activity.snapshot";
inline constexpr std::string_view kAgentPlatformEventActivityDelta = "activity.delta";
inline constexpr std::string_view kAgentPlatformEventTaskUpdated = "task.updated";
inline constexpr std::string_view kAgentPlatformActivityPayloadProtocol = "tob.activity.v1";
inline constexpr std::string_view kAgentPlatformTaskPayloadProtocol = "tob.task.v1";

// Payload builders of the caller: the bytes to store, or an error that aborts the change.
using AgentPlatformActivitySnapshotBuilder = std::function<Result<std::string>(
    const AgentPlatformTaskPO& task, const AgentPlatformActivityPO& activity)>;
using AgentPlatformActivityDeltaBuilder = std::function<Result<std::string>(
    const AgentPlatformActivityPO& activity, const std::string& appended)>;
using AgentPlatformTaskBuilder =
    std::function<Result<std::string>(const AgentPlatformTaskPO& task)>;

// What caused an event.
struct AgentPlatformEventSource {
  std::string Engine;   // "agent_platform", "gateway", "gateway_queue" or a caller's engine
  std::string EventID;  // the causing event's identity within its engine
  Time OccurredAt;      // the event's created_at; zero: the time of the insert
  // The event's run when the writer names one; empty: the activity's run, or for a task event the
  // task's current run.
  std::string RunID;
};

// The task row, locked FOR UPDATE by the transaction the handle is bound to
// (orm::ErrInvalidTransaction on a handle bound to none, nothing sent). A missing task is the ORM's
// record-not-found error.
Result<AgentPlatformTaskPO> LockAgentPlatformTask(const Database& db, const Context& ctx,
                                                  std::string_view taskID);

// The replay probe: the event of the task that the upstream event (engine, event id) already
// caused, nullopt when it has not been applied. Reads without a lock (the unique key on task,
// engine and event id settles a race that passes it). A blank task or source event id, or one
// holding a NUL byte or invalid UTF-8, is no replay key and finds none, without a statement.
Result<std::optional<AgentPlatformActivityEventPO>> FindAgentPlatformActivityEventBySource(
    const Database& db, const Context& ctx, std::string_view taskID, std::string_view engine,
    std::string_view sourceEventID);

// Gives a new activity of the locked task the next activity number: activity_seq =
// next_activity_seq + 1, which becomes the task's next_activity_seq.
void NumberAgentPlatformActivity(AgentPlatformTaskPO& task, AgentPlatformActivityPO& activity);

// Numbers the next event of the locked task (next_event_seq = last_event_seq = n + 1), calls the
// builder and returns the event row to insert: "evt_" + a random UUID, the activity's run (or the
// source's), the activity's id and revision, protocol "tob.activity.v1", unpublished.
Result<AgentPlatformActivityEventPO> NextAgentPlatformActivitySnapshotEvent(
    AgentPlatformTaskPO& task, const AgentPlatformActivityPO& activity,
    const AgentPlatformEventSource& source, const AgentPlatformActivitySnapshotBuilder& build);
// The same for an "activity.delta" event carrying the appended text.
Result<AgentPlatformActivityEventPO> NextAgentPlatformActivityDeltaEvent(
    AgentPlatformTaskPO& task, const AgentPlatformActivityPO& activity, const std::string& appended,
    const AgentPlatformEventSource& source, const AgentPlatformActivityDeltaBuilder& build);
// The same for a "task.updated" event: the task's current run (or the source's), no activity, no
// activity revision, protocol "tob.task.v1".
Result<AgentPlatformActivityEventPO> NextAgentPlatformTaskUpdatedEvent(
    AgentPlatformTaskPO& task, const AgentPlatformEventSource& source,
    const AgentPlatformTaskBuilder& build);

// Writes the locked task's counters (next_activity_seq, next_event_seq, last_event_seq) and
// updated_at (= updatedAt, or now when zero) by column, then inserts the events in one statement
// (none: no insert). For a change that saves the whole task row, InsertAgentPlatformActivityEvents
// alone.
Status WriteAgentPlatformTimelineEvents(const Database& db, const Context& ctx,
                                        const AgentPlatformTaskPO& task,
                                        std::vector<AgentPlatformActivityEventPO> events,
                                        Time updatedAt);
Status InsertAgentPlatformActivityEvents(const Database& db, const Context& ctx,
                                         std::vector<AgentPlatformActivityEventPO> events);

}  // namespace zelnor::database
