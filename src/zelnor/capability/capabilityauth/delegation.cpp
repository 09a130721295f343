// Delegated and background authority: the checks a job that runs later asks at every step, against
// the authority recorded when it was accepted.
#include <string_view>
#include <utility>

#include "zelnor/capability/capabilityauth/internal.h"
#include "zelnor/capability/capabilityauth/service.h"
#include "zelnor/capability/personalkey/personalkey.h"
#include "zelnor/common/logging/logging.h"

namespace zelnor::capabilityauth {

namespace {}  // namespace

// An OAuth verifier alone is enough here, even when `enabled` is off. The grant-backed checks
// below answer ErrDisabled when this is false.
bool Service::grantsConfigured() const { return p_.enabled || p_.oauth_verifier != nullptr; }

// The unnamed first entry stands for grant-backed delegations, matching the empty AuthOrigin that
// authorizeTaskDelegation routes to the grant checks. The personal-key origin is listed only when
// key service, access checks and application source are all present.
std::vector<std::string> Service::TaskOrigins() const {
  std::vector<std::string> origins;
  if (grantsConfigured()) origins.emplace_back();
  if (p_.personal_keys != nullptr && p_.plom_access != nullptr && p_.plom_application) {
    origins.emplace_back(kAuthOriginPersonalKey);
  }
  if (p_.first_party != nullptr) origins.emplace_back(kAuthOriginFirstParty);
  return origins;
}

// Works on its own copy and replaces nothing but the workspace id, so later comparisons see the
// current id even if the record holds a legacy one. The origin picks the resolver. A record
// without a workspace, or a host without the matching resolver, passes through unchanged.
Result<TaskDelegation> Service::canonicalDelegation(const Context& ctx, TaskDelegation d) const {
  const std::string& stored = d.ProjectAccess.WorkspaceID;
  if (stored.empty()) return d;
  Result<std::string> canonical;
  if (d.AuthOrigin == kAuthOriginPersonalKey) {
    WorkspaceSelectionResolver* resolver =
        p_.plom_access != nullptr ? p_.plom_access->AsWorkspaceSelectionResolver() : nullptr;
    if (resolver == nullptr) return d;
    canonical = guarded([&] { return resolver->ResolveSelectedWorkspace(ctx, stored); });
  } else {
    StoredWorkspaceResolver* resolver =
        p_.projects != nullptr ? p_.projects->AsStoredWorkspaceResolver() : nullptr;
    if (resolver == nullptr) return d;
    canonical = guarded([&] { return resolver->CanonicalStoredWorkspace(ctx, stored); });
  }
  // An empty answer is treated like a failed call, since going on with the old id could compare
  // the wrong workspace. Callers see just ErrUnavailable, whatever the resolver's error was; the
  // cause goes to the log.
  if (!canonical || canonical->empty()) {
    const Error err = canonical ? Error() : canonical.error();
    common::logging::WithContext(ctx).Warnf(
        "[WorkspaceAdmission] cannot canonicalize delegation workspace workspace_id=%s "
        "auth_origin=%q err=%v",
        stored, d.AuthOrigin, err);
    return Fail(ErrUnavailable);
  }
  d.ProjectAccess.WorkspaceID = std::move(*canonical);
  return d;
}

// Compares the recorded delegation with the grant as it stands now. A failed read is
// ErrUnavailable, while a grant that no longer exists is a denial. Expects a delegation whose
// workspace id is already canonical.
Status Service::checkDelegatedGrant(const Context& ctx, const TaskDelegation& d,
                                    const ScopeSet& required) const {
  if (p_.repository == nullptr) return ErrUnavailable;
  Result<std::optional<GrantState>> read =
      guarded([&] { return p_.repository->ReadGrant(ctx, d.GrantID); });
  if (!read) return ErrUnavailable;
  if (!read->has_value()) return ErrPermissionDenied;
  const GrantState& gs = **read;
  if (Status s = validateGrant(gs, now()); !s) return Fail(s.error());
  const Grant& g = gs.Grant;
  const ProjectAccess& a = d.ProjectAccess;
  // The revision must match exactly, so a grant whose revision has moved on no longer backs older
  // delegations. Its expiry may have moved later but not earlier: with 12:00 recorded, a grant now
  // ending at 13:00 passes and one ending at 11:00 is denied. Scopes count only if both grant and
  // application hold them: task:read in the grant alone does not satisfy a step that needs it.
  if (!g.IsWorkspace() || g.ApplicationID != d.ApplicationID || g.UserID != a.UserID ||
      g.WorkspaceID != a.WorkspaceID || g.Revision != d.GrantRevision ||
      g.ExpiresAt.Before(d.GrantExpiresAt) ||
      !required.IsSubsetOf(g.Scopes.Intersect(gs.Application.Scopes))) {
    return ErrPermissionDenied;
  }
  return Ok();
}

// Canonicalises first, then branches on the origin; an origin it does not know is denied. A
// grant-backed record must pass the grant, workspace and project checks in that order, and the
// first failure ends the call.
Status Service::authorizeTaskDelegation(const Context& ctx, const TaskDelegation& recorded,
                                        const ScopeSet& required) const {
  Result<TaskDelegation> canonical = canonicalDelegation(ctx, recorded);
  if (!canonical) return Fail(canonical.error());
  const TaskDelegation& d = *canonical;
  if (d.AuthOrigin == kAuthOriginFirstParty) return authorizeFirstPartyTask(ctx, d, required);
  if (d.AuthOrigin == kAuthOriginPersonalKey) return authorizePlomTask(ctx, required, d);
  if (!d.AuthOrigin.empty()) return ErrPermissionDenied;
  if (!grantsConfigured()) return ErrDisabled;
  const ProjectAccess& a = d.ProjectAccess;
  // The recorded expiry binds on its own: extending the grant later does not prolong this
  // delegation, and a delegation expiring exactly now is already refused.
  if (d.GrantID.empty() || a.ProjectID.empty() || d.GrantRevision <= 0 ||
      !now().Before(d.GrantExpiresAt)) {
    return ErrPermissionDenied;
  }
  if (Status s = checkDelegatedGrant(ctx, d, required); !s) return Fail(s.error());
  WorkspaceAuthorizer* workspaces =
      p_.projects != nullptr ? p_.projects->AsWorkspaceAuthorizer() : nullptr;
  // There is no fallback for a missing workspace check. Passing this point also proves that
  // p_.projects is set, which the project check below relies on.
  if (workspaces == nullptr) return ErrUnavailable;
  if (Status s = guarded([&] { return workspaces->CheckWorkspaceAccess(ctx, a); }); !s) {
    return safeAccessError(s.error());
  }
  if (Status s = guarded([&] { return p_.projects->CheckProjectAccess(ctx, a); }); !s) {
    return safeAccessError(s.error());
  }
  return Ok();
}

Status Service::authorizeFirstPartyTask(const Context& ctx, const TaskDelegation& d,
                                        const ScopeSet& required) const {
  const ProjectAccess& a = d.ProjectAccess;
  // A first-party record must carry no key or grant data at all; one that mixes origins is denied
  // instead of having the extra fields ignored.
  if (a.ProjectID.empty() || !d.GlobalUID.empty() || !d.KeyID.empty() ||
      !d.OstrandeWorkspaceID.empty() || !d.GrantID.empty() || d.GrantRevision != 0 ||
      !d.GrantExpiresAt.IsZero()) {
    return ErrPermissionDenied;
  }
  // The identity is rebuilt from the record, but its scopes are the ones this step requires. The
  // access that comes back is dropped, as only success or the error matters here.
  FirstPartyIdentity identity{d.ApplicationID, d.SourceID, a.WorkspaceID, a.UserID, required};
  Result<ProjectAccess> checked = checkFirstParty(ctx, identity, required, a.ProjectID);
  return checked ? Ok() : Status(checked.error());
}

Status Service::AuthorizeTaskExecution(const Context& ctx, const TaskDelegation& d) const {
  return authorizeTaskDelegation(ctx, d, codeScopes({"task:execute"}));
}

// Capturing needs task:read on top of task:execute, so a grant holding only task:execute can pass
// the execution check and still be denied here.
Status Service::AuthorizeTaskResultCapture(const Context& ctx, const TaskDelegation& d) const {
  return authorizeTaskDelegation(ctx, d, codeScopes({"task:execute", "task:read"}));
}

Status Service::AuthorizeGenerationExecution(const Context& ctx, const TaskDelegation& d) const {
  // authorizeTaskDelegation hands personal-key records on without testing the project itself, so
  // the test is made here for every origin.
  if (d.ProjectAccess.ProjectID.empty()) return ErrPermissionDenied;
  return authorizeTaskDelegation(ctx, d, codeScopes({"generation:execute", "generation:read"}));
}

Status Service::AuthorizeCanvasExecution(const Context& ctx, const TaskDelegation& d) const {
  if (d.ProjectAccess.ProjectID.empty()) return ErrPermissionDenied;
  return authorizeTaskDelegation(ctx, d, codeScopes({"canvas:execute", "canvas:read"}));
}

// The caller chooses the scopes, so they are vetted first: a set with only canvas:execute is
// denied for lack of canvas:read. Personal-key delegations then face a second stage that reads the
// stored key again; for other origins the first stage is final.
Status Service::AuthorizeCanvasDelegation(const Context& ctx, const TaskDelegation& d,
                                          const ScopeSet& required) const {
  if (d.ProjectAccess.ProjectID.empty() || !required.InDomain("canvas") ||
      !required.Has("canvas:read")) {
    return ErrPermissionDenied;
  }
  if (Status s = authorizeTaskDelegation(ctx, d, required); !s) return Fail(s.error());
  if (d.AuthOrigin != kAuthOriginPersonalKey) return Ok();

  PersonalKeyReader* reader =
      p_.personal_keys != nullptr ? p_.personal_keys->AsPersonalKeyReader() : nullptr;
  if (reader == nullptr) return ErrUnavailable;
  const bool skelt = d.ApplicationID == kSkeltApplicationID;
  // Every application id other than Skelt's is looked up under "ostrande".
  const std::string_view source = skelt ? "skelt" : "ostrande";
  Result<std::optional<database::PersonalAPIKeyPO>> read =
      guarded([&] { return reader->GetInternal(ctx, d.GlobalUID, source, d.KeyID); });
  // A not-found error and an empty answer both mean the key is gone and give ErrUnauthenticated;
  // other errors go through personalKeyError.
  if (!read) {
    if (read.error().Is(personalkey::ErrNotFound)) return ErrUnauthenticated;
    return personalKeyError(read.error());
  }
  if (!read->has_value()) return ErrUnauthenticated;
  const database::PersonalAPIKeyPO& key = **read;
  // The user is not part of the lookup, so it must be compared here. The workspace is compared for
  // Skelt keys only, against OstrandeWorkspaceID, which canonicalisation leaves untouched.
  if (key.UserID != d.ProjectAccess.UserID || key.GlobalUID != d.GlobalUID ||
      key.KeyID != d.KeyID || (skelt && key.WorkspaceID != d.OstrandeWorkspaceID)) {
    return ErrUnauthenticated;
  }
  // The principal is built from the stored row, not from the record, and the key service then
  // decides whether that key is still valid.
  common::plombilling::Principal billing{key.KeyID, key.UserID, key.GlobalUID, key.SourceService,
                                         key.WorkspaceID};
  if (Status s = guarded([&] { return p_.personal_keys->ValidatePrincipal(ctx, billing); }); !s) {
    return personalKeyError(s.error());
  }
  return Ok();
}

// With a project this is the ordinary execution check. Without one, project:create is required as
// well and only workspace access is checked. A first-party record without a project is never
// allowed, because its non-empty origin fails the test below.
Status Service::AuthorizeGenerationPreparation(const Context& ctx,
                                               const TaskDelegation& recorded) const {
  if (!recorded.ProjectAccess.ProjectID.empty()) {
    return AuthorizeGenerationExecution(ctx, recorded);
  }
  Result<TaskDelegation> canonical = canonicalDelegation(ctx, recorded);
  if (!canonical) return Fail(canonical.error());
  const TaskDelegation& d = *canonical;
  const ScopeSet required = codeScopes({"generation:execute", "generation:read", "project:create"});
  if (d.AuthOrigin == kAuthOriginPersonalKey) return authorizePlomTask(ctx, required, d);
  if (!grantsConfigured()) return ErrDisabled;
  if (!d.AuthOrigin.empty() || d.GrantID.empty() || d.GrantRevision <= 0 ||
      !now().Before(d.GrantExpiresAt)) {
    return ErrPermissionDenied;
  }
  if (Status s = checkDelegatedGrant(ctx, d, required); !s) return Fail(s.error());
  WorkspaceAuthorizer* workspaces =
      p_.projects != nullptr ? p_.projects->AsWorkspaceAuthorizer() : nullptr;
  if (workspaces == nullptr) return ErrUnavailable;
  ProjectAccess access{d.ProjectAccess.UserID, d.ProjectAccess.WorkspaceID, ""};
  if (Status s = guarded([&] { return workspaces->CheckWorkspaceAccess(ctx, access); }); !s) {
    return safeAccessError(s.error());
  }
  return Ok();
}

// Rebuilds authority for an invocation from its id alone, reading the invocation and then its
// grant. The result carries the grant's current revision and expiry.
Result<BackgroundAuthorization> Service::AuthorizeBackgroundInvocation(
    const Context& ctx, std::string_view invocation_id) const {
  if (!grantsConfigured()) return Fail(ErrDisabled);
  // An empty or overlong id is reported as not found without asking the reader.
  if (invocation_id.empty() || invocation_id.size() > kMaxInvocationIDBytes) {
    return Fail(ErrNotFound);
  }
  if (p_.invocations == nullptr) return Fail(ErrUnavailable);
  Result<std::optional<InvocationAccess>> read =
      guarded([&] { return p_.invocations->ReadInvocationAccess(ctx, invocation_id); });
  if (!read) return Fail(ErrUnavailable);
  // An invocation that names no grant has no authority to check, so it is reported as missing too.
  if (!read->has_value() || (*read)->ID != invocation_id || (*read)->GrantID.empty()) {
    return Fail(ErrNotFound);
  }
  const InvocationAccess& inv = **read;
  if (p_.repository == nullptr) return Fail(ErrUnavailable);
  Result<std::optional<GrantState>> grant =
      guarded([&] { return p_.repository->ReadGrant(ctx, inv.GrantID); });
  if (!grant) return Fail(ErrUnavailable);
  if (!grant->has_value()) return Fail(ErrPermissionDenied);
  const GrantState& gs = **grant;
  if (Status s = validateGrant(gs, now()); !s) return Fail(s.error());
  const Grant& g = gs.Grant;
  // Unlike a task delegation, no recorded revision is compared; the target must match instead, and
  // the scopes of image.generate must be held by both grant and application.
  if (g.ID != inv.GrantID || g.ApplicationID != inv.ApplicationID || g.UserID != inv.UserID ||
      g.WorkspaceID != inv.WorkspaceID || !sameTarget(g.Target, inv.Target) ||
      !capabilityScopes("image.generate").IsSubsetOf(g.Scopes.Intersect(gs.Application.Scopes))) {
    return Fail(ErrPermissionDenied);
  }
  // Turning NewGenerationEnabled off stops standalone invocations, while those belonging to a
  // workflow run may still continue.
  if (inv.WorkflowRunID.empty() && !gs.Application.NewGenerationEnabled) {
    return Fail(ErrDisabled);
  }
  if (p_.projects == nullptr) return Fail(ErrUnavailable);
  ProjectAccess access{g.UserID, g.WorkspaceID, g.Target.ProjectID};
  if (Status s = guarded([&] { return p_.projects->CheckProjectAccess(ctx, access); }); !s) {
    return Fail(safeAccessError(s.error()));
  }
  return BackgroundAuthorization{inv, g.Revision, g.ExpiresAt};
}

}  // namespace zelnor::capabilityauth
