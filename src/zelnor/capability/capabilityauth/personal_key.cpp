// Personal API keys: authentication with its observation, re-validation, operation and task
// authorisation, the application policy per source service, and the request context of a verified
// key.
#include <chrono>
#include <string_view>
#include <utility>

#include "zelnor/base/ids.h"
#include "zelnor/capability/capabilityauth/internal.h"
#include "zelnor/capability/capabilityauth/service.h"
#include "zelnor/capability/personalkey/personalkey.h"

namespace zelnor::capabilityauth {

namespace plombilling = common::plombilling;

namespace {

// personalKeyPolicy compares source names byte for byte, so a key whose source is "Skelt" matches
// neither constant and is refused.
constexpr std::string_view kSourceSkelt = "skelt";
constexpr std::string_view kSourcePlom = "ostrande";

// Stops at the first name found; an empty list gives false.
bool HasAny(const ScopeSet& set, std::initializer_list<std::string_view> names) {
  for (std::string_view name : names) {
    if (set.Has(name)) return true;
  }
  return false;
}

// authorizePersonalKey uses this to refuse new work while the application has NewGenerationEnabled
// off. authorizePlomTask has a narrower rule of its own for recorded jobs.
bool Executing(const ScopeSet& required) {
  return HasAny(required,
                {"task:execute", "image:generate", "generation:execute", "canvas:execute"});
}

// Decides the write flag put to Skelt in authorizePersonalKey. The four executing scopes are
// included, so a request for task:execute alone already asks for write access.
bool Writing(const ScopeSet& required) {
  return HasAny(required, {"project:create", "project:update", "project:delete", "resource:write",
                           "asset:write", "asset:delete", "task:execute", "image:generate",
                           "generation:execute", "canvas:write", "canvas:execute"});
}

// Records the observation of one authentication when the attempt ends, with the values it holds
// then.
class ObservationScope {
 public:
  // Keeps a reference to ctx, so the context must outlive the scope. The initial values describe
  // the first way out, a malformed key, which therefore returns without setting anything.
  explicit ObservationScope(const Context& ctx)
      : ctx_(ctx), start_(std::chrono::system_clock::now()) {
    o.Operation = "authenticate_mcp";
    o.Stage = "validation";
    o.Outcome = "denied";
    o.Reason = "invalid_key";
  }
  // Runs on each return of authenticatePersonalKey, so one attempt gives one observation. A
  // destructor is noexcept by default, so an exception escaping from Observe would end the
  // process.
  ~ObservationScope() { personalkey::Observe(ctx_, start_, o); }
  // A copy would record the same attempt a second time when destroyed.
  ObservationScope(const ObservationScope&) = delete;
  ObservationScope& operator=(const ObservationScope&) = delete;

  personalkey::Observation o;

