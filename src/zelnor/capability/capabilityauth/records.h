// The records of capability authentication and authorisation: the flat identity of an authenticated
// caller, the credential, grant, application and binding states read from the host's stores, the
// accesses that authorisation answers with, and the authority recorded for delegated jobs.
//
// Times are absolute instants; an absent optional time (RevokedAt) means "not revoked". Records
// compare field by field.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "zelnor/base/time.h"
#include "zelnor/capability/scopes/scopes.h"

namespace zelnor::capabilityauth {

// Credential kinds of an Identity.
inline constexpr std::string_view kCredentialKindTestOpaque = "test_opaque";
inline constexpr std::string_view kCredentialKindOAuthAuth0 = "oauth_auth0";
inline constexpr std::string_view kCredentialKindOAuthZelnor = "oauth_zelnor";
inline constexpr std::string_view kCredentialKindPersonalKey = "personal_key";
inline constexpr std::string_view kCredentialKindFirstParty = "first_party";

// Delegation origins (TaskDelegation::AuthOrigin); the grant origin is the empty text.
inline constexpr std::string_view kAuthOriginPersonalKey = "personal_key";
inline constexpr std::string_view kAuthOriginFirstParty = "first_party";

// Application ids of the personal-key sources.
inline constexpr std::string_view kPlomApplicationID = "zelnor-plom";
inline constexpr std::string_view kSkeltApplicationID = "zelnor-skelt";

// The authenticated caller, flattened. Which fields are set depends on the credential kind.
struct Identity {
  std::string GlobalUID;
  int64_t UserID = 0;
  std::string ApplicationID;
  std::string SourceID;
  std::string GrantID;
  std::string WorkspaceID;
  ScopeSet EffectiveScopes;
  std::string CredentialKind;
  std::string CredentialID;
  Time CredentialExpiresAt;
  Time GrantExpiresAt;
  int64_t GrantRevision = 0;
  std::string PolicyRevision;
  std::string TraceID;
  std::string ProjectID;
  std::string OstrandeWorkspaceID;

  friend bool operator==(const Identity&, const Identity&) = default;
};

// The one image target (a node of a canvas of a project) that a project grant with image scopes is
// bound to.
struct Target {
  std::string Ref;
  std::string ProjectID;
  std::string CanvasID;
  std::string NodeID;
  std::string PolicyRevision;

  // All five fields are set.
  bool Valid() const;
  // No field is set.
  bool Empty() const;
  friend bool operator==(const Target&, const Target&) = default;
};

// A capability credential as stored: only the digest of the bearer token is kept.
struct Credential {
  std::string ID;
  std::string GrantID;
  std::string Digest;  // lower-case hex SHA-256 of the whole bearer token
  ScopeSet Scopes;
  Time CreatedAt;
  Time ExpiresAt;
  std::optional<Time> RevokedAt;

  friend bool operator==(const Credential&, const Credential&) = default;
};

// How a credential is looked up: by digest at authentication, by id at re-validation.
struct CredentialLookup {
  std::string ID;
  std::string Digest;

  friend bool operator==(const CredentialLookup&, const CredentialLookup&) = default;
};

// An application of the capability surface.
struct Application {
  std::string ID;
  bool Enabled = false;
  bool TestCredentialsEnabled = false;  // capability credentials of it are accepted
  bool NewGenerationEnabled = false;    // executing scopes are accepted
  ScopeSet Scopes;                      // the most the application may hold

  friend bool operator==(const Application&, const Application&) = default;
};

// Grant scope kinds; the empty kind means a project grant.
inline constexpr std::string_view kScopeKindWorkspace = "workspace";
inline constexpr std::string_view kScopeKindProject = "project";

// A user's grant to an application.
struct Grant {
  std::string ScopeKind;  // "workspace", "project" or "" (project)
  std::string ID;
  std::string ApplicationID;
  int64_t UserID = 0;
  std::string WorkspaceID;
  ScopeSet Scopes;
  capabilityauth::Target Target;
  int64_t Revision = 0;
  Time CreatedAt;
  Time ExpiresAt;
  std::optional<Time> RevokedAt;

