// The route of a bound task: the runtime base URL, tenant and backend lane its binding was frozen
// with. Invocation endpoints and outbox workers serve one route each and pass it with every call;
// a task is served only by a route its frozen route allows.
#pragma once

#include <string>

namespace zelnor::nativeprotocol {

struct NativeProtocolRoute {
  std::string APBaseURL;
  std::string APTenantID;
  std::string BackendLane;

  friend bool operator==(const NativeProtocolRoute&, const NativeProtocolRoute&) = default;

  // Asked of the frozen route with the serving one: the base URLs and the tenants are the same
  // bytes, and the frozen lane may be served by the serving lane (BackendScopesAllowInvocation).
  bool AllowsInvocationFrom(const NativeProtocolRoute& serving) const;
};

}  // namespace zelnor::nativeprotocol