 private:
  const Context& ctx_;
  const std::chrono::system_clock::time_point start_;
};

}  // namespace

Result<Principal> Service::authenticatePersonalKey(const Context& ctx,
                                                   std::string_view token) const {
  // Declared before the first check so that every later return passes through its destructor. The
  // code below sets the stage before a step and the outcome and reason before the return.
  ObservationScope scope(ctx);
  personalkey::Observation& o = scope.o;

  // The format is checked before the key service is called, so a malformed token costs no lookup.
  if (!personalkey::ValidFormat(token)) return Fail(ErrUnauthenticated);
  if (p_.personal_keys == nullptr || p_.plom_access == nullptr) return Fail(ErrDisabled);

  o.Stage = "authentication";
  Result<PersonalKeyOwner> owner =
      guarded([&] { return p_.personal_keys->Authenticate(ctx, token); });
  if (!owner) {
    const Error& err = owner.error();
    // The reason is taken from the raw error, because personalKeyError maps it to one of the
    // service's own errors and the detail is gone afterwards.
    o.Reason = personalkey::FailureReason(err);
    // A refused key keeps the initial outcome "denied"; a failure of the key service itself counts
    // as "error".
    if (!err.Is(personalkey::ErrUnauthorized) && !err.Is(personalkey::ErrForbidden)) {
      o.Outcome = "error";
    }
    return Fail(personalKeyError(err));
  }
  // Refers into owner, which lives to the end of the function; the principal returned gets its own
  // copy.
  const plombilling::Principal& billing = owner->Principal;

  o.Stage = "policy";
  Result<Application> app = personalKeyPolicy(ctx, billing.SourceService);
  if (!app) {
    const Error& err = app.error();
    if (err.Is(ErrDisabled)) {
      o.Outcome = "denied";
      o.Reason = "policy_disabled";
    } else {
      o.Outcome = "error";
      // plomPolicy wraps a failed application lookup in this typed error, which carries the finer
      // reason, for example "db_connection". Errors without it are recorded as "unavailable".
      const personalkey::PlomPolicyDependencyError* dep =
          err.As<personalkey::PlomPolicyDependencyError>();
      o.Reason = dep != nullptr ? dep->reason : "unavailable";
    }
    return Fail(err);
  }

  const std::optional<database::UserPO>& user = owner->User;
  // The key's principal and the owner record must name the same user by both numeric id and global
  // id. has_value is tested first because the later comparisons dereference user.
  if (!user.has_value() || billing.KeyID.empty() || billing.UserID <= 0 ||
      billing.UserID != user->ID || billing.GlobalUID.empty() ||
      billing.GlobalUID != user->GlobalUID) {
    o.Stage = "principal";
    o.Reason = "invalid_principal";
    return Fail(ErrUnauthenticated);
  }
  // Set after the principal check, so an observation of an earlier failure carries no key or user
  // id.
  o.KeyID = billing.KeyID;
  o.UserID = billing.UserID;

  std::string workspace;
  // Without a selection the workspace stays empty. That is accepted for a key that is not from
  // Skelt: no workspace is checked here, and authorizePersonalKey settles it once the operation is
  // known.
  const std::string selection = workspaceSelection(ctx);
  if (!selection.empty()) {
    o.Stage = "workspace_resolve";
    o.Workspace = selection;
    Result<std::string> resolved = resolveSelectedWorkspace(ctx, selection);
    if (!resolved) {
      // The error has already been through safeAccessError, so it can be compared directly:
      // ErrUnavailable means the mapping could not be read, anything else that the selection was
      // refused.
      if (resolved.error() == ErrUnavailable) {
        o.Reason = "workspace_mapping_unavailable";
        o.Outcome = "error";
      } else {
        o.Reason = "workspace_invalid";
        o.Outcome = "denied";
      }
      return Fail(resolved.error());
    }
    // Copied before the next line moves the string away.
    o.ResolvedWorkspace = *resolved;
    workspace = std::move(*resolved);
  }

  // Skelt is asked for read access without a project. Its answer must name the key's user and the
  // selected workspace: with "ws-main" selected and "ws-other" answered, the key is refused, as it
  // is with no selection.
  if (billing.IsSkelt()) {
    if (p_.skelt == nullptr || p_.skelt->Access == nullptr) return Fail(ErrUnavailable);
    SkeltActorScope actor{billing.GlobalUID, billing.OstrandeWorkspaceID, ""};
    Result<ProjectAccess> answer =
        guarded([&] { return p_.skelt->Access->ResolveSkeltAccess(ctx, actor, false); });
    if (!answer) return Fail(safeAccessError(answer.error()));
    if (answer->UserID != billing.UserID || workspace.empty() || workspace != answer->WorkspaceID) {
      return Fail(ErrPermissionDenied);
    }
  }

  // Applies to both sources, so a Skelt key with a matching answer must still pass the workspace
  // check of plom_access.
  if (!workspace.empty()) {
    ProjectAccess access{billing.UserID, workspace, ""};
    Status checked = guarded([&] { return p_.plom_access->CheckWorkspaceAccess(ctx, access); });
    if (!checked) {
      o.Stage = "workspace_access";
      o.Reason = "workspace_denied";
      o.Workspace = selection;
      o.ResolvedWorkspace = workspace;
      Error mapped = safeAccessError(checked.error());
      if (mapped == ErrUnavailable) {
        o.Outcome = "error";
        // Uses the unmapped error again, so a database failure keeps its own reason, such as
        // "db_timeout", while the caller gets ErrUnavailable.
        o.Reason = personalkey::FailureReason(checked.error());
      }
      return Fail(mapped);
    }
  }

  // Reached when no check has returned; the scope's destructor records these values after the
  // result is built.
  o.Stage = "complete";
  o.Outcome = "success";
  o.Reason = "ok";

  // The grant fields stay at their defaults. currentPersonalKey relies on that and refuses a
  // personal-key identity with any of them set.
  Identity id;
  id.GlobalUID = billing.GlobalUID;
  id.UserID = billing.UserID;
  id.ApplicationID = app->ID;
  id.WorkspaceID = workspace;
  id.EffectiveScopes = plomScopes();
  id.CredentialKind = std::string(kCredentialKindPersonalKey);
  id.CredentialID = billing.KeyID;
  id.TraceID = NewUUIDv4();
  if (billing.IsSkelt()) id.OstrandeWorkspaceID = billing.OstrandeWorkspaceID;
  Principal p;
  p.issuer_ = id_;
  p.identity_ = std::move(id);
  // Shared and const, so copies of the principal use one billing record, which outlives owner.
  p.plom_ = std::make_shared<const plombilling::Principal>(billing);
  return p;
}

Result<std::string> Service::resolveSelectedWorkspace(const Context& ctx,
                                                      std::string_view selected) const {
  WorkspaceSelectionResolver* resolver =
      p_.plom_access != nullptr ? p_.plom_access->AsWorkspaceSelectionResolver() : nullptr;
  // Without a resolver the selection is taken as the workspace id unchanged.
  if (resolver == nullptr) return std::string(selected);
  Result<std::string> resolved =
      guarded([&] { return resolver->ResolveSelectedWorkspace(ctx, selected); });
  if (!resolved) return Fail(safeAccessError(resolved.error()));
  // An empty id must not be passed on: authenticatePersonalKey would read it as no workspace and
  // skip the access check.
  if (resolved->empty()) return Fail(ErrPermissionDenied);
  return resolved;
}

// Tells two kinds of failure apart: ErrDisabled when something is not configured, switched off or
// of another id, and a typed dependency error when the lookup itself failed.
Result<Application> Service::plomPolicy(const Context& ctx) const {
  if (p_.personal_keys == nullptr || p_.plom_access == nullptr || !p_.plom_application) {
    return Fail(ErrDisabled);
  }
  Result<Application> app = guarded([&] { return p_.plom_application(ctx); });
  if (!app) {
    return Fail(personalkey::NewPlomPolicyDependencyError(personalkey::FailureReason(app.error())));
  }
  if (app->ID != kPlomApplicationID || !app->Enabled) return Fail(ErrDisabled);
  return app;
}

// An empty source counts as Plom; an unknown one is refused rather than given a default policy.
Result<Application> Service::personalKeyPolicy(const Context& ctx, std::string_view source) const {
  if (source.empty() || source == kSourcePlom) return plomPolicy(ctx);
  if (source == kSourceSkelt) {
    if (p_.personal_keys == nullptr || p_.plom_access == nullptr) return Fail(ErrDisabled);
    return skeltPolicy(ctx);
  }
  return Fail(ErrUnauthenticated);
}

// Re-checks a principal in three steps: the identity against the billing record held beside it,
// the application policy as it is now, and the key against the key service. A key revoked since
// authentication fails at the last.
Result<Application> Service::currentPersonalKey(const Context& ctx,
                                                const Principal& principal) const {
  const Identity& id = principal.identity_;
  const plombilling::Principal* billing = principal.plom_.get();
  if (!issued(principal) || billing == nullptr || id.CredentialKind != kCredentialKindPersonalKey ||
      id.UserID != billing->UserID || id.GlobalUID != billing->GlobalUID ||
      id.CredentialID != billing->KeyID || !id.GrantID.empty() || id.GrantRevision != 0 ||
      !id.GrantExpiresAt.IsZero()) {
    return Fail(ErrUnauthenticated);
  }
  Result<Application> app = personalKeyPolicy(ctx, billing->SourceService);
  if (!app) return Fail(app.error());
  // personal_keys cannot be null here, since both branches of personalKeyPolicy return ErrDisabled
  // in that case.
  Status valid = guarded([&] { return p_.personal_keys->ValidatePrincipal(ctx, *billing); });
  if (!valid) return Fail(personalKeyError(valid.error()));
  // The application id can be compared only now, because the expected value comes from the policy
  // lookup.
  if (id.ApplicationID != app->ID ||
      (billing->IsSkelt() && id.OstrandeWorkspaceID != billing->OstrandeWorkspaceID)) {
    return Fail(ErrUnauthenticated);
  }
  return app;
}

Result<ProjectAccess> Service::authorizePersonalKey(const Context& ctx, const Principal& principal,
                                                    const ScopeSet& required,
                                                    std::string_view project_id) const {
  // Nothing from authentication is taken as still valid; the key and its application are checked
  // again for each operation.
  Result<Application> app = currentPersonalKey(ctx, principal);
  if (!app) return Fail(app.error());
  // An empty requirement is refused, so a caller that names no scope gets no access.
  if (required.Empty() || !required.IsSubsetOf(plomScopes())) return Fail(ErrPermissionDenied);
  if (Executing(required) && !app->NewGenerationEnabled) return Fail(ErrDisabled);

  const Identity& id = principal.identity_;
  const plombilling::Principal& billing = *principal.plom_;
  const std::string selection = workspaceSelection(ctx);
  if (billing.IsSkelt()) {
    if (p_.skelt == nullptr || p_.skelt->Access == nullptr) return Fail(ErrUnavailable);
    SkeltActorScope actor{billing.GlobalUID, billing.OstrandeWorkspaceID, std::string(project_id)};
    const bool write = Writing(required);
    Result<ProjectAccess> answer =
        guarded([&] { return p_.skelt->Access->ResolveSkeltAccess(ctx, actor, write); });
    if (!answer) return Fail(safeAccessError(answer.error()));
    // The answer must agree with the identity in user and workspace, with the requested project,
    // and with the selection if there is one.
    if (answer->UserID != id.UserID || answer->WorkspaceID != id.WorkspaceID ||
        answer->ProjectID != project_id ||
        (!selection.empty() && selection != answer->WorkspaceID)) {
      return Fail(ErrPermissionDenied);
    }
    return answer;
  }

  // The workspace comes from the identity, then the selection, then the project. An identity with
  // "ws-main" refuses the selection "ws-other"; an identity without a workspace accepts it,
  // subject to the access check below.
  std::string workspace = id.WorkspaceID;
  if (!selection.empty()) {
    if (!workspace.empty() && selection != workspace) return Fail(ErrPermissionDenied);
    if (workspace.empty()) workspace = selection;
  }
  if (workspace.empty() && !project_id.empty()) {
    Result<std::string> resolved = guarded(
        [&] { return p_.plom_access->ResolveProjectWorkspace(ctx, id.UserID, project_id); });
    if (!resolved) return Fail(safeAccessError(resolved.error()));
    workspace = std::move(*resolved);
  }
  if (workspace.empty()) return Fail(ErrPermissionDenied);
  ProjectAccess access{id.UserID, workspace, std::string(project_id)};
  // Checked whichever way the workspace was found, including one derived from the project.
  if (Status s = guarded([&] { return p_.plom_access->CheckWorkspaceAccess(ctx, access); }); !s) {
    return Fail(safeAccessError(s.error()));
  }
  if (!project_id.empty()) {
    if (Status s = guarded([&] { return p_.plom_access->CheckProjectAccess(ctx, access); }); !s) {
      return Fail(safeAccessError(s.error()));
    }
  }
  return access;
}

// Judges a recorded delegation without a Principal, so the source is derived from its application
// id and the current policy, user and access are looked up anew.
Status Service::authorizePlomTask(const Context& ctx, const ScopeSet& required,
                                  const TaskDelegation& d) const {
  bool skelt = false;
  if (d.ApplicationID == kSkeltApplicationID) {
    skelt = true;
  } else if (d.ApplicationID != kPlomApplicationID) {
    return ErrPermissionDenied;
  }
  Result<Application> app = personalKeyPolicy(ctx, skelt ? kSourceSkelt : kSourcePlom);
  if (!app) return Fail(app.error());
  const ProjectAccess& a = d.ProjectAccess;
  // A missing project is accepted only with project:create, when none exists yet. Grant fields
  // must be unset, and an Ostrande workspace may appear only in a Skelt delegation.
  if (app->ID != d.ApplicationID || a.UserID <= 0 || d.GlobalUID.empty() || d.KeyID.empty() ||
      (a.ProjectID.empty() && !required.Has("project:create")) || a.WorkspaceID.empty() ||
      !d.GrantID.empty() || d.GrantRevision != 0 || !d.GrantExpiresAt.IsZero() ||
      (!skelt && !d.OstrandeWorkspaceID.empty())) {
    return ErrPermissionDenied;
  }
  // task:execute together with task:read does not count as starting work: {task:execute} is
  // stopped while new generation is off, {task:execute, task:read} is not. generation:execute and
  // canvas:execute count in either case.
  const bool executes = (required.Has("task:execute") && !required.Has("task:read")) ||
                        required.Has("generation:execute") || required.Has("canvas:execute");
  if (executes && !app->NewGenerationEnabled) return ErrDisabled;
  // Confirms that the recorded numeric id and global id still belong together before access is
  // judged by the numeric one.
  if (Status s =
          guarded([&] { return p_.plom_access->CheckPlomActor(ctx, a.UserID, d.GlobalUID); });
      !s) {
    return safeAccessError(s.error());
  }
  if (!skelt) {
    if (Status s = guarded([&] { return p_.plom_access->CheckWorkspaceAccess(ctx, a); }); !s) {
      return safeAccessError(s.error());
    }
    if (!a.ProjectID.empty()) {
      if (Status s = guarded([&] { return p_.plom_access->CheckProjectAccess(ctx, a); }); !s) {
        return safeAccessError(s.error());
      }
    }
    return Ok();
  }
  if (p_.skelt == nullptr || p_.skelt->Access == nullptr) return ErrUnavailable;
  const bool write = executes || required.Has("canvas:write");
  SkeltActorScope actor{d.GlobalUID, d.OstrandeWorkspaceID, a.ProjectID};
  Result<ProjectAccess> answer =
      guarded([&] { return p_.skelt->Access->ResolveSkeltAccess(ctx, actor, write); });
  if (!answer) return safeAccessError(answer.error());
  // Compares user, workspace and project at once, so a project that has moved to another workspace
  // since the job was recorded is refused.
  if (*answer != a) return ErrPermissionDenied;
  return Ok();
}

Context Service::ContextWithPrincipal(const Context& ctx, const Principal& principal) const {
  if (!issued(principal) || principal.plom_ == nullptr || principal.first_party_ != nullptr) {
    return ctx;
  }
  std::string workspace = principal.identity_.WorkspaceID;
  // The identity's workspace takes precedence; the request's selection fills in when the key was
  // authenticated without one.
  if (workspace.empty()) workspace = workspaceSelection(ctx);
  Context out = plombilling::WithPrincipal(ctx, *principal.plom_);
  if (!workspace.empty()) out = plombilling::WithWorkspace(out, workspace);
  // Starts as out, so if the isolated call below assigns nothing, the caller still gets the
  // principal and workspace.
  Context verified = out;
  personalkey::Isolate(
      [&] { verified = personalkey::WithVerifiedIdentity(out, *principal.plom_, workspace); });
  return verified;
}

}  // namespace zelnor::capabilityauth
