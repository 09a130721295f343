// The capability authentication and authorisation service.
//
// The host builds one Service with its collaborators and hands every request's Authorization header
// to Authenticate, which turns it into a Principal (a capability credential, an OAuth access token
// or a personal API key); trusted internal callers get theirs from AuthenticateFirstParty. Before
// an operation touches data the host asks one Authorize... question with the principal; for a job
// that runs later it records a TaskDelegation and asks again at every step.
//
//   std::shared_ptr<const Service> auth = Service::Builder()
//       .Repository(store).Enabled(true).OAuthVerifier(verifier).OAuthBindings(bindings)
//       .PersonalKeys(keys).PlomAccess(plom).PlomApplication(plom_app).Projects(projects)
//       .Build();
//   Context rc = WithWorkspaceSelection(ctx, selected);          // before Authenticate
//   Result<Principal> p = auth->Authenticate(rc, header_values);
//   Result<ProjectAccess> a = auth->AuthorizeWorkspaceOperation(rc, *p, required, project_id);
//
// Every authorisation re-reads the current credential, grant, binding, key or first-party
// decision, so a revocation takes effect at the next call, and a principal's effective scopes only
// shrink. Errors are the sentinels of errors.h, compared by identity; no collaborator's error text,
// token, digest or key reaches them (the OAuth verifier's and revalidator's own errors excepted,
// which pass unchanged). A collaborator that throws counts as a failure of that collaborator.
//
// The service keeps no state, takes no locks and reads the time only through its clock; any number
// of requests may use one Service at once. An absent collaborator takes its documented fallback.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/base/ids.h"
#include "zelnor/base/time.h"
#include "zelnor/capability/capabilityauth/collaborators.h"
#include "zelnor/capability/capabilityauth/records.h"
#include "zelnor/capability/scopes/errors.h"
#include "zelnor/capability/scopes/scopes.h"
#include "zelnor/common/plombilling/plombilling.h"

namespace zelnor::capabilityauth {

namespace testsupport {
struct PrincipalTestPeer;  // the tests' access to a principal's identity (auth_testing.h)
}  // namespace testsupport

class Service;

// The workspace a request selects, stored by the host before it authenticates the request. An
// empty text is no selection.
Context WithWorkspaceSelection(const Context& ctx, std::string workspace_id);

// An authenticated caller. Only Authenticate and AuthenticateFirstParty make non-zero principals;
// the zero principal (default) has no issuer and authorises nothing. A principal names its issuer
// by the service's random identity, never by its address: a service built where another was freed
// refuses that one's principals. Cheap to copy: the parts beside the identity are shared and never
// change.
class Principal {
 public:
  Principal() = default;

  // A copy of the caller's identity.
  capabilityauth::Identity Identity() const { return identity_; }

 private:
  friend class Service;
  friend struct testsupport::PrincipalTestPeer;

  UUID issuer_;  // the issuing service's identity; nil for the zero principal
  capabilityauth::Identity identity_;
  std::string digest_;                                          // capability credentials
  std::shared_ptr<const OAuthIdentity> oauth_;                  // OAuth principals
  std::shared_ptr<const common::plombilling::Principal> plom_;  // personal-key principals
  std::shared_ptr<const FirstPartyIdentity> first_party_;       // first-party principals
};

class Service {
 public:
  class Builder;

  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // ---- authentication

  // The principal of one request's Authorization header values.
  Result<Principal> Authenticate(const Context& ctx,
                                 const std::vector<std::string>& authorization) const;
  // Re-validates a principal of any kind against current state; Ok: it may still act.
  Status ValidatePrincipal(const Context& ctx, const Principal& principal) const;
  // The principal of a first-party caller whose identity the host asserts.
  Result<Principal> AuthenticateFirstParty(const Context& ctx,
                                           const FirstPartyIdentity& identity) const;

  // The context that the host passes to the gateway operations after authorising a personal-key
  // caller: the billing principal, the paying workspace and the log fields of the verified key.
  // Other principals leave it unchanged.
  Context ContextWithPrincipal(const Context& ctx, const Principal& principal) const;

  // ---- operations

  // May the caller, with these scopes, act on the workspace (and the project, when not empty)?
  Result<ProjectAccess> AuthorizeWorkspaceOperation(const Context& ctx, const Principal& principal,
                                                    const ScopeSet& required,
                                                    std::string_view project_id) const;
  // The workspace asset library.
  Result<ProjectAccess> AuthorizeAssets(const Context& ctx, const Principal& principal,
                                        const ScopeSet& required) const;
  struct ImageRequest {
    capabilityauth::Identity Identity;
    capabilityauth::Target Target;
  };
  // The caller's current identity and its grant's image target.
  Result<ImageRequest> AuthorizeImageRequest(const Context& ctx, const Principal& principal,
                                             bool generate) const;

  // ---- grant-bound image and project operations

  Result<Target> AuthorizeContext(const Context& ctx, const Principal& principal) const;
  Result<Target> AuthorizeGenerate(const Context& ctx, const Principal& principal,
                                   std::string_view target_ref) const;
  Result<InvocationAccess> AuthorizeInvocation(const Context& ctx, const Principal& principal,
                                               std::string_view invocation_id) const;
  Result<ProjectAccess> AuthorizeProjectRead(const Context& ctx, const Principal& principal,
                                             const ScopeSet& required) const;

  // ---- delegated and background authority

