// In-memory collaborators of the capability authentication service, for tests and benchmarks.
//
// Every double keeps its state behind one mutex, so a test may change it between (or during) calls:
// revoke a credential, raise a grant's revision, move an expiry, switch a face off. Each counts its
// calls per method, and can be told to fail a method with an error, or to throw, or to run a hook
// (a real statement against a database, say) whose error it answers with. Failures made by the
// doubles carry kMarker in their text, so tests can check that no such text escapes.
//
//   AuthWorld w;                                   // one consistent set of records, all allowed
//   auto service = w.Build();
//   auto p = service->Authenticate(ctx, {"Bearer " + w.credential_token});
//   w.repository->UpdateGrant(w.workspace_grant.ID, [](Grant& g) { g.Revision++; });
//   w.projects->FailWith("CheckProjectAccess", MarkerError());
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "zelnor/base/context.h"
#include "zelnor/base/error.h"
#include "zelnor/base/time.h"
#include "zelnor/capability/capabilityauth/collaborators.h"
#include "zelnor/capability/capabilityauth/service.h"

namespace zelnor::testsupport {

namespace auth = capabilityauth;

// The text every failure made by a double carries.
inline constexpr std::string_view kMarker = "host-marker-7f3a9c";
// A new error whose text holds kMarker.
Error MarkerError(std::string_view what = "failure");

// Call counting, failure injection and optional faces shared by the doubles.
class DoubleBase {
 public:
  virtual ~DoubleBase() = default;
  // Makes every call of `method` answer `err` (a nil error: succeed again).
  void FailWith(std::string_view method, Error err);
  // Makes every call of `method` throw (false: stop).
  void ThrowOn(std::string_view method, bool on = true);
  // Runs `hook` at every call of `method`; a non-nil answer becomes the call's error.
  void HookOn(std::string_view method, std::function<Error(const Context&)> hook);
  // Withholds (or offers again) an extension face, by its interface name.
  void OfferFace(std::string_view face, bool offered);
  int Calls(std::string_view method) const;
  void ResetCalls();

 protected:
  // Counts the call; throws when asked to; returns the failure to answer with.
  Error Enter(const Context& ctx, std::string_view method);
  bool Offers(std::string_view face) const;
  mutable std::mutex mu_;

 private:
  std::map<std::string, int, std::less<>> calls_;
  std::map<std::string, Error, std::less<>> failures_;
  std::set<std::string, std::less<>> throwing_;
  std::set<std::string, std::less<>> withheld_;
  std::map<std::string, std::function<Error(const Context&)>, std::less<>> hooks_;
};

class MemoryRepository : public auth::Repository, public DoubleBase {
 public:
  void PutApplication(auth::Application app);
  void PutGrant(auth::Grant grant);
  void PutCredential(auth::Credential credential);
  void UpdateApplication(std::string_view id, const std::function<void(auth::Application&)>& fn);
  void UpdateGrant(std::string_view id, const std::function<void(auth::Grant&)>& fn);
  void UpdateCredential(std::string_view id, const std::function<void(auth::Credential&)>& fn);
  void RemoveGrant(std::string_view id);
  // A new bearer token stored as a credential of the grant; returns the token.
  std::string Issue(std::string id, std::string grant_id, auth::ScopeSet scopes, Time created,
                    Time expires);

  Status InsertCredential(const Context& ctx, const auth::Credential& credential) override;
  Status RevokeCredential(const Context& ctx, std::string_view credential_id, Time at) override;
  Status RevokeGrant(const Context& ctx, std::string_view grant_id, Time at) override;
  Result<std::optional<auth::CredentialState>> ReadCredential(
      const Context& ctx, const auth::CredentialLookup& lookup) override;
  Result<std::optional<auth::GrantState>> ReadGrant(const Context& ctx,
                                                    std::string_view grant_id) override;

