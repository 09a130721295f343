// The service record, its builder, the workspace selection and the helpers every file shares.
#include "zelnor/capability/capabilityauth/service.h"

#include <string_view>
#include <utility>

#include "zelnor/base/crypto.h"
#include "zelnor/base/panic.h"
#include "zelnor/base/strings.h"
#include "zelnor/capability/capabilityauth/internal.h"
#include "zelnor/capability/personalkey/personalkey.h"
#include "zelnor/common/credentialprefix/credentialprefix.h"

namespace zelnor::capabilityauth {

namespace {

// Assembles a Service from optional collaborators, carries a request's chosen workspace inside its
// Context, and supplies checks and conversions for credentials, grants, scopes and errors. A
// bearer header goes through splitBearer and bearerDigest to become a digest. validateState judges
// a credential together with its grant, using validateGrant, while identityFromState copies such a
// state into an Identity without checking it again. The error helpers reduce failures to a few
// sentinels, and the scope tables are built once and then only read.
const ContextKey<std::string> kWorkspaceSelectionKey;

}  // namespace

Context WithWorkspaceSelection(const Context& ctx, std::string workspace_id) {
  return WithValue(ctx, kWorkspaceSelectionKey, std::move(workspace_id));
}

// An absent selection and an empty one give the same answer, so callers need to test only for an
// empty string.
std::string workspaceSelection(const Context& ctx) {
  const std::string* selected = ctx.Value(kWorkspaceSelectionKey);
  return selected != nullptr ? *selected : std::string();
}

// ---- builder

using Builder = Service::Builder;

Builder& Builder::Repository(std::shared_ptr<capabilityauth::Repository> v) {
  parts_.repository = std::move(v);
  return *this;
}
Builder& Builder::Projects(std::shared_ptr<ProjectAuthorizer> v) {
  parts_.projects = std::move(v);
  return *this;
}
Builder& Builder::Targets(std::shared_ptr<TargetInspector> v) {
  parts_.targets = std::move(v);
  return *this;
}
Builder& Builder::Invocations(std::shared_ptr<InvocationReader> v) {
  parts_.invocations = std::move(v);
  return *this;
}
Builder& Builder::Enabled(bool v) {
  parts_.enabled = v;
  return *this;
}
Builder& Builder::Now(Clock v) {
  parts_.now = std::move(v);
  return *this;
}
Builder& Builder::OAuthVerifier(std::shared_ptr<capabilityauth::OAuthVerifier> v) {
  parts_.oauth_verifier = std::move(v);
  return *this;
}
Builder& Builder::OAuthBindings(std::shared_ptr<capabilityauth::OAuthBindings> v) {
  parts_.oauth_bindings = std::move(v);
  return *this;
}
Builder& Builder::PersonalKeys(std::shared_ptr<PersonalKeyAuthenticator> v) {
  parts_.personal_keys = std::move(v);
  return *this;
}
Builder& Builder::PlomAccess(std::shared_ptr<PlomAuthorizer> v) {
  parts_.plom_access = std::move(v);
  return *this;
}
Builder& Builder::PlomApplication(ApplicationSource v) {
  parts_.plom_application = std::move(v);
  return *this;
}
Builder& Builder::Skelt(std::shared_ptr<const SkeltOptions> v) {
  parts_.skelt = std::move(v);
  return *this;
}
Builder& Builder::FirstParty(std::shared_ptr<FirstPartyAuthorizer> v) {
  parts_.first_party = std::move(v);
  return *this;
}

// Works on a copy, so one Builder can build several services. They share the collaborators, but
// each Service draws its own random id and so refuses the principals of the others.
std::shared_ptr<const Service> Builder::Build() const {
  Parts parts = parts_;
  if (!parts.now) parts.now = SystemClock();
  return std::shared_ptr<const Service>(new Service(std::move(parts)));
}

Time Service::now() const { return p_.now(); }

// ---- shared helpers

std::string tokenDigest(std::string_view token) { return Sha256Hex(token); }

// On success the token is a view into the header string and must not outlive it; on failure it is
// left untouched. Only the first space splits, so "Bearer  x" yields " x" with its leading space.
bool splitBearer(const std::vector<std::string>& authorization, std::string_view& token) {
  if (authorization.size() != 1) return false;
  const std::string& value = authorization.front();
  const size_t space = value.find(' ');
  if (space == std::string::npos) return false;
  if (!EqualFold(std::string_view(value).substr(0, space), "Bearer")) return false;
  token = std::string_view(value).substr(space + 1);
  return true;
}

Result<std::string> bearerDigest(const std::vector<std::string>& authorization) {
  std::string_view token;
  if (!splitBearer(authorization, token)) return Fail(ErrUnauthenticated);
  constexpr std::string_view kPrefix = common::credentialprefix::kCapabilityCredential;
  // 32 bytes are 256 bits, which take 43 base64url characters without padding. Text of another
  // length is refused before any decoding.
  if (token.size() != kPrefix.size() + 43 || !token.starts_with(kPrefix)) {
    return Fail(ErrUnauthenticated);
  }
  std::string_view encoded = token.substr(kPrefix.size());
  // The strict decoder skips line breaks as Go's does; a token never holds one.
  if (encoded.find_first_of("\r\n") != std::string_view::npos) return Fail(ErrUnauthenticated);
  Result<std::string> raw = Base64URLDecode(encoded);
  if (!raw || raw->size() != 32) return Fail(ErrUnauthenticated);
  return tokenDigest(token);
}

// The order of the checks decides the error: a fault of the credential itself is unauthenticated,
// while a fault of the application or grant is permission denied.
Status validateState(const CredentialState& state, const Time& now) {
  const Credential& c = state.Credential;
  if (!state.Application.TestCredentialsEnabled) return ErrPermissionDenied;
  // The valid period includes CreatedAt and excludes ExpiresAt: a credential created at this
  // instant passes, one expiring at this instant does not.
  if (c.ID.empty() || c.GrantID.empty() || c.RevokedAt.has_value() || c.CreatedAt.After(now) ||
      !now.Before(c.ExpiresAt)) {
    return ErrUnauthenticated;
  }
  if (c.ExpiresAt.Sub(c.CreatedAt) > kMaxCredentialLifetime) return ErrUnauthenticated;
  if (Status s = validateGrant(GrantState{state.Grant, state.Application}, now); !s)
    return Fail(s.error());
  // The credential must name this very grant and may end together with it, but not later.
  if (c.GrantID != state.Grant.ID || c.ExpiresAt.After(state.Grant.ExpiresAt)) {
    return ErrPermissionDenied;
  }
  return Ok();
}

// Every fault gives the same error, so a caller cannot tell a revoked grant from an expired one or
// a disabled application.
Status validateGrant(const GrantState& state, const Time& now) {
  const Grant& g = state.Grant;
  const Application& app = state.Application;
  const bool valid = !g.ID.empty() && !app.ID.empty() && app.ID == g.ApplicationID && app.Enabled &&
                     !g.RevokedAt.has_value() && g.UserID > 0 && !g.WorkspaceID.empty() &&
                     g.ValidTarget() && g.Revision > 0 && !g.CreatedAt.IsZero() &&
                     !g.CreatedAt.After(now) && now.Before(g.ExpiresAt);
  return valid ? Ok() : Status(ErrPermissionDenied);
}

Identity identityFromState(const CredentialState& state, std::string trace_id) {
  const Grant& g = state.Grant;
  Identity id;
  id.UserID = g.UserID;
  id.ApplicationID = g.ApplicationID;
  id.GrantID = g.ID;
  id.WorkspaceID = g.WorkspaceID;
  // A scope survives only if all three hold it: a credential with a and b, a grant with b and c
  // and an application with b leave just b.
  id.EffectiveScopes =
      state.Credential.Scopes.Intersect(g.Scopes).Intersect(state.Application.Scopes);
  id.CredentialKind = std::string(kCredentialKindTestOpaque);
  id.CredentialID = state.Credential.ID;
  id.CredentialExpiresAt = state.Credential.ExpiresAt;
  id.GrantExpiresAt = g.ExpiresAt;
  id.GrantRevision = g.Revision;
  id.PolicyRevision = g.Target.PolicyRevision;
  id.TraceID = std::move(trace_id);
  return id;
}

// "Not found" becomes "permission denied", so a caller does not learn whether the thing exists.
// Returning the bare sentinel also drops the text of a wrapped error.
Error safeAccessError(const Error& err) {
  if (!err) return Error();
  if (err.Is(ErrPermissionDenied) || err.Is(ErrNotFound)) return ErrPermissionDenied;
  return ErrUnavailable;
}

ScopeSet capabilityScopes(std::string_view name) {
  // The table is fixed in code: read it once.
  static const std::vector<CapabilityDefinition>& definitions =
      *new std::vector<CapabilityDefinition>(CapabilityDefinitions());
  for (const CapabilityDefinition& d : definitions) {
    if (d.Name == name) return d.RequiredScopes;
  }
  Panic(kUnregisteredCapability);
}

ScopeSet codeScopes(std::initializer_list<std::string_view> names) {
  Result<ScopeSet> set = ParseScopes(names);
  if (!set) Panic(kInvalidCodeDefinedScopes);
  return std::move(*set);
}

// The set holds every defined scope. It is allocated once and never destroyed, so it stays usable
// during program exit; callers get a copy.
ScopeSet plomScopes() {
  static const ScopeSet& all = *new ScopeSet([] {
    std::vector<std::string_view> names;
    for (const ScopeDefinition& d : ScopeDefinitions()) names.push_back(d.Name);
    Result<ScopeSet> set = ParseScopes(std::span<const std::string_view>(names));
    if (!set) Panic(kInvalidCodeDefinedScopes);
    return std::move(*set);
  }());
  return all;
}

// There is no success branch, unlike in safeAccessError, so call this only with a real failure.
Error personalKeyError(const Error& err) {
  if (err.Is(personalkey::ErrUnauthorized)) return ErrUnauthenticated;
  if (err.Is(personalkey::ErrForbidden)) return ErrPermissionDenied;
  return ErrUnavailable;
}

// PolicyRevision is not compared, so two targets that differ only in it count as the same.
bool sameTarget(const Target& a, const Target& b) {
  return a.Ref == b.Ref && a.ProjectID == b.ProjectID && a.CanvasID == b.CanvasID &&
         a.NodeID == b.NodeID;
}

Error collaboratorFailure() { return ErrUnavailable; }

}  // namespace zelnor::capabilityauth
