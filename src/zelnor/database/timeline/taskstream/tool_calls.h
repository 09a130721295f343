// Tool-call frames: while a run calls a tool the runtime streams "TOOL_CALL_START",
// "TOOL_CALL_ARGS" (argument fragments), "TOOL_CALL_END" and "TOOL_CALL_RESULT". Each run's tool
// call keeps one state row (agent_platform_tool_call_states) and each applied frame one receipt
// (agent_platform_tool_call_frames, keyed by run and source event id), so a frame delivered twice
// is recognised. No activity and no event is written.
//
//   Result<ApplyAgentPlatformToolCallFrameResult> r = ApplyAgentPlatformToolCallFrame(
//       db, ctx, {.TaskID = "t1", .RunID = "r1", .ToolCallID = "call-1", .SourceEventID = "e1",
//                 .EventType = "TOOL_CALL_ARGS", .ToolName = "view", .Delta = "{\"path\":"});
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/base/time.h"
#include "zelnor/database/database.h"
#include "zelnor/database/timeline/tasks/records.h"

namespace zelnor::database {

// The arguments of a "view" call are kept up to this many bytes.
inline constexpr size_t kAgentPlatformToolCallArgsLimit = 2048;

struct ApplyAgentPlatformToolCallFrameInput {
  std::string TaskID;
  std::string RunID;
  std::string ToolCallID;
  std::string SourceEventID;  // the frame's identity at its source
  std::string EventType;      // trimmed and upper-cased
  std::string ToolName;
  std::string Delta;  // an argument fragment, used as it is
  Time OccurredAt;    // zero: now
};

struct ApplyAgentPlatformToolCallFrameResult {
  // The state after the frame, or the stored state of a duplicate (none when ignored, or for a
  // duplicate without a state row).
  std::optional<AgentPlatformToolCallStatePO> State;
  bool Duplicate = false;  // the frame had been applied before; nothing written
  bool Ignored = false;    // the run is no longer current or the task has ended; nothing written
};

// Applies one frame: task, run, then the state locked; the receipt decides a duplicate. Input
// errors ("apply agent platform tool frame: ...") come before any statement; a missing task or
// run is the ORM's record-not-found error.
Result<ApplyAgentPlatformToolCallFrameResult> ApplyAgentPlatformToolCallFrame(
    const Database& db, const Context& ctx, ApplyAgentPlatformToolCallFrameInput input);

// The state of a run's tool call (ids trimmed), read without a lock; none when there is no row.
Result<std::optional<AgentPlatformToolCallStatePO>> GetAgentPlatformToolCallState(
    const Database& db, const Context& ctx, std::string_view runID, std::string_view toolCallID);

}  // namespace zelnor::database
