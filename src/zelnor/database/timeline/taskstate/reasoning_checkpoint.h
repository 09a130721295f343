// The reasoning checkpoint: a batch of streamed reasoning frames of a run applied to the task's
// timeline once, on the content checkpoint (WithAgentPlatformContentCheckpoint). Until the task's
// first reasoning activity is sealed the frames' text goes into it; afterwards only a start or a
// seal counts, opening or sealing a status-only reasoning segment. The writers' source event ids
// are the frames' receipts, so a replayed frame is recognised by the checkpoint and the writers.
//
//   Result<AgentPlatformReasoningCheckpointResult> r = ApplyAgentPlatformReasoningCheckpoint(
//       db, ctx, {.Run = run, .EventType = "REASONING_MESSAGE_CONTENT", .Frames = frames},
//       snapshot, delta);
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/base/time.h"
#include "zelnor/database/conversations/agent/records.h"
#include "zelnor/database/database.h"
#include "zelnor/database/timeline/tasks/records.h"
#include "zelnor/database/timeline/tasks/timeline.h"
#include "zelnor/database/timeline/taskstream/checkpoint.h"

namespace zelnor::database {

struct AgentPlatformReasoningCheckpoint {
  AgentPlatformRunPO Run;                         // the run as the caller knows it
  std::string EventType;                          // the runtime's stream event type of the frames
  std::vector<AgentPlatformContentFrame> Frames;  // stream order
  bool Start = false;                             // the batch opens a reasoning segment (one frame)
  bool Seal = false;  // the batch ends the current reasoning (one frame)
  Time OccurredAt;    // zero: now, in UTC
};

struct AgentPlatformReasoningCheckpointResult {
  std::optional<AgentPlatformActivityEventPO> Event;  // none when nothing was written
  std::string Cursor;                                 // the accepted cursor
};

// Applies the batch. Both builders are required ("reasoning checkpoint payload builders are
// required"). A task without reasoning activity is the ORM's record-not-found error and moves no
// cursor; the content checkpoint's refusals and the writers' errors are returned unchanged.
Result<AgentPlatformReasoningCheckpointResult> ApplyAgentPlatformReasoningCheckpoint(
    const Database& db, const Context& ctx, AgentPlatformReasoningCheckpoint checkpoint,
    const AgentPlatformActivitySnapshotBuilder& buildSnapshotPayload,
    const AgentPlatformActivityDeltaBuilder& buildDeltaPayload);

}  // namespace zelnor::database
