/*
 * Gives a Scope its JSON form and derives its key from it. key() checks the six fields with
 * valid() first and only then digests the record, so a scope with a malformed identifier gets
 * ErrInvalid and no key.
 */
#include "zelnor/nativeprotocol/scope.h"

#include "zelnor/nativeprotocol/canonical.h"
#include "zelnor/nativeprotocol/canonical_internal.h"
#include "zelnor/nativeprotocol/errors.h"

namespace zelnor::nativeprotocol {

const json::Record<Scope>& Scope::JsonRecord() {
  // Built once on first use and never deleted, so the reference stays valid during program exit.
  // The order of the fields is the order of the written keys.
  static const auto& r = *new auto(json::Record<Scope>("Scope")
                                       .Field("environment", &Scope::Environment)
                                       .Field("tenant_id", &Scope::TenantID)
                                       .Field("user_id", &Scope::UserID)
                                       .Field("task_id", &Scope::TaskID)
                                       .Field("protocol", &Scope::Protocol)
                                       .Field("backend_lane", &Scope::BackendLane));
  return r;
}

bool Scope::valid() const {
  return ValidProtocolIDs({Environment, TenantID, UserID, TaskID, Protocol, BackendLane});
}

Result<std::string> Scope::key() const {
  if (!valid()) return Fail(Errorf("%w: scope", ErrInvalid));
  return FactDigest(*this);
}

}  // namespace zelnor::nativeprotocol
