// Reasoning on the task timeline. The task's first reasoning activity (its "reasoning" activity
// with the lowest activity_seq, created with the task) takes the runtime's reasoning text until it
// is sealed; after that the runtime's thinking shows as short status-only segments; steering the
// task closes every reasoning activity still running. Each call is one WriteAgentPlatformTimeline
// (a savepoint when the handle is bound to a caller's transaction, as in the reasoning checkpoint).
//
//   Result<ApplyAgentPlatformFirstReasoningResult> r = ApplyAgentPlatformFirstReasoning(
//       db, ctx, "t1", "run-1", "run-1:7-0:REASONING_MESSAGE_CONTENT", "thinking...",
//       /*seal=*/false, at, snapshot, delta);
//   Result<ApplyAgentPlatformReasoningStatusSignalResult> s =
//       ApplyAgentPlatformReasoningStatusSignal(db, ctx, "t1", "run-1", "e9", /*start=*/true,
//                                               /*seal=*/false, at, snapshot);
//   Result<std::vector<AgentPlatformActivityEventPO>> closed =
//       CloseRunningReasoningActivitiesForSteer(db, ctx, "t1", "steer-3", at, snapshot);
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/base/time.h"
#include "zelnor/database/database.h"
#include "zelnor/database/timeline/tasks/records.h"
#include "zelnor/database/timeline/tasks/timeline.h"

namespace zelnor::database {

// The source engine of the events of a steer.
inline constexpr std::string_view kAgentPlatformSteerSourceEngine = "gateway_queue";

struct ApplyAgentPlatformFirstReasoningResult {
  // All three absent when Ignored.
  std::optional<AgentPlatformTaskPO> Task;          // as written
  std::optional<AgentPlatformActivityPO> Activity;  // the first reasoning as written
  std::optional<AgentPlatformActivityEventPO> Event;
  bool Ignored = false;
};

struct ApplyAgentPlatformReasoningStatusSignalResult {
  // Both absent when Ignored.
  std::optional<AgentPlatformActivityPO> Activity;  // the segment as written
  std::optional<AgentPlatformActivityEventPO> Event;
  bool Ignored = false;
};

// Appends a chunk of text to the task's first reasoning activity (text empty: nothing appended)
// and seals its content when seal is set; one event: an "activity.delta" of the chunk, or an
// "activity.snapshot" when the text is empty or the call seals. Ignored (nothing written) for a
// replayed source event id (probed only when not empty), a first reasoning of another run or with
// sealed content, a final task or one waiting on a generation approval. A missing task or a task
// without reasoning activity is the ORM's record-not-found error. Both builders are required.
Result<ApplyAgentPlatformFirstReasoningResult> ApplyAgentPlatformFirstReasoning(
    const Database& db, const Context& ctx, std::string_view taskID, std::string_view runID,
    std::string_view sourceEventID, std::string_view text, bool seal, Time occurredAt,
    const AgentPlatformActivitySnapshotBuilder& buildSnapshotPayload,
    const AgentPlatformActivityDeltaBuilder& buildDeltaPayload);

// Once the first reasoning is sealed: a start opens a status-only segment of the run
// ("segment-<n>", n the task's reasoning activities before it plus one; already sealed when the
// signal also seals), a seal seals the run's open segment. One "activity.snapshot" event. Ignored
// for a replayed source event id, a final task or one waiting on a generation approval, a first
// reasoning still open, a start while a segment is open, a seal without one.
Result<ApplyAgentPlatformReasoningStatusSignalResult> ApplyAgentPlatformReasoningStatusSignal(
    const Database& db, const Context& ctx, std::string_view taskID, std::string_view runID,
    std::string_view sourceEventID, bool start, bool seal, Time occurredAt,
    const AgentPlatformActivitySnapshotBuilder& buildPayload);

// The user steered the task: every running reasoning activity of the task (any run) becomes
// "succeeded", sealed and ended, with one "activity.snapshot" each in activity_seq order (engine
// "gateway_queue", source event id sourceEventID + ":close:" + activity id). Returns the events;
// none, with nothing written, for a blank task or source event id, no builder, a missing or final
// task, or nothing running. A zero time is now.
Result<std::vector<AgentPlatformActivityEventPO>> CloseRunningReasoningActivitiesForSteer(
    const Database& db, const Context& ctx, std::string_view taskID, std::string_view sourceEventID,
    Time occurredAt, const AgentPlatformActivitySnapshotBuilder& buildSnapshotPayload);

}  // namespace zelnor::database
