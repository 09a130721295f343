// The binding of an agent task to one conversation of the external agent runtime, written once when
// the runtime accepts the start of the task's first run and compared canonically on every later
// protocol write of the task.
//
//   if (!binding.valid()) return Fail(ErrInvalid);
//   Result<std::string> key = binding.Scope().key();      // every fact of the task lives here
//   if (!binding.Route().AllowsInvocationFrom(serving)) ...   // route.h
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "zelnor/base/error.h"
#include "zelnor/base/json/record.h"
#include "zelnor/nativeprotocol/records.h"
#include "zelnor/nativeprotocol/route.h"
#include "zelnor/nativeprotocol/scope.h"

namespace zelnor::nativeprotocol {

// The only protocol a binding names.
inline constexpr std::string_view kNativeMembersProtocol = "native-members-v1";

// The binding record, stored as JSON with every key written (the bindings table and the payloads of
// task commands that carry it). Its JSON form is a stored format.
struct NativeProtocolBinding {
  std::string TaskID;
  std::string RunID;  // the task's root and current run
  std::string ProjectID;
  std::string ThreadID;
  std::string ConversationID;  // the service's conversation row of the thread
  int64_t UserID = 0;          // the task's owner, written as a JSON number
  std::string Protocol;        // always kNativeMembersProtocol
  std::string BackendLane;     // lanes.h
  std::string APBaseURL;       // scheme and host (and port) of the runtime instance, nothing more
  std::string APTenantID;
  std::string APConversationID;  // the runtime's conversation the start was accepted on
  std::string APPresetID;
  std::map<std::string, CallKind> AllowedTools;  // tool name -> "call" or "approval"

  static const json::Record<NativeProtocolBinding>& JsonRecord();
  friend bool operator==(const NativeProtocolBinding&, const NativeProtocolBinding&) = default;

  // The protocol is kNativeMembersProtocol, the user id above 0, the ten strings clean identifiers
  // (non-empty, no surrounding white space; no length limit), the base URL an http or https URL of
  // a host with no user information, path (not even "/"), query or fragment, and at least one
  // allowed tool, each with a clean name and the kind "call" or "approval" exactly.
  bool valid() const;

  // The fact scope of the task: environment = base URL, tenant, user id in decimal, task,
  // protocol, backend lane.
  nativeprotocol::Scope Scope() const;

  // Base URL, tenant and lane.
  NativeProtocolRoute Route() const;
};

// The replay rule of everything written once: both documents in canonical JSON must be the same
// bytes, else ErrConflict. An error of either conversion (ErrInvalid) is returned as it is.
Status CompareNativeProtocolJSON(std::string_view stored, std::string_view candidate);

}  // namespace zelnor::nativeprotocol