  // The delegation origins this service can check: "" (grants), "personal_key", "first_party".
  std::vector<std::string> TaskOrigins() const;
  Status AuthorizeTaskExecution(const Context& ctx, const TaskDelegation& d) const;
  Status AuthorizeTaskResultCapture(const Context& ctx, const TaskDelegation& d) const;
  Status AuthorizeGenerationExecution(const Context& ctx, const TaskDelegation& d) const;
  Status AuthorizeCanvasExecution(const Context& ctx, const TaskDelegation& d) const;
  Status AuthorizeCanvasDelegation(const Context& ctx, const TaskDelegation& d,
                                   const ScopeSet& required) const;
  Status AuthorizeGenerationPreparation(const Context& ctx, const TaskDelegation& d) const;
  Result<BackgroundAuthorization> AuthorizeBackgroundInvocation(
      const Context& ctx, std::string_view invocation_id) const;

 private:
  friend struct ServiceTestPeer;

  Time now() const;

  // Capability credentials and OAuth.
  Result<Principal> authenticateOAuth(const Context& ctx, std::string_view token) const;
  struct OAuthState {
    CredentialState state;
    OAuthBinding binding;
  };
  Result<OAuthState> oauthState(const Context& ctx, const OAuthIdentity& claims) const;
  Result<CredentialState> current(const Context& ctx, const Principal& principal) const;
  Result<CredentialState> currentOAuth(const Context& ctx, const Principal& principal) const;

  // Personal keys.
  Result<Principal> authenticatePersonalKey(const Context& ctx, std::string_view token) const;
  Result<Application> currentPersonalKey(const Context& ctx, const Principal& principal) const;
  Result<ProjectAccess> authorizePersonalKey(const Context& ctx, const Principal& principal,
                                             const ScopeSet& required,
                                             std::string_view project_id) const;
  Status authorizePlomTask(const Context& ctx, const ScopeSet& required,
                           const TaskDelegation& d) const;
  Result<Application> personalKeyPolicy(const Context& ctx, std::string_view source) const;
  Result<Application> plomPolicy(const Context& ctx) const;
  Result<std::string> resolveSelectedWorkspace(const Context& ctx, std::string_view selected) const;

  // First-party callers and Skelt.
  Result<ProjectAccess> checkFirstParty(const Context& ctx, const FirstPartyIdentity& identity,
                                        const ScopeSet& required,
                                        std::string_view project_id) const;
  Result<ProjectAccess> authorizeFirstParty(const Context& ctx, const Principal& principal,
                                            const ScopeSet& required,
                                            std::string_view project_id) const;
  Result<Application> skeltPolicy(const Context& ctx) const;

  // Grant-bound targets.
  Status checkTarget(const Context& ctx, const Grant& grant) const;

  // Delegations.
  Result<TaskDelegation> canonicalDelegation(const Context& ctx, TaskDelegation d) const;
  Status authorizeTaskDelegation(const Context& ctx, const TaskDelegation& d,
                                 const ScopeSet& required) const;
  Status authorizeFirstPartyTask(const Context& ctx, const TaskDelegation& d,
                                 const ScopeSet& required) const;
  Status checkDelegatedGrant(const Context& ctx, const TaskDelegation& d,
                             const ScopeSet& required) const;
  bool grantsConfigured() const;

  struct Parts {
    std::shared_ptr<capabilityauth::Repository> repository;
    std::shared_ptr<ProjectAuthorizer> projects;
    std::shared_ptr<TargetInspector> targets;
    std::shared_ptr<InvocationReader> invocations;
    bool enabled = false;
    Clock now;
    std::shared_ptr<capabilityauth::OAuthVerifier> oauth_verifier;
    std::shared_ptr<capabilityauth::OAuthBindings> oauth_bindings;
    std::shared_ptr<PersonalKeyAuthenticator> personal_keys;
    std::shared_ptr<PlomAuthorizer> plom_access;
    ApplicationSource plom_application;
    std::shared_ptr<const SkeltOptions> skelt;
    std::shared_ptr<FirstPartyAuthorizer> first_party;
  };
  explicit Service(Parts parts) : p_(std::move(parts)), id_(NewRandomUUID()) {}

  // Whether this service issued the principal.
  bool issued(const Principal& principal) const { return principal.issuer_ == id_; }

  const Parts p_;
  const UUID id_;  // this service's identity, drawn at random when it is built
};

// Builds a Service. Every collaborator may be left out; a clock left out reads the system time.
class Service::Builder {
 public:
  Builder& Repository(std::shared_ptr<capabilityauth::Repository> v);
  Builder& Projects(std::shared_ptr<ProjectAuthorizer> v);
  Builder& Targets(std::shared_ptr<TargetInspector> v);
  Builder& Invocations(std::shared_ptr<InvocationReader> v);
  // Capability credentials are accepted.
  Builder& Enabled(bool v);
  Builder& Now(Clock v);
  Builder& OAuthVerifier(std::shared_ptr<capabilityauth::OAuthVerifier> v);
  Builder& OAuthBindings(std::shared_ptr<capabilityauth::OAuthBindings> v);
  Builder& PersonalKeys(std::shared_ptr<PersonalKeyAuthenticator> v);
  Builder& PlomAccess(std::shared_ptr<PlomAuthorizer> v);
  Builder& PlomApplication(ApplicationSource v);
  Builder& Skelt(std::shared_ptr<const SkeltOptions> v);
  Builder& FirstParty(std::shared_ptr<FirstPartyAuthorizer> v);

  std::shared_ptr<const Service> Build() const;

 private:
  Parts parts_;
};

}  // namespace zelnor::capabilityauth
