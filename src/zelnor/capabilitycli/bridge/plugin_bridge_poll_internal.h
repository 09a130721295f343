// The helpers that the files of bridge and its tests share, kept out of its public header
// plugin_bridge_poll.h.
#pragma once

#include "zelnor/capabilitycli/bridge/plugin_bridge_poll.h"

namespace zelnor::capabilitycli {

Status defaultBridgePollSleep(const Context& ctx, BridgePollDuration d);

// The target a poll reads, from the tool name and the call's raw arguments (a JSON object; a
// member that is absent or not a string counts as empty):
//   zelnor_task_progress   "task:<task_id>"                         task_id non-empty
//   zelnor_generation_get  "gen:<generation_id>"                    generation_id non-empty
//   zelnor_canvas_read     "canvas:<project_id>:<workflow_run_id>"  both non-empty
// Every other call has none and is never held back.
std::optional<std::string> bridgePollTargetKey(std::string_view tool, std::string_view arguments);

// The payload of a tool result as a JSON object: the structured content when it is an object,
// else the first non-empty text item that reads as a JSON object. The first source that reads
// without error decides, so a text "null" means no payload.
std::optional<json::Value> extractToolResultMap(const mcp::CallToolResult& result);

// Whether the payload of a keyed tool is still in flight, with its fingerprint and the suggested
// poll interval (2 s for a canvas run, poll_after_seconds cut to whole seconds otherwise).
BridgePollClass classifyBridgePollPayload(std::string_view tool, const json::Value& payload);

// An empty throttler (shared: the bridge's forwarding handlers all hold it).
std::shared_ptr<bridgePollThrottler> newBridgePollThrottler(
    bridgePollSettings settings = internal::defaultBridgePollSettings());

}  // namespace zelnor::capabilitycli
