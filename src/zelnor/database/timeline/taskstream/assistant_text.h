// Assistant text bursts: the runtime streams an answer as a start frame, content frames and an end
// frame; each burst is one "assistant_text" activity of the task and one assistant message of the
// run, and every applied frame appends events in the same transaction (WriteAgentPlatformTimeline).
//
//   Result<ApplyAgentPlatformAssistantTextResult> r = ApplyAgentPlatformAssistantText(
//       db, ctx, {.TaskID = "t1", .RunID = "r1", .SourceEventID = "e1", .MessageID = "m1",
//                 .TextBurstID = "b1", .Phase = AgentPlatformAssistantTextPhase::kStart},
//       snapshot, delta);
//   Result<ApplyAgentPlatformAssistantTextCheckpointResult> c =
//       ApplyAgentPlatformAssistantTextCheckpoint(db, ctx, run, input, frames, snapshot, delta);
#pragma once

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
#include "zelnor/database/timeline/taskstream/checkpoint.h"

namespace zelnor::database {

// The phase of a frame: "start", "content" or "end".
struct AgentPlatformAssistantTextPhase {
  static constexpr std::string_view kStart = "start";
  static constexpr std::string_view kContent = "content";
  static constexpr std::string_view kEnd = "end";
};

struct ApplyAgentPlatformAssistantTextInput {
  std::string TaskID;
  std::string RunID;
  std::string SourceEventID;  // the replay key
  std::string PlatformSSEID;  // the frame's stream cursor
  std::string MessageID;      // local id of the assistant message the burst fills
  std::string TextBurstID;
  std::string PlatformMessageID;  // the runtime's id of the message
  std::string Phase;              // AgentPlatformAssistantTextPhase
  std::string Text;
  Time OccurredAt;  // zero: now
};

struct ApplyAgentPlatformAssistantTextResult {
  AgentPlatformTaskPO Task;                          // as written
  AgentPlatformActivityPO Activity;                  // the burst as written
  std::vector<AgentPlatformActivityEventPO> Events;  // in sequence order
  bool Ignored = false;  // the frame changed nothing; the rows above are then empty
};

struct ApplyAgentPlatformAssistantTextCheckpointResult {
  std::optional<ApplyAgentPlatformAssistantTextResult> Applied;  // none: nothing was applied
  std::string Cursor;                                            // the accepted cursor
};

// Applies one frame. Input errors ("apply agent platform assistant text: ...") come before any
// statement. A replayed source event, a final task or a task waiting on a generation approval
// batch gives Ignored. A content or end frame for a run without an open burst is
// ErrAgentPlatformTextBurstNotOpen; a missing task or run the ORM's record-not-found error.
Result<ApplyAgentPlatformAssistantTextResult> ApplyAgentPlatformAssistantText(
    const Database& db, const Context& ctx, ApplyAgentPlatformAssistantTextInput input,
    const AgentPlatformActivitySnapshotBuilder& buildSnapshotPayload,
    const AgentPlatformActivityDeltaBuilder& buildDeltaPayload);

// Applies a batch of frames of one phase under the run's stream cursor: the frames beyond the
// cursor without a receipt event are merged into one frame (texts joined, the last cursor) and
// applied with ApplyAgentPlatformAssistantText inside the checkpoint's transaction. An empty frame
// list stands for the input's own cursor and text.
Result<ApplyAgentPlatformAssistantTextCheckpointResult> ApplyAgentPlatformAssistantTextCheckpoint(
    const Database& db, const Context& ctx, const AgentPlatformRunPO& expected,
    ApplyAgentPlatformAssistantTextInput input, std::vector<AgentPlatformContentFrame> frames,
    const AgentPlatformActivitySnapshotBuilder& buildSnapshot,
    const AgentPlatformActivityDeltaBuilder& buildDelta);

// {"content":...,"id":...,"platformMessageId":...,"role":"assistant"}: the four members in key
// order, empty strings written as such.
Result<std::string> MarshalCanonicalAssistantMessage(std::string_view messageID,
                                                     std::string_view platformMessageID,
                                                     std::string_view content);

}  // namespace zelnor::database
