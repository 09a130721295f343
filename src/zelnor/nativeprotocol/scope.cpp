#include "zelnor/nativeprotocol/scope.h"

namespace zelnor::nativeprotocol {

const json::Record<Scope>& Scope::JsonRecord() {
  static const auto r = json::Record<Scope>("Scope")
                            .Field("environment", &Scope::Environment)
                            .Field("tenant_id", &Scope::TenantID)
                            .Field("user_id", &Scope::UserID)
                            .Field("task_id", &Scope::TaskID)
                            .Field("protocol", &Scope::Protocol)
                            .Field("backend_lane", &Scope::BackendLane);
  return r;
}

}  // namespace zelnor::nativeprotocol
