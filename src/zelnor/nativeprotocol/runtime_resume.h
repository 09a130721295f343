// The resume request posted to the external agent runtime and how it is built from a validated
// pause and the collected feedback. Pure functions.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelnor/base/error.h"
#include "zelnor/base/json/record.h"
#include "zelnor/nativeprotocol/records.h"
#include "zelnor/nativeprotocol/runtime_pause.h"

namespace zelnor::nativeprotocol {

// One mount of a runtime sandbox, as the runtime's client contract writes it.
struct SandboxMount {
  std::string ServerAddr;   // address of the file server
  std::string MountDir;     // where it is mounted
  std::string Description;  // left out when empty

  static const json::Record<SandboxMount>& JsonRecord();
  friend bool operator==(const SandboxMount&, const SandboxMount&) = default;
};

// The environment a resumed session runs in. When a request carries one, all five keys are written
// (absent lists and maps as null); when it carries none, none of them is.
struct APResumeEnvironment {
  std::optional<std::vector<std::string>> ProjectIDs;
  std::optional<std::vector<SandboxMount>> SandboxMounts;
  std::string EnvironmentMode;
  std::string SandboxImage;
  std::optional<std::map<std::string, std::string>> ShellEnv;  // keys written in ascending order

  static const json::Record<APResumeEnvironment>& JsonRecord();
  friend bool operator==(const APResumeEnvironment&, const APResumeEnvironment&) = default;
};

// The body posted to the runtime to resume a paused session. Keys in order: conversation_id,
// resume_from, tool_results and user_interactions (when non-empty), the environment's five keys
// (when attached), tenant_id, user_id, idempotency_key, mode, transport,
// reuse_last_config_override, request_metadata (when non-empty). Encoded and decoded by its own
// codec (json::Codec<APResumeRequest>) because the environment is written in place or not at all.
struct APResumeRequest {
  nativeprotocol::Resume Resume;  // conversation, resume-from, tool results, user interactions
  std::optional<APResumeEnvironment> Environment;
  std::string TenantID;
  std::string UserID;          // decimal
  std::string IdempotencyKey;  // 1 to 256 bytes
  std::string Mode;
  std::string Transport;
  bool ReuseLastConfigOverride = false;
  json::RawJSON RequestMetadata;  // a JSON object, passed through

  friend bool operator==(const APResumeRequest&, const APResumeRequest&) = default;
};

inline constexpr std::string_view kAPResumeMode = "strict";
inline constexpr std::string_view kAPResumeTransport = "stream";
inline constexpr size_t kMaxAPIdempotencyKeyBytes = 256;

// The resume of a validated pause with the collected feedback: one result for every call of kind
// "call" and one interaction for every call of kind "approval", each list sorted by tool call id;
// mode "strict", transport "stream", reuse_last_config_override true, no environment and no
// metadata. ErrInvalid for an incomplete identity, a padded or over-long key, a pause without calls
// or with invalid or repeated calls; ErrConflict for a pause or feedback of another session, an
// answer to an unknown, already answered or wrongly kinded call, and incomplete feedback; the
// feedback rules' errors unchanged.
Result<APResumeRequest> BuildAPResume(const APIdentity& identity, const APPause& pause,
                                      const Resume& feedback, std::string_view idempotencyKey);

}  // namespace zelnor::nativeprotocol

namespace zelnor::json {
template <>
struct Codec<nativeprotocol::APResumeRequest> {
  static Status Encode(std::string& out, const nativeprotocol::APResumeRequest& v,
                       const WriteOptions& o);
  static Status Decode(const Value& v, nativeprotocol::APResumeRequest& out, DecodeState& st);
  static bool IsEmpty(const nativeprotocol::APResumeRequest&) { return false; }
  static std::string GoType() { return "nativeprotocol.APResumeRequest"; }
};
}  // namespace zelnor::json