  // The grant's shape: a workspace grant names a workspace, has no target and only workspace
  // scopes; a project grant has only project scopes and names a project, and its whole target
  // when it holds an image scope. Any other kind is invalid.
  bool ValidTarget() const;
  bool IsWorkspace() const { return ScopeKind == kScopeKindWorkspace; }
  friend bool operator==(const Grant&, const Grant&) = default;
};

struct GrantState {
  capabilityauth::Grant Grant;
  capabilityauth::Application Application;

  friend bool operator==(const GrantState&, const GrantState&) = default;
};

// A credential with its grant and the grant's application.
struct CredentialState {
  capabilityauth::Credential Credential;
  capabilityauth::Grant Grant;
  capabilityauth::Application Application;

  friend bool operator==(const CredentialState&, const CredentialState&) = default;
};

// The user, workspace (canonical public id) and project (empty for the whole workspace) on whose
// behalf an authorised operation runs.
struct ProjectAccess {
  int64_t UserID = 0;
  std::string WorkspaceID;
  std::string ProjectID;

  friend bool operator==(const ProjectAccess&, const ProjectAccess&) = default;
};

// A ProjectAccess with the grant it is judged under; asked of the target inspector.
struct TargetAccess {
  capabilityauth::ProjectAccess ProjectAccess;
  std::string ApplicationID;
  std::string GrantID;
  int64_t GrantRevision = 0;

  friend bool operator==(const TargetAccess&, const TargetAccess&) = default;
};

// The host's record of one image invocation.
struct InvocationAccess {
  std::string ID;
  std::string ApplicationID;
  int64_t UserID = 0;
  std::string GrantID;
  std::string WorkspaceID;
  capabilityauth::Target Target;
  std::string WorkflowRunID;  // empty when the invocation is not part of a workflow run

  friend bool operator==(const InvocationAccess&, const InvocationAccess&) = default;
};

// The verified claims of an OAuth access token.
struct OAuthIdentity {
  std::string Issuer;
  std::string Subject;
  std::string ClientID;
  std::string WorkspaceID;
  std::string GrantID;
  ScopeSet Scopes;
  Time IssuedAt;
  Time ExpiresAt;
  std::string SessionCredentialID;

  friend bool operator==(const OAuthIdentity&, const OAuthIdentity&) = default;
};

// The stored binding of an OAuth subject and client to a grant.
struct OAuthBinding {
  std::string WorkspaceID;
  std::string ID;
  std::string Issuer;
  std::string Subject;
  std::string ClientID;
  std::string ApplicationID;
  std::string GrantID;
  int64_t UserID = 0;
  Time CreatedAt;
  Time ExpiresAt;
  std::optional<Time> RevokedAt;

  friend bool operator==(const OAuthBinding&, const OAuthBinding&) = default;
};

// A trusted internal caller whose identity the host asserts.
struct FirstPartyIdentity {
  std::string ApplicationID;
  std::string SourceID;
  std::string WorkspaceID;
  int64_t UserID = 0;
  ScopeSet Scopes;

  friend bool operator==(const FirstPartyIdentity&, const FirstPartyIdentity&) = default;
};

// The question put to Skelt about a user of one of its workspaces.
struct SkeltActorScope {
  std::string GlobalUID;
  std::string OstrandeWorkspaceID;
  std::string ProjectID;

  friend bool operator==(const SkeltActorScope&, const SkeltActorScope&) = default;
};

// The authority recorded for an asynchronous job and checked again at every later step.
struct TaskDelegation {
  std::string AuthOrigin;  // "" (grant), "personal_key" or "first_party"
  std::string GlobalUID;
  std::string KeyID;
  std::string OstrandeWorkspaceID;
  std::string ApplicationID;
  std::string SourceID;
  std::string GrantID;
  int64_t GrantRevision = 0;
  Time GrantExpiresAt;
  capabilityauth::ProjectAccess ProjectAccess;  // embedded: UserID, WorkspaceID, ProjectID

  friend bool operator==(const TaskDelegation&, const TaskDelegation&) = default;
};

// The answer of AuthorizeBackgroundInvocation: the invocation and its grant as read now.
struct BackgroundAuthorization {
  InvocationAccess Invocation;
  int64_t GrantRevision = 0;
  Time GrantExpiresAt;

  friend bool operator==(const BackgroundAuthorization&, const BackgroundAuthorization&) = default;
};

}  // namespace zelnor::capabilityauth
