/*
 * Checks the shape of grants and image targets from their own fields, without any lookup.
 * ValidTarget chooses the rule by scope kind and builds on the two target predicates; a partly
 * filled target is neither valid nor empty.
 */
#include "zelnor/capability/capabilityauth/records.h"

namespace zelnor::capabilityauth {

bool Target::Valid() const {
  return !Ref.empty() && !ProjectID.empty() && !CanvasID.empty() && !NodeID.empty() &&
         !PolicyRevision.empty();
}

bool Target::Empty() const {
  return Ref.empty() && ProjectID.empty() && CanvasID.empty() && NodeID.empty() &&
         PolicyRevision.empty();
}

bool Grant::ValidTarget() const {
  if (ScopeKind == kScopeKindWorkspace) {
    return !WorkspaceID.empty() && Target.Empty() && Scopes.AllowsTarget(kGrantKindWorkspace);
  }
  if (ScopeKind.empty() || ScopeKind == kScopeKindProject) {
    if (!Scopes.AllowsTarget(kGrantKindProject) || Target.ProjectID.empty()) return false;
    // Without an image scope the project id is enough, and the other target fields are not
    // examined.
    if (!Scopes.Has("image:read") && !Scopes.Has("image:generate")) return true;
    return Target.Valid();
  }
  return false;
}

}  // namespace zelnor::capabilityauth
