// The collaborators that the host hands to the authentication service: stores, the OAuth verifier,
// the personal-key service and the authorisers. Nothing in this system implements them; the
// service fixes only their calls and the meaning of their answers.
//
// "X or nothing" answers are Result<std::optional<X>>: an empty optional with no error means the
// thing does not exist, an error means the collaborator failed. An authoriser answers Ok() to
// allow; an error that is or wraps ErrPermissionDenied or ErrNotFound is a denial, any other error
// a failure of the check.
//
// Optional extension faces. Some collaborators may offer a second interface (a workspace check on
// the project authoriser, a revalidator on the OAuth verifier, ...). The service asks for the face
// at every call through the As... accessor of the base interface, whose default answers with the
// faces the object's class implements; an object may override the accessor to withhold a face.
// Without the face the service takes the documented fallback.
//
// Collaborators are called concurrently from any number of requests; their thread safety is the
// host's concern.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/base/time.h"
#include "zelnor/capability/capabilityauth/records.h"
#include "zelnor/common/plombilling/plombilling.h"
#include "zelnor/database/accounts/accounts/rows.h"

namespace zelnor::capabilityauth {

// ---- capability credentials and grants

class Repository {
 public:
  virtual ~Repository() = default;
  // Issuing and revoking belong to the store's contract; the service never calls them.
  virtual Status InsertCredential(const Context& ctx, const Credential& credential) = 0;
  virtual Status RevokeCredential(const Context& ctx, std::string_view credential_id, Time at) = 0;
  virtual Status RevokeGrant(const Context& ctx, std::string_view grant_id, Time at) = 0;
  // The state of the credential with the given digest or id (exactly one is set).
  virtual Result<std::optional<CredentialState>> ReadCredential(const Context& ctx,
                                                                const CredentialLookup& lookup) = 0;
  virtual Result<std::optional<GrantState>> ReadGrant(const Context& ctx,
                                                      std::string_view grant_id) = 0;
};

// ---- OAuth

class OAuthRevalidator {
 public:
  virtual ~OAuthRevalidator() = default;
  // Whether the token behind these claims is still acceptable; the error is passed on unchanged.
  virtual Status Revalidate(const Context& ctx, const OAuthIdentity& claims) = 0;
};

class OAuthVerifier {
 public:
  virtual ~OAuthVerifier() = default;
  // The claims of an acceptable token; the error is passed on unchanged.
  virtual Result<OAuthIdentity> Verify(const Context& ctx, std::string_view token) = 0;
  virtual OAuthRevalidator* AsOAuthRevalidator() { return dynamic_cast<OAuthRevalidator*>(this); }
};

class GrantOAuthBindings {
 public:
  virtual ~GrantOAuthBindings() = default;
  virtual Result<std::optional<OAuthBinding>> ReadGrantOAuthBinding(
      const Context& ctx, std::string_view issuer, std::string_view subject,
      std::string_view client_id, std::string_view workspace_id, std::string_view grant_id) = 0;
};

class WorkspaceOAuthBindings {
 public:
  virtual ~WorkspaceOAuthBindings() = default;
  virtual Result<std::optional<OAuthBinding>> ReadWorkspaceOAuthBinding(
      const Context& ctx, std::string_view issuer, std::string_view subject,
      std::string_view client_id, std::string_view workspace_id) = 0;
};

class OAuthBindings {
 public:
  virtual ~OAuthBindings() = default;
  // The binding of a subject and client, used when the request selects no workspace.
  virtual Result<std::optional<OAuthBinding>> ReadOAuthBinding(const Context& ctx,
                                                               std::string_view issuer,
                                                               std::string_view subject,
                                                               std::string_view client_id) = 0;
  virtual GrantOAuthBindings* AsGrantOAuthBindings() {
    return dynamic_cast<GrantOAuthBindings*>(this);
  }
  virtual WorkspaceOAuthBindings* AsWorkspaceOAuthBindings() {
    return dynamic_cast<WorkspaceOAuthBindings*>(this);
  }
};

// ---- projects, workspaces, targets, invocations

class WorkspaceAuthorizer {
 public:
  virtual ~WorkspaceAuthorizer() = default;
  // Ok: the user may act in the workspace (the project may be empty).
  virtual Status CheckWorkspaceAccess(const Context& ctx, const ProjectAccess& access) = 0;
};

class StoredWorkspaceResolver {
 public:
  virtual ~StoredWorkspaceResolver() = default;
  // The canonical id of a stored (possibly legacy) workspace id; an empty answer is a failure.
  virtual Result<std::string> CanonicalStoredWorkspace(const Context& ctx,
                                                       std::string_view workspace_id) = 0;
};

class ProjectAuthorizer {
 public:
  virtual ~ProjectAuthorizer() = default;
  // Ok: the user may act on the project in the workspace.
  virtual Status CheckProjectAccess(const Context& ctx, const ProjectAccess& access) = 0;
  virtual WorkspaceAuthorizer* AsWorkspaceAuthorizer() {
    return dynamic_cast<WorkspaceAuthorizer*>(this);
  }
  virtual StoredWorkspaceResolver* AsStoredWorkspaceResolver() {
    return dynamic_cast<StoredWorkspaceResolver*>(this);
  }
};

class TargetInspector {
 public:
  virtual ~TargetInspector() = default;
  // Ok: that grant may use the image target.
  virtual Status CheckImageTarget(const Context& ctx, const TargetAccess& access,
                                  const Target& target) = 0;
};

class InvocationReader {
 public:
  virtual ~InvocationReader() = default;
  // The stored invocation; its ID must equal the id asked for.
  virtual Result<std::optional<InvocationAccess>> ReadInvocationAccess(
      const Context& ctx, std::string_view invocation_id) = 0;
};

// ---- personal keys

// What the personal-key service knows about an active key: its billing principal and the owner's
// user row (absent when the service has none).
struct PersonalKeyOwner {
  common::plombilling::Principal Principal;
  std::optional<database::UserPO> User;
};

// The optional reader of stored keys on the personal-key service.
class PersonalKeyReader {
 public:
  virtual ~PersonalKeyReader() = default;
  // The stored key; an error that is or wraps personalkey::ErrNotFound means there is none.
  virtual Result<std::optional<database::PersonalAPIKeyPO>> GetInternal(
      const Context& ctx, std::string_view global_uid, std::string_view source,
      std::string_view key_id) = 0;
};

// The personal-key service. Errors that are or wrap personalkey::ErrUnauthorized mean the key is
// not valid, personalkey::ErrForbidden that its use is forbidden; any other error is a failure.
class PersonalKeyAuthenticator {
 public:
  virtual ~PersonalKeyAuthenticator() = default;
  // The owner of an active key.
  virtual Result<PersonalKeyOwner> Authenticate(const Context& ctx, std::string_view raw_key) = 0;
  // Whether the key is still valid for the principal.
  virtual Status ValidatePrincipal(const Context& ctx,
                                   const common::plombilling::Principal& principal) = 0;
  virtual PersonalKeyReader* AsPersonalKeyReader() {
    return dynamic_cast<PersonalKeyReader*>(this);
  }
};

class WorkspaceSelectionResolver {
 public:
  virtual ~WorkspaceSelectionResolver() = default;
  // The canonical id of a selected workspace; an empty answer means it names no workspace.
  virtual Result<std::string> ResolveSelectedWorkspace(const Context& ctx,
                                                       std::string_view selected_id) = 0;
};

// Access checks of the hosted product Plom.
class PlomAuthorizer {
 public:
  virtual ~PlomAuthorizer() = default;
  virtual Status CheckProjectAccess(const Context& ctx, const ProjectAccess& access) = 0;
  virtual Status CheckPlomActor(const Context& ctx, int64_t user_id,
                                std::string_view global_uid) = 0;
  virtual Status CheckWorkspaceAccess(const Context& ctx, const ProjectAccess& access) = 0;
  // The workspace that holds the user's project.
  virtual Result<std::string> ResolveProjectWorkspace(const Context& ctx, int64_t user_id,
                                                      std::string_view project_id) = 0;
  virtual WorkspaceSelectionResolver* AsWorkspaceSelectionResolver() {
    return dynamic_cast<WorkspaceSelectionResolver*>(this);
  }
};

// Access checks of the sibling service Skelt.
class SkeltAuthorizer {
 public:
  virtual ~SkeltAuthorizer() = default;
  // The user, workspace and project Skelt grants to that actor (empty project: the workspace
  // alone), for writing when `write` is set.
  virtual Result<ProjectAccess> ResolveSkeltAccess(const Context& ctx, const SkeltActorScope& scope,
                                                   bool write) = 0;
};

// A source of an application record (the policy of one personal-key source).
using ApplicationSource = std::function<Result<Application>(const Context& ctx)>;

struct SkeltOptions {
  std::shared_ptr<SkeltAuthorizer> Access;
  ApplicationSource Application;
};

// ---- first-party callers

class FirstPartyAuthorizer {
 public:
  virtual ~FirstPartyAuthorizer() = default;
  // The access granted to a first-party caller: exactly (identity's user, identity's workspace,
  // project_id). Errors that are or wrap ErrUnauthenticated or ErrDisabled keep that meaning.
  virtual Result<ProjectAccess> AuthorizeFirstParty(const Context& ctx,
                                                    const FirstPartyIdentity& identity,
                                                    const ScopeSet& required,
                                                    std::string_view project_id) = 0;
};

}  // namespace zelnor::capabilityauth
