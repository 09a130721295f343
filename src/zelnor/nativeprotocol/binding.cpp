#include "zelnor/nativeprotocol/binding.h"

#include <optional>

#include "zelnor/base/strings.h"
#include "zelnor/base/url.h"
#include "zelnor/nativeprotocol/binding_internal.h"
#include "zelnor/nativeprotocol/canonical.h"
#include "zelnor/nativeprotocol/canonical_internal.h"
#include "zelnor/nativeprotocol/errors.h"

namespace zelnor::nativeprotocol {

const json::Record<NativeProtocolBinding>& NativeProtocolBinding::JsonRecord() {
  using B = NativeProtocolBinding;
  static const auto& r = *new auto(json::Record<B>("NativeProtocolBinding")
                                       .Field("task_id", &B::TaskID)
                                       .Field("run_id", &B::RunID)
                                       .Field("project_id", &B::ProjectID)
                                       .Field("thread_id", &B::ThreadID)
                                       .Field("conversation_id", &B::ConversationID)
                                       .Field("user_id", &B::UserID)
                                       .Field("protocol", &B::Protocol)
                                       .Field("backend_lane", &B::BackendLane)
                                       .Field("ap_base_url", &B::APBaseURL)
                                       .Field("ap_tenant_id", &B::APTenantID)
                                       .Field("ap_conversation_id", &B::APConversationID)
                                       .Field("ap_preset_id", &B::APPresetID)
                                       .Field("allowed_tools", &B::AllowedTools));
  return r;
}

bool validNativeProtocolBaseURL(std::string_view base) {
  // A query or fragment mark counts even with nothing after it.
  if (base.find_first_of("?#") != std::string_view::npos) return false;
  std::optional<URLParts> parts = SplitURL(base);
  if (!parts) return false;
  // A parsed scheme is case-insensitive ("HTTPS" is "https").
  if (!EqualFold(parts->scheme, "http") && !EqualFold(parts->scheme, "https")) return false;
  return !parts->host.empty() && !parts->has_user_info && parts->path.empty();
}

bool NativeProtocolBinding::valid() const {
  if (Protocol != kNativeMembersProtocol || UserID <= 0 || AllowedTools.empty()) return false;
  if (!ValidProtocolIDs({TaskID, RunID, ProjectID, ThreadID, ConversationID, BackendLane, APBaseURL,
                         APTenantID, APConversationID, APPresetID})) {
    return false;
  }
  if (!validNativeProtocolBaseURL(APBaseURL)) return false;
  for (const auto& [tool, kind] : AllowedTools) {
    if (!ValidProtocolID(tool)) return false;
    if (kind != kCallKindApproval && kind != kCallKindCall) return false;
  }
  return true;
}

nativeprotocol::Scope NativeProtocolBinding::Scope() const {
  return nativeprotocol::Scope{APBaseURL, APTenantID, std::to_string(UserID),
                               TaskID,    Protocol,   BackendLane};
}

NativeProtocolRoute NativeProtocolBinding::Route() const {
  return NativeProtocolRoute{APBaseURL, APTenantID, BackendLane};
}

Status CompareNativeProtocolJSON(std::string_view stored, std::string_view candidate) {
  Result<std::string> a = CanonicalJSON(stored);
  if (!a) return Fail(a.error());
  Result<std::string> b = CanonicalJSON(candidate);
  if (!b) return Fail(b.error());
  if (*a != *b) return ErrConflict;
  return Ok();
}

}  // namespace zelnor::nativeprotocol
