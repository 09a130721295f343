// Content checkpoints: a batch of streamed frames of one event type of one run, applied once.
//
//   Result<std::string> cursor = WithAgentPlatformContentCheckpoint(
//       db, ctx, {.Run = run, .EventType = "TEXT_MESSAGE_CONTENT", .Frames = frames},
//       [&](const Database& tx, const AgentPlatformRunPO& run,
//           const std::vector<AgentPlatformContentFrame>& pending) -> Status {
//         Result<std::vector<AgentPlatformContentFrame>> left =
//             UnappliedAgentPlatformContentFrames(tx, ctx, run, "TEXT_MESSAGE_CONTENT", pending);
//         ...  // write through tx: its transactions join the checkpoint's, without a savepoint
//       });
//
// The batch is checked before anything is read. One transaction then locks the task and the run,
// checks that they still match the batch and may take content, hands the frames beyond the run's
// stored cursor to the callback, locks the conversation last and moves the run's and the
// conversation's cursors forward. Cursors never move back, and a batch at or before the run's
// cursor writes nothing and calls no callback.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/base/time.h"
#include "zelnor/database/conversations/agent/records.h"
#include "zelnor/database/database.h"

namespace zelnor::database {

// One streamed frame.
struct AgentPlatformContentFrame {
  std::string Cursor;  // the runtime's stream event id ("MAJOR-MINOR")
  std::string Text;
};

// One batch of frames.
struct agentPlatformContentCheckpoint {
  AgentPlatformRunPO Run;                         // the run as the caller knows it
  std::string EventType;                          // the runtime's stream event type of the frames
  std::vector<AgentPlatformContentFrame> Frames;  // stream order
  bool Boundary = false;                          // a start or an end: exactly one frame
  Time OccurredAt;                                // zero: the session's now
};

// Frames in one batch, and the text bytes a batch of two or more frames may carry.
inline constexpr size_t kAgentPlatformContentCheckpointMaxFrames = 128;
inline constexpr size_t kAgentPlatformContentCheckpointMaxBytes = 32768;

using AgentPlatformContentCheckpointApply =
    std::function<Status(const Database& tx, const AgentPlatformRunPO& run,
                         const std::vector<AgentPlatformContentFrame>& pending)>;

// Checks the batch ("invalid content checkpoint", "invalid content checkpoint cursor order",
// "content checkpoint exceeds byte limit"), then runs the checkpoint's transaction and returns the
// accepted cursor. A task or run that no longer matches is ErrAgentPlatformFinalizeConflict; one
// that can no longer take content wraps ErrAgentPlatformFinalizeConflict and
// ErrAgentPlatformSnapshotNotWritable. The callback's error is returned unchanged.
Result<std::string> WithAgentPlatformContentCheckpoint(
    const Database& db, const Context& ctx, agentPlatformContentCheckpoint checkpoint,
    const AgentPlatformContentCheckpointApply& apply);

// sweep paging: exempt AgentPlatformContentFrameReceipt, a text computed from its arguments, no
// statement
// sweep plan: exempt AgentPlatformContentFrameReceipt, a text computed from its arguments, no
// statement
// The receipt of a frame: the source event id of the event that records it.
std::string AgentPlatformContentFrameReceipt(std::string_view runID, std::string_view cursor,
                                             std::string_view eventType);

// The frames, in their order, that no event of the run's task (engine "agent_platform") records
// yet: one read of the receipts among the task's events.
Result<std::vector<AgentPlatformContentFrame>> UnappliedAgentPlatformContentFrames(
    const Database& db, const Context& ctx, const AgentPlatformRunPO& run,
    std::string_view eventType, const std::vector<AgentPlatformContentFrame>& frames);

}  // namespace zelnor::database