 private:
  std::map<std::string, auth::Application, std::less<>> applications_;
  std::map<std::string, auth::Grant, std::less<>> grants_;
  std::map<std::string, auth::Credential, std::less<>> credentials_;
};

// Verifies tokens it was told about; revalidates unless the token's subject was revoked.
class MemoryOAuthVerifier : public auth::OAuthVerifier,
                            public auth::OAuthRevalidator,
                            public DoubleBase {
 public:
  void PutToken(std::string token, auth::OAuthIdentity claims);
  void RevokeSubject(std::string subject);
  // What Verify answers for an unknown token (the verifier's own error, passed on unchanged).
  static const Error& ErrRejected();

  Result<auth::OAuthIdentity> Verify(const Context& ctx, std::string_view token) override;
  Status Revalidate(const Context& ctx, const auth::OAuthIdentity& claims) override;
  auth::OAuthRevalidator* AsOAuthRevalidator() override;

 private:
  std::map<std::string, auth::OAuthIdentity, std::less<>> tokens_;
  std::set<std::string, std::less<>> revoked_;
};

class MemoryOAuthBindings : public auth::OAuthBindings,
                            public auth::GrantOAuthBindings,
                            public auth::WorkspaceOAuthBindings,
                            public DoubleBase {
 public:
  void PutBinding(auth::OAuthBinding binding);
  void UpdateBinding(std::string_view id, const std::function<void(auth::OAuthBinding&)>& fn);

  Result<std::optional<auth::OAuthBinding>> ReadOAuthBinding(const Context& ctx,
                                                             std::string_view issuer,
                                                             std::string_view subject,
                                                             std::string_view client_id) override;
  Result<std::optional<auth::OAuthBinding>> ReadGrantOAuthBinding(
      const Context& ctx, std::string_view issuer, std::string_view subject,
      std::string_view client_id, std::string_view workspace_id,
      std::string_view grant_id) override;
  Result<std::optional<auth::OAuthBinding>> ReadWorkspaceOAuthBinding(
      const Context& ctx, std::string_view issuer, std::string_view subject,
      std::string_view client_id, std::string_view workspace_id) override;
  auth::GrantOAuthBindings* AsGrantOAuthBindings() override;
  auth::WorkspaceOAuthBindings* AsWorkspaceOAuthBindings() override;

 private:
  std::vector<auth::OAuthBinding> bindings_;
};

// Allows what it was told to allow; denies the rest with its denial (ErrPermissionDenied unless
// set).
class MemoryProjects : public auth::ProjectAuthorizer,
                       public auth::WorkspaceAuthorizer,
                       public auth::StoredWorkspaceResolver,
                       public DoubleBase {
 public:
  void AllowProject(int64_t user, std::string workspace, std::string project);
  void AllowWorkspace(int64_t user, std::string workspace);
  void Revoke(int64_t user, std::string_view workspace);
  void SetDenial(Error denial);
  void MapStoredWorkspace(std::string stored, std::string canonical);

  Status CheckProjectAccess(const Context& ctx, const auth::ProjectAccess& access) override;
  Status CheckWorkspaceAccess(const Context& ctx, const auth::ProjectAccess& access) override;
  Result<std::string> CanonicalStoredWorkspace(const Context& ctx,
                                               std::string_view workspace_id) override;
  auth::WorkspaceAuthorizer* AsWorkspaceAuthorizer() override;
  auth::StoredWorkspaceResolver* AsStoredWorkspaceResolver() override;

 private:
  std::set<std::tuple<int64_t, std::string, std::string>> projects_;
  std::set<std::pair<int64_t, std::string>> workspaces_;
  std::map<std::string, std::string, std::less<>> canonical_;
  Error denial_;
};

class MemoryTargets : public auth::TargetInspector, public DoubleBase {
 public:
  Status CheckImageTarget(const Context& ctx, const auth::TargetAccess& access,
                          const auth::Target& target) override;
  // The last access asked about.
  auth::TargetAccess LastAccess() const;

