/*
 * Reads a run's continuation context to refuse legacy execution under the native protocol and to
 * find a node's prepare fallback receipt. The receipt lookup decodes in two steps, first the whole
 * object with raw member bytes, then the one member under the fallback key, so unrelated members
 * are not interpreted as receipts. The two decoders pass malformed JSON on as errors, while the
 * lookup turns such errors into not found.
 */
#include "zelnor/database/native/generationbatches/run_context.h"

#include <optional>
#include <string>

#include "zelnor/base/json/reader.h"
#include "zelnor/base/strings.h"
#include "zelnor/database/errors.h"
#include "zelnor/nativeprotocol/errors.h"
#include "zelnor/nativeprotocol/start_contract.h"

namespace zelnor::database {

Status RequireLegacyExecutionProtocol(const AgentPlatformRunPO* run) {
  if (run == nullptr) return Errorf("%w: no run", nativeprotocol::ErrInvalid);
  if (run->ContinuationContextJSON.text.empty()) return Ok();
  // Parsed here first so that malformed text and non-objects such as [] give ErrConflict instead
  // of an error from the envelope decoder.
  Result<json::Value> v = json::Parse(run->ContinuationContextJSON.text);
  if (!v || !v->IsObject()) {
    return Errorf("%w: continuation context is not a JSON object", nativeprotocol::ErrConflict);
  }
  Result<std::optional<std::string>> start =
      nativeprotocol::NativeProtocolStartEnvelope(run->ContinuationContextJSON.text);
  if (!start) return Fail(start.error());
  if (!start->has_value()) return Ok();
  const std::string_view value = TrimSpace(**start);
  // A null marker passes here, although HasAgentPlatformNativeMemberMarker counts it as present.
  if (value.empty() || value == "null") return Ok();
  return ErrNativeProtocolLegacyExecution;
}

const json::Record<AgentPlatformPrepareFallback>& AgentPlatformPrepareFallback::JsonRecord() {
  using R = AgentPlatformPrepareFallback;
  // Built once on first use and never deleted, so the returned reference stays valid during static
  // destruction.
  static const auto& r =
      *new auto(json::Record<R>("AgentPlatformPrepareFallback")
                    .Field("node_id", &R::NodeID)
                    .Field("canvas_id", &R::CanvasID)
                    .Field("tool_call_id", &R::ToolCallID)
                    .Field("expires_at", &R::ExpiresAt)
                    .Field("workflow_run_id", &R::WorkflowRunID, json::kOmitEmpty)
                    .Field("client_run_id", &R::ClientRunID, json::kOmitEmpty));
  return r;
}

Result<AgentPlatformPrepareFallbackContext> DecodeAgentPlatformPrepareFallbackContext(
    std::string_view text) {
  AgentPlatformPrepareFallbackContext out;
  std::string_view trimmed = TrimSpace(text);
  if (trimmed.empty() || trimmed == "null") return out;
  if (Status st = json::Unmarshal(trimmed, &out); !st) return Fail(st.error());
  return out;
}

Result<AgentPlatformPrepareFallbackReceipts> DecodeAgentPlatformPrepareFallbackReceipts(
    const AgentPlatformPrepareFallbackContext& context) {
  AgentPlatformPrepareFallbackReceipts out;
  auto it = context.find(std::string(kAgentPlatformPrepareFallbackKey));
  if (it == context.end()) return out;
  if (Status st = json::Unmarshal(it->second.bytes, &out); !st) return Fail(st.error());
  return out;
}

std::pair<AgentPlatformPrepareFallback, bool> ReadAgentPlatformPrepareFallback(
    const AgentPlatformRunPO* run, std::string_view nodeID) {
  if (run == nullptr) return {{}, false};
  Result<AgentPlatformPrepareFallbackContext> context =
      DecodeAgentPlatformPrepareFallbackContext(run->ContinuationContextJSON.text);
  if (!context) return {{}, false};
  Result<AgentPlatformPrepareFallbackReceipts> receipts =
      DecodeAgentPlatformPrepareFallbackReceipts(*context);
  if (!receipts) return {{}, false};
  // Looked up by map key; the receipt's own NodeID is not compared. Expiry is not checked either,
  // so an expired receipt is still returned and the caller must read ExpiresAt.
  auto it = receipts->find(std::string(nodeID));
  if (it == receipts->end()) return {{}, false};
  return {it->second, true};
}

}  // namespace zelnor::database
