#include "tests/support/auth/auth_doubles.h"

#include <stdexcept>
#include <utility>

#include "zelnor/base/crypto.h"
#include "zelnor/capability/personalkey/personalkey.h"
#include "zelnor/common/credentialprefix/credentialprefix.h"

namespace zelnor::testsupport {

using auth::Application;
using auth::Credential;
using auth::CredentialState;
using auth::GrantState;
using auth::OAuthBinding;
using auth::OAuthIdentity;
using auth::ProjectAccess;
using auth::ScopeSet;

// The text opens with kMarker, as does the exception thrown by Enter, so a planted error can be
// recognised wherever its text turns up.
Error MarkerError(std::string_view what) {
  return Error::New(std::string(kMarker) + " " + std::string(what));
}

namespace {

// If the random source fails, the result is a fixed string of 43 characters, the length 32 bytes
// take in unpadded base64 (256 bits / 6, rounded up). Callers thus get a plain string and need no
// error path.
std::string RandomEncoded() {
  Result<std::string> token = RandomToken(32);
  return token ? *token : std::string(43, 'A');
}

// A list that ParseScopes refuses becomes an empty set, not an error, so a mistake in a fixture's
// scope names shows up later as missing permissions.
ScopeSet Scopes(std::initializer_list<std::string_view> names) {
  Result<ScopeSet> set = auth::ParseScopes(names);
  return set ? *set : ScopeSet();
}

// Built from the definitions themselves, so a scope added there is included without a change here.
ScopeSet AllScopes() {
  std::vector<std::string_view> names;
  for (const auth::ScopeDefinition& d : auth::ScopeDefinitions()) names.push_back(d.Name);
  Result<ScopeSet> set = auth::ParseScopes(std::span<const std::string_view>(names));
  return set ? *set : ScopeSet();
}

}  // namespace

// ---- DoubleBase

void DoubleBase::FailWith(std::string_view method, Error err) {
  std::lock_guard lock(mu_);
  // An empty error lifts the planted failure. The map therefore holds only real errors, and Enter
  // can return whatever it finds there.
  if (err) {
    failures_[std::string(method)] = std::move(err);
  } else {
    failures_.erase(std::string(method));
  }
}

// A planted throw takes precedence over a failure or hook set for the same method, because Enter
// looks at throwing_ first.
void DoubleBase::ThrowOn(std::string_view method, bool on) {
  std::lock_guard lock(mu_);
  if (on) {
    throwing_.insert(std::string(method));
  } else {
    throwing_.erase(std::string(method));
  }
}

// An empty function removes the hook. A hook runs only when neither a throw nor a failure is
// planted for the method; the error it returns becomes the call's error, and an empty one lets the
// call go on.
void DoubleBase::HookOn(std::string_view method, std::function<Error(const Context&)> hook) {
  std::lock_guard lock(mu_);
  if (hook) {
    hooks_[std::string(method)] = std::move(hook);
  } else {
    hooks_.erase(std::string(method));
  }
}

// What is stored is the set of withheld faces, so a face that no test mentions is offered.
void DoubleBase::OfferFace(std::string_view face, bool offered) {
  std::lock_guard lock(mu_);
  if (offered) {
    withheld_.erase(std::string(face));
  } else {
    withheld_.insert(std::string(face));
  }
}

// Counts every entry, including calls that then threw or failed; a method never called gives 0.
int DoubleBase::Calls(std::string_view method) const {
  std::lock_guard lock(mu_);
  auto it = calls_.find(method);
  return it == calls_.end() ? 0 : it->second;
}

// Clears the counts alone: planted failures, throws, hooks and withheld faces stay in force.
void DoubleBase::ResetCalls() {
  std::lock_guard lock(mu_);
  calls_.clear();
}

// The gate at the start of the doubles' interface methods. The order is fixed: count, throw,
// planted failure, hook. An empty result means that the caller goes on to its own work, so a
// planted error leaves the double's data unread and unchanged.
Error DoubleBase::Enter(const Context& ctx, std::string_view method) {
  std::function<Error(const Context&)> hook;
  {
    std::lock_guard lock(mu_);
    // Counted before any outcome is chosen, so a test can tell that a failing method was reached,
    // and how often it was retried.
    auto c = calls_.find(method);
    if (c == calls_.end()) {
      calls_.emplace(std::string(method), 1);
    } else {
      ++c->second;
    }
    if (throwing_.contains(method)) {
      throw std::runtime_error(std::string(kMarker) + " thrown by " + std::string(method));
    }
    if (auto f = failures_.find(method); f != failures_.end()) return f->second;
    // The hook is copied out and called after the block releases the lock. It may therefore call
    // this double's own methods, such as Calls or FailWith, and replacing the hook meanwhile does
    // not destroy the one that is running.
    if (auto h = hooks_.find(method); h != hooks_.end()) hook = h->second;
  }
  return hook ? hook(ctx) : Error();
}

bool DoubleBase::Offers(std::string_view face) const {
  std::lock_guard lock(mu_);
  return !withheld_.contains(face);
}

// ---- MemoryRepository

void MemoryRepository::PutApplication(Application app) {
  std::lock_guard lock(mu_);
  // The key is read while app is still whole: std::move is only a cast, and the contents leave app
  // in the assignment, after the map lookup. An application with the same ID is replaced.
  applications_[app.ID] = std::move(app);
}

// Whether the grant's application exists is not checked; ReadGrant and ReadCredential cope with a
// missing one.
void MemoryRepository::PutGrant(auth::Grant grant) {
  std::lock_guard lock(mu_);
  grants_[grant.ID] = std::move(grant);
}

// Takes mu_ itself, so Issue and InsertCredential call it without holding the lock.
void MemoryRepository::PutCredential(Credential credential) {
  std::lock_guard lock(mu_);
  credentials_[credential.ID] = std::move(credential);
}

// fn changes the stored record in place while mu_ is held, so it should touch nothing but that
// record. An unknown id is ignored. The map key stays as it was even if fn changes the ID field.
void MemoryRepository::UpdateApplication(std::string_view id,
                                         const std::function<void(Application&)>& fn) {
  std::lock_guard lock(mu_);
  if (auto it = applications_.find(id); it != applications_.end()) fn(it->second);
}

// Changes what later reads return; states that ReadGrant or ReadCredential have already handed out
// are copies and keep the old values.
void MemoryRepository::UpdateGrant(std::string_view id,
                                   const std::function<void(auth::Grant&)>& fn) {
  std::lock_guard lock(mu_);
  if (auto it = grants_.find(id); it != grants_.end()) fn(it->second);
}

void MemoryRepository::UpdateCredential(std::string_view id,
                                        const std::function<void(Credential&)>& fn) {
  std::lock_guard lock(mu_);
  if (auto it = credentials_.find(id); it != credentials_.end()) fn(it->second);
}

// Credentials of the grant stay stored, but ReadCredential no longer finds them, since it needs
// both records.
void MemoryRepository::RemoveGrant(std::string_view id) {
  std::lock_guard lock(mu_);
  if (auto it = grants_.find(id); it != grants_.end()) grants_.erase(it);
}

// Returns the raw token, which is not kept: the repository stores its SHA-256 digest, so a test
// must hold on to the return value to present the credential later.
std::string MemoryRepository::Issue(std::string id, std::string grant_id, ScopeSet scopes,
                                    Time created, Time expires) {
  std::string token =
      std::string(common::credentialprefix::kCapabilityCredential) + RandomEncoded();
  // The digest covers the whole token, prefix included, so a lookup has to hash the token exactly
  // as it was presented.
  PutCredential(Credential{std::move(id), std::move(grant_id), Sha256Hex(token), std::move(scopes),
                           created, expires, std::nullopt});
  return token;
}

// A second insert with the same ID overwrites the first and still succeeds.
Status MemoryRepository::InsertCredential(const Context& ctx, const Credential& credential) {
  if (Error e = Enter(ctx, "InsertCredential")) return e;
  PutCredential(credential);
  return Ok();
}

Status MemoryRepository::RevokeCredential(const Context& ctx, std::string_view credential_id,
                                          Time at) {
  if (Error e = Enter(ctx, "RevokeCredential")) return e;
  // An unknown ID is not an error, and revoking again replaces the earlier time with the new one.
  UpdateCredential(credential_id, [&](Credential& c) { c.RevokedAt = at; });
  return Ok();
}

// Marks the grant alone. Its credentials keep their own RevokedAt, and a reader learns of the
// revocation from the grant that ReadCredential returns beside the credential.
Status MemoryRepository::RevokeGrant(const Context& ctx, std::string_view grant_id, Time at) {
  if (Error e = Enter(ctx, "RevokeGrant")) return e;
  UpdateGrant(grant_id, [&](auth::Grant& g) { g.RevokedAt = at; });
  return Ok();
}

// Joins a credential with its grant and application under one lock, so the three records belong to
// the same moment. Revoked or expired records are returned like others; judging them is left to
// the caller.
Result<std::optional<CredentialState>> MemoryRepository::ReadCredential(
    const Context& ctx, const auth::CredentialLookup& lookup) {
  if (Error e = Enter(ctx, "ReadCredential")) return Fail(e);
  std::lock_guard lock(mu_);
  const Credential* found = nullptr;
  // A non-empty ID decides alone: if it is unknown, the digest is not tried. The scan by digest
  // runs only for an empty ID and, should two credentials share a digest, keeps the last one in
  // map order.
  if (!lookup.ID.empty()) {
    if (auto it = credentials_.find(lookup.ID); it != credentials_.end()) found = &it->second;
  } else {
    for (const auto& [id, c] : credentials_) {
      if (c.Digest == lookup.Digest) found = &c;
    }
  }
  // Not found is a successful answer with an empty optional; an error from this method comes only
  // from Enter.
  if (found == nullptr) return std::optional<CredentialState>();
  auto g = grants_.find(found->GrantID);
  if (g == grants_.end()) return std::optional<CredentialState>();
  // Copies the records while the lock is still held, since found points into the map.
  CredentialState state{*found, g->second, {}};
  // A missing application does not hide the credential: the state then carries a default
  // Application, which the caller has to tell from a usable one.
  if (auto a = applications_.find(g->second.ApplicationID); a != applications_.end()) {
    state.Application = a->second;
  }
  return std::optional<CredentialState>(std::move(state));
}

// Follows the same rules as ReadCredential: an unknown grant gives an empty optional, an unknown
// application a default one.
Result<std::optional<GrantState>> MemoryRepository::ReadGrant(const Context& ctx,
                                                              std::string_view grant_id) {
  if (Error e = Enter(ctx, "ReadGrant")) return Fail(e);
  std::lock_guard lock(mu_);
  auto g = grants_.find(grant_id);
  if (g == grants_.end()) return std::optional<GrantState>();
  GrantState state{g->second, {}};
  if (auto a = applications_.find(g->second.ApplicationID); a != applications_.end()) {
    state.Application = a->second;
  }
  return std::optional<GrantState>(std::move(state));
}

// ---- MemoryOAuthVerifier

const Error& MemoryOAuthVerifier::ErrRejected() {
  // One shared instance, so Verify and Revalidate fail with the same error and a test can compare
  // against it.
  static const Error err = Error::New("token rejected by the verifier");
  return err;
}

void MemoryOAuthVerifier::PutToken(std::string token, OAuthIdentity claims) {
  std::lock_guard lock(mu_);
  tokens_[std::move(token)] = std::move(claims);
}

// Affects Revalidate only. Verify goes on returning the claims of this subject's tokens, so a test
// can play a token that was accepted once and then withdrawn.
void MemoryOAuthVerifier::RevokeSubject(std::string subject) {
  std::lock_guard lock(mu_);
  revoked_.insert(std::move(subject));
}

// Looks the token up and returns its claims as they were put, without checking their times; an
// expired token still comes back, with its ExpiresAt.
Result<OAuthIdentity> MemoryOAuthVerifier::Verify(const Context& ctx, std::string_view token) {
  if (Error e = Enter(ctx, "Verify")) return Fail(e);
  std::lock_guard lock(mu_);
  auto it = tokens_.find(token);
  if (it == tokens_.end()) return Fail(ErrRejected());
  return it->second;
}

// Refuses by subject alone, so one revoked subject affects all of its tokens, and claims that no
// PutToken ever stored pass if their subject is not revoked.
Status MemoryOAuthVerifier::Revalidate(const Context& ctx, const OAuthIdentity& claims) {
  if (Error e = Enter(ctx, "Revalidate")) return e;
  std::lock_guard lock(mu_);
  if (revoked_.contains(claims.Subject)) return ErrRejected();
  return Ok();
}

// Null stands for a verifier that cannot revalidate; OfferFace switches between the two at run
// time.
auth::OAuthRevalidator* MemoryOAuthVerifier::AsOAuthRevalidator() {
  return Offers("OAuthRevalidator") ? this : nullptr;
}

// ---- MemoryOAuthBindings

void MemoryOAuthBindings::PutBinding(OAuthBinding binding) {
  std::lock_guard lock(mu_);
  // Appended without a check for duplicates. The readers return the first match, so the order in
  // which bindings are put decides between equals.
  bindings_.push_back(std::move(binding));
}

void MemoryOAuthBindings::UpdateBinding(std::string_view id,
                                        const std::function<void(OAuthBinding&)>& fn) {
  std::lock_guard lock(mu_);
  // The loop does not stop at a match, so all bindings that share the ID are changed.
  for (OAuthBinding& b : bindings_) {
    if (b.ID == id) fn(b);
  }
}

// The widest of the three lookups: it ignores workspace and grant. If one client has bindings in
// two workspaces, the one put first is returned.
Result<std::optional<OAuthBinding>> MemoryOAuthBindings::ReadOAuthBinding(
    const Context& ctx, std::string_view issuer, std::string_view subject,
    std::string_view client_id) {
  if (Error e = Enter(ctx, "ReadOAuthBinding")) return Fail(e);
  std::lock_guard lock(mu_);
  for (const OAuthBinding& b : bindings_) {
    if (b.Issuer == issuer && b.Subject == subject && b.ClientID == client_id) return {b};
  }
  return std::optional<OAuthBinding>();
}

// The narrowest lookup: a binding for the right workspace but another grant is not found.
Result<std::optional<OAuthBinding>> MemoryOAuthBindings::ReadGrantOAuthBinding(
    const Context& ctx, std::string_view issuer, std::string_view subject,
    std::string_view client_id, std::string_view workspace_id, std::string_view grant_id) {
  if (Error e = Enter(ctx, "ReadGrantOAuthBinding")) return Fail(e);
  std::lock_guard lock(mu_);
  for (const OAuthBinding& b : bindings_) {
    if (b.Issuer == issuer && b.Subject == subject && b.ClientID == client_id &&
        b.WorkspaceID == workspace_id && b.GrantID == grant_id) {
      return {b};
    }
  }
  return std::optional<OAuthBinding>();
}

// Tells workspaces apart but not grants, so among several grants in one workspace the first
// binding put is returned.
Result<std::optional<OAuthBinding>> MemoryOAuthBindings::ReadWorkspaceOAuthBinding(
    const Context& ctx, std::string_view issuer, std::string_view subject,
    std::string_view client_id, std::string_view workspace_id) {
  if (Error e = Enter(ctx, "ReadWorkspaceOAuthBinding")) return Fail(e);
  std::lock_guard lock(mu_);
  for (const OAuthBinding& b : bindings_) {
    if (b.Issuer == issuer && b.Subject == subject && b.ClientID == client_id &&
        b.WorkspaceID == workspace_id) {
      return {b};
    }
  }
  return std::optional<OAuthBinding>();
}

auth::GrantOAuthBindings* MemoryOAuthBindings::AsGrantOAuthBindings() {
  return Offers("GrantOAuthBindings") ? this : nullptr;
}

auth::WorkspaceOAuthBindings* MemoryOAuthBindings::AsWorkspaceOAuthBindings() {
  return Offers("WorkspaceOAuthBindings") ? this : nullptr;
}

// ---- MemoryProjects

void MemoryProjects::AllowProject(int64_t user, std::string workspace, std::string project) {
  std::lock_guard lock(mu_);
  // Projects and workspaces are separate sets: allowing a project does not let
  // CheckWorkspaceAccess pass for its workspace, nor the other way round.
  projects_.emplace(user, std::move(workspace), std::move(project));
}

void MemoryProjects::AllowWorkspace(int64_t user, std::string workspace) {
  std::lock_guard lock(mu_);
  workspaces_.emplace(user, std::move(workspace));
}

// Withdraws the workspace and all of the user's projects in it, so both access checks start to
// refuse. Other users of the workspace are unaffected.
void MemoryProjects::Revoke(int64_t user, std::string_view workspace) {
  std::lock_guard lock(mu_);
  std::erase_if(workspaces_,
                [&](const auto& w) { return w.first == user && w.second == workspace; });
  std::erase_if(projects_, [&](const auto& p) {
    return std::get<0>(p) == user && std::get<1>(p) == workspace;
  });
}

// Replaces the error that both access checks refuse with; an empty one brings back
// ErrPermissionDenied.
void MemoryProjects::SetDenial(Error denial) {
  std::lock_guard lock(mu_);
  denial_ = std::move(denial);
}

void MemoryProjects::MapStoredWorkspace(std::string stored, std::string canonical) {
  std::lock_guard lock(mu_);
  canonical_[std::move(stored)] = std::move(canonical);
}

Status MemoryProjects::CheckProjectAccess(const Context& ctx, const ProjectAccess& access) {
  if (Error e = Enter(ctx, "CheckProjectAccess")) return e;
  std::lock_guard lock(mu_);
  // All three parts must match exactly. An empty project ID is no wildcard but an entry of its
  // own, which has to be allowed separately.
  if (projects_.contains({access.UserID, access.WorkspaceID, access.ProjectID})) return Ok();
  return denial_ ? denial_ : auth::ErrPermissionDenied;
}

Status MemoryProjects::CheckWorkspaceAccess(const Context& ctx, const ProjectAccess& access) {
  if (Error e = Enter(ctx, "CheckWorkspaceAccess")) return e;
  std::lock_guard lock(mu_);
  if (workspaces_.contains({access.UserID, access.WorkspaceID})) return Ok();
  return denial_ ? denial_ : auth::ErrPermissionDenied;
}

Result<std::string> MemoryProjects::CanonicalStoredWorkspace(const Context& ctx,
                                                             std::string_view workspace_id) {
  if (Error e = Enter(ctx, "CanonicalStoredWorkspace")) return Fail(e);
  std::lock_guard lock(mu_);
  // An ID without a mapping is its own canonical form, so a test maps just the workspaces whose
  // stored ID differs.
  if (auto it = canonical_.find(workspace_id); it != canonical_.end()) return it->second;
  return std::string(workspace_id);
}

auth::WorkspaceAuthorizer* MemoryProjects::AsWorkspaceAuthorizer() {
  return Offers("WorkspaceAuthorizer") ? this : nullptr;
}

auth::StoredWorkspaceResolver* MemoryProjects::AsStoredWorkspaceResolver() {
  return Offers("StoredWorkspaceResolver") ? this : nullptr;
}

// ---- MemoryTargets, MemoryInvocations

Status MemoryTargets::CheckImageTarget(const Context& ctx, const auth::TargetAccess& access,
                                       const auth::Target&) {
  if (Error e = Enter(ctx, "CheckImageTarget")) return e;
  std::lock_guard lock(mu_);
  // Any target is accepted; what a test checks is the access recorded here. A call stopped by
  // Enter leaves the previous record in place.
  last_ = access;
  return Ok();
}

auth::TargetAccess MemoryTargets::LastAccess() const {
  std::lock_guard lock(mu_);
  return last_;
}

void MemoryInvocations::Put(auth::InvocationAccess invocation) {
  std::lock_guard lock(mu_);
  // The key is copied first because the record that holds it is moved in the next statement.
  std::string id = invocation.ID;
  invocations_[id] = std::move(invocation);
}

// Stores a record under an ID that may differ from its own, so a read can answer with an
// invocation other than the one asked for.
void MemoryInvocations::PutUnder(std::string asked, auth::InvocationAccess stored) {
  std::lock_guard lock(mu_);
  invocations_[std::move(asked)] = std::move(stored);
}

Result<std::optional<auth::InvocationAccess>> MemoryInvocations::ReadInvocationAccess(
    const Context& ctx, std::string_view invocation_id) {
  if (Error e = Enter(ctx, "ReadInvocationAccess")) return Fail(e);
  std::lock_guard lock(mu_);
  auto it = invocations_.find(invocation_id);
  if (it == invocations_.end()) return std::optional<auth::InvocationAccess>();
  return {it->second};
}

// ---- MemoryKeyService

std::string MemoryKeyService::Issue(Key key) {
  std::string raw = std::string(personalkey::kPrefix) + RandomEncoded();
  // Put receives a copy of raw, since the caller needs the same string to present the key.
  Put(raw, std::move(key));
  return raw;
}

void MemoryKeyService::Put(std::string raw, Key key) {
  std::lock_guard lock(mu_);
  keys_[std::move(raw)] = std::move(key);
}

// The key itself stays stored: Authenticate and ValidatePrincipal refuse it, while GetInternal
// still finds it. Delete is the call that makes it unknown to all three.
void MemoryKeyService::Revoke(std::string_view key_id) {
  std::lock_guard lock(mu_);
  revoked_.insert(std::string(key_id));
}

// Keys are stored by raw value, so this scans for the ID and changes all entries that carry it.
// After a change to the principal, ValidatePrincipal refuses a copy taken earlier.
void MemoryKeyService::UpdateKey(std::string_view key_id, const std::function<void(Key&)>& fn) {
  std::lock_guard lock(mu_);
  for (auto& [raw, key] : keys_) {
    if (key.principal.KeyID == key_id) fn(key);
  }
}

void MemoryKeyService::Delete(std::string_view key_id) {
  std::lock_guard lock(mu_);
  // The ID stays in revoked_ if it was there, so a new key issued under a revoked ID is refused
  // too.
  std::erase_if(keys_, [&](const auto& entry) { return entry.second.principal.KeyID == key_id; });
}

Result<auth::PersonalKeyOwner> MemoryKeyService::Authenticate(const Context& ctx,
                                                              std::string_view raw_key) {
  if (Error e = Enter(ctx, "Authenticate")) return Fail(e);
  std::lock_guard lock(mu_);
  auto it = keys_.find(raw_key);
  // The end test comes first because the second condition reads through the iterator. Unknown and
  // revoked keys give the same error.
  if (it == keys_.end() || revoked_.contains(it->second.principal.KeyID)) {
    return Fail(personalkey::ErrUnauthorized);
  }
  return auth::PersonalKeyOwner{it->second.principal, it->second.user};
}

// Checks that a principal obtained earlier still holds: its key is not revoked, still exists and
// carries an equal principal. A match on the key ID alone is not enough.
Status MemoryKeyService::ValidatePrincipal(const Context& ctx,
                                           const common::plombilling::Principal& principal) {
  if (Error e = Enter(ctx, "ValidatePrincipal")) return e;
  std::lock_guard lock(mu_);
  if (revoked_.contains(principal.KeyID)) return personalkey::ErrUnauthorized;
  for (const auto& [raw, key] : keys_) {
    if (key.principal.KeyID == principal.KeyID) {
      // The explicit Status gives both arms of the conditional the same type.
      return key.principal == principal ? Ok() : Status(personalkey::ErrUnauthorized);
    }
  }
  return personalkey::ErrUnauthorized;
}

Result<std::optional<database::PersonalAPIKeyPO>> MemoryKeyService::GetInternal(
    const Context& ctx, std::string_view global_uid, std::string_view source,
    std::string_view key_id) {
  if (Error e = Enter(ctx, "GetInternal")) return Fail(e);
  std::lock_guard lock(mu_);
  for (const auto& [raw, key] : keys_) {
    const common::plombilling::Principal& p = key.principal;
    // True when both sides agree on being Skelt or not. Asking with source "skelt" finds a Skelt
    // key; asking with any other text finds only keys that are not, whatever that text is.
    const bool same_source = (source == "skelt") == p.IsSkelt();
    if (p.KeyID == key_id && p.GlobalUID == global_uid && same_source) {
      return std::optional<database::PersonalAPIKeyPO>(database::PersonalAPIKeyPO{
          p.KeyID, p.UserID, p.GlobalUID, key.workspace_id, p.SourceService});
    }
  }
  // Unlike the repository's reads, a missing key is an error here, although the return type could
  // carry an empty optional.
  return Fail(personalkey::ErrNotFound);
}

auth::PersonalKeyReader* MemoryKeyService::AsPersonalKeyReader() {
  return Offers("PersonalKeyReader") ? this : nullptr;
}

// ---- MemoryPlom

void MemoryPlom::AllowWorkspace(int64_t user, std::string workspace) {
  std::lock_guard lock(mu_);
  workspaces_.emplace(user, std::move(workspace));
}

void MemoryPlom::AllowProject(int64_t user, std::string workspace, std::string project) {
  std::lock_guard lock(mu_);
  projects_.emplace(user, std::move(workspace), std::move(project));
}

void MemoryPlom::AllowActor(int64_t user, std::string global_uid) {
  std::lock_guard lock(mu_);
  actors_.emplace(user, std::move(global_uid));
}

void MemoryPlom::Revoke(int64_t user, std::string_view workspace) {
  std::lock_guard lock(mu_);
  // Only workspace access goes; projects allowed through AllowProject stay allowed, which differs
  // from MemoryProjects::Revoke.
  std::erase_if(workspaces_,
                [&](const auto& w) { return w.first == user && w.second == workspace; });
}

// Placement is independent of access: it tells ResolveProjectWorkspace where a project lives, and
// CheckProjectAccess still needs its own entry.
void MemoryPlom::PlaceProject(std::string project, std::string workspace) {
  std::lock_guard lock(mu_);
  project_workspace_[std::move(project)] = std::move(workspace);
}

void MemoryPlom::MapSelection(std::string selected, std::string canonical) {
  std::lock_guard lock(mu_);
  selections_[std::move(selected)] = std::move(canonical);
}

Status MemoryPlom::CheckProjectAccess(const Context& ctx, const ProjectAccess& access) {
  if (Error e = Enter(ctx, "CheckProjectAccess")) return e;
  std::lock_guard lock(mu_);
  if (projects_.contains({access.UserID, access.WorkspaceID, access.ProjectID})) return Ok();
  return auth::ErrPermissionDenied;
}

// Passes only for a pair of user and global UID that was allowed together, so a known user with
// another's UID is refused.
Status MemoryPlom::CheckPlomActor(const Context& ctx, int64_t user_id,
                                  std::string_view global_uid) {
  if (Error e = Enter(ctx, "CheckPlomActor")) return e;
  std::lock_guard lock(mu_);
  if (actors_.contains({user_id, std::string(global_uid)})) return Ok();
  return auth::ErrPermissionDenied;
}

Status MemoryPlom::CheckWorkspaceAccess(const Context& ctx, const ProjectAccess& access) {
  if (Error e = Enter(ctx, "CheckWorkspaceAccess")) return e;
  std::lock_guard lock(mu_);
  if (workspaces_.contains({access.UserID, access.WorkspaceID})) return Ok();
  return auth::ErrPermissionDenied;
}

// The user is ignored: a project resolves to the same workspace for anyone, and whether they may
// use it is for the access checks.
Result<std::string> MemoryPlom::ResolveProjectWorkspace(const Context& ctx, int64_t,
                                                        std::string_view project_id) {
  if (Error e = Enter(ctx, "ResolveProjectWorkspace")) return Fail(e);
  std::lock_guard lock(mu_);
  if (auto it = project_workspace_.find(project_id); it != project_workspace_.end()) {
    return it->second;
  }
  return Fail(auth::ErrNotFound);
}

Result<std::string> MemoryPlom::ResolveSelectedWorkspace(const Context& ctx,
                                                         std::string_view selected_id) {
  if (Error e = Enter(ctx, "ResolveSelectedWorkspace")) return Fail(e);
  std::lock_guard lock(mu_);
  if (auto it = selections_.find(selected_id); it != selections_.end()) return it->second;
  // An unmapped selection is a refusal, not ErrNotFound as for an unplaced project, and the ID is
  // never echoed back as its own canonical form.
  return Fail(auth::ErrPermissionDenied);
}

auth::WorkspaceSelectionResolver* MemoryPlom::AsWorkspaceSelectionResolver() {
  return Offers("WorkspaceSelectionResolver") ? this : nullptr;
}

// ---- MemorySkelt, MemoryFirstParty, ApplicationCell

void MemorySkelt::Grant(std::string global_uid, std::string ostrande_workspace, int64_t user,
                        std::string workspace) {
  std::lock_guard lock(mu_);
  // The project is left empty here and filled in by ResolveSkeltAccess from the scope of each
  // request.
  actors_[{std::move(global_uid), std::move(ostrande_workspace)}] =
      ProjectAccess{user, std::move(workspace), ""};
}

void MemorySkelt::Move(std::string_view global_uid, std::string workspace) {
  std::lock_guard lock(mu_);
  for (auto& [key, access] : actors_) {
    // Copied, not moved, because one global UID may have entries under several Ostrande workspaces
    // and all of them are changed.
    if (key.first == global_uid) access.WorkspaceID = workspace;
  }
}

bool MemorySkelt::LastWrite() const {
  std::lock_guard lock(mu_);
  return last_write_;
}

Result<ProjectAccess> MemorySkelt::ResolveSkeltAccess(const Context& ctx,
                                                      const auth::SkeltActorScope& scope,
                                                      bool write) {
  if (Error e = Enter(ctx, "ResolveSkeltAccess")) return Fail(e);
  std::lock_guard lock(mu_);
  // Recorded before the lookup, so LastWrite also reflects a request that is then denied.
  last_write_ = write;
  auto it = actors_.find({scope.GlobalUID, scope.OstrandeWorkspaceID});
  if (it == actors_.end()) return Fail(auth::ErrPermissionDenied);
  // Works on a copy, so one request's project does not stick to the stored access. The project is
  // passed through unchecked.
  ProjectAccess access = it->second;
  access.ProjectID = scope.ProjectID;
  return access;
}

// An empty optional returns to the default answer, which repeats the caller's identity.
void MemoryFirstParty::AnswerWith(std::optional<ProjectAccess> access) {
  std::lock_guard lock(mu_);
  answer_ = std::move(access);
}

Result<ProjectAccess> MemoryFirstParty::AuthorizeFirstParty(
    const Context& ctx, const auth::FirstPartyIdentity& identity, const ScopeSet&,
    std::string_view project_id) {
  if (Error e = Enter(ctx, "AuthorizeFirstParty")) return Fail(e);
  std::lock_guard lock(mu_);
  // A fixed answer wins over the identity and the requested project. Without one, access is
  // granted for exactly what was asked, and the scopes are not looked at.
  if (answer_) return *answer_;
  return ProjectAccess{identity.UserID, identity.WorkspaceID, std::string(project_id)};
}

void ApplicationCell::Update(const std::function<void(Application&)>& fn) {
  std::lock_guard lock(mu_);
  fn(app_);
}

Application ApplicationCell::Get() const {
  std::lock_guard lock(mu_);
  return app_;
}

// The source reads the cell at each call, so an Update takes effect on the next request. It
// captures a bare this, so the cell has to outlive whatever holds the source.
auth::ApplicationSource ApplicationCell::Source() {
  return [this](const Context& ctx) -> Result<Application> {
    if (Error e = Enter(ctx, "Application")) return Fail(e);
    // Get takes the lock itself; Enter has already released its own by then.
    return Get();
  };
}

// ---- ManualClock

ManualClock::ManualClock(Time start) : state_(std::make_shared<State>()) { state_->now = start; }

Time ManualClock::Now() const {
  std::lock_guard lock(state_->mu);
  return state_->now;
}

void ManualClock::Set(Time t) {
  std::lock_guard lock(state_->mu);
  state_->now = t;
}

void ManualClock::Advance(Duration d) {
  std::lock_guard lock(state_->mu);
  state_->now = state_->now.Add(d);
}

// The returned clock shares the state, not the ManualClock: it follows later Set and Advance calls
// and stays valid after the ManualClock is gone.
Clock ManualClock::AsClock() const {
  return [state = state_] {
    std::lock_guard lock(state->mu);
    return state->now;
  };
}

// ---- AuthWorld

AuthWorld::AuthWorld()
    : clock(Time::Date(2024, 5, 6, 10, 0, 0, 0, 0)),
      repository(std::make_shared<MemoryRepository>()),
      verifier(std::make_shared<MemoryOAuthVerifier>()),
      bindings(std::make_shared<MemoryOAuthBindings>()),
      projects(std::make_shared<MemoryProjects>()),
      targets(std::make_shared<MemoryTargets>()),
      invocations(std::make_shared<MemoryInvocations>()),
      keys(std::make_shared<MemoryKeyService>()),
      plom(std::make_shared<MemoryPlom>()),
      skelt(std::make_shared<MemorySkelt>()),
      first_party(std::make_shared<MemoryFirstParty>()),
      plom_app(std::make_shared<ApplicationCell>(
          Application{std::string(auth::kPlomApplicationID), true, false, true, {}})),
      skelt_app(std::make_shared<ApplicationCell>(
          Application{std::string(auth::kSkeltApplicationID), true, false, true, {}})) {
  // All times are relative to the manual clock's start, so no record depends on the machine's time
  // and a test crosses an expiry by advancing the clock.
  const Time now = clock.Now();
  const Time day_ago = now.Add(-std::chrono::hours(24));
  const Time in_a_month = now.Add(std::chrono::hours(24 * 30));

  // The public members are copies of what is stored. A test that changes one afterwards has to put
  // it again or use the Update helpers for the service to see it.
  application = Application{"app-1", true, true, true, AllScopes()};
  repository->PutApplication(application);

  workspace_grant.ScopeKind = "workspace";
  workspace_grant.ID = "grant-ws";
  workspace_grant.ApplicationID = application.ID;
  workspace_grant.UserID = user_id;
  workspace_grant.WorkspaceID = workspace;
  // Holds no image scopes, which belong to image_grant, so the two grants can be told apart by
  // what they permit.
  workspace_grant.Scopes =
      Scopes({"project:read", "project:create", "resource:read", "task:read", "task:execute",
              "generation:read", "generation:execute", "canvas:read", "canvas:write",
              "canvas:execute", "asset:read", "asset:write"});
  workspace_grant.Revision = 3;
  workspace_grant.CreatedAt = day_ago;
  workspace_grant.ExpiresAt = in_a_month;
  repository->PutGrant(workspace_grant);
  // With the clock at 10:00, the credential runs from 09:00 to 22:00 and lies well inside its
  // grant, so advancing 13 hours expires the credential but not the grant.
  credential_token =
      repository->Issue(credential_id, workspace_grant.ID, workspace_grant.Scopes,
                        now.Add(-std::chrono::hours(1)), now.Add(std::chrono::hours(12)));

  binding.WorkspaceID = workspace;
  binding.ID = "binding-1";
  binding.Issuer = "https://issuer.example";
  binding.Subject = "subject-1";
  binding.ClientID = "client-1";
  binding.ApplicationID = application.ID;
  binding.GrantID = workspace_grant.ID;
  binding.UserID = user_id;
  binding.CreatedAt = day_ago;
  binding.ExpiresAt = in_a_month;
  bindings->PutBinding(binding);
  // The claims repeat the binding's issuer, subject, client, workspace and grant, so each of the
  // three binding lookups finds it. Changing one side alone makes them disagree.
  oauth_claims.Issuer = binding.Issuer;
  oauth_claims.Subject = binding.Subject;
  oauth_claims.ClientID = binding.ClientID;
  oauth_claims.WorkspaceID = workspace;
  oauth_claims.GrantID = workspace_grant.ID;
  oauth_claims.Scopes = workspace_grant.Scopes;
  // Issued at 09:55 and expiring at 11:00 on the world's clock, so the token is the first of the
  // fixtures to run out.
  oauth_claims.IssuedAt = now.Add(-std::chrono::minutes(5));
  oauth_claims.ExpiresAt = now.Add(std::chrono::hours(1));
  verifier->PutToken(oauth_token, oauth_claims);

  image_grant.ScopeKind = "project";
  image_grant.ID = "grant-img";
  image_grant.ApplicationID = application.ID;
  image_grant.UserID = user_id;
  image_grant.WorkspaceID = workspace;
  image_grant.Scopes = Scopes({"image:read", "image:generate", "project:read", "asset:read"});
  // The target names the same project that is allowed for the user below; with another one, the
  // grant and the project check would contradict each other.
  image_grant.Target = auth::Target{"ref-1", project, "canvas-1", "node-1", "policy-7"};
  image_grant.Revision = 1;
  image_grant.CreatedAt = day_ago;
  image_grant.ExpiresAt = in_a_month;
  repository->PutGrant(image_grant);
  image_token = repository->Issue(image_credential_id, image_grant.ID, image_grant.Scopes,
                                  now.Add(-std::chrono::hours(1)), now.Add(std::chrono::hours(12)));
  // Built from the finished image grant, so its application, user, workspace and target match what
  // the grant says.
  invocation = auth::InvocationAccess{"inv-1",   application.ID,     user_id, image_grant.ID,
                                      workspace, image_grant.Target, ""};
  invocations->Put(invocation);

  projects->AllowWorkspace(user_id, workspace);
  projects->AllowProject(user_id, workspace, project);
  // An access without a project is looked up as an empty ID, which needs this entry of its own.
  projects->AllowProject(user_id, workspace, "");

  // Both keys belong to the same user and global UID; they differ in key ID, source and workspace,
  // so a test can show that the source alone changes the route taken.
  plom_key = keys->Issue(MemoryKeyService::Key{
      common::plombilling::Principal{plom_key_id, user_id, global_uid, "", ""},
      database::UserPO{.ID = user_id, .GlobalUID = global_uid}, ""});
  // The Ostrande workspace stands in the principal and in the key's workspace_id, and skelt->Grant
  // below uses it with the global UID as its lookup key. The three have to stay equal.
  skelt_key = keys->Issue(MemoryKeyService::Key{
      common::plombilling::Principal{skelt_key_id, user_id, global_uid, "skelt",
                                     skelt_ostrande_workspace},
      database::UserPO{.ID = user_id, .GlobalUID = global_uid}, skelt_ostrande_workspace});
  plom->AllowWorkspace(user_id, workspace);
  plom->AllowProject(user_id, workspace, project);
  plom->AllowActor(user_id, global_uid);
  plom->PlaceProject(project, workspace);
  // The workspace selects itself, because the double refuses a selection that has no mapping.
  plom->MapSelection(workspace, workspace);
  skelt->Grant(global_uid, skelt_ostrande_workspace, user_id, workspace);

  first_party_identity = auth::FirstPartyIdentity{
      "internal-app", "worker", workspace, user_id,
      Scopes({"project:read", "task:read", "task:execute", "canvas:read", "canvas:write"})};
}

// Returns the builder before Build, so a test can replace or drop one dependency and keep the rest
// of the world. The application sources point into plom_app and skelt_app, so those cells must
// live as long as the service does.
auth::Service::Builder AuthWorld::Builder() const {
  auth::Service::Builder b;
  b.Repository(repository)
      .Projects(projects)
      .Targets(targets)
      .Invocations(invocations)
      .Enabled(true)
      .Now(clock.AsClock())
      .OAuthVerifier(verifier)
      .OAuthBindings(bindings)
      .PersonalKeys(keys)
      .PlomAccess(plom)
      .PlomApplication(plom_app->Source())
      .Skelt(std::make_shared<const auth::SkeltOptions>(
          auth::SkeltOptions{skelt, skelt_app->Source()}))
      .FirstParty(first_party);
  return b;
}

// Each call makes a new service over the same doubles, so two services from one world see the same
// records and add to the same call counts.
std::shared_ptr<const auth::Service> AuthWorld::Build() const { return Builder().Build(); }

}  // namespace zelnor::testsupport
