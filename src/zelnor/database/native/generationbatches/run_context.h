// What a native generation batch reads from its agent run's continuation context: whether the run
// still executes generations the legacy way (not under the native tool protocol), and the prepare
// fallback receipts that hold canvas nodes outside any batch.
//
// The prepare fallback: when the agent's request to prepare a generation for a canvas node takes
// the fallback path instead of a native generation batch, the run keeps a receipt for the node in
// its continuation context (key "generation_prepare_fallback_v1": node id -> receipt, at most 32
// nodes). A batch preparation refuses the node while the receipt is bound to a workflow run or has
// not expired; the receipts are written by the task state's fallback registration.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "zelnor/base/error.h"
#include "zelnor/base/json/record.h"
#include "zelnor/base/time.h"
#include "zelnor/database/conversations/agent/records.h"

namespace zelnor::database {

// Refuses the legacy node execution on a run of the native protocol
// (ErrNativeProtocolLegacyExecution); no run is nativeprotocol::ErrInvalid, a context that is not
// a JSON object nativeprotocol::ErrConflict.
Status RequireLegacyExecutionProtocol(const AgentPlatformRunPO* run);

inline constexpr std::string_view kAgentPlatformPrepareFallbackKey =
    "generation_prepare_fallback_v1";
inline constexpr size_t kAgentPlatformPrepareFallbackMaxNodes = 32;
// How long a new receipt holds its node.
inline constexpr Duration kAgentPlatformPrepareFallbackHold = std::chrono::minutes(10);

// One receipt.
struct AgentPlatformPrepareFallback {
  std::string NodeID;
  std::string CanvasID;
  std::string ToolCallID;
  Time ExpiresAt;             // RFC 3339, fractional seconds as needed
  std::string WorkflowRunID;  // omitted when empty
  std::string ClientRunID;    // omitted when empty

  friend bool operator==(const AgentPlatformPrepareFallback&,
                         const AgentPlatformPrepareFallback&) = default;
  static const json::Record<AgentPlatformPrepareFallback>& JsonRecord();
};

// A run's continuation context as an object whose members keep their stored bytes, and the
// receipts under the fallback key.
using AgentPlatformPrepareFallbackContext = std::map<std::string, json::RawJSON>;
using AgentPlatformPrepareFallbackReceipts = std::map<std::string, AgentPlatformPrepareFallback>;

// The context of text (empty or "null" is empty); a malformed context is its decode error.
Result<AgentPlatformPrepareFallbackContext> DecodeAgentPlatformPrepareFallbackContext(
    std::string_view text);
// The receipts of a context (none without the key); malformed receipts are their decode error.
Result<AgentPlatformPrepareFallbackReceipts> DecodeAgentPlatformPrepareFallbackReceipts(
    const AgentPlatformPrepareFallbackContext& context);

// The run's receipt for the node; not found (and an empty receipt) for no run, a context that is
// not an object, no receipts or a node without one.
std::pair<AgentPlatformPrepareFallback, bool> ReadAgentPlatformPrepareFallback(
    const AgentPlatformRunPO* run, std::string_view nodeID);

}  // namespace zelnor::database
