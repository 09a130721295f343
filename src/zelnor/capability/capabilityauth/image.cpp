// Grant-bound image and project authorisation: the image target of a project grant, generation
// for it, stored invocations of it, and project reads under a grant.
#include <string_view>

#include "zelnor/capability/capabilityauth/internal.h"
#include "zelnor/capability/capabilityauth/service.h"

namespace zelnor::capabilityauth {

namespace {

// The scopes the principal holds now: narrowed by current() to what it held at authentication.
ScopeSet Held(const CredentialState& state) {
  // The trace id is left empty because only the effective scopes are taken from the identity.
  return identityFromState(state, std::string()).EffectiveScopes;
}

}  // namespace

// Asks for project access first and for the image target second, so the target collaborator is not
// consulted for a user who may not enter the project. AuthorizeContext and AuthorizeGenerate both
// end with this check.
Status Service::checkTarget(const Context& ctx, const Grant& grant) const {
  ProjectAccess access{grant.UserID, grant.WorkspaceID, grant.Target.ProjectID};
  // Has to be tested before the call: guarded() turns exceptions into errors, but calling through
  // a null pointer is not an exception.
  if (p_.projects == nullptr) return ErrUnavailable;
  if (Status s = guarded([&] { return p_.projects->CheckProjectAccess(ctx, access); }); !s) {
    return safeAccessError(s.error());
  }
  if (p_.targets == nullptr) return ErrUnavailable;
  // Adds the grant's id and revision, so the target is judged for this state of the grant and not
  // just for the user.
  TargetAccess target_access{access, grant.ApplicationID, grant.ID, grant.Revision};
  if (Status s =
          guarded([&] { return p_.targets->CheckImageTarget(ctx, target_access, grant.Target); });
      !s) {
    return safeAccessError(s.error());
  }
  return Ok();
}

// Scopes and target come from the state that current() returns, not from the principal passed in.
Result<Target> Service::AuthorizeContext(const Context& ctx, const Principal& principal) const {
  Result<CredentialState> state = current(ctx, principal);
  if (!state) return Fail(state.error());
  if (!capabilityScopes("image.context").IsSubsetOf(Held(*state))) {
    return Fail(ErrPermissionDenied);
  }
  if (Status s = checkTarget(ctx, state->Grant); !s) return Fail(s.error());
  return state->Grant.Target;
}

Result<Target> Service::AuthorizeGenerate(const Context& ctx, const Principal& principal,
                                          std::string_view target_ref) const {
  Result<CredentialState> state = current(ctx, principal);
  if (!state) return Fail(state.error());
  const ScopeSet held = Held(*state);
  if (!held.Has("image:read") || !held.Has("image:generate")) return Fail(ErrPermissionDenied);
  const Grant& grant = state->Grant;
  // The caller's reference is only compared. The target that is checked and returned is the
  // grant's own.
  if (target_ref != grant.Target.Ref) return Fail(ErrPermissionDenied);
  // Comes after the scope and reference checks, so a wrong reference gives ErrPermissionDenied
  // even while new generations are off.
  if (!state->Application.NewGenerationEnabled) return Fail(ErrDisabled);
  if (Status s = checkTarget(ctx, grant); !s) return Fail(s.error());
  return grant.Target;
}

Result<InvocationAccess> Service::AuthorizeInvocation(const Context& ctx,
                                                      const Principal& principal,
                                                      std::string_view invocation_id) const {
  Result<CredentialState> state = current(ctx, principal);
  if (!state) return Fail(state.error());
  if (!capabilityScopes("image.result").IsSubsetOf(Held(*state))) {
    return Fail(ErrPermissionDenied);
  }
  // An id of 128 bytes is still looked up, one of 129 is not.
  if (invocation_id.empty() || invocation_id.size() > kMaxInvocationIDBytes) {
    return Fail(ErrNotFound);
  }
  if (p_.invocations == nullptr) return Fail(ErrUnavailable);
  Result<std::optional<InvocationAccess>> read =
      guarded([&] { return p_.invocations->ReadInvocationAccess(ctx, invocation_id); });
  // A failed read must stay apart from a successful read without a record, which is ErrNotFound
  // below.
  if (!read) return Fail(ErrUnavailable);
  const Grant& grant = state->Grant;
  if (!read->has_value()) return Fail(ErrNotFound);
  const InvocationAccess& inv = **read;
  // The record must match the grant in every one of these fields. A mismatch gets the same answer
  // as an unknown id, so the caller does not learn that the invocation exists.
  if (inv.ID != invocation_id || inv.ApplicationID != grant.ApplicationID ||
      inv.UserID != grant.UserID || inv.GrantID != grant.ID ||
      inv.WorkspaceID != grant.WorkspaceID || !sameTarget(inv.Target, grant.Target)) {
    return Fail(ErrNotFound);
  }
  if (p_.projects == nullptr) return Fail(ErrUnavailable);
  ProjectAccess access{grant.UserID, grant.WorkspaceID, grant.Target.ProjectID};
  if (Status s = guarded([&] { return p_.projects->CheckProjectAccess(ctx, access); }); !s) {
    const Error& err = s.error();
    // safeAccessError would return ErrPermissionDenied here and so reveal that the invocation
    // exists; a refusal becomes ErrNotFound instead.
    return Fail(err.Is(ErrPermissionDenied) || err.Is(ErrNotFound) ? ErrNotFound : ErrUnavailable);
  }
  return inv;
}

Result<ProjectAccess> Service::AuthorizeProjectRead(const Context& ctx, const Principal& principal,
                                                    const ScopeSet& required) const {
  Result<CredentialState> state = current(ctx, principal);
  if (!state) return Fail(state.error());
  // An empty set is a subset of any set and would pass the last test, so it is refused first. The
  // image scopes are refused even when held, since this method does not check the image target.
  if (required.Empty() || required.Has("image:read") || required.Has("image:generate") ||
      !required.IsSubsetOf(Held(*state))) {
    return Fail(ErrPermissionDenied);
  }
  const Grant& grant = state->Grant;
  ProjectAccess access{grant.UserID, grant.WorkspaceID, grant.Target.ProjectID};
  if (p_.projects == nullptr) return Fail(ErrUnavailable);
  if (Status s = guarded([&] { return p_.projects->CheckProjectAccess(ctx, access); }); !s) {
    return Fail(safeAccessError(s.error()));
  }
  // Built from the grant alone, so the caller learns here which project it may read.
  return access;
}

}  // namespace zelnor::capabilityauth
