// Operation authorisation: first-party callers, workspace and project operations, the asset
// library, image requests and Skelt's application policy.
#include <string_view>
#include <utility>

#include "zelnor/base/ids.h"
#include "zelnor/base/strings.h"
#include "zelnor/capability/capabilityauth/internal.h"
#include "zelnor/capability/capabilityauth/service.h"

namespace zelnor::capabilityauth {

namespace {

// Blanks inside are accepted: "ws 1" passes, "ws-1 " and "" do not.
bool Trimmed(std::string_view s) { return !s.empty() && TrimSpace(s) == s; }

bool validFirstPartyIdentity(const FirstPartyIdentity& id) {
  return Trimmed(id.ApplicationID) && Trimmed(id.SourceID) && Trimmed(id.WorkspaceID) &&
         id.UserID > 0 && !id.Scopes.Empty() && id.Scopes.AllowsTarget(kGrantKindWorkspace);
}

// authorizeFirstParty rebuilds this identity and compares it with the principal's, so it must
// depend on nothing but `fp` and the trace id. A generated or time-based field here would make the
// later comparison fail.
Identity FirstPartyPrincipalIdentity(const FirstPartyIdentity& fp, std::string trace_id) {
  Identity id;
  id.UserID = fp.UserID;
  id.ApplicationID = fp.ApplicationID;
  id.SourceID = fp.SourceID;
  id.WorkspaceID = fp.WorkspaceID;
  id.EffectiveScopes = fp.Scopes;
  id.CredentialKind = std::string(kCredentialKindFirstParty);
  id.TraceID = std::move(trace_id);
  return id;
}

}  // namespace

// Shared by authentication, which asks for the full scope set without a project, and by later
// authorisations, which ask for what the operation needs.
Result<ProjectAccess> Service::checkFirstParty(const Context& ctx,
                                               const FirstPartyIdentity& identity,
                                               const ScopeSet& required,
                                               std::string_view project_id) const {
  if (p_.first_party == nullptr) return Fail(ErrDisabled);
  // The empty set is tested by itself because it is a subset of every set and would pass the last
  // condition.
  if (!validFirstPartyIdentity(identity) || required.Empty() ||
      !required.AllowsTarget(kGrantKindWorkspace) || !required.IsSubsetOf(identity.Scopes)) {
    return Fail(ErrPermissionDenied);
  }
  const std::string selection = workspaceSelection(ctx);
  if (!selection.empty() && selection != identity.WorkspaceID) return Fail(ErrPermissionDenied);
  Result<ProjectAccess> access = guarded(
      [&] { return p_.first_party->AuthorizeFirstParty(ctx, identity, required, project_id); });
  if (!access) {
    const Error& err = access.error();
    // The sentinel itself is returned rather than the wrapping error, so text a collaborator put
    // around ErrUnauthenticated or ErrDisabled does not reach the caller; other errors go through
    // safeAccessError.
    if (err.Is(ErrUnauthenticated)) return Fail(ErrUnauthenticated);
    if (err.Is(ErrDisabled)) return Fail(ErrDisabled);
    return Fail(safeAccessError(err));
  }
  // The authoriser must echo what was asked. With no project requested, an answer naming one is
  // refused as well.
  if (access->UserID != identity.UserID || access->WorkspaceID != identity.WorkspaceID ||
      access->ProjectID != project_id) {
    return Fail(ErrPermissionDenied);
  }
  return access;
}

Result<Principal> Service::AuthenticateFirstParty(const Context& ctx,
                                                  const FirstPartyIdentity& identity) const {
  // Checks and principal both work on this copy, so the identity that was authorised is the one
  // that is stored.
  auto copy = std::make_shared<const FirstPartyIdentity>(identity);
  if (p_.first_party == nullptr) return Fail(ErrDisabled);
  if (!validFirstPartyIdentity(*copy)) return Fail(ErrUnauthenticated);
  Result<ProjectAccess> checked = checkFirstParty(ctx, *copy, copy->Scopes, "");
  if (!checked) return Fail(checked.error());
  Principal p;
  p.issuer_ = id_;
  p.identity_ = FirstPartyPrincipalIdentity(*copy, NewUUIDv4());
  p.first_party_ = std::move(copy);
  return p;
}

Result<ProjectAccess> Service::authorizeFirstParty(const Context& ctx, const Principal& principal,
                                                   const ScopeSet& required,
                                                   std::string_view project_id) const {
  const FirstPartyIdentity* fp = principal.first_party_.get();
  // A first-party principal carries no evidence of another kind; one that also holds OAuth claims,
  // a personal key or a digest is refused.
  if (!issued(principal) || fp == nullptr || principal.oauth_ != nullptr ||
      principal.plom_ != nullptr || !principal.digest_.empty() || !validFirstPartyIdentity(*fp)) {
    return Fail(ErrUnauthenticated);
  }
  // The principal's own trace id goes into the rebuilt identity, so a different trace id is no
  // mismatch while a changed workspace or scope set is.
  if (principal.identity_ != FirstPartyPrincipalIdentity(*fp, principal.identity_.TraceID)) {
    return Fail(ErrUnauthenticated);
  }
  return checkFirstParty(ctx, *fp, required, project_id);
}

Result<ProjectAccess> Service::AuthorizeWorkspaceOperation(const Context& ctx,
                                                           const Principal& principal,
                                                           const ScopeSet& required,
                                                           std::string_view project_id) const {
  if (principal.first_party_ != nullptr) {
    return authorizeFirstParty(ctx, principal, required, project_id);
  }
  if (principal.plom_ != nullptr) {
    return authorizePersonalKey(ctx, principal, required, project_id);
  }
  Result<CredentialState> state = current(ctx, principal);
  if (!state) return Fail(state.error());
  const Identity now_id = identityFromState(*state, std::string());
  const Identity& was = principal.identity_;
  // For a stored credential, current() compares ids but not these values; here a changed revision
  // or either expiry moving earlier is denied. A later expiry passes: a grant extended by 100 h
  // still authorises.
  if (now_id.GrantRevision != was.GrantRevision ||
      now_id.CredentialExpiresAt.Before(was.CredentialExpiresAt) ||
      now_id.GrantExpiresAt.Before(was.GrantExpiresAt)) {
    return Fail(ErrPermissionDenied);
  }
  const Grant& grant = state->Grant;
  if (!grant.IsWorkspace() || required.Empty() || !required.AllowsTarget(kGrantKindWorkspace) ||
      !required.IsSubsetOf(now_id.EffectiveScopes)) {
    return Fail(ErrPermissionDenied);
  }
  // Starts from the grant's own target project and goes to the workspace check first; a requested
  // project replaces it after that check succeeds.
  ProjectAccess access{grant.UserID, grant.WorkspaceID, grant.Target.ProjectID};
  const std::string selection = workspaceSelection(ctx);
  if (!selection.empty() && selection != access.WorkspaceID) return Fail(ErrPermissionDenied);
  WorkspaceAuthorizer* workspaces =
      p_.projects != nullptr ? p_.projects->AsWorkspaceAuthorizer() : nullptr;
  // Past this test `projects` is known to be set, which the project check below relies on.
  if (workspaces == nullptr) return Fail(ErrUnavailable);
  if (Status s = guarded([&] { return workspaces->CheckWorkspaceAccess(ctx, access); }); !s) {
    return Fail(safeAccessError(s.error()));
  }
  if (!project_id.empty()) {
    access.ProjectID = std::string(project_id);
    if (Status s = guarded([&] { return p_.projects->CheckProjectAccess(ctx, access); }); !s) {
      return Fail(safeAccessError(s.error()));
    }
  }
  return access;
}

Result<ProjectAccess> Service::AuthorizeAssets(const Context& ctx, const Principal& principal,
                                               const ScopeSet& required) const {
  // First-party principals are not served here: they go on to current(), which finds an empty
  // CredentialID and answers ErrUnauthenticated.
  if (principal.plom_ != nullptr && principal.first_party_ == nullptr) {
    if (!required.InDomain("asset")) return Fail(ErrPermissionDenied);
    return authorizePersonalKey(ctx, principal, required, "");
  }
  Result<CredentialState> state = current(ctx, principal);
  if (!state) return Fail(state.error());
  const Identity now_id = identityFromState(*state, std::string());
  const Identity& was = principal.identity_;
  // GrantExpiresAt is not part of this comparison, so a grant expiry moved from 30 h to 20 h
  // passes as long as the credential's own expiry stays put.
  if (now_id.GrantRevision != was.GrantRevision ||
      now_id.CredentialExpiresAt.Before(was.CredentialExpiresAt) || !required.InDomain("asset") ||
      !required.IsSubsetOf(now_id.EffectiveScopes)) {
    return Fail(ErrPermissionDenied);
  }
  const Grant& grant = state->Grant;
  ProjectAccess access{grant.UserID, grant.WorkspaceID, grant.Target.ProjectID};
  const std::string selection = workspaceSelection(ctx);
  if (!selection.empty() && selection != access.WorkspaceID) return Fail(ErrPermissionDenied);
  if (grant.IsWorkspace()) {
    WorkspaceAuthorizer* workspaces =
        p_.projects != nullptr ? p_.projects->AsWorkspaceAuthorizer() : nullptr;
    if (workspaces == nullptr) return Fail(ErrUnavailable);
    if (Status s = guarded([&] { return workspaces->CheckWorkspaceAccess(ctx, access); }); !s) {
      return Fail(safeAccessError(s.error()));
    }
    return access;
  }
  // From here on the grant is for one project, which may read assets; write and delete are denied
  // before the project is looked up.
  if (required.Has("asset:write") || required.Has("asset:delete")) {
    return Fail(ErrPermissionDenied);
  }
  if (p_.projects == nullptr) return Fail(ErrUnavailable);
  if (Status s = guarded([&] { return p_.projects->CheckProjectAccess(ctx, access); }); !s) {
    return Fail(safeAccessError(s.error()));
  }
  return access;
}

Result<Service::ImageRequest> Service::AuthorizeImageRequest(const Context& ctx,
                                                             const Principal& principal,
                                                             bool generate) const {
  Result<CredentialState> state = current(ctx, principal);
  if (!state) return Fail(state.error());
  Identity id = identityFromState(*state, principal.identity_.TraceID);
  // The context scopes are needed for either kind of request and generation adds its own on top,
  // so being allowed to generate does not replace them.
  if (!capabilityScopes("image.context").IsSubsetOf(id.EffectiveScopes)) {
    return Fail(ErrPermissionDenied);
  }
  if (generate && !capabilityScopes("image.generate").IsSubsetOf(id.EffectiveScopes)) {
    return Fail(ErrPermissionDenied);
  }
  const Grant& grant = state->Grant;
  if (p_.projects == nullptr) return Fail(ErrUnavailable);
  // The project comes from the grant's target, as the caller passes none.
  ProjectAccess access{grant.UserID, grant.WorkspaceID, grant.Target.ProjectID};
  if (Status s = guarded([&] { return p_.projects->CheckProjectAccess(ctx, access); }); !s) {
    return Fail(safeAccessError(s.error()));
  }
  return ImageRequest{std::move(id), grant.Target};
}

// The policy source is asked on each call, so disabling the application takes effect at the next
// one. An answer for another application ID counts as disabled, a failed read as ErrUnavailable.
Result<Application> Service::skeltPolicy(const Context& ctx) const {
  if (p_.skelt == nullptr) return Fail(ErrDisabled);
  if (!p_.skelt->Application) return Fail(ErrDisabled);
  Result<Application> app = guarded([&] { return p_.skelt->Application(ctx); });
  if (!app) return Fail(ErrUnavailable);
  if (app->ID != kSkeltApplicationID || !app->Enabled) return Fail(ErrDisabled);
  return app;
}

}  // namespace zelnor::capabilityauth
