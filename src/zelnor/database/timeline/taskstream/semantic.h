// Semantic activities: things the agent does rather than says (a canvas operation, a generation, a
// skill), reported in phases ("start", then "complete" or "end") by the engine that saw them. Each
// source object is one activity of the task, "activity_" + the OID-namespace UUIDv5 of task id,
// NUL, source type, NUL, source id; each phase changes it and appends snapshot events in one
// transaction (WriteAgentPlatformTimeline).
//
//   Result<ApplyAgentPlatformSemanticActivityResult> r = ApplyAgentPlatformSemanticActivity(
//       db, ctx, {.TaskID = "t1", .RunID = "r1", .SourceEngine = "mcp", .SourceEventID = "e1",
//                 .SourceType = "managed_generation", .SourceID = "r1:card-1",
//                 .Kind = "generation", .Phase = "start", .DisplayPayloadJSON = R"({"card_id":"card-1"})"},
//       snapshot);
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

// The phase of a report: "start", "complete" or "end".
struct AgentPlatformSemanticActivityPhase {
  static constexpr std::string_view kStart = "start";
  static constexpr std::string_view kComplete = "complete";
  static constexpr std::string_view kEnd = "end";
};

struct ApplyAgentPlatformSemanticActivityInput {
  std::string TaskID;
  std::string RunID;          // must be the task's current run
  std::string SourceEngine;   // who reports it; also the events' source engine
  std::string SourceEventID;  // the replay key
  std::string SourceType;     // e.g. "managed_generation"
  std::string SourceID;       // begins with RunID + ":"
  std::string Kind;           // "canvas_operation", "generation" or "skill"
  std::string Phase;          // AgentPlatformSemanticActivityPhase
  std::string
      Status;  // start: "" or "running"; complete and end: "succeeded", "failed", "canceled"
  std::string DisplayPayloadJSON;  // a JSON object with at least one member (an end may omit it)
  std::string SafeErrorCode;       // stored at complete and end (empty clears)
  std::string SafeErrorMessage;
  Time OccurredAt;  // zero: now
};

// Task and Activity are set when applied, and also on an ignored report refused after they were
// read (a run that is no longer current: the task; a repeated start or a finished activity: both).
struct ApplyAgentPlatformSemanticActivityResult {
  std::optional<AgentPlatformTaskPO> Task;
  std::optional<AgentPlatformActivityPO> Activity;
  std::vector<AgentPlatformActivityEventPO> Events;  // in sequence order
  bool Ignored = false;
};

// Applies one phase. Input errors ("apply agent platform semantic activity: ...") come before any
// statement. A replayed source event, a final task (a canceled one still takes generations) and a
// task waiting on a generation approval batch give Ignored with nothing else. A new activity
// seals the task's running reasoning first (one close snapshot each); a first "complete" gives
// two snapshots (running, source event id + ":start", then terminal). A generation preserved on
// a canceled task ("preserving_in_flight_generation") still takes its completion; a repeated
// start only refreshes its payload. A repeated start of a running generation replaces its payload
// (one revision, one snapshot) only when the payload differs from the stored one as jsonb stores
// both (AgentPlatformJSONStoredEqual); an equal one is Ignored. A managed generation ("mcp",
// "managed_generation") must complete with the identity it started with.
Result<ApplyAgentPlatformSemanticActivityResult> ApplyAgentPlatformSemanticActivity(
    const Database& db, const Context& ctx, ApplyAgentPlatformSemanticActivityInput input,
    const AgentPlatformActivitySnapshotBuilder& buildSnapshotPayload);

}  // namespace zelnor::database