 private:
  auth::TargetAccess last_;
};

class MemoryInvocations : public auth::InvocationReader, public DoubleBase {
 public:
  void Put(auth::InvocationAccess invocation);
  // Answers `stored` for the id `asked` (an invocation filed under another id).
  void PutUnder(std::string asked, auth::InvocationAccess stored);
  Result<std::optional<auth::InvocationAccess>> ReadInvocationAccess(
      const Context& ctx, std::string_view invocation_id) override;

 private:
  std::map<std::string, auth::InvocationAccess, std::less<>> invocations_;
};

// Keys it issued are valid until revoked.
class MemoryKeyService : public auth::PersonalKeyAuthenticator,
                         public auth::PersonalKeyReader,
                         public DoubleBase {
 public:
  struct Key {
    common::plombilling::Principal principal;
    std::optional<database::UserPO> user;
    std::string workspace_id;  // the stored key row's workspace
  };
  // A new well-formed key for the owner; returns the raw key.
  std::string Issue(Key key);
  void Put(std::string raw, Key key);
  void Revoke(std::string_view key_id);
  void UpdateKey(std::string_view key_id, const std::function<void(Key&)>& fn);
  void Delete(std::string_view key_id);

  Result<auth::PersonalKeyOwner> Authenticate(const Context& ctx,
                                              std::string_view raw_key) override;
  Status ValidatePrincipal(const Context& ctx,
                           const common::plombilling::Principal& principal) override;
  Result<std::optional<database::PersonalAPIKeyPO>> GetInternal(const Context& ctx,
                                                                std::string_view global_uid,
                                                                std::string_view source,
                                                                std::string_view key_id) override;
  auth::PersonalKeyReader* AsPersonalKeyReader() override;

 private:
  std::map<std::string, Key, std::less<>> keys_;  // by raw key
  std::set<std::string, std::less<>> revoked_;    // key ids
};

class MemoryPlom : public auth::PlomAuthorizer,
                   public auth::WorkspaceSelectionResolver,
                   public DoubleBase {
 public:
  void AllowWorkspace(int64_t user, std::string workspace);
  void AllowProject(int64_t user, std::string workspace, std::string project);
  void AllowActor(int64_t user, std::string global_uid);
  void Revoke(int64_t user, std::string_view workspace);
  // The workspace of a project for ResolveProjectWorkspace.
  void PlaceProject(std::string project, std::string workspace);
  // ResolveSelectedWorkspace: selected -> canonical (unknown selections answer
  // ErrPermissionDenied).
  void MapSelection(std::string selected, std::string canonical);

  Status CheckProjectAccess(const Context& ctx, const auth::ProjectAccess& access) override;
  Status CheckPlomActor(const Context& ctx, int64_t user_id, std::string_view global_uid) override;
  Status CheckWorkspaceAccess(const Context& ctx, const auth::ProjectAccess& access) override;
  Result<std::string> ResolveProjectWorkspace(const Context& ctx, int64_t user_id,
                                              std::string_view project_id) override;
  Result<std::string> ResolveSelectedWorkspace(const Context& ctx,
                                               std::string_view selected_id) override;
  auth::WorkspaceSelectionResolver* AsWorkspaceSelectionResolver() override;

 private:
  std::set<std::pair<int64_t, std::string>> workspaces_;
  std::set<std::tuple<int64_t, std::string, std::string>> projects_;
  std::set<std::pair<int64_t, std::string>> actors_;
  std::map<std::string, std::string, std::less<>> project_workspace_;
  std::map<std::string, std::string, std::less<>> selections_;
};

// Answers with the access it was given for a (global user, Ostrande workspace) pair, the project
// asked for filled in; ErrPermissionDenied for an unknown actor.
class MemorySkelt : public auth::SkeltAuthorizer, public DoubleBase {
 public:
  void Grant(std::string global_uid, std::string ostrande_workspace, int64_t user,
             std::string workspace);
  // Makes the answers name another workspace (a Skelt-side move).
  void Move(std::string_view global_uid, std::string workspace);
  bool LastWrite() const;

