/*
 * Compares the base URL and tenant byte for byte, then passes the frozen lane first, the serving
 * lane second.
 */
#include "zelnor/nativeprotocol/route.h"

#include "zelnor/nativeprotocol/lanes.h"

namespace zelnor::nativeprotocol {

bool NativeProtocolRoute::AllowsInvocationFrom(const NativeProtocolRoute& serving) const {
  return APBaseURL == serving.APBaseURL && APTenantID == serving.APTenantID &&
         BackendScopesAllowInvocation(BackendLane, serving.BackendLane);
}

}  // namespace zelnor::nativeprotocol
