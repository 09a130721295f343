// Bearer authentication (capability credentials and OAuth access tokens) and the re-validation of
// principals against current state.
#include <string_view>
#include <utility>

#include "zelnor/base/crypto.h"
#include "zelnor/base/ids.h"
#include "zelnor/capability/capabilityauth/internal.h"
#include "zelnor/capability/capabilityauth/service.h"
#include "zelnor/common/credentialprefix/credentialprefix.h"

namespace zelnor::capabilityauth {

namespace {

bool HoldsBlank(std::string_view token) {
  return token.find_first_of(" \t\r\n") != std::string_view::npos;
}

const Time& Earliest(const Time& a, const Time& b) { return b.Before(a) ? b : a; }

}  // namespace

// The token's prefix picks the path: personal keys and tokens without the capability prefix return
// early through their own methods. Capability credentials fall through to the digest lookup, and
// so does a header that splitBearer refuses, which leaves it to the `enabled` test and
// bearerDigest.
Result<Principal> Service::Authenticate(const Context& ctx,
                                        const std::vector<std::string>& authorization) const {
  std::string_view token;
  if (splitBearer(authorization, token)) {
    if (token.starts_with(common::credentialprefix::kPersonalKey)) {
      return authenticatePersonalKey(ctx, token);
    }
    if (!token.starts_with(common::credentialprefix::kCapabilityCredential)) {
      return authenticateOAuth(ctx, token);
    }
  }
  // Read after the two early returns, so turning it off stops capability credentials here but not
  // personal keys or OAuth tokens.
  if (!p_.enabled) return Fail(ErrUnauthenticated);
  Result<std::string> digest = bearerDigest(authorization);
  if (!digest) return Fail(digest.error());
  if (p_.repository == nullptr) return Fail(ErrUnavailable);
  Result<std::optional<CredentialState>> read = guarded([&] {
    return p_.repository->ReadCredential(ctx, CredentialLookup{.ID = {}, .Digest = *digest});
  });
  if (!read) return Fail(ErrUnavailable);
  // An absent record is the caller's failure, while a failed read is ErrUnavailable. The digest is
  // compared again although it was the lookup key, so a repository that answers with another
  // record does not authenticate the caller.
  if (!read->has_value() || !ConstantTimeEqual((*read)->Credential.Digest, *digest)) {
    return Fail(ErrUnauthenticated);
  }
  const CredentialState& state = **read;
  if (Status s = validateState(state, now()); !s) return Fail(s.error());
  Principal p;
  p.issuer_ = id_;
  p.identity_ = identityFromState(state, NewUUIDv4());
  p.digest_ = std::move(*digest);
  return p;
}

Result<Principal> Service::authenticateOAuth(const Context& ctx, std::string_view token) const {
  // Tested before the verifier is asked; a token of exactly kMaxOAuthTokenBytes still passes.
  if (p_.oauth_verifier == nullptr || token.empty() || token.size() > kMaxOAuthTokenBytes ||
      HoldsBlank(token)) {
    return Fail(ErrUnauthenticated);
  }
  Result<OAuthIdentity> claims = guarded([&] { return p_.oauth_verifier->Verify(ctx, token); });
  if (!claims) return Fail(claims.error());
  Result<OAuthState> st = oauthState(ctx, *claims);
  if (!st) return Fail(st.error());
  Identity id = identityFromState(st->state, NewUUIDv4());
  id.CredentialKind = std::string(claims->SessionCredentialID.empty() ? kCredentialKindOAuthAuth0
                                                                      : kCredentialKindOAuthZelnor);
  id.CredentialID = st->binding.ID;
  Principal p;
  p.issuer_ = id_;
  p.identity_ = std::move(id);
  p.oauth_ = std::make_shared<const OAuthIdentity>(std::move(*claims));
  return p;
}

// Turns verified claims into the state of a stored credential: claims, then workspace selection,
// binding and grant, each checked against what came before. Authentication and currentOAuth both
// run it. Unusable claims give ErrUnauthenticated, absent or disagreeing records
// ErrPermissionDenied, failing stores ErrUnavailable.
Result<Service::OAuthState> Service::oauthState(const Context& ctx,
                                                const OAuthIdentity& claims) const {
  const Time now = this->now();
  // The lifetime is half-open: a token expiring at 12:00:00 is refused at exactly 12:00:00. An
  // issue time in the future is tolerated up to kMaxIssuedAtSkew.
  if (p_.oauth_verifier == nullptr || p_.oauth_bindings == nullptr || claims.Issuer.empty() ||
      claims.Subject.empty() || claims.ClientID.empty() ||
      !ValidOAuthSelection(claims.WorkspaceID, claims.GrantID) || claims.IssuedAt.IsZero() ||
      claims.IssuedAt.After(now.Add(kMaxIssuedAtSkew)) || !now.Before(claims.ExpiresAt) ||
      !claims.ExpiresAt.After(claims.IssuedAt)) {
    return Fail(ErrUnauthenticated);
  }

  std::string selection = workspaceSelection(ctx);
  // A workspace in the token fills in for an absent selection but must agree with a present one:
  // token ws-1 with selection ws-2 is denied, with no selection ws-1 is used.
  if (!claims.WorkspaceID.empty()) {
    if (!selection.empty() && selection != claims.WorkspaceID) return Fail(ErrPermissionDenied);
    selection = claims.WorkspaceID;
  }

  OAuthBindings& bindings = *p_.oauth_bindings;
  GrantOAuthBindings* by_grant = nullptr;
  WorkspaceOAuthBindings* by_workspace = nullptr;
  // Takes the narrowest lookup on offer. A grant claim without the grant interface falls back to
  // the workspace lookup, and the GrantID comparison below still applies. If neither interface
  // exists the request is denied, because the plain lookup would ignore the selection.
  if (!selection.empty()) {
    if (!claims.GrantID.empty()) by_grant = bindings.AsGrantOAuthBindings();
    if (by_grant == nullptr) {
      by_workspace = bindings.AsWorkspaceOAuthBindings();
      if (by_workspace == nullptr) return Fail(ErrPermissionDenied);
    }
  }
  Result<std::optional<OAuthBinding>> read = guarded([&] {
    if (by_grant != nullptr) {
      return by_grant->ReadGrantOAuthBinding(ctx, claims.Issuer, claims.Subject, claims.ClientID,
                                             selection, claims.GrantID);
    }
    if (by_workspace != nullptr) {
      return by_workspace->ReadWorkspaceOAuthBinding(ctx, claims.Issuer, claims.Subject,
                                                     claims.ClientID, selection);
    }
    return bindings.ReadOAuthBinding(ctx, claims.Issuer, claims.Subject, claims.ClientID);
  });
  if (!read) return Fail(ErrUnavailable);

  if (!read->has_value()) return Fail(ErrPermissionDenied);
  const OAuthBinding& b = **read;
  // The token's issue time is compared with the binding's creation cut to whole seconds: for a
  // binding made at 10:00:00.7, a token stamped 10:00:00 passes and one stamped 09:59:59 is
  // denied. Without the cut, a stamp that has no fraction would fail in the binding's first
  // second.
  if (b.ID.empty() || b.Issuer != claims.Issuer || b.Subject != claims.Subject ||
      b.ClientID != claims.ClientID || b.RevokedAt.has_value() || b.CreatedAt.After(now) ||
      !now.Before(b.ExpiresAt) ||
      claims.IssuedAt.Before(b.CreatedAt.Truncate(std::chrono::seconds(1))) ||
      (!claims.GrantID.empty() && claims.GrantID != b.GrantID)) {
    return Fail(ErrPermissionDenied);
  }

  if (p_.repository == nullptr) return Fail(ErrUnavailable);
  Result<std::optional<GrantState>> grant =
      guarded([&] { return p_.repository->ReadGrant(ctx, b.GrantID); });
  if (!grant) return Fail(ErrUnavailable);
  if (!grant->has_value()) return Fail(ErrPermissionDenied);
  const GrantState& gs = **grant;
  if (gs.Grant.ApplicationID != b.ApplicationID || gs.Grant.UserID != b.UserID ||
      (!b.WorkspaceID.empty() && b.WorkspaceID != gs.Grant.WorkspaceID) ||
      (!selection.empty() && selection != gs.Grant.WorkspaceID)) {
    return Fail(ErrPermissionDenied);
  }
  if (Status s = validateGrant(gs, now); !s) return Fail(s.error());

  OAuthState out;
  out.state.Credential.ID = b.ID;
  out.state.Credential.GrantID = b.GrantID;
  out.state.Credential.Scopes = claims.Scopes;
  out.state.Credential.CreatedAt = claims.IssuedAt;
  // The earliest of the three limits wins: token 1 h, grant 20 h and binding 12 h give 1 h.
  out.state.Credential.ExpiresAt =
      Earliest(Earliest(claims.ExpiresAt, gs.Grant.ExpiresAt), b.ExpiresAt);
  out.state.Grant = gs.Grant;
  out.state.Application = gs.Application;
  out.binding = b;
  return out;
}

// Re-reads the credential behind a principal and returns its present state, with scopes no wider
// than at authentication. Changes of grant revision and expiry are left to callers that compare
// them, as AuthorizeWorkspaceOperation does.
Result<CredentialState> Service::current(const Context& ctx, const Principal& principal) const {
  if (principal.oauth_ != nullptr) return currentOAuth(ctx, principal);
  const Identity& id = principal.identity_;
  const Time now = this->now();
  // The expiry tested here is the one recorded at authentication, so extending a credential does
  // not lengthen the life of principals already issued.
  if (!p_.enabled || !issued(principal) || id.CredentialID.empty() ||
      !now.Before(id.CredentialExpiresAt)) {
    return Fail(ErrUnauthenticated);
  }
  if (p_.repository == nullptr) return Fail(ErrUnavailable);
  Result<std::optional<CredentialState>> read = guarded([&] {
    return p_.repository->ReadCredential(ctx,
                                         CredentialLookup{.ID = id.CredentialID, .Digest = {}});
  });
  if (!read) return Fail(ErrUnavailable);
  if (!read->has_value() || !ConstantTimeEqual((*read)->Credential.Digest, principal.digest_)) {
    return Fail(ErrUnauthenticated);
  }
  CredentialState state = std::move(**read);
  if (Status s = validateState(state, now); !s) return Fail(s.error());
  const Identity rebuilt = identityFromState(state, id.TraceID);
  if (rebuilt.UserID != id.UserID || rebuilt.ApplicationID != id.ApplicationID ||
      rebuilt.GrantID != id.GrantID || rebuilt.WorkspaceID != id.WorkspaceID) {
    return Fail(ErrPermissionDenied);
  }
  // Scopes can shrink but not grow: authenticated with project:read, a record now holding
  // project:read and task:read yields project:read.
  state.Credential.Scopes = state.Credential.Scopes.Intersect(id.EffectiveScopes);
  return state;
}

Result<CredentialState> Service::currentOAuth(const Context& ctx,
                                              const Principal& principal) const {
  const Identity& id = principal.identity_;
  if (!issued(principal) || principal.oauth_ == nullptr || !now().Before(id.CredentialExpiresAt)) {
    return Fail(ErrUnauthenticated);
  }
  const std::string selection = workspaceSelection(ctx);
  if (!selection.empty() && selection != id.WorkspaceID) return Fail(ErrPermissionDenied);
  if (p_.oauth_verifier != nullptr) {
    if (OAuthRevalidator* revalidator = p_.oauth_verifier->AsOAuthRevalidator()) {
      Status s = guarded([&] { return revalidator->Revalidate(ctx, *principal.oauth_); });
      if (!s) return Fail(s.error());
    }
  }
  // Pins the lookup to the principal's workspace; a request without a selection could otherwise
  // find a different binding. It is done just where the workspace interface exists, since
  // oauthState denies a selection that no interface can look up.
  Context state_ctx = ctx;
  if (p_.oauth_bindings != nullptr && p_.oauth_bindings->AsWorkspaceOAuthBindings() != nullptr) {
    state_ctx = WithWorkspaceSelection(ctx, id.WorkspaceID);
  }
  Result<OAuthState> st = oauthState(state_ctx, *principal.oauth_);
  if (!st) return Fail(st.error());
  const Identity rebuilt = identityFromState(st->state, std::string());
  // An expiry that moved later is accepted, one that moved earlier is denied even while it lies
  // ahead. Unlike current(), this also refuses a changed grant revision.
  if (rebuilt.CredentialExpiresAt.Before(id.CredentialExpiresAt) ||
      st->binding.ID != id.CredentialID || rebuilt.UserID != id.UserID ||
      rebuilt.ApplicationID != id.ApplicationID || rebuilt.GrantID != id.GrantID ||
      rebuilt.WorkspaceID != id.WorkspaceID || rebuilt.GrantRevision != id.GrantRevision) {
    return Fail(ErrPermissionDenied);
  }
  CredentialState state = std::move(st->state);
  state.Credential.Scopes = state.Credential.Scopes.Intersect(id.EffectiveScopes);
  return state;
}

// First-party principals are re-authorised for their full scopes with no project, personal keys go
// through currentPersonalKey, the rest through current(); just the error is kept.
Status Service::ValidatePrincipal(const Context& ctx, const Principal& principal) const {
  if (principal.first_party_ != nullptr) {
    Result<ProjectAccess> a =
        authorizeFirstParty(ctx, principal, principal.identity_.EffectiveScopes, "");
    return a ? Ok() : Status(a.error());
  }
  if (principal.plom_ != nullptr) {
    Result<Application> app = currentPersonalKey(ctx, principal);
    return app ? Ok() : Status(app.error());
  }
  Result<CredentialState> st = current(ctx, principal);
  return st ? Ok() : Status(st.error());
}

}  // namespace zelnor::capabilityauth