  Result<auth::ProjectAccess> ResolveSkeltAccess(const Context& ctx,
                                                 const auth::SkeltActorScope& scope,
                                                 bool write) override;

 private:
  std::map<std::pair<std::string, std::string>, auth::ProjectAccess> actors_;
  bool last_write_ = false;
};

// Answers (identity's user, identity's workspace, project) unless told to answer something else.
class MemoryFirstParty : public auth::FirstPartyAuthorizer, public DoubleBase {
 public:
  void AnswerWith(std::optional<auth::ProjectAccess> access);
  Result<auth::ProjectAccess> AuthorizeFirstParty(const Context& ctx,
                                                  const auth::FirstPartyIdentity& identity,
                                                  const auth::ScopeSet& required,
                                                  std::string_view project_id) override;

 private:
  std::optional<auth::ProjectAccess> answer_;
};

// A changeable application record behind an ApplicationSource.
class ApplicationCell : public DoubleBase {
 public:
  explicit ApplicationCell(auth::Application app) : app_(std::move(app)) {}
  void Update(const std::function<void(auth::Application&)>& fn);
  auth::Application Get() const;
  // A source reading this cell (method name "Application" for failures and counts).
  auth::ApplicationSource Source();

 private:
  auth::Application app_;
};

// A clock that tests set by hand; safe to read from many threads.
class ManualClock {
 public:
  explicit ManualClock(Time start);
  Time Now() const;
  void Set(Time t);
  void Advance(Duration d);
  Clock AsClock() const;

 private:
  struct State {
    mutable std::mutex mu;
    Time now;
  };
  std::shared_ptr<State> state_;
};

// One consistent set of records and collaborators in which every caller is allowed.
struct AuthWorld {
  AuthWorld();

  // The service over these collaborators (every one present, capability credentials enabled).
  std::shared_ptr<const auth::Service> Build() const;
  // The builder with every collaborator set, for tests that leave some out.
  auth::Service::Builder Builder() const;

  ManualClock clock;
  std::shared_ptr<MemoryRepository> repository;
  std::shared_ptr<MemoryOAuthVerifier> verifier;
  std::shared_ptr<MemoryOAuthBindings> bindings;
  std::shared_ptr<MemoryProjects> projects;
  std::shared_ptr<MemoryTargets> targets;
  std::shared_ptr<MemoryInvocations> invocations;
  std::shared_ptr<MemoryKeyService> keys;
  std::shared_ptr<MemoryPlom> plom;
  std::shared_ptr<MemorySkelt> skelt;
  std::shared_ptr<MemoryFirstParty> first_party;
  std::shared_ptr<ApplicationCell> plom_app;
  std::shared_ptr<ApplicationCell> skelt_app;

  // The application of the grants and the user behind everything.
  auth::Application application;
  int64_t user_id = 42;
  std::string global_uid = "guid-42";
  std::string workspace = "ws-main";

  // A workspace grant with a credential and an OAuth token on it.
  auth::Grant workspace_grant;
  std::string credential_token;  // "Bearer " is not included
  std::string credential_id = "cred-1";
  auth::OAuthBinding binding;
  std::string oauth_token = "oauth-token-1";
  auth::OAuthIdentity oauth_claims;

  // A project grant bound to one image target, with its own credential.
  auth::Grant image_grant;
  std::string image_token;
  std::string image_credential_id = "cred-img";
  auth::InvocationAccess invocation;

  // Personal keys of Plom and Skelt.
  std::string plom_key;
  std::string plom_key_id = "key-plom-1";
  std::string skelt_key;
  std::string skelt_key_id = "key-skelt-1";
  std::string skelt_ostrande_workspace = "ost-ws-9";

  // A first-party caller.
  auth::FirstPartyIdentity first_party_identity;

  std::string project = "proj-1";
};

}  // namespace zelnor::testsupport
